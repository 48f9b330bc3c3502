#!/usr/bin/env bash
# The server core as a program: a first start with no configuration creates its data directory
# and a default configuration, logs "Program Started.", and stops in order on SIGTERM (and
# SIGINT) with "Program Stopped." and exit code 0; a configuration whose directory cannot exist,
# an SMTP port that another program holds and a data directory that another torvane runs on each
# fail start-up with their texts and exit code 1; --help, --version and unknown options answer
# without touching a file. Every wait is bounded.
# Usage: TORVANE_BUILD=build-dir bash tests/integration/run-core.sh
set -euo pipefail

# The default configuration listens on fixed ports (SMTP 127.0.0.1:2525, POP3 1100, the console
# 8250). As root the script runs in a network namespace of its own (its loopback brought up), so
# that no other program can hold them and every result speaks of torvane alone.
if [ -z "${TV_CORE_NETNS:-}" ] && [ "$(id -u)" -eq 0 ]; then
  command -v unshare >/dev/null && command -v ip >/dev/null ||
    { echo "FAIL: unshare (util-linux) and ip (iproute2) are needed"; exit 1; }
  exec env TV_CORE_NETNS=1 unshare -n -- bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi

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

if [ -z "${TV_CORE_NETNS:-}" ] && command -v python3 >/dev/null && ! python3 - <<'EOF'
import socket, sys
s = socket.socket()
try:
    s.bind(("127.0.0.1", 2525))
except OSError:
    sys.exit(1)
EOF
then
  echo "note: not root, so no network namespace of its own: 127.0.0.1:2525 is in use and the default configuration may fail to start"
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
if [ "$(id -u)" -eq 0 ]; then
  grep -qF "Running as root: RunAsRoot is set in the configuration." "$LOG" 2>/dev/null &&
    pass "as root on the default configuration: the log says why it stays root" || fail "no word on staying root"
fi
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
printf '[Torvane]\r\nUserDirectory=%s/users/\r\nSystemIncoming=%s/plain/in/\r\nSystemOutgoing=%s/out/\r\nLocalNode=bad.test\r\nLocalIP=127.0.0.1\r\nVerifyNode=False\r\nSmtpPort=2526\r\nListenAddress=127.0.0.1\r\nRunAsRoot=True\r\nSmtpsPort=0\r\nPop3sPort=0\r\n' \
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

# Free loopback ports for the starts below (the kernel's choice, released again).
free_ports() {
  /usr/bin/python3 - "$1" <<'EOF'
import socket, sys
held = []
for _ in range(int(sys.argv[1])):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    held.append(s)
print(" ".join(str(s.getsockname()[1]) for s in held))
EOF
}
# Writes a configuration for directory $1 with SMTP port $2, POP3 port $3 and console port $4.
write_ini() {
  printf '[Torvane]\r\nUserDirectory=%s/users/\r\nSystemIncoming=%s/in/\r\nSystemOutgoing=%s/out/\r\nLocalNode=core.test\r\nLocalIP=127.0.0.1\r\nVerifyNode=False\r\nListenAddress=127.0.0.1\r\nSmtpPort=%s\r\nSysOptPop=%s\r\nConsoleAddress=127.0.0.1\r\nConsolePort=%s\r\nRunAsRoot=True\r\nSmtpsPort=0\r\nPop3sPort=0\r\n' \
    "$1" "$1" "$1" "$2" "$3" "$4"
}

# 3b. A fatal failure after the queue writer has started (the SMTP port is taken by another
# program) stops what the start brought up and exits 1 with its texts.
TAKEN="$WORK/taken"
mkdir -p "$TAKEN"
read -r p_smtp p_pop p_con <<<"$(free_ports 3)"
write_ini "$TAKEN" "$p_smtp" "$p_pop" "$p_con" >"$TAKEN/torvane.ini"
/usr/bin/python3 -c '
import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(1); print("held", flush=True); time.sleep(60)' "$p_smtp" >"$WORK/holder.out" &
HOLDER=$!
for ((i = 0; i < 100; i++)); do grep -q held "$WORK/holder.out" 2>/dev/null && break; sleep 0.1; done
start taken --config "$TAKEN/torvane.ini" /h
wait_exit 15
kill "$HOLDER" 2>/dev/null || true
wait "$HOLDER" 2>/dev/null || true
[ "$RC" = 1 ] && pass "taken SMTP port: exit code 1" || fail "taken SMTP port: exit code $RC, not 1"
grep -qF "terminate called" "$WORK/taken/stderr.txt" && fail "taken SMTP port: $(grep -F terminate "$WORK/taken/stderr.txt")" ||
  pass "taken SMTP port: no abort on the way out"
for text in "Unable to start the SMTP server." "Unable to setup this instance of the program."; do
  grep -qF -- "$text" "$TAKEN/maillog.txt" 2>/dev/null && pass "taken SMTP port: logged: $text" ||
    fail "taken SMTP port: not logged: $text"
  grep -qF -- "$text" "$WORK/taken/stderr.txt" && pass "taken SMTP port: on stderr: $text" ||
    fail "taken SMTP port: not on stderr: $text"
done

# 3c. A second torvane on a live data directory (its own configuration and ports, the same
# directories) is refused before it touches the queues: a left-over outgoing file stays where it
# is, the first instance goes on, and the second exits 1 with a text that names the holder.
LIVE="$WORK/live"
mkdir -p "$LIVE"
read -r p_smtp p_pop p_con p_smtp2 p_pop2 p_con2 <<<"$(free_ports 6)"
write_ini "$LIVE" "$p_smtp" "$p_pop" "$p_con" >"$LIVE/torvane.ini"
mkdir -p "$LIVE/second"
write_ini "$LIVE" "$p_smtp2" "$p_pop2" "$p_con2" >"$LIVE/second/torvane.ini"
start live --config "$LIVE/torvane.ini" /h
FIRST=$PID
if wait_for_text "$LIVE/maillog.txt" 20 "SMTP server started."; then pass "first instance started"; else fail "first instance did not start"; fi
# Planted after the first start: a retry file that a start would requeue, a work file it would clean.
printf 'From: <a@core.test>\r\nTo: <b@elsewhere.test>\r\n\r\nbody\r\n' >"$LIVE/out/00000abc.our"
printf 'partial' >"$LIVE/in/00000abd.wrm"
start live-second --config "$LIVE/second/torvane.ini" /h
wait_exit 15
[ "$RC" = 1 ] && pass "second instance: exit code 1" || fail "second instance: exit code $RC, not 1"
text="Another torvane (process $FIRST) is already running on '$LIVE/users/'"
grep -qF -- "$text" "$WORK/live-second/stderr.txt" && pass "second instance: the refusal names the holder" ||
  fail "second instance: no refusal on stderr: $(head -c 300 "$WORK/live-second/stderr.txt")"
grep -qF "terminate called" "$WORK/live-second/stderr.txt" && fail "second instance aborted" || pass "second instance: no abort"
[ -f "$LIVE/out/00000abc.our" ] && [ -f "$LIVE/in/00000abd.wrm" ] && pass "second instance: queues untouched" ||
  fail "second instance: queue files moved: $(ls "$LIVE/in" "$LIVE/out" | tr '\n' ' ')"
grep -qF "SMTP server started." "$LIVE/second/maillog.txt" 2>/dev/null && fail "second instance started its servers" ||
  pass "second instance: no server started"
PID=$FIRST
if kill -0 "$PID" 2>/dev/null; then pass "first instance still runs"; stop_and_check TERM "$LIVE/maillog.txt" "first instance"; else fail "first instance died"; PID=""; fi

# 4. The command line: --help and --version answer and touch no file; a malformed command line or
# an unknown option prints the usage to standard error and exits 2. Each runs in an empty
# directory with a configuration path there, and beside the program no torvane.ini may appear.
beside="$(dirname "$BIN")/torvane.ini"
had_beside=0; [ -e "$beside" ] && had_beside=1
# label | expected exit code | where the usage goes (out, err) | arguments
while IFS='|' read -r label want where args; do
  dir="$WORK/cli-$label"
  mkdir -p "$dir"
  rc=0
  # shellcheck disable=SC2086  # the arguments are split on purpose
  (cd "$dir" && exec timeout 10 "$BIN" $args </dev/null >"$WORK/cli.out" 2>"$WORK/cli.err") || rc=$?
  [ "$rc" = "$want" ] && pass "$label: exit code $rc" || fail "$label: exit code $rc, not $want"
  [ -z "$(ls -A "$dir")" ] && pass "$label: no file made" || fail "$label: made $(ls -A "$dir" | tr '\n' ' ')"
  if [ "$where" = out ]; then usage=$WORK/cli.out other=$WORK/cli.err; else usage=$WORK/cli.err other=$WORK/cli.out; fi
  missing=""
  for opt in --config --set-password --help --version /h -h; do grep -qF -- "$opt" "$usage" || missing="$missing $opt"; done
  [ -z "$missing" ] && pass "$label: usage names every option" || fail "$label: usage lacks$missing: $(head -c 300 "$usage")"
  [ -s "$other" ] && fail "$label: unexpected output: $(head -c 200 "$other")" || pass "$label: nothing else written"
done <<'EOF'
help|0|out|--config data/torvane.ini --help
help-alone|0|out|--help
help-after-h|0|out|/h --help
unknown|2|err|--config data/torvane.ini --no-such-option
unknown-short|2|err|--config data/torvane.ini -x
config-without-file|2|err|--config
EOF
out=$(cd "$WORK" && timeout 10 "$BIN" --config data/torvane.ini --version 2>&1) && rc=0 || rc=$?
[ "$rc" = 0 ] && printf '%s' "$out" | grep -qE '^torvane [0-9]+\.[0-9]+' && pass "--version: \"$out\", exit code 0" ||
  fail "--version: \"$out\", exit code $rc"
[ -e "$WORK/data" ] && fail "--version made data/" || pass "--version: no file made"
if [ "$had_beside" = 0 ]; then
  [ -e "$beside" ] && fail "torvane.ini made beside the program" || pass "nothing made beside the program"
fi

if [ "$failures" -ne 0 ]; then
  echo "run-core: $failures failure(s)"
  exit 1
fi
echo "run-core: all passed"
