#!/usr/bin/env bash
# The list dialogs in the browser: installs playwright-core from npm (tests/browser/package-lock.json)
# and drives Debian's chromium, headless, against a torvane on loopback with one list; the dialog
# opened from the users dialog changes two keys and the ".cfl" file holds them; list maintenance
# approves a pending member and a held posting, which both members then fetch over POP3.
set -euo pipefail
: "${TORVANE_BUILD:?set TORVANE_BUILD to the build directory}"
here="$(cd "$(dirname "$0")/.." && pwd)"
source "$here/browser/setup.sh"
TORVANE_BUILD="$TORVANE_BUILD" timeout 300 /usr/bin/python3 "$here/browser/run_lists.py"
TORVANE_BUILD="$TORVANE_BUILD" timeout 300 /usr/bin/python3 "$here/browser/run_maint.py"
