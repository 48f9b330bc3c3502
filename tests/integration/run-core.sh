#!/usr/bin/env bash
# The server core as a program: a first start with no configuration creates its data directory
# and a default configuration, logs "Program Started.", and stops in order on SIGTERM (and
# SIGINT) with "Program Stopped." and exit code 0; a configuration whose directory cannot exist
# fails start-up with its texts and a non-zero exit code. Every wait is bounded.
# Usage: TORVANE_BUILD=build-dir bash tests/integration/run-core.sh
set -euo pipefail

BIN="${TORVANE_BUILD:?set TORVANE_BUILD to the build directory}/torvane"
[ -x "$BIN" ] || { echo "FAIL: $BIN is not built"; exit 1; }
WORK=$(mktemp -d /tmp/tv-core-XXXXXX)
PID=""
cleanup() {
  if [ -n "$PID" ] && kill -0 "$PID" 2>/dev/null; then kill -KILL "$PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

# Waits up to $2 seconds for file $1 to hold the fixed text $3 at least $4 times (default once).
count_text() { if [ -f "$1" ]; then grep -cF -- "$2" "$1" || true; else echo 0; fi; }
wait_for_text() {
  local file=$1 limit=$2 text=$3 times=${4:-1} i
  for ((i = 0; i < limit * 10; i++)); do
    [ "$(count_text "$file" "$text")" -ge "$times" ] && return 0
    if [ -n "$PID" ] && ! kill -0 "$PID" 2>/dev/null; then break; fi
    sleep 0.1
  done
  [ "$(count_text "$file" "$text")" -ge "$times" ]
}

# Waits up to $1 seconds for $PID to end and sets RC to its exit code (124 when it did not end).
# Runs in this shell (not in a command substitution), which is the process's parent.
RC=0
wait_exit() {
  local limit=$1 i
  for ((i = 0; i < limit * 10; i++)); do
    if ! kill -0 "$PID" 2>/dev/null; then break; fi
    sleep 0.1
  done
  if kill -0 "$PID" 2>/dev/null; then
    kill -KILL "$PID" 2>/dev/null || true
    wait "$PID" 2>/dev/null || true
    RC=124
  else
    RC=0
    wait "$PID" || RC=$?
  fi
  PID=""
}

# Starts torvane in $WORK/$1 with the remaining arguments; stdout and stderr go to files there.
start() {
  local where=$1
  shift
  mkdir -p "$WORK/$where"
  (cd "$WORK/$where" && exec "$BIN" "$@" >stdout.txt 2>stderr.txt) &
  PID=$!
}

# Stops the running torvane with signal $1 and checks the order of its last lines and its code.
stop_and_check() {
  local signal=$1 log=$2 label=$3
  kill "-$signal" "$PID"
  wait_exit 15
  [ "$RC" = 0 ] && pass "$label: exit code 0 after SIG$signal" || fail "$label: exit code $RC after SIG$signal"
  if tail -n 1 "$log" | grep -qF "Program Stopped."; then
    pass "$label: \"Program Stopped.\" is the last line"
  else
    fail "$label: last line is not \"Program Stopped.\": $(tail -n 1 "$log")"
  fi
}

if command -v python3 >/dev/null && ! python3 - <<'EOF'
import socket, sys
s = socket.socket()
try:
    s.bind(("127.0.0.1", 2525))
except OSError:
    sys.exit(1)
EOF
then
  echo "note: 127.0.0.1:2525 is in use; the default configuration's SMTP port may fail to open"
fi

# 1. First start with no configuration at all.
start first --config data/torvane.ini
DATA="$WORK/first/data"
LOG="$DATA/maillog.txt"
if wait_for_text "$LOG" 20 "SMTP server started."; then
  pass "first start reached \"SMTP server started.\""
else
  fail "first start did not complete: $(cat "$LOG" "$WORK/first/stderr.txt" 2>/dev/null | tail -n 5)"
fi
grep -qF "Program Started." "$LOG" 2>/dev/null && pass "maillog.txt has \"Program Started.\"" ||
  fail "maillog.txt lacks \"Program Started.\""
for d in users in out; do
  [ -d "$DATA/$d" ] && pass "data/$d/ created" || fail "data/$d/ missing"
done
mode=$(stat -c %a "$DATA/torvane.ini" 2>/dev/null || echo none)
[ "$mode" = 600 ] && pass "torvane.ini has mode 600" || fail "torvane.ini mode is $mode"
for key in SmtpPort=2525 SysOptPop=1100 ListenAddress=127.0.0.1 VerifyNode=False VerifyIncoming=False; do
  grep -q "^$key"$'\r'"\?$" "$DATA/torvane.ini" && pass "default $key" || fail "default $key missing"
done
grep -q "^LocalNode=$(hostname)"$'\r'"\?$" "$DATA/torvane.ini" && pass "LocalNode is the host name" ||
  fail "LocalNode is not $(hostname): $(grep LocalNode "$DATA/torvane.ini")"
grep -qF "Program Started." "$WORK/first/stdout.txt" && pass "shown window: log lines on standard output" ||
  fail "no log lines on standard output"
# SIGHUP reopens the log: after the file is moved away, later lines go to a fresh maillog.txt.
if [ -n "$PID" ]; then
  mv "$LOG" "$DATA/maillog.rotated"
  kill -HUP "$PID"
  for ((i = 0; i < 100; i++)); do [ -f "$LOG" ] && break; sleep 0.1; done
  [ -f "$LOG" ] && pass "SIGHUP reopened maillog.txt" || fail "SIGHUP did not reopen maillog.txt"
  stop_and_check TERM "$LOG" "first start"
  grep -qF "Program Stopped." "$DATA/maillog.rotated" && fail "line written to the moved log" ||
    pass "the moved log got no later lines"
fi
if LC_ALL=C grep -q $'[^\r]$' "$LOG"; then fail "maillog.txt has lines without CR LF"; else pass "maillog.txt lines end in CR LF"; fi

# 2. A second start uses the file it wrote; SIGINT stops it the same way; "/h" keeps stdout quiet.
cp "$DATA/torvane.ini" "$WORK/ini.before"
start first --config data/torvane.ini /h
# (maillog.txt was started afresh by the SIGHUP above, so it holds no start of its own yet.)
if wait_for_text "$LOG" 20 "SMTP server started."; then pass "second start"; else fail "second start did not complete"; fi
[ "$(cat "$DATA/maillog.rotated" "$LOG" | grep -c "Default configuration written")" = 1 ] && pass "defaults written only once" ||
  fail "defaults written again"
if [ -n "$PID" ]; then stop_and_check INT "$LOG" "second start"; fi
[ -s "$WORK/first/stdout.txt" ] && fail "/h still wrote to standard output" || pass "/h: nothing on standard output"

# 3. A directory that cannot exist (under a regular file) stops the start with its texts.
BAD="$WORK/bad"
mkdir -p "$BAD"
echo "not a directory" >"$BAD/plain"
printf '[Torvane]\r\nUserDirectory=%s/users/\r\nSystemIncoming=%s/plain/in/\r\nSystemOutgoing=%s/out/\r\nLocalNode=bad.test\r\nLocalIP=127.0.0.1\r\nVerifyNode=False\r\nSmtpPort=2526\r\nListenAddress=127.0.0.1\r\n' \
  "$BAD" "$BAD" "$BAD" >"$BAD/torvane.ini"
start bad --config "$BAD/torvane.ini" /h
wait_exit 15
[ "$RC" != 0 ] && [ "$RC" != 124 ] && pass "unusable directory: exit code $RC" || fail "unusable directory: exit code $RC"
for text in "Unable to prepare the mail directories." "Cannot create directory '$BAD/plain': Not a directory" \
  "Unable to setup this instance of the program."; do
  grep -qF -- "$text" "$BAD/maillog.txt" 2>/dev/null && pass "logged: $text" || fail "not logged: $text"
done
grep -qF "Unable to prepare the mail directories." "$BAD/stderr.txt" && pass "hidden start: the failure on stderr" ||
  fail "hidden start: no failure text on stderr"
grep -qF "SMTP server started." "$BAD/maillog.txt" && fail "servers started after the failure" ||
  pass "no server started after the failure"

# 4. A malformed command line is refused.
rc=0
timeout 10 "$BIN" --config >/dev/null 2>&1 || rc=$?
[ "$rc" = 2 ] && pass "--config without a file: exit code 2" || fail "--config without a file: exit code $rc"

if [ "$failures" -ne 0 ]; then
  echo "run-core: $failures failure(s)"
  exit 1
fi
echo "run-core: all passed"
