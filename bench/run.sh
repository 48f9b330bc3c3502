#!/usr/bin/env bash
# The benchmarks in one command: builds an optimised torvane (Release) in its own build directory,
# then runs every load against it and against private instances of postfix and dovecot on
# loopback (bench/bench.py) and prints the table of figures and ratios.
#   bash bench/run.sh            full counts (several minutes)
#   bash bench/run.sh --short    small counts, as CI runs it
# Other options go to bench.py (--only ingest,latency,pop3,relay,memory,deferred,bigbox,sweep
# --repeat N --keep --json FILE --plot FILE).
# TORVANE_BENCH_BUILD names the build directory (default: build-bench at the top of the checkout).
# Exits non-zero only when the build fails or a load could not give its figure.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
top="$(cd "$here/.." && pwd)"
build="${TORVANE_BENCH_BUILD:-$top/build-bench}"

for tool in /usr/sbin/smtp-source /usr/sbin/smtp-sink /usr/sbin/postfix /usr/sbin/dovecot /usr/bin/python3; do
  [ -x "$tool" ] || { echo "missing $tool (tests/scripts/packages.txt: postfix, dovecot-pop3d)" >&2; exit 1; }
done
/usr/bin/python3 -c "import matplotlib" 2>/dev/null || { echo "missing matplotlib (package python3-matplotlib)" >&2; exit 1; }

# -Wrestrict: g++ 12 gives a false positive inside std::string at -O3 (GCC bug 105329); it stays a
# warning here so that the optimised build goes through.
mkdir -p "$build"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTORVANE_TESTS=OFF \
  -DCMAKE_CXX_FLAGS="-Wno-error=restrict" >"$build/bench-cmake.log" 2>&1 || { cat "$build/bench-cmake.log" >&2; exit 1; }
cmake --build "$build" -j"$(nproc)" --target torvane >"$build/bench-build.log" 2>&1 || { tail -50 "$build/bench-build.log" >&2; exit 1; }

# Ten thousand idle sessions need more descriptors than the default soft limit (the client and
# the servers inherit it).
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
exec /usr/bin/python3 "$here/bench.py" --build "$build" "$@"
