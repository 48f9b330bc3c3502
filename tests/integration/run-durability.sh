#!/usr/bin/env bash
# Durability: the order of syncs, renames and replies under strace, and failed syncs made on
# demand by an LD_PRELOAD shim (tests/durability/). Everything runs on loopback.
set -euo pipefail
: "${TORVANE_BUILD:?set TORVANE_BUILD to the build directory}"
here="$(cd "$(dirname "$0")/.." && pwd)"
work=$(mktemp -d /tmp/tv-durability-XXXXXX)
trap 'rm -rf "$work"' EXIT
gcc -shared -fPIC -O2 -Wall -Werror -o "$work/fsyncfail.so" "$here/durability/fsyncfail.c" -ldl
TV_FSYNC_SHIM="$work/fsyncfail.so" TORVANE_BUILD="$TORVANE_BUILD" timeout 900 \
  /usr/bin/python3 "$here/durability/test_durability.py"
