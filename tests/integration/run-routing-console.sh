#!/usr/bin/env bash
# The Connection Modes dialog in the browser: installs playwright-core from npm
# (tests/browser/package-lock.json) and drives Debian's chromium, headless, against a torvane on
# loopback with two exceptions; one is added with its options, one deleted, and the configuration
# file holds the result.
set -euo pipefail
: "${TORVANE_BUILD:?set TORVANE_BUILD to the build directory}"
here="$(cd "$(dirname "$0")/.." && pwd)"
source "$here/browser/setup.sh"
TORVANE_BUILD="$TORVANE_BUILD" timeout 300 /usr/bin/python3 "$here/browser/run_routing.py"
