"""The SMTP server against Python's smtplib and raw sockets: received messages land as ".in"
files with the right envelope and byte-identical bodies, VRFY/EXPN and out-of-order commands get
their texts, SIZE is enforced with and without the parameter, smuggled ends of data are refused,
a client that sends "." and QUIT and closes at once loses nothing, many parallel sessions, and
SIGTERM telling open sessions that the service closes."""
import glob
import os
import smtplib
import socket
import threading
import time
import unittest

from smtpcase import LOCAL, ServerCase, Torvane, raw_session, reply_lines

SENDER = "sender@far.example.org"


class Ingest(ServerCase):
    def test_messages_land_with_their_envelope_and_exact_body(self):
        bodies = [
            b"Subject: plain\r\n\r\nhello\r\n",
            b"Subject: dots\r\n\r\n.one dot\r\n..two dots\r\n.\r\nend\r\n",
            b"Subject: 8bit\r\n\r\n" + bytes(range(128, 256)) + b"\r\n",
            b"Subject: long\r\n\r\n" + b"x" * 3000 + b"\r\n",
            b"Subject: empty body\r\n\r\n",
        ]
        rcpts = ["alice@" + LOCAL, "Bob@" + LOCAL.upper(), "someone@elsewhere.example.org"]
        with smtplib.SMTP("127.0.0.1", self.port, timeout=10) as s:
            for body in bodies:
                self.assertEqual(s.sendmail(SENDER, rcpts, body), {})
        files = self.wait_files(len(bodies))
        self.assertEqual(len(files), len(bodies))
        got = []
        for f in files:
            with open(f, "rb") as fh:
                env, received, message = self.split_queue_file(fh.read())
            self.assertEqual(env, [b"From: " + SENDER.encode(), b"To: alice", b"To: bob",
                                   b"To: someone@elsewhere.example.org"])
            self.assertIn(b"from [127.0.0.1] by " + LOCAL.encode(), received)
            self.assertIn(b"(127.0.0.1::mail daemon; unverified,Torvane -Win16- V1.07beta1.6.s)", received)
            got.append(message)
        self.assertEqual(sorted(got), sorted(bodies))

    def test_null_sender_stays_null(self):
        with smtplib.SMTP("127.0.0.1", self.port, timeout=10) as s:
            s.sendmail("", ["alice@" + LOCAL], b"Subject: bounce\r\n\r\nx\r\n")
        files = self.wait_files(1)
        with open(files[0], "rb") as fh:
            self.assertTrue(fh.read().startswith(b"From: <>\r\nTo: alice\r\n\r\n"))

    def test_vrfy_and_expn(self):
        with smtplib.SMTP("127.0.0.1", self.port, timeout=10) as s:
            self.assertEqual(s.verify("alice"), (250, b"alice@" + LOCAL.encode() + b"(alice)."))
            self.assertEqual(s.verify("nobody"), (550, b"User unknown."))
            self.assertEqual(s.expn("staff"), (550, b"Access to list not allowed."))

    def test_out_of_order_commands(self):
        with smtplib.SMTP("127.0.0.1", self.port, timeout=10) as s:
            self.assertEqual(s.docmd("MAIL FROM:<a@b.example>"), (550, b"Syntax error"))
            s.ehlo("client.example.org")
            self.assertEqual(s.docmd("RCPT TO:<alice@%s>" % LOCAL), (550, b"Syntax error"))
            self.assertEqual(s.docmd("DATA"), (550, b"Syntax error"))
            self.assertEqual(s.mail("a@b.example")[0], 250)
            self.assertEqual(s.docmd("MAIL FROM:<a@b.example>"), (550, b"Syntax error"))
            self.assertEqual(s.docmd("DATA"),
                             (451, b"Requested action aborted; local error in processing."))
            self.assertEqual(s.docmd("TURN"), (504, b"Command parameter not implemented."))
        self.assertEqual(self.queue_files("wrm"), [])

    def test_help(self):
        with smtplib.SMTP("127.0.0.1", self.port, timeout=10) as s:
            code, text = s.docmd("HELP DATA")
            self.assertEqual(code, 214)
            self.assertEqual(text.split(b"\n")[0], b"DATA")
            self.assertEqual(s.docmd("HELP NOSUCH"), (501, b"Syntax error in parameters."))

    def test_long_command_line_gets_an_error_and_the_session_goes_on(self):
        out = raw_session(self.port, b"NOOP " + b"y" * 5000 + b"\r\nNOOP\r\nQUIT\r\n")
        lines = reply_lines(out)
        self.assertEqual(lines[2:], ["500 Line too long.", "250 OK", "221 %s Service Closing" % LOCAL])

    def test_smuggled_end_of_data_never_ends_it(self):
        # The two forms of CVE-2023-51764: "<LF>.<CR><LF>" and "<CR><LF>.<LF>".
        for marker in (b"\n.\r\n", b"\r\n.\n"):
            dialogue = (b"HELO client.example.org\r\nMAIL FROM:<a@b.example>\r\n"
                        b"RCPT TO:<alice@" + LOCAL.encode() + b">\r\nDATA\r\nSubject: one\r\n\r\nhi"
                        + marker + b"MAIL FROM:<evil@b.example>\r\nRCPT TO:<bob@" + LOCAL.encode()
                        + b">\r\nDATA\r\nsmuggled\r\n.\r\nQUIT\r\n")
            lines = reply_lines(raw_session(self.port, dialogue))
            self.assertEqual(lines[-3:], ["354 Start mail input; end with <CRLF>.<CRLF>",
                                          "554 Transaction failed: bare LF in message data.",
                                          "221 %s Service Closing" % LOCAL], marker)
        self.assertEqual(self.queue_files(), [])

    def test_dot_and_quit_then_close_at_once_loses_nothing(self):
        dialogue = (b"HELO client.example.org\r\nMAIL FROM:<a@b.example>\r\nRCPT TO:<alice@"
                    + LOCAL.encode() + b">\r\nDATA\r\nSubject: quick\r\n\r\nbye\r\n.\r\nQUIT\r\n")
        raw_session(self.port, dialogue, close_at_once=True)
        self.assertEqual(len(self.wait_files(1)), 1)
        # A client that only shuts down its sending side still gets its answers.
        lines = reply_lines(raw_session(self.port, dialogue, half_close=True))
        self.assertTrue(lines[-2].startswith("250 OK, Submitted & queued ("), lines)
        self.assertEqual(lines[-1], "221 %s Service Closing" % LOCAL)
        self.assertEqual(len(self.wait_files(2)), 2)

    def test_parallel_sessions(self):
        sessions, per_session = 20, 5
        errors = []

        def client(n):
            try:
                with smtplib.SMTP("127.0.0.1", self.port, timeout=30) as s:
                    for i in range(per_session):
                        body = ("Subject: %d-%d\r\n\r\n" % (n, i)).encode() + b"line\r\n" * 50
                        s.sendmail(SENDER, ["alice@" + LOCAL], body)
            except Exception as e:  # reported below
                errors.append(repr(e))

        threads = [threading.Thread(target=client, args=(n,)) for n in range(sessions)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        self.assertEqual(errors, [])
        files = self.wait_files(sessions * per_session)
        self.assertEqual(len(files), sessions * per_session)
        subjects = set()
        for f in files:
            with open(f, "rb") as fh:
                env, _, message = self.split_queue_file(fh.read())
            self.assertEqual(env, [b"From: " + SENDER.encode(), b"To: alice"])
            subjects.add(message.split(b"\r\n")[0])
        self.assertEqual(len(subjects), sessions * per_session)


class SizeLimit(ServerCase):
    SETTINGS = {"MaxEsmtpSize": "1000"}

    def test_declared_size_over_the_limit(self):
        with smtplib.SMTP("127.0.0.1", self.port, timeout=10) as s:
            with self.assertRaises(smtplib.SMTPSenderRefused) as cm:
                s.sendmail(SENDER, ["alice@" + LOCAL], b"Subject: big\r\n\r\n" + b"z" * 2000)
            self.assertEqual(cm.exception.smtp_code, 552)
            self.assertEqual(cm.exception.smtp_error, b"Exceeded storage limit.")

    def test_no_size_parameter_but_too_big(self):
        with smtplib.SMTP("127.0.0.1", self.port, timeout=10) as s:
            s.ehlo("client.example.org")
            self.assertEqual(s.mail(SENDER)[0], 250)
            self.assertEqual(s.rcpt("alice@" + LOCAL)[0], 250)
            self.assertEqual(s.data(b"Subject: big\r\n\r\n" + b"z" * 2000),
                             (552, b"Exceeded storage limit."))
            self.assertEqual(s.noop()[0], 250)  # the session goes on
        time.sleep(0.2)
        self.assertEqual(self.queue_files(), [])
        self.assertEqual(self.queue_files("wrm"), [])


class VrfyOff(ServerCase):
    SETTINGS = {"DoExpnAndVrfy": "False"}

    def test_vrfy_refused(self):
        with smtplib.SMTP("127.0.0.1", self.port, timeout=10) as s:
            self.assertEqual(s.verify("alice"), (550, b"User unknown."))
            self.assertNotIn("expn", s.esmtp_features)


class HeloCheck(ServerCase):
    # Names that need no name server: "localhost" from /etc/hosts and numeric addresses.
    SETTINGS = {"VerifyIncoming": "True"}

    def test_helo_name_checked_against_the_peer(self):
        for name, text in (("localhost", "OK (verified)"), ("127.0.0.2", "- you are a charlatan")):
            with smtplib.SMTP("127.0.0.1", self.port, timeout=60) as s:
                self.assertEqual(s.helo(name), (250, ("%s %s" % (LOCAL, text)).encode()))
                s.sendmail(SENDER, ["alice@" + LOCAL], b"Subject: v\r\n\r\nx\r\n")
            with open(self.wait_files(1)[0], "rb") as f:
                received = self.split_queue_file(f.read())[1]
            self.assertEqual(b"unverified" in received, name != "localhost", received)
            self.setUp()


class SessionLimit(ServerCase):
    SETTINGS = {"MaxSmtpSessions": "2"}

    def test_sessions_over_the_limit_get_421(self):
        # Sessions of earlier connections (the start-up probe) may still be closing: take the
        # two places as they become free.
        held = []
        deadline = time.time() + 10
        while len(held) < 2 and time.time() < deadline:
            h = socket.create_connection(("127.0.0.1", self.port), timeout=10)
            if h.recv(4096).startswith(b"220"):
                held.append(h)
            else:
                h.close()
                time.sleep(0.1)
        try:
            self.assertEqual(len(held), 2)
            with self.assertRaises(smtplib.SMTPConnectError) as cm:
                smtplib.SMTP("127.0.0.1", self.port, timeout=10)
            self.assertEqual(cm.exception.smtp_code, 421)
        finally:
            for h in held:
                h.close()
        # Once they are gone there is room again.
        ok = self.tv.wait_for(lambda: self._can_connect(), timeout=5)
        self.assertTrue(ok)

    def _can_connect(self):
        try:
            with smtplib.SMTP("127.0.0.1", self.port, timeout=5) as s:
                return s.noop()[0] == 250
        except smtplib.SMTPConnectError:
            return False


class Shutdown(unittest.TestCase):
    """SIGTERM with sessions open: each hears "421 <node> Service closing transmission channel"
    before its connection closes, whatever it was doing (just greeted, after EHLO, in the middle
    of a message), the program still ends with code 0, and no half-received message is kept."""

    def test_open_sessions_get_421_before_the_close(self):
        tv = Torvane(users={"alice": ""}, settings={"UseTorvaneRouter": "False"}, pop3=False)
        self.addCleanup(tv.__exit__, None, None, None)
        tv.start()
        greeted = smtplib.SMTP("127.0.0.1", tv.smtp_port, timeout=10)
        helloed = smtplib.SMTP("127.0.0.1", tv.smtp_port, timeout=10)
        helloed.ehlo("client.example.org")
        in_data = smtplib.SMTP("127.0.0.1", tv.smtp_port, timeout=10)
        in_data.ehlo("client.example.org")
        in_data.mail(SENDER)
        in_data.rcpt("alice@" + LOCAL)
        self.assertEqual(in_data.docmd("DATA")[0], 354)
        in_data.send(b"Subject: cut short\r\n\r\nfirst line\r\n")
        self.assertEqual(tv.stop(), 0)
        for name, client in (("greeted", greeted), ("after EHLO", helloed), ("in DATA", in_data)):
            code, text = client.getreply()
            self.assertEqual((code, text), (421, (LOCAL + " Service closing transmission channel").encode()), name)
            client.close()
        self.assertEqual(glob.glob(os.path.join(tv.dir, "in", "*.in")), [])


if __name__ == "__main__":
    unittest.main()
