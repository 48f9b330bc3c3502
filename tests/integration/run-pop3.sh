#!/usr/bin/env bash
# The POP3 server against real clients on loopback: Python's poplib (logins, APOP, every
# command, the QUIT update, dropped sessions, a slow reader, mail arriving during a session) and
# Debian's fetchmail and mpop fetching mail sent over SMTP, byte for byte.
set -euo pipefail
: "${TORVANE_BUILD:?set TORVANE_BUILD to the build directory}"
export TORVANE_BUILD
cd "$(dirname "$0")/pop3"
for tool in fetchmail mpop; do
  command -v "$tool" >/dev/null || { echo "run-pop3: $tool is not installed (tests/scripts/packages.txt)" >&2; exit 1; }
done
/usr/bin/python3 -W ignore::ResourceWarning -m unittest -v test_poplib test_clients test_dovecot_mbox
echo "run-pop3: ok"
