#!/usr/bin/env bash
# Mailing lists over real SMTP: Python's smtplib posts to lists on a torvane of its own (free
# ports, loopback only), Python's email and mailbox read every copy back, and a scripted SMTP
# sink on loopback takes the remote members' copies (tests/integration/lists/). Bounded in time.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
export TORVANE_BUILD="${TORVANE_BUILD:-$here/../../build}"
if [ ! -x "$TORVANE_BUILD/torvane" ]; then
  echo "no torvane in $TORVANE_BUILD" >&2
  exit 1
fi
cd "$here/lists"
timeout 900 /usr/bin/python3 -m unittest -v test_lists test_listserver
