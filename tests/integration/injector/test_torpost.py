"""torpost, the mail injector, driven the way other programs drive it: from a shell pipeline
with the message on standard input or after "<", with its exit status looked at. What it writes
is read back with Python's email parser; a running torvane routes it into the local mailbox
(read with Python's mailbox module) and, for a remote recipient, to Postfix's smtp-sink as its
smart host. The syncs and renames of a hand-over are watched under strace.
"""
import email
import fcntl
import email.policy
import email.utils
import glob
import mailbox
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
sys.path.insert(0, os.path.join(HERE, "..", "outgoing"))

from tvharness import BUILD, Torvane, require, wait_until  # noqa: E402
import peers  # noqa: E402

TORPOST = os.path.join(BUILD, "torpost")
NODE = "mail.example.test"

LF_MESSAGE = ("From fred Mon Dec 21 10:00:00 2026\n"
              "Subject: greetings from a pipe\n"
              "Status: RO\n"
              "To: joe\n"
              "\n"
              "first line of the body\n"
              "From the start of a line\n"
              "last line\n")


def run(args, stdin=b"", shell=False, env=None):
    """Runs torpost (or a shell line); returns (exit status, stderr text)."""
    r = subprocess.run(args, input=stdin, capture_output=True, timeout=60, shell=shell, env=env)
    return r.returncode, r.stderr.decode("latin-1")


def queue_files(directory, ext):
    return sorted(glob.glob(os.path.join(directory, "*." + ext)))


def split_queue_file(path):
    """The envelope lines and the message of a queue file."""
    with open(path, "rb") as f:
        data = f.read()
    head, _, message = data.partition(b"\r\n\r\n")
    return head.decode().split("\r\n"), message


class Scratch:
    """A configuration of torvane's kind without a server: queues, users, a log of its own."""

    def __init__(self, extra=""):
        self.dir = tempfile.mkdtemp(prefix="tv-post-")
        for sub in ("in", "out", "users"):
            os.makedirs(os.path.join(self.dir, sub))
        self.inq = os.path.join(self.dir, "in") + "/"
        self.outq = os.path.join(self.dir, "out") + "/"
        self.log = os.path.join(self.dir, "rmaillog.txt")
        self.config = os.path.join(self.dir, "torvane.ini")
        users = os.path.join(self.dir, "users")
        text = ("[Torvane]\r\nLocalNode=%s\r\nSystemIncoming=%s\r\nSystemOutgoing=%s\r\n"
                "UserDirectory=%s/\r\n%s[Torpost]\r\nLogFile=%s\r\n[Users]\r\n"
                "joe=u;Joe Bloggs;%s/joe.mbx;;\r\nfred=u;Fred Smith;%s/fred.mbx;;\r\n"
                "plug=d;Plug;1\r\n"
                % (NODE, self.inq, self.outq, users, extra, self.log, users, users))
        with open(self.config, "w", newline="") as f:
            f.write(text)

    def post(self, *args, stdin=b""):
        return run([TORPOST, "--config", self.config] + list(args), stdin=stdin)

    def logtext(self):
        try:
            with open(self.log, "rb") as f:
                return f.read().decode("latin-1")
        except OSError:
            return ""

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class InjectorTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require(os.access(TORPOST, os.X_OK), "no torpost in %s" % BUILD)

    def setUp(self):
        self.s = Scratch()

    def tearDown(self):
        self.s.close()

    def test_lf_message_from_a_pipe_is_stored_with_crlf_and_parses(self):
        shell = "printf '%%s' \"$MSG\" | %s --config %s joe x@remote.test" % (TORPOST, self.s.config)
        code, err = run(shell, shell=True, env=dict(os.environ, MSG=LF_MESSAGE))
        self.assertEqual(code, 0, err)
        (local,), (remote,) = queue_files(self.s.inq, "in"), queue_files(self.s.outq, "out")
        for path, rcpt, is_local in ((local, "joe@" + NODE, True), (remote, "x@remote.test", False)):
            with open(path, "rb") as f:
                raw = f.read()
            self.assertNotRegex(raw, rb"[^\r]\n", "bare LF in " + path)
            env, message = split_queue_file(path)
            self.assertEqual(env, ["From: fred@" + NODE, "To: " + rcpt])
            msg = email.message_from_bytes(message, policy=email.policy.default)
            self.assertEqual(msg.defects, [])
            self.assertEqual(msg["Subject"], "greetings from a pipe")
            self.assertEqual(msg["Status"], "RO")  # kept
            self.assertEqual(msg["To"].addresses[0].addr_spec, "joe@" + NODE)
            self.assertEqual(msg["From"].addresses[0].addr_spec, "fred@" + NODE)
            self.assertIsNotNone(email.utils.parsedate_to_datetime(msg["Date"]))
            self.assertIsNone(msg["Message-Id"])
            self.assertRegex(msg["Received"], r"^from %s\s+\(Rmail,Torvane RMail V\); " % re.escape(NODE))
            self.assertEqual(msg["X-MailDaemon"] if is_local else None,
                             "<Torvane RMail V>" if is_local else None)
            self.assertEqual(msg.get_content().replace("\r\n", "\n"),
                             "first line of the body\nFrom the start of a line\nlast line\n")
            self.assertFalse(message.startswith(b"From "), "the mailbox line was kept")
        log = self.s.logtext()
        self.assertIn("Send file to: joe = 1\r\n", log)
        self.assertRegex(log, r"\d\d/\d\d/\d\d \d\d:\d\d:\d\d Send file to: x@remote.test = 1\r\n")

    def test_plain_text_gets_made_up_headers(self):
        note = os.path.join(self.s.dir, "note.txt")
        with open(note, "wb") as f:
            f.write(b"Subject: not a header here\nhello\n")
        # The shell takes "<"; torpost also takes a "<" that reaches it, and -f.
        cases = [
            ([TORPOST, "--config", self.s.config, "-r", "-sfred", '-t"Hello there"', "joe", "<", note], None),
            ("%s --config %s -r -s fred '-tHello there' joe < %s" % (TORPOST, self.s.config, note), True),
            ([TORPOST, "--config", self.s.config, "-R", "-f", note, "-S", "fred", "-tHello there", "joe"], None),
        ]
        for args, shell in cases:
            for old in queue_files(self.s.inq, "in"):
                os.remove(old)
            code, err = run(args, shell=bool(shell))
            self.assertEqual(code, 0, "%s: %s" % (args, err))
            (path,) = queue_files(self.s.inq, "in")
            env, message = split_queue_file(path)
            self.assertEqual(env, ["From: fred@" + NODE, "To: joe@" + NODE])
            msg = email.message_from_bytes(message, policy=email.policy.default)
            self.assertEqual(msg["Subject"], "Hello there")
            self.assertEqual(msg["X-MailDaemon"], "<Torvane RMail V>")
            self.assertEqual(msg["From"].addresses[0].addr_spec, "fred@" + NODE)
            self.assertIsNotNone(email.utils.parsedate_to_datetime(msg["Date"]))
            self.assertEqual(msg.get_content().replace("\r\n", "\n"), "Subject: not a header here\nhello\n")

    def test_without_a_sender_root_is_assumed_and_without_a_terminal_verbose_cancels(self):
        code, err = self.s.post("-r", "joe", stdin=b"text\n")
        self.assertEqual(code, 0, err)
        (path,) = queue_files(self.s.inq, "in")
        self.assertEqual(split_queue_file(path)[0][0], "From: root@" + NODE)
        msg = email.message_from_bytes(split_queue_file(path)[1], policy=email.policy.default)
        self.assertEqual(msg["Subject"], "None")
        os.remove(path)
        # -v asks; with no terminal to answer on nothing is sent.
        r = subprocess.run([TORPOST, "--config", self.s.config, "-v", "-r", "joe"], input=b"text\n",
                           capture_output=True, timeout=60, start_new_session=True)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn(b"No sender specified for message.", r.stderr)
        self.assertEqual(queue_files(self.s.inq, "in"), [])

    def test_exit_status_and_every_recipient_tried(self):
        msg = LF_MESSAGE.encode()
        # A bad option sends nothing.
        code, err = self.s.post("-x", "joe", stdin=msg)
        self.assertEqual(code, 2)
        self.assertIn("Unknown option 'x'.", err)
        self.assertEqual(queue_files(self.s.inq, "in") + queue_files(self.s.outq, "out"), [])
        # A recipient with a control character is refused, an unknown local one bounced to the
        # sender, a plug-in entry does not count; the others still get the message.
        code, err = self.s.post("jo\x01e", "nobody", "plug", "joe", "x@remote.test", stdin=msg)
        self.assertEqual(code, 1, err)
        self.assertIn("Illegal to user 'jo?e'.", err)
        self.assertEqual(len(queue_files(self.s.outq, "out")), 1)
        envs = [split_queue_file(p)[0] for p in queue_files(self.s.inq, "in")]
        self.assertIn(["From: fred@" + NODE, "To: joe@" + NODE], envs)
        bounces = [p for p in queue_files(self.s.inq, "in") if split_queue_file(p)[0][0] == "From: <>"]
        self.assertEqual(len(bounces), 2)
        reasons = set()
        for b in bounces:
            env, message = split_queue_file(b)
            self.assertEqual(env, ["From: <>", "To: fred@" + NODE])
            m = email.message_from_bytes(message, policy=email.policy.default)
            self.assertEqual(m["Subject"], "Message rejected by system")
            body = m.get_content().replace("\r\n", "\n")
            reasons.update(re.findall(r"Reason: (.*)", body))
            self.assertNotIn("First ", body)
            self.assertTrue(body.endswith("first line of the body\nFrom the start of a line\nlast line\n"))
        self.assertEqual(reasons, {"User 'nobody' does not exist on site '%s'." % NODE,
                                   "User 'plug' does not exist on site '%s'." % NODE})
        log = self.s.logtext()
        for line in ("To: jo?e illegal", "Send file to: jo?e = 0", "Unknown user nobody@%s from fred@%s" % (NODE, NODE),
                     "Send file to: nobody = 1", "Send file to: joe = 1", "Send file to: x@remote.test = 1"):
            self.assertIn(line + "\r\n", log)
        # A sender that cannot be returned to: the unknown recipient fails, joe still gets it.
        code, err = self.s.post("-s", "stranger@elsewhere.test", "nobody", "joe", stdin=msg)
        self.assertEqual(code, 1)
        self.assertIn("Error sending file standard input to user nobody", err)
        # Success.
        code, err = self.s.post("joe", stdin=msg)
        self.assertEqual((code, err), (0, ""))

    def test_unwritable_queue_fails(self):
        blocker = os.path.join(self.s.dir, "not-a-directory")
        with open(blocker, "w") as f:
            f.write("x")
        bad = Scratch()
        try:
            with open(bad.config, "rb") as f:
                text = f.read().replace(bad.inq.encode(), (blocker + "/").encode())
            with open(bad.config, "wb") as f:
                f.write(text)
            code, err = bad.post("joe", stdin=LF_MESSAGE.encode())
            self.assertEqual(code, 1)
            self.assertIn("Error getting output file.", err)
            self.assertIn("Send file to: joe = 0\r\n", bad.logtext())
            # The remote recipient's queue is fine and is still used.
            code, err = bad.post("joe", "x@remote.test", stdin=LF_MESSAGE.encode())
            self.assertEqual(code, 1)
            self.assertEqual(len(queue_files(bad.outq, "out")), 1)
        finally:
            bad.close()
        # A missing input file.
        code, err = self.s.post("joe", "<", os.path.join(self.s.dir, "missing.txt"))
        self.assertEqual(code, 1)
        self.assertIn("Unable to open input file", err)

    def test_config_follows_the_redirect_chain(self):
        first = os.path.join(self.s.dir, "first.ini")
        with open(first, "w", newline="") as f:
            f.write("[Torvane]\r\nRedirect=%s\r\nSystemIncoming=%s/wrong/\r\n" % (self.s.config, self.s.dir))
        code, err = run([TORPOST, "--config", first, "joe"], stdin=LF_MESSAGE.encode())
        self.assertEqual(code, 0, err)
        self.assertEqual(len(queue_files(self.s.inq, "in")), 1)
        self.assertFalse(os.path.exists(os.path.join(self.s.dir, "wrong")))

    def test_hand_over_is_durable_before_exit(self):
        require(shutil.which("strace"), "strace is not installed")
        trace = os.path.join(self.s.dir, "trace.txt")
        # LeakSanitizer cannot run under ptrace.
        env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
        r = subprocess.run(["strace", "-f", "-o", trace, "-e", "trace=fsync,fdatasync,rename,renameat,renameat2,link,openat,exit_group",
                            TORPOST, "--config", self.s.config, "joe"], input=LF_MESSAGE.encode(),
                           capture_output=True, timeout=60, env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        (final,) = queue_files(self.s.inq, "in")
        with open(trace) as f:
            lines = f.read().splitlines()
        fds = {}
        order = []
        for line in lines:
            m = re.search(r'openat\(AT_FDCWD, "([^"]+)".*= (\d+)$', line)
            if m:
                fds[m.group(2)] = m.group(1)
            m = re.search(r"\b(fsync|fdatasync)\((\d+)\)\s+= 0", line)
            if m:
                order.append(("sync", fds.get(m.group(2), "?")))
            if re.search(r"\b(rename\w*|link)\(.*%s" % re.escape(os.path.basename(final)), line):
                order.append(("rename", final))
            if "exit_group" in line:
                order.append(("exit", ""))
        def kind(path):
            if path.endswith(".wrm"):
                return "file"
            if path == final:
                return "final"
            return "dir" if path.rstrip("/") == self.s.inq.rstrip("/") else None
        seen = [(k, kind(p)) for k, p in order if k == "exit" or kind(p)]
        self.assertEqual(seen, [("sync", "file"), ("rename", "final"), ("sync", "dir"), ("exit", None)],
                         "\n".join(lines[-40:]))


    def test_a_lock_naming_another_program_gets_no_signal(self):
        # A held "torvane.lck" whose number is not a torvane's: that process is left alone.
        other = subprocess.Popen(["sleep", "60"])
        try:
            with open(os.path.join(self.s.inq, "torvane.lck"), "w") as lock:
                lock.write("%d\r\n" % other.pid)
                lock.flush()
                fcntl.flock(lock, fcntl.LOCK_EX)
                code, err = self.s.post("joe", stdin=LF_MESSAGE.encode())
                self.assertEqual(code, 0, err)
            time.sleep(0.2)
            self.assertIsNone(other.poll(), "sleep was signalled")
        finally:
            other.kill()
            other.wait()


class DeliveryTest(unittest.TestCase):
    """A running server routes what torpost queued without waiting for its periods (both are set
    to five minutes here, longer than the test waits)."""

    @classmethod
    def setUpClass(cls):
        require(os.access(TORPOST, os.X_OK), "no torpost in %s" % BUILD)
        require(shutil.which("smtp-sink") or os.path.exists("/usr/sbin/smtp-sink"), "smtp-sink is not installed")
        os.environ["PATH"] = os.environ["PATH"] + ":/usr/sbin"
        port = peers.free_tcp_port(["127.0.0.1"])
        cls.sink = peers.Sink("127.0.0.1", port).start()
        cls.tv = Torvane(users={"joe": "secret1", "fred": "secret2"}, settings={
            "SmartHost": "127.0.0.1",
            "RemoteSmtpPort": port,
            "RoutingMode": 1,
            "InQueueTime": 300,
            "OutQueueTime": 300,
        })
        cls.tv.start()
        # The scans due at the first ticks after the start are over before torpost writes, so
        # only the wake-up can make the server route the file within the test's wait.
        time.sleep(2)

    @classmethod
    def tearDownClass(cls):
        cls.tv.__exit__(None, None, None)
        cls.sink.stop()

    def test_pipeline_to_local_mailbox_and_remote_sink(self):
        message = LF_MESSAGE.replace("Subject: greetings from a pipe", "Subject: to the mailbox and beyond")
        shell = "printf '%%s' \"$MSG\" | %s --config %s joe someone@remote.test" % (TORPOST, self.tv.config)
        code, err = run(shell, shell=True, env=dict(os.environ, MSG=message))
        self.assertEqual(code, 0, err)
        box = self.tv.mailbox("joe")
        def arrived():
            if not os.path.exists(box):
                return False
            with open(box, "rb") as f:
                return b"beyond" in f.read()
        self.assertTrue(wait_until(arrived, 60),
                        "not in the mailbox; log:\n" + self.tv.log()[-3000:])
        mbox = mailbox.mbox(box, create=False)
        msgs = [m for m in mbox if "beyond" in (m["Subject"] or "")]
        mbox.close()
        self.assertEqual(len(msgs), 1)
        self.assertEqual(msgs[0]["X-MailDaemon"], "<Torvane RMail V>")
        self.assertIn("first line of the body", msgs[0].get_payload())
        self.assertTrue(wait_until(lambda: "someone@remote.test" in self.sink.recipients(), 60),
                        "not at the sink; log:\n" + self.tv.log()[-3000:])
        got = [m for m in self.sink.messages() if "beyond" in m]
        self.assertEqual(len(got), 1)
        parsed = email.message_from_string(got[0], policy=email.policy.default)
        self.assertEqual(parsed["Subject"], "to the mailbox and beyond")
        self.assertEqual(parsed["From"].addresses[0].addr_spec, "fred@" + NODE)


if __name__ == "__main__":
    unittest.main()
