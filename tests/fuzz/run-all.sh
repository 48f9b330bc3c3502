#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UBSan) into build-fuzz/ and
# runs each one from its seed corpus (tests/fuzz/<target>/corpus/) for a bounded time.
#   bash tests/fuzz/run-all.sh            each target for $SECONDS seconds (default 30)
#   bash tests/fuzz/run-all.sh --long     each target for $FUZZ_LONG_SECONDS (default 4 hours)
#   bash tests/fuzz/run-all.sh smtp pop3  only the targets named
# Targets run side by side (at most $FUZZ_JOBS at once, default the number of CPUs). New inputs go
# to build-fuzz/corpus/<target>/ (the committed seeds are never touched), crashes to
# build-fuzz/artifacts/, each target's output to build-fuzz/logs/<target>.log. Prints how long
# each ran and how many inputs it tried; exits non-zero when a build fails or a target finds a
# crash, a leak, undefined behaviour or a broken expectation.
budget=${FUZZ_SECONDS:-$SECONDS}   # read first: bash counts SECONDS up from its start
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${FUZZ_BUILD:-$root/build-fuzz}"
long=0
names=()
for a in "$@"; do
  case "$a" in
    --long) long=1 ;;
    *) names+=("$a") ;;
  esac
done
if [ "$long" = 1 ]; then
  budget=${FUZZ_LONG_SECONDS:-14400}
elif [ -z "$budget" ] || [ "$budget" -lt 1 ]; then
  budget=30
fi
jobs=${FUZZ_JOBS:-$(nproc)}

command -v clang++ >/dev/null || { echo "clang++ is not installed (tests/scripts/packages.txt)" >&2; exit 1; }
echo "== building the fuzz targets in $build"
mkdir -p "$build"
if ! cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >"$build/cmake.log" 2>&1; then
  cat "$build/cmake.log" >&2
  exit 1
fi
if ! cmake --build "$build" -j"$(nproc)" >"$build/build.log" 2>&1; then
  grep -E "error|Error" "$build/build.log" | head -40 >&2
  echo "fuzz build failed (whole log: $build/build.log)" >&2
  exit 1
fi

mkdir -p "$build/corpus" "$build/artifacts" "$build/logs"
# The targets' scratch server directories, removed however the targets end.
shm=/dev/shm; [ -d "$shm" ] && [ -w "$shm" ] || shm=/tmp
export FUZZ_SCRATCH="$(mktemp -d "$shm/tv-fuzzrun-XXXXXX")"
trap 'rm -rf "$FUZZ_SCRATCH"' EXIT
targets=()
for dir in "$here"/*/; do
  t="$(basename "$dir")"
  [ -d "$dir/corpus" ] || continue
  if [ ${#names[@]} -gt 0 ] && [[ ! " ${names[*]} " =~ " $t " ]]; then continue; fi
  if [ ! -x "$build/fuzz_$t" ]; then
    # A target with a corpus but no program is a build that lost it: a failure unless skipping
    # was asked for.
    if [ "${TORVANE_ALLOW_SKIPS:-0}" = "0" ]; then
      echo "-- $t: not built; FAIL (TORVANE_ALLOW_SKIPS=1 skips instead)" >&2
      exit 1
    fi
    [ -z "${TORVANE_SKIP_LOG:-}" ] || echo "fuzz_$t: not built" >> "$TORVANE_SKIP_LOG"
    echo "-- $t: not built; skipped"
    continue
  fi
  targets+=("$t")
done

run_one() {
  local t="$1"
  local work="$build/corpus/$t"
  mkdir -p "$work"
  local max_len=4096
  case "$t" in
    smtp|headers|mailbox|pop3) max_len=70000 ;;
  esac
  local start=$(date +%s)
  ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:symbolize=1" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    "$build/fuzz_$t" -max_total_time="$budget" -timeout=20 -rss_limit_mb=2560 \
      -max_len="$max_len" -print_final_stats=1 -artifact_prefix="$build/artifacts/$t-" \
      "$work" "$here/$t/corpus" >"$build/logs/$t.log" 2>&1
  local rc=$?
  local took=$(( $(date +%s) - start ))
  local execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/logs/$t.log" | grep -o '[0-9]*$')
  local cov=$(grep -o 'cov: [0-9]*' "$build/logs/$t.log" | tail -1 | grep -o '[0-9]*')
  if [ $rc -eq 0 ]; then
    echo "FUZZ $t: clean for ${took}s, ${execs:-?} inputs, coverage ${cov:-?} edges"
  else
    echo "FUZZ $t: FAILED after ${took}s (exit $rc); log $build/logs/$t.log"
    grep -E "ERROR|SUMMARY|fuzz_[a-z]+:|runtime error|Test unit written" "$build/logs/$t.log" | head -12 | sed 's/^/    /'
  fi
  return $rc
}

echo "== running ${#targets[@]} targets for ${budget}s each, $jobs at a time"
status=0
pids=()
names_running=()
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 1; done
  run_one "$t" &
  pids+=($!)
done
for p in "${pids[@]}"; do
  wait "$p" || status=1
done
[ $status -eq 0 ] && echo "all fuzz targets ran clean" || echo "some fuzz targets failed"
exit $status
