#!/usr/bin/env bash
# The plug-in and domain dialogs in the browser: installs playwright-core from npm
# (tests/browser/package-lock.json) and drives Debian's chromium, headless, against a torvane on
# loopback with one secondary domain; a sample plug-in and a domain are added through the console.
set -euo pipefail
: "${TORVANE_BUILD:?set TORVANE_BUILD to the build directory}"
here="$(cd "$(dirname "$0")/.." && pwd)"
source "$here/browser/setup.sh"
TORVANE_BUILD="$TORVANE_BUILD" timeout 300 /usr/bin/python3 "$here/browser/run_plugins.py"
