# Sourced by the browser test scripts: chromium must be there, and playwright-core is installed
# from npm (tests/browser/package-lock.json) when it is not yet. Leaves the shell in tests/browser.
command -v chromium >/dev/null || { echo "$(basename "$0"): chromium is not installed" >&2; exit 1; }
cd "$(dirname "${BASH_SOURCE[0]}")"
if [ ! -d node_modules/playwright-core ]; then
  npm ci --no-audit --no-fund --loglevel=error || npm install --no-audit --no-fund --loglevel=error
fi
