#!/usr/bin/env bash
# The finger daemon against Debian's finger client, reverse finger against a listener on
# loopback, and the password changer followed by Python's poplib. The finger client always
# connects to the "finger" port of /etc/services, so each run of it gets a private mount of
# a copy naming the daemon's free port (unshare -m; needs root or user namespaces).
set -euo pipefail
: "${TORVANE_BUILD:?set TORVANE_BUILD to the build directory}"
export TORVANE_BUILD
cd "$(dirname "$0")/finger"
command -v finger >/dev/null || { echo "run-finger: finger is not installed (tests/scripts/packages.txt)" >&2; exit 1; }
unshare -m true 2>/dev/null || { echo "run-finger: unshare -m is not permitted here" >&2; exit 1; }
/usr/bin/python3 -W ignore::ResourceWarning -m unittest -v test_finger test_password
echo "run-finger: ok"
