#!/usr/bin/env bash
# Browser tests of the console: installs playwright-core from npm (tests/browser/package-lock.json)
# and drives Debian's chromium, headless, against a torvane on loopback. Screenshots of the main
# window and of System Options are saved under tests/out/.
set -euo pipefail
: "${TORVANE_BUILD:?set TORVANE_BUILD to the build directory}"
here="$(cd "$(dirname "$0")/.." && pwd)"
source "$here/browser/setup.sh"
TORVANE_BUILD="$TORVANE_BUILD" timeout 900 /usr/bin/python3 "$here/browser/run_console.py"
