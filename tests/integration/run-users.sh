#!/usr/bin/env bash
# `torvane --config FILE --set-password ID` run as a script would run it: the password comes on
# standard input, is stored scrambled (never in the clear), the file stays mode 0600, and an
# unknown ID or an invalid password fails with a message and a non-zero exit, changing nothing.
set -euo pipefail
BIN="${TORVANE_BUILD:?set TORVANE_BUILD to the build directory}/torvane"
work=$(mktemp -d /tmp/tv-users-int-XXXXXX)
trap 'rm -rf "$work"' EXIT
ini="$work/torvane.ini"
mkdir -p "$work/users"
printf '[Torvane]\r\nUserDirectory=%s/users/\r\nLogFile=%s/maillog.txt\r\n[Users]\r\nroot=u;root user;%s/users/root.mbx;;\r\npostmaster=a;root\r\nfwd=f;x@y.example\r\n' \
  "$work" "$work" "$work" > "$ini"
chmod 600 "$ini"

fail() { echo "FAIL: $*" >&2; exit 1; }
record() { sed -n 's/^root=//p' "$ini" | tr -d '\r'; }
setpw() {  # id, stdin text; sets rc and err
  set +e
  err=$(printf '%b' "$2" | timeout 30 "$BIN" --config "$ini" --set-password "$1" 2>&1 >/dev/null)
  rc=$?
  set -e
}

setpw root 'Secret-One\n'
[ "$rc" -eq 0 ] || fail "set-password root: rc=$rc $err"
stored=$(record | cut -d';' -f4)
[ "${#stored}" -eq 24 ] || fail "stored password has length ${#stored}: $(record)"
grep -q 'Secret-One' "$ini" && fail "clear password in the configuration file"
[ "$(stat -c %a "$ini")" = 600 ] || fail "mode $(stat -c %a "$ini") after the rewrite"
record | grep -q "^u;root user;$work/users/root.mbx;" || fail "other fields changed: $(record)"

# Through the alias; the same password gives the same stored text, another one a new text.
setpw postmaster 'Secret-One\n'
[ "$rc" -eq 0 ] || fail "set-password via alias: rc=$rc $err"
[ "$(record | cut -d';' -f4)" = "$stored" ] || fail "same password, different text"
setpw root 'Other-Two'
[ "$rc" -eq 0 ] || fail "set-password without newline: rc=$rc"
[ "$(record | cut -d';' -f4)" != "$stored" ] || fail "new password, same text"
stored=$(record | cut -d';' -f4)

# Refusals leave the record as it was.
for case in "nobody|valid-pass\n" "fwd|valid-pass\n" "root|ab\n" "root|0123456789abcdefg\n" \
            "root|two\nlines\n" "root|\n"; do
  id=${case%%|*}; input=${case#*|}
  setpw "$id" "$input"
  [ "$rc" -ne 0 ] || fail "$id '$input' accepted"
  [ -n "$err" ] || fail "$id '$input' failed without a message"
  case "$err" in *valid-pass*|*0123456789abcdefg*) fail "password echoed: $err";; esac
  [ "$(record | cut -d';' -f4)" = "$stored" ] || fail "$id '$input' changed the record"
done
[ "$(stat -c %a "$ini")" = 600 ] || fail "mode changed"
# The password is never taken from the command line.
set +e
timeout 30 "$BIN" --config "$ini" --set-password root Secret </dev/null >/dev/null 2>&1
rc=$?
set -e
[ "$rc" -ne 0 ] || fail "empty standard input accepted"
# No clear password in anything these runs left behind: every file under the scratch directory
# (the configuration, any log, the mailboxes) and what the program printed.
files=$(find "$work" -type f | wc -l)
[ "$files" -ge 1 ] || fail "nothing to look at for passwords"
grep -r -a -l -e 'Secret-One' -e 'Other-Two' "$work" && fail "a clear password in a file above"
printf '%s' "$err" | grep -a -q -e 'Secret-One' -e 'Other-Two' && fail "a clear password in the output"
echo "run-users: no clear password in $files file(s) or the output"
echo "run-users: ok"
