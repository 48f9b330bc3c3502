#!/usr/bin/env bash
# Fuzzes the resolver's reply parser (server/mx/dns_wire.cpp) with libFuzzer for a bounded time,
# starting from the replies of a real name server in tests/fuzz/mx/corpus/. Built with Debian's
# clang (-fsanitize=fuzzer,address,undefined) outside the main build.
# Usage: tests/fuzz/run-mx.sh [seconds, default 60]. Exits non-zero on a crash, a leak, a hang
# or undefined behaviour; the input that caused it is left in the work directory.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-60}
cxx=${CLANGXX:-$(command -v clang++ || command -v clang++-14 || true)}
if [ -z "$cxx" ]; then
  echo "run-mx.sh: clang++ not found (Debian packages clang and libclang-rt-14-dev)" >&2
  exit 1
fi
work=${TORVANE_FUZZ_WORK:-$(mktemp -d /tmp/torvane-fuzz-mx-XXXXXX)}
mkdir -p "$work/corpus"
"$cxx" -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root" "$root/tests/fuzz/mx/fuzz_reply.cpp" "$root/server/mx/dns_wire.cpp" \
  -o "$work/fuzz_mx_reply"
cd "$work"
start=$(date +%s)
./fuzz_mx_reply -max_total_time="$seconds" -max_len=4096 -timeout=5 -rss_limit_mb=2048 \
  -print_final_stats=1 corpus "$root/tests/fuzz/mx/corpus" 2>&1 | tail -n 25
status=${PIPESTATUS[0]}
echo "run-mx.sh: ran $(( $(date +%s) - start )) s, exit $status, work directory $work"
if [ "$status" -eq 0 ] && [ -z "${TORVANE_FUZZ_WORK:-}" ]; then rm -rf "$work"; fi
exit "$status"
