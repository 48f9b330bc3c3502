"""Real mail clients fetch over POP3 what was sent over SMTP: Debian's fetchmail (USER/PASS and
APOP, deleting what it fetched) and mpop (leaving mail on the server, fetching only what is new,
by UIDL). Each delivers through a small MDA into files; the mail holds lines that begin with
".", ">From " and "From ", a 20,000-character line and 8-bit bytes, and must arrive byte for
byte as sent (the clients end lines with LF; the server's "Received:" lines lead)."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from popcase import HARD_BODY, PopCase, hard_body, lf, message, trace_lines_removed

HERE = os.path.dirname(os.path.abspath(__file__))
MDA = "%s %s" % (sys.executable if sys.executable.startswith("/usr/bin/") else "/usr/bin/python3",
                 os.path.join(HERE, "store_mail.py"))


class Clients(PopCase):
    def setUp(self):
        super().setUp()
        self.work = tempfile.mkdtemp(prefix="tv-pop3-clients-")
        self.out = os.path.join(self.work, "out")
        os.mkdir(self.out)
        self.env = dict(os.environ, HOME=self.work, LC_ALL="C")

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def delivered(self):
        mails = []
        for name in sorted(os.listdir(self.out)):
            with open(os.path.join(self.out, name), "rb") as f:
                mails.append(f.read())
        return mails

    def assertSameMail(self, got, sent, skip_long_lines=False):
        got, sent = trace_lines_removed(lf(got)), lf(sent)
        if skip_long_lines:
            got, sent = (b"\n".join(line for line in m.split(b"\n") if b"L" * 100 not in line) for m in (got, sent))
        self.assertEqual(got, sent)

    def run_client(self, args):
        r = subprocess.run(args, env=self.env, capture_output=True, timeout=120, cwd=self.work)
        return r.returncode, (r.stdout + r.stderr).decode("latin-1")

    # -- fetchmail -----------------------------------------------------------------------
    def fetchmail(self, proto):
        rc = os.path.join(self.work, "fetchmailrc")
        with open(rc, "w") as f:
            f.write('set no syslog\nset no bouncemail\n'
                    'poll 127.0.0.1 with proto %s port %d timeout 60\n'
                    '  user "alice" there with password "secret1" is "alice" here\n'
                    '  sslproto "" no rewrite fetchall\n'
                    '  mda "%s %s"\n' % (proto, self.tv.pop_port, MDA, self.out))
        os.chmod(rc, 0o600)
        return self.run_client(["fetchmail", "-f", rc, "--nodetach", "--nosyslog",
                                "--pidfile", os.path.join(self.work, "fetchmail.pid"), "-v"])

    # fetchmail 6.4 reads a message line into an 8 KiB buffer and mangles longer lines on its
    # own side (the same bytes reach poplib and mpop intact, see test_poplib and the mpop test
    # below): its byte-for-byte check uses a long line of 8,000 characters, and the message
    # with the 20,000-character line is checked apart from that line.
    def test_fetchmail_user_pass_and_apop(self):
        sent = [message(b"hard one", hard_body(8000)), message(b"plain two", b"short body\r\n"),
                message(b"longest", HARD_BODY)]
        for msg in sent:
            self.send_smtp("alice", msg)
        code, log = self.fetchmail("POP3")
        self.assertEqual(code, 0, log)
        got = self.delivered()
        self.assertEqual(len(got), 3, log)
        self.assertSameMail(got[0], sent[0])
        self.assertSameMail(got[1], sent[1])
        self.assertSameMail(got[2], sent[2], skip_long_lines=True)
        # Everything was fetched and deleted: the mailbox file is gone.
        self.assertIsNone(self.read_mailbox("alice"))
        # Again over APOP.
        self.send_smtp("alice", sent[0])
        code, log = self.fetchmail("APOP")
        self.assertEqual(code, 0, log)
        self.assertIn("APOP alice", log)
        got = self.delivered()
        self.assertEqual(len(got), 4, log)
        self.assertSameMail(got[3], sent[0])
        self.assertIsNone(self.read_mailbox("alice"))

    # -- mpop ----------------------------------------------------------------------------
    def mpop(self):
        cfg = os.path.join(self.work, "mpoprc")
        with open(cfg, "w") as f:
            f.write("defaults\ntls off\nauth user\nreceived_header off\n"
                    "account default\nhost 127.0.0.1\nport %d\nuser alice\npassword secret1\n"
                    "keep on\nonly_new on\nuidls_file %s\ndelivery mda \"%s %s\"\n"
                    % (self.tv.pop_port, os.path.join(self.work, "uidls"), MDA, self.out))
        os.chmod(cfg, 0o600)
        return self.run_client(["mpop", "--file=" + cfg, "--quiet"])

    def test_mpop_keeps_mail_and_fetches_only_new(self):
        first = message(b"hard one", HARD_BODY)
        self.send_smtp("alice", first)
        code, log = self.mpop()
        self.assertEqual(code, 0, log)
        got = self.delivered()
        self.assertEqual(len(got), 1, log)
        self.assertSameMail(got[0], first)
        self.assertIsNotNone(self.read_mailbox("alice"), "mpop was told to keep the mail")
        # A second run finds nothing new, although the QUIT rewrite added "Status:" lines.
        code, log = self.mpop()
        self.assertEqual(code, 0, log)
        self.assertEqual(len(self.delivered()), 1, log)
        self.assertIn(b"Status: RO", self.read_mailbox("alice"))
        # New mail: only that one is fetched.
        second = message(b"plain two", b"short body\r\n.\r\n")
        self.send_smtp("alice", second)
        code, log = self.mpop()
        self.assertEqual(code, 0, log)
        got = self.delivered()
        self.assertEqual(len(got), 2, log)
        self.assertSameMail(got[1], second)


if __name__ == "__main__":
    unittest.main()
