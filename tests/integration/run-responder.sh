#!/usr/bin/env bash
# Auto-responders over real SMTP: Python's smtplib sends the requests to a torvane of its own
# (free ports, loopback only), poplib fetches the answers, Python's email and base64 and Debian's
# uudecode read them back (tests/integration/responder/). Bounded in time.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
export TORVANE_BUILD="${TORVANE_BUILD:-$here/../../build}"
if [ ! -x "$TORVANE_BUILD/torvane" ]; then
  echo "no torvane in $TORVANE_BUILD" >&2
  exit 1
fi
if ! command -v uudecode >/dev/null; then
  exec "$here/../common/missing.sh" responder "uudecode (Debian's sharutils) is not installed"
fi
cd "$here/responder"
timeout 600 /usr/bin/python3 -m unittest -v test_responder
