#!/usr/bin/env bash
# Installs, from Debian's packages, what the build and the tests need. Safe to run again.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
PKGS=(build-essential cmake pkg-config libgtest-dev libgmock-dev python3 swaks)
missing=()
for p in "${PKGS[@]}" $(cat "$(dirname "$0")/packages.txt" 2>/dev/null); do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "postfix postfix/main_mailer_type select No configuration" | $SUDO debconf-set-selections
  $SUDO apt-get -o DPkg::Lock::Timeout=600 update -q
  $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "${missing[@]}"
fi
# The browser tests run playwright-core under Node.js: take Debian's when the machine has none.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends nodejs npm
fi
