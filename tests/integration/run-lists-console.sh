#!/usr/bin/env bash
# The list dialog in the browser: installs playwright-core from npm (tests/browser/package-lock.json)
# and drives Debian's chromium, headless, against a torvane on loopback with one list; the dialog
# opened from the users dialog changes two keys and the ".cfl" file holds them.
set -euo pipefail
: "${TORVANE_BUILD:?set TORVANE_BUILD to the build directory}"
here="$(cd "$(dirname "$0")/.." && pwd)"
source "$here/browser/setup.sh"
TORVANE_BUILD="$TORVANE_BUILD" timeout 300 /usr/bin/python3 "$here/browser/run_lists.py"
