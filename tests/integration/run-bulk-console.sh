#!/usr/bin/env bash
# The bulk additions and reports in the browser: installs playwright-core from npm
# (tests/browser/package-lock.json) and drives Debian's chromium, headless, against a torvane on
# loopback with one list: bulk files uploaded, their outcome shown, the reports downloaded.
set -euo pipefail
: "${TORVANE_BUILD:?set TORVANE_BUILD to the build directory}"
here="$(cd "$(dirname "$0")/.." && pwd)"
source "$here/browser/setup.sh"
TORVANE_BUILD="$TORVANE_BUILD" timeout 300 /usr/bin/python3 "$here/browser/run_bulk.py"
