#!/usr/bin/env bash
# The installer against the real thing: builds the distribution directory (target
# `distribution`), then tests/integration/installer/check_installer.py installs from it and from a
# distribution compressed with Debian's mscompress, reinstalls keeping and replacing the
# configuration, is refused over a running torvane and after a damaged file, and starts the
# installed torvane and hands it a message with Python's smtplib on a free loopback port.
# Usage: TORVANE_BUILD=build-dir bash tests/integration/run-installer.sh
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
BUILD="${TORVANE_BUILD:?set TORVANE_BUILD to the build directory}"
command -v mscompress >/dev/null || { echo "FAIL: mscompress is not installed (tests/scripts/packages.txt)"; exit 1; }
cmake --build "$BUILD" --target distribution >"$BUILD/distribution.log" 2>&1 || {
  tail -20 "$BUILD/distribution.log"
  echo "FAIL: the distribution target did not build"
  exit 1
}
exec /usr/bin/python3 "$here/installer/check_installer.py" "$BUILD"
