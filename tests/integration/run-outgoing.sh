#!/usr/bin/env bash
# Integration tests of the outgoing delivery against real peers on loopback: nsd serving MX
# records, Postfix's smtp-sink as exchangers and smart host, a scripted sink for per-recipient
# replies, and Python's smtplib for submission and XTRN; dial-up operation with local nodes,
# exceptions, gateways and forced connections (tests/integration/outgoing/). Starts its
# own torvane from $TORVANE_BUILD with a temporary configuration. Bounded in time.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
export TORVANE_BUILD="${TORVANE_BUILD:-$here/../../build}"
if [ ! -x "$TORVANE_BUILD/torvane" ]; then
  echo "no torvane in $TORVANE_BUILD" >&2
  exit 1
fi
for tool in nsd smtp-sink; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || {
    echo "$tool is not installed (tests/scripts/packages.txt)" >&2
    exit 1
  }
done
export PATH="$PATH:/usr/sbin"
cd "$here/outgoing"
timeout 900 /usr/bin/python3 -m unittest -v test_outgoing test_connmodes
