#!/usr/bin/env bash
# Plug-in mailboxes and secondary virtual domains over real SMTP and POP3: Python's smtplib sends
# to a torvane of its own (free ports, loopback only) whose user-defined entries use the sample
# plug-ins of <build>/plugins/, and Python's poplib, mailbox and email read the results back
# (tests/integration/plugins/). Bounded in time.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
export TORVANE_BUILD="${TORVANE_BUILD:-$here/../../build}"
if [ ! -x "$TORVANE_BUILD/torvane" ]; then
  echo "no torvane in $TORVANE_BUILD" >&2
  exit 1
fi
cd "$here/plugins"
timeout 600 /usr/bin/python3 -m unittest -v test_plugins
