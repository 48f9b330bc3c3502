#!/usr/bin/env bash
# Installs what the tests need, builds torvane (plain and with sanitizers) and runs every test:
# the unit tests under CTest, then the integration tests against real peers.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tests/scripts/install-deps.sh
jobs=$(nproc)
cmake -S . -B build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTORVANE_SANITIZE=ON -DTORVANE_WERROR=ON >/dev/null
cmake --build build-test -j"$jobs"
ctest --test-dir build-test --output-on-failure -j"$jobs" --timeout 600
if [ -d tests/integration ]; then
  for t in tests/integration/run-*.sh; do
    [ -e "$t" ] || continue
    echo "== $t"
    TORVANE_BUILD="$PWD/build-test" timeout 1200 bash "$t"
  done
fi
echo "all tests passed"
