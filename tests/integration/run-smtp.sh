#!/usr/bin/env bash
# Integration tests of the SMTP server against real clients on loopback: Python's smtplib and
# raw sockets (tests/integration/smtp/test_smtp_server.py) and swaks (test_smtp_swaks.py).
# Each test module starts its own torvane from $TORVANE_BUILD with a temporary configuration on
# 127.0.0.1 and a free port, with VerifyIncoming off. Bounded in time.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
export TORVANE_BUILD="${TORVANE_BUILD:-$here/../../build}"
if [ ! -x "$TORVANE_BUILD/torvane" ]; then
  echo "no torvane in $TORVANE_BUILD" >&2
  exit 1
fi
command -v swaks >/dev/null || { echo "swaks is not installed (tests/scripts/packages.txt)" >&2; exit 1; }
cd "$here/smtp"
timeout 600 /usr/bin/python3 -m unittest -v test_smtp_server test_smtp_swaks test_smtp_pipelining
