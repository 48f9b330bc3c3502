#!/usr/bin/env bash
# The TLS and Authentication dialog in the browser: installs playwright-core from npm
# (tests/browser/package-lock.json) and drives Debian's chromium, headless, against a torvane on
# loopback; the smart host's password never reaches the page, and a new port and password are
# written.
set -euo pipefail
: "${TORVANE_BUILD:?set TORVANE_BUILD to the build directory}"
here="$(cd "$(dirname "$0")/.." && pwd)"
source "$here/browser/setup.sh"
TORVANE_BUILD="$TORVANE_BUILD" timeout 300 /usr/bin/python3 "$here/browser/run_tls_dialog.py"
