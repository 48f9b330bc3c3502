#!/usr/bin/env bash
# torvane as a system service, as root: the scratch install, the installed torvane dropping to
# its service user, the unit, the Debian package and log rotation (see service/check_service.py).
# Usage: TORVANE_BUILD=build-dir bash tests/integration/run-service.sh
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
BUILD="${TORVANE_BUILD:?set TORVANE_BUILD to the build directory}"
[ "$(id -u)" -eq 0 ] || exec bash "$here/../common/missing.sh" run-service "needs root (it starts torvane as root)"
for tool in systemd-analyze logrotate cpack dpkg-deb adduser pkill groff; do
  command -v "$tool" >/dev/null ||
    exec bash "$here/../common/missing.sh" run-service "$tool is not installed (tests/scripts/packages.txt)"
done
exec /usr/bin/python3 "$here/service/check_service.py" "$BUILD"
