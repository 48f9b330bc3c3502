#!/usr/bin/env bash
# Integration tests of torpost, the mail injector: shell pipelines and exit codes, what it writes
# read back with Python's email parser, a hand-over watched under strace, and a running torvane
# routing its mail into a mailbox and to Postfix's smtp-sink (tests/integration/injector/).
# Bounded in time.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
export TORVANE_BUILD="${TORVANE_BUILD:-$here/../../build}"
for program in torvane torpost; do
  if [ ! -x "$TORVANE_BUILD/$program" ]; then
    echo "no $program in $TORVANE_BUILD" >&2
    exit 1
  fi
done
for tool in smtp-sink strace; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || {
    echo "$tool is not installed (tests/scripts/packages.txt)" >&2
    exit 1
  }
done
export PATH="$PATH:/usr/sbin"
cd "$here/injector"
timeout 600 /usr/bin/python3 -m unittest -v test_torpost
