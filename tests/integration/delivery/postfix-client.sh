#!/usr/bin/env bash
# Debian's Postfix, as a private instance on loopback with relayhost pointing at torvane, hands
# torvane a message; it must arrive in the user's mailbox. Needs root (Postfix's own rules).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
if [ "$(id -u)" -ne 0 ] || [ ! -x /usr/sbin/postfix ]; then
  # A test that cannot set itself up fails, unless skipping was asked for.
  if [ "${TORVANE_ALLOW_SKIPS:-0}" = "0" ]; then
    echo "postfix-client: FAIL: needs root and Debian's postfix (TORVANE_ALLOW_SKIPS=1 skips instead)"; exit 1
  fi
  [ -z "${TORVANE_SKIP_LOG:-}" ] || echo "postfix-client: needs root and Debian's postfix" >> "$TORVANE_SKIP_LOG"
  echo "postfix-client: skipped (needs root and Debian's postfix)"; exit 0
fi
work=$(mktemp -d /tmp/tv-pfc-XXXXXX)
chmod 755 "$work"
cleanup() {
  postfix -c "$work/etc" stop >/dev/null 2>&1 || true
  [ -n "${tvpid:-}" ] && kill "$tvpid" 2>/dev/null && wait "$tvpid" 2>/dev/null || true
  [ -n "${TV_KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
port=$(/usr/bin/python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])')
mkdir -p "$work/etc" "$work/spool" "$work/data" "$work/tv/users" "$work/tv/in" "$work/tv/out"
cp /etc/postfix/master.cf "$work/etc/master.cf"
# No listening smtpd: this instance only submits and relays.
sed -i 's/^smtp      inet/#smtp      inet/' "$work/etc/master.cf"
chown postfix "$work/data"
cat > "$work/etc/main.cf" <<EOF2
compatibility_level = 3.6
queue_directory = $work/spool
data_directory = $work/data
mail_owner = postfix
setgid_group = postdrop
myhostname = client.example.test
mydomain = example.test
myorigin = client.example.test
mydestination =
inet_interfaces = loopback-only
inet_protocols = ipv4
relayhost = [127.0.0.1]:$port
smtputf8_enable = no
maillog_file = $work/postfix.log
maillog_file_prefixes = /var, /dev/stdout, $work
smtp_host_lookup = native
disable_dns_lookups = yes
EOF2
postfix -c "$work/etc" check
postfix -c "$work/etc" start >/dev/null 2>&1 || { cat "$work/postfix.log" 2>/dev/null; exit 1; }

cat > "$work/tv/torvane.ini" <<EOF2
[Torvane]
UserDirectory=$work/tv/users/
SystemIncoming=$work/tv/in/
SystemOutgoing=$work/tv/out/
LocalNode=mail.example.test
LocalIP=127.0.0.1
VerifyNode=False
VerifyIncoming=False
ListenAddress=127.0.0.1
SmtpPort=$port
SysOptPop=0
SmtpsPort=0
Pop3sPort=0
LogFile=$work/tv/maillog.txt
RunAsRoot=True
[Users]
dave=u;Dave;$work/tv/users/dave.mbx;;
EOF2
"$TORVANE_BUILD/torvane" --config "$work/tv/torvane.ini" /h </dev/null &
tvpid=$!
for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null && break; sleep 0.1; done

marker="postfix-relay-$$-$RANDOM"
printf 'From: root@client.example.test\nTo: dave@mail.example.test\nSubject: %s\n\nrelayed by a real MTA\n' "$marker" \
  | /usr/sbin/sendmail -C "$work/etc" -f root@client.example.test dave@mail.example.test
postqueue -c "$work/etc" -f || true
for _ in $(seq 300); do
  grep -q "$marker" "$work/tv/users/dave.mbx" 2>/dev/null && break
  sleep 0.1
done
if grep -q "$marker" "$work/tv/users/dave.mbx" 2>/dev/null; then
  echo "postfix-client: ok (Postfix relayed to torvane and the message is in the mailbox)"
else
  echo "postfix-client: FAILED"; tail -20 "$work/postfix.log" 2>/dev/null; tail -20 "$work/tv/maillog.txt"; exit 1
fi
