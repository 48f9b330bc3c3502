"""The servers the benchmarks run side by side, each a private instance on loopback in a directory
of its own under the run's temporary directory (all on the same disk):

    TorvaneServer   the optimised torvane, started through tests/integration/lib/tvharness.py
    PostfixServer   Debian's postfix with its own config, queue and data directories, fsync on
                    (as shipped), delivering to bob's mbox file with local(8)
    DovecotServer   Debian's dovecot, POP3 only, serving bob's mbox file

Each is a context manager: entering starts it and waits for its port, leaving stops it and waits
until its processes are gone. The MTAs offer smtp_port, local_rcpt (bob's address), mailbox (the
mbox path) and pids(); the POP3 servers pop_port and mailbox. None of them touches the system's
own /etc/postfix service, /etc/dovecot, port 25 or port 110.
"""
import grp
import os
import pwd
import signal
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "integration", "lib"))
import tvharness  # noqa: E402

USER = "bob"
PASSWORD = "bench-pw-1"
LOG = os.environ.get("BENCH_LOG", "") not in ("", "0")


def free_port(host="127.0.0.1"):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def wait_port(port, host="127.0.0.1", timeout=30.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            with socket.create_connection((host, port), timeout=1.0) as s:
                s.settimeout(2.0)
                try:
                    s.recv(512)  # the greeting, so the server is really serving
                except OSError:
                    pass
                return True
        except OSError:
            time.sleep(0.05)
    return False


def descendants(root):
    """root and every process below it, from /proc."""
    children = {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % d) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(d))
        except (OSError, IndexError):
            continue
    out, todo = [], [root]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def nobody_ids():
    pw = pwd.getpwnam("nobody")
    return pw.pw_uid, pw.pw_gid


class TorvaneServer:
    """torvane from `build`, user bob with a password, logging off unless BENCH_LOG is set."""
    name = "torvane"

    def __init__(self, build, workdir, settings=None):
        tvharness.BINARY = os.path.join(build, "torvane")
        os.makedirs(workdir, exist_ok=True)
        keys = {"LogFileOptions": "1" if LOG else "0", "LocalNode": "mail.example.test"}
        keys.update(settings or {})
        self.tv = tvharness.Torvane(users={USER: PASSWORD}, settings=keys, workdir=workdir)
        self.smtp_port = self.tv.smtp_port
        self.pop_port = self.tv.pop_port
        self.local_rcpt = "%s@mail.example.test" % USER
        self.mailbox = self.tv.mailbox(USER)
        self.dir = workdir

    def prepare(self):
        """Writes the configuration (and the password) without starting."""
        if not os.path.exists(self.tv.config):
            self.tv.write_config()

    def __enter__(self):
        self.prepare()
        self.tv.start()
        return self

    def __exit__(self, *exc):
        code = self.tv.stop()
        if code not in (0, None) and exc[0] is None:
            raise RuntimeError("torvane exited with %s; log tail:\n%s" % (code, self.tv.log()[-2000:]))

    def pids(self):
        return [self.tv.proc.pid] if self.tv.proc else []

    def alive(self):
        return self.tv.proc is not None and self.tv.proc.poll() is None

    def queue_counts(self):
        """(messages waiting to be sent, of them waiting for a retry) in the outgoing directory."""
        out = os.path.join(self.tv.dir, "out")
        sending = retrying = 0
        for name in os.listdir(out):
            if name.endswith(".our"):
                retrying += 1
            elif name.endswith(".out"):
                sending += 1
        incoming = sum(1 for n in os.listdir(os.path.join(self.tv.dir, "in")) if n.endswith(".in"))
        return sending + retrying + incoming, retrying

    def flush(self, host):
        """Asks for the mail held for `host` at once (XTRN); True when the server took the request."""
        with socket.create_connection(("127.0.0.1", self.smtp_port), timeout=30) as s:
            f = s.makefile("rb")
            f.readline()
            s.sendall(b"EHLO client.example.test\r\n")
            while True:
                line = f.readline()
                if not line or line[3:4] != b"-":
                    break
            s.sendall(("XTRN %s\r\n" % host).encode())
            reply = f.readline()
            s.sendall(b"QUIT\r\n")
            return reply.startswith(b"250")


def _master_cf(port, process_limit):
    """Debian's master.cf with the SMTP listener moved to 127.0.0.1:port and chroot off (the
    private queue directory has no chroot environment)."""
    out = []
    with open("/etc/postfix/master.cf") as f:
        for line in f:
            fields = line.split()
            if line[:1] not in ("#", " ", "\t", "\n") and len(fields) >= 8:
                if fields[0] == "smtp" and fields[1] == "inet":
                    fields[0] = "127.0.0.1:%d" % port
                if fields[4] == "y":
                    fields[4] = "n"
                if process_limit and fields[7] == "smtpd":
                    fields[6] = str(process_limit)
                line = "  ".join(fields[:8]) + ("  " + " ".join(fields[8:]) if fields[8:] else "") + "\n"
            out.append(line)
    return "".join(out)


class PostfixServer:
    """A private postfix: config_directory, queue_directory and data_directory under workdir."""
    name = "postfix"

    def __init__(self, workdir, relay_host=None, relay_port=None, process_limit=None, tls=None):
        self.dir = workdir
        self.etc = os.path.join(workdir, "etc")
        self.queue = os.path.join(workdir, "queue")
        self.data = os.path.join(workdir, "data")
        self.maildir = os.path.join(workdir, "mail")
        self.mailbox = os.path.join(self.maildir, USER + ".mbx")
        self.smtp_port = free_port()
        self.local_rcpt = "%s@peer.example.test" % USER
        self.relay = "[%s]:%d" % (relay_host, relay_port) if relay_host else ""
        self.process_limit = process_limit
        self.tls = tls  # (certificate, key) for smtpd_tls_security_level = may

    def _run(self, *args, check=True):
        r = subprocess.run(["/usr/sbin/postfix", "-c", self.etc] + list(args),
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        if check and r.returncode != 0:
            # postfix reports to syslog only; `postfix check` under a terminal says why.
            why = subprocess.run(["script", "-qec", "/usr/sbin/postfix -c %s check" % self.etc, "/dev/null"],
                                 stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
            raise RuntimeError("postfix %s failed (%d): %s %s" % (
                " ".join(args), r.returncode, r.stderr.decode(errors="replace"),
                why.stdout.decode(errors="replace")))
        return r

    def write_config(self):
        uid, gid = nobody_ids()
        pf = pwd.getpwnam("postfix")
        for d in (self.etc, self.queue, self.data, self.maildir):
            os.makedirs(d, exist_ok=True)
        os.chmod(self.dir, 0o755)
        os.chown(self.data, pf.pw_uid, pf.pw_gid)
        os.chmod(self.data, 0o700)
        # local(8) writes file deliveries of a root-owned alias table as default_privs (nobody).
        os.chown(self.maildir, uid, gid)
        for name in ("dynamicmaps.cf", "postfix-files"):
            src = os.path.join("/etc/postfix", name)
            if os.path.exists(src):
                with open(src) as f, open(os.path.join(self.etc, name), "w") as g:
                    g.write(f.read())
        for name in ("dynamicmaps.cf.d", "postfix-files.d"):
            os.makedirs(os.path.join(self.etc, name), exist_ok=True)
        with open("/usr/share/postfix/main.cf.debian") as f:
            main = f.read()
        aliases = os.path.join(self.etc, "aliases")
        main += "\n".join([
            "",
            "# private benchmark instance",
            "myhostname = peer.example.test",
            "mydomain = example.test",
            "myorigin = $myhostname",
            "mydestination = $myhostname, localhost",
            "queue_directory = " + self.queue,
            "data_directory = " + self.data,
            "inet_interfaces = 127.0.0.1",
            "inet_protocols = ipv4",
            "mynetworks = 127.0.0.0/8",
            "smtpd_relay_restrictions = permit_mynetworks, reject_unauth_destination",
            "alias_maps = hash:" + aliases,
            "alias_database = hash:" + aliases,
            "local_recipient_maps = $alias_maps",
            "mailbox_size_limit = 0",
            "message_size_limit = 0",
            "relayhost = " + self.relay,
            "smtpd_client_connection_count_limit = 0",
            "maillog_file_prefixes = /var, /dev/stdout, " + self.dir,
        ] + (["maillog_file = " + os.path.join(self.dir, "maillog")] if LOG else [])
          + (["default_process_limit = %d" % self.process_limit] if self.process_limit else [])
          + (["smtpd_tls_security_level = may", "smtpd_tls_cert_file = " + self.tls[0],
              "smtpd_tls_key_file = " + self.tls[1]] if self.tls else [])) + "\n"
        with open(os.path.join(self.etc, "main.cf"), "w") as f:
            f.write(main)
        with open(os.path.join(self.etc, "master.cf"), "w") as f:
            f.write(_master_cf(self.smtp_port, self.process_limit))
        with open(aliases, "w") as f:
            f.write("%s: %s\n" % (USER, self.mailbox))
        subprocess.run(["/usr/sbin/postalias", "-c", self.etc, "hash:" + aliases], check=True, timeout=60)

    def master_pid(self):
        try:
            with open(os.path.join(self.queue, "pid", "master.pid")) as f:
                return int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            return None

    def __enter__(self):
        self.write_config()
        self._run("start")
        if not wait_port(self.smtp_port):
            self.__exit__(None, None, None)
            raise RuntimeError("postfix did not listen on 127.0.0.1:%d" % self.smtp_port)
        return self

    def __exit__(self, *exc):
        pid = self.master_pid()
        self._run("stop", check=False)
        end = time.monotonic() + 30
        while pid and time.monotonic() < end:
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                break
            time.sleep(0.1)
        else:
            if pid:
                self._run("abort", check=False)

    def pids(self):
        pid = self.master_pid()
        return descendants(pid) if pid else []

    def queue_counts(self):
        """(messages in the queue, of them deferred): the files under its queue directories."""
        def files(sub):
            n = 0
            for _root, _dirs, names in os.walk(os.path.join(self.queue, sub)):
                n += len(names)
            return n
        deferred = files("deferred")
        return deferred + files("incoming") + files("active") + files("maildrop"), deferred

    def flush(self, host):
        """Asks for every deferred message at once (postfix flush)."""
        return self._run("flush", check=False).returncode == 0

    def alive(self):
        pid = self.master_pid()
        if not pid:
            return False
        try:
            os.kill(pid, 0)
            return True
        except ProcessLookupError:
            return False


class DovecotServer:
    """A private dovecot serving POP3 only, user bob with a plain password, mail as nobody."""
    name = "dovecot"

    def __init__(self, workdir):
        self.dir = workdir
        self.run_dir = os.path.join(workdir, "run")
        self.home = os.path.join(workdir, "home")
        self.maildir = os.path.join(workdir, "mail")
        self.mailbox = os.path.join(self.maildir, USER + ".mbx")
        self.conf = os.path.join(workdir, "dovecot.conf")
        self.pop_port = free_port()
        self.proc_pid = None

    def write_config(self):
        uid, gid = nobody_ids()
        for d in (self.run_dir, os.path.join(self.home, USER), self.maildir, os.path.join(self.dir, "state")):
            os.makedirs(d, exist_ok=True)
        os.chmod(self.dir, 0o755)
        for d in (self.home, os.path.join(self.home, USER), self.maildir):
            os.chown(d, uid, gid)
        passwd = os.path.join(self.dir, "passwd")
        with open(passwd, "w") as f:
            f.write("%s:{PLAIN}%s\n" % (USER, PASSWORD))
        # read by dovecot's auth process, which runs as the dovecot user
        os.chown(passwd, 0, grp.getgrnam("dovecot").gr_gid)
        os.chmod(passwd, 0o640)
        conf = """# private benchmark instance: POP3 on loopback only
base_dir = {run}
state_dir = {state}
instance_name = bench-dovecot-{port}
protocols = pop3
listen = 127.0.0.1
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain
log_path = {log}
mail_location = mbox:{home}/%u:INBOX={maildir}/%u.mbx
mail_uid = {uid}
mail_gid = {gid}
first_valid_uid = 1
passdb {{
  driver = passwd-file
  args = scheme=PLAIN username_format=%u {passwd}
}}
userdb {{
  driver = static
  args = uid={uid} gid={gid} home={home}/%u
}}
service pop3-login {{
  inet_listener pop3 {{
    address = 127.0.0.1
    port = {port}
  }}
  inet_listener pop3s {{
    port = 0
  }}
}}
service imap-login {{
  inet_listener imap {{
    port = 0
  }}
  inet_listener imaps {{
    port = 0
  }}
}}
""".format(run=self.run_dir, state=os.path.join(self.dir, "state"), port=self.pop_port,
           log=os.path.join(self.dir, "dovecot.log") if LOG else "/dev/null", home=self.home,
           maildir=self.maildir, uid=uid, gid=gid, passwd=passwd)
        with open(self.conf, "w") as f:
            f.write(conf)

    def own_mailbox(self):
        uid, gid = nobody_ids()
        if os.path.exists(self.mailbox):
            os.chown(self.mailbox, uid, gid)

    def __enter__(self):
        self.write_config()
        self.own_mailbox()
        subprocess.run(["/usr/sbin/dovecot", "-c", self.conf], check=True, timeout=60,
                       stdin=subprocess.DEVNULL)
        if not wait_port(self.pop_port):
            self.__exit__(None, None, None)
            raise RuntimeError("dovecot did not listen on 127.0.0.1:%d" % self.pop_port)
        with open(os.path.join(self.run_dir, "master.pid")) as f:
            self.proc_pid = int(f.read().split()[0])
        return self

    def __exit__(self, *exc):
        pid = self.proc_pid
        if not pid:
            try:
                with open(os.path.join(self.run_dir, "master.pid")) as f:
                    pid = int(f.read().split()[0])
            except (OSError, ValueError, IndexError):
                return
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            return
        end = time.monotonic() + 30
        while time.monotonic() < end:
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                return
            time.sleep(0.1)
        os.kill(pid, signal.SIGKILL)

    def pids(self):
        return descendants(self.proc_pid) if self.proc_pid else []
