#!/usr/bin/env bash
# Reliability and security tests of torvane (tests/reliability/): SIGKILL during a load of 2,000
# messages, a full disk (needs root: it mounts a tmpfs; a failure otherwise), open-relay tricks and
# nmap's smtp-open-relay, SMTP smuggling, passwords kept out of every log, 500 connections
# against the session limits; then every fuzz target for $SECONDS seconds each (default 30,
# tests/fuzz/run-all.sh; `bash tests/fuzz/run-all.sh --long` runs them long). Everything runs on
# loopback and is bounded in time. Prints what each test measured and exits non-zero on any
# failure.
fuzz_seconds=${FUZZ_SECONDS:-$SECONDS}   # read first: bash counts SECONDS up from its start
[ -n "$fuzz_seconds" ] && [ "$fuzz_seconds" -ge 1 ] 2>/dev/null || fuzz_seconds=30
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
export TORVANE_BUILD="${TORVANE_BUILD:-$root/build}"
if [ ! -x "$TORVANE_BUILD/torvane" ]; then
  echo "no torvane in $TORVANE_BUILD" >&2
  exit 1
fi
for tool in /usr/sbin/smtp-sink nmap; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed (tests/scripts/packages.txt)" >&2; exit 1; }
done

status=0
log="$(mktemp /tmp/tv-reliability-XXXXXX.log)"
cd "$root/tests/reliability"
for t in test_crash test_fulldisk test_relay test_smuggling test_passwords test_limits; do
  echo "== $t"
  timeout 600 /usr/bin/python3 -W ignore::ResourceWarning -m unittest -v "$t" 2>&1 | tee -a "$log"
  rc=${PIPESTATUS[0]}
  [ "$rc" -eq 0 ] || { echo "== $t FAILED (exit $rc)"; status=1; }
done

echo "== fuzz targets, ${fuzz_seconds}s each"
FUZZ_SECONDS="$fuzz_seconds" timeout 900 bash "$root/tests/fuzz/run-all.sh" 2>&1 | tee -a "$log"
[ "${PIPESTATUS[0]}" -eq 0 ] || status=1

echo "== measured"
grep -E "^(MEASURED|FUZZ) " "$log" || true
grep -E "skipped '" "$log" || true
rm -f "$log"
[ $status -eq 0 ] && echo "reliability tests passed" || echo "reliability tests FAILED"
exit $status
