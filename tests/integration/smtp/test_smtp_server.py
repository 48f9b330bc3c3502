"""The SMTP server against Python's smtplib and raw sockets: received messages land as ".in"
files with the right envelope and byte-identical bodies, VRFY/EXPN and out-of-order commands get
their texts, SIZE is enforced with and without the parameter, smuggled ends of data are refused,
a client that sends "." and QUIT and closes at once loses nothing, many parallel sessions; a
client that trickles its command or its message meets that command's or message's deadline
(short settings here) however often a byte comes, and one address holds only its share of the
sessions; SIGTERM tells open sessions that the service closes."""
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



def trickle(sock, pieces, pause, bound):
    """Sends `pieces` one after another, `pause` seconds apart, for at most `bound` seconds, and
    returns (what the server answered, whether it closed the connection)."""
    sock.settimeout(pause)
    got = b""
    end = time.time() + bound
    for piece in pieces:
        if time.time() > end:
            break
        try:
            sock.sendall(piece)
        except OSError:
            return got, True
        try:
            chunk = sock.recv(4096)
            if not chunk:
                return got, True
            got += chunk
        except socket.timeout:
            pass
        except OSError:
            return got, True
    return got, False


class Deadlines(ServerCase):
    # Each byte resets the idle timer (300 s), so only the deadlines can end these sessions.
    # The steps of the clients below keep well inside the deadlines (a second against three).
    SETTINGS = {"SmtpCommandTimeout": "3", "SmtpDataBlockTimeout": "3", "SmtpMessageTimeout": "6"}
    TIMEOUT = "421 %s Timeout; closing transmission channel" % LOCAL

    def open_session(self, upto_data=False):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        f = s.makefile("rb")
        self.assertTrue(f.readline().startswith(b"220-"))
        self.assertTrue(f.readline().startswith(b"220 "))
        if upto_data:
            for cmd, code in ((b"HELO client.example.org", b"250"), (b"MAIL FROM:<%s>" % SENDER.encode(), b"250"),
                              (b"RCPT TO:<alice@%s>" % LOCAL.encode(), b"250"), (b"DATA", b"354")):
                s.sendall(cmd + b"\r\n")
                self.assertTrue(f.readline().startswith(code))
        return s, f

    def test_trickled_data_and_commands_are_cut_off(self):
        cases = [
            # (what, up to DATA first, pieces trickled, seconds apart)
            ("a command line, a byte at a time", False, [bytes([c]) for c in b"EHLO client.example.org"] * 4, 0.5),
            ("a message line, a byte at a time", True, [b"x"] * 60, 0.5),
            ("whole message lines, each in time", True, [b"line %d\r\n" % i for i in range(30)], 1.0),
        ]
        for what, upto_data, pieces, pause in cases:
            with self.subTest(what):
                s, f = self.open_session(upto_data)
                try:
                    got, closed = trickle(s, pieces, pause, bound=25)
                    self.assertTrue(closed, "the session outlived its deadline: %r" % got)
                    self.assertIn(self.TIMEOUT, reply_lines(got))
                finally:
                    s.close()
        self.assertEqual(self.queue_files(), [])
        self.assertTrue(self.tv.wait_for(lambda: self.queue_files("wrm") == [], timeout=5))

    def test_each_command_and_each_message_has_its_own_time(self):
        # Commands that each come in time go on for longer than one deadline, and so do
        # messages that each come in time.
        with smtplib.SMTP("127.0.0.1", self.port, timeout=10) as c:
            c.helo("client.example.org")
            for _ in range(4):
                time.sleep(1.0)
                self.assertEqual(c.noop()[0], 250)
                self.assertEqual(c.sendmail(SENDER, ["alice@" + LOCAL], b"Subject: in time\r\n\r\nx\r\n"), {})
        self.assertEqual(len(self.wait_files(4)), 4)


class SessionsPerAddress(ServerCase):
    SETTINGS = {"MaxSmtpSessionsPerAddress": "2"}

    def greeting(self, source):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=10, source_address=(source, 0))
        return s, s.recv(4096)

    def test_one_address_holds_only_its_share(self):
        held = []
        deadline = time.time() + 10
        try:
            # Sessions of earlier connections (the start-up probe) may still be closing.
            while len(held) < 2 and time.time() < deadline:
                s, g = self.greeting("127.0.0.1")
                if g.startswith(b"220"):
                    held.append(s)
                else:
                    s.close()
                    time.sleep(0.1)
            self.assertEqual(len(held), 2)
            s, g = self.greeting("127.0.0.1")
            s.close()
            self.assertEqual(reply_lines(g), ["421 %s Too many connections from your address; try again later." % LOCAL])
            # Another address is served all the same.
            with smtplib.SMTP("127.0.0.1", self.port, timeout=10, source_address=("127.0.0.2", 0)) as c:
                self.assertEqual(c.noop()[0], 250)
        finally:
            for h in held:
                h.close()
        self.assertTrue(self.tv.wait_for(lambda: self._can_connect(), timeout=5))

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
