"""Shared pieces of the POP3 integration tests: a torvane with three POP3 users, mailboxes
written in the router's format, mail sent over SMTP, and the message each client should get.

The router stores a message as: an empty line, "From <sender> <date>", the message (a body line
after an empty line that begins, after any ">", with "From " gets one more ">"), an empty line.
The quoted forms the tests store are written out (HARD_BODY_STORED), not computed.
"""
import os
import re
import smtplib
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
from tvharness import Torvane, wait_port  # noqa: E402

USERS = {"alice": "secret1", "bob": "secret2", "mrose": "tanstaaf"}
DOMAIN = "mail.example.test"


def stored(sender, message):
    """One message in the router's mailbox format: `message` as the mailbox holds it (CR LF line
    ends, "From " lines already quoted), framed by its empty line and separator."""
    assert b"\r\n\r\nFrom " not in message, "a stored message holds an unquoted \"From \" line"
    if not message.endswith(b"\r\n"):
        message += b"\r\n"
    return b"\r\nFrom " + sender + b" Mon, 01 Jan 2024 10:00:00 +0000\r\n" + message + b"\r\n"


def message(subject, body, sender=b"sender@example.org", to=b"alice <alice@" + DOMAIN.encode() + b">"):
    return (b"From: " + sender + b"\r\nTo: " + to + b"\r\nSubject: " + subject +
            b"\r\nDate: Mon, 01 Jan 2024 10:00:00 +0000\r\nMessage-ID: <" + subject.replace(b" ", b".") +
            b"@example.org>\r\n\r\n" + body)


# A body with every line that needs care: leading dots, "From " and ">From " after empty lines,
# a long line (20,000 characters unless told) and 8-bit bytes.
def hard_body(long_line=20000):
    return (b"first line\r\n.\r\n..two dots\r\n.leading dot\r\n\r\nFrom the start of a line\r\n"
            b"\r\n>From already quoted\r\n\r\n>>From twice quoted\r\nFrom not after an empty line\r\n"
            + b"L" * long_line + b"\r\n" + "8-bit: caf\u00e9 \u00fcber na\u00efve \u20ac".encode("utf-8") +
            b" \xff\xfe\x80\r\n\r\nlast line\r\n")


HARD_BODY = hard_body()
# The same as the mailbox stores it.
HARD_BODY_STORED = (b"first line\r\n.\r\n..two dots\r\n.leading dot\r\n\r\n>From the start of a line\r\n"
                    b"\r\n>>From already quoted\r\n\r\n>>>From twice quoted\r\nFrom not after an empty line\r\n"
                    + b"L" * 20000 + b"\r\n" + "8-bit: caf\u00e9 \u00fcber na\u00efve \u20ac".encode("utf-8") +
                    b" \xff\xfe\x80\r\n\r\nlast line\r\n")


class PopCase(unittest.TestCase):
    """A fresh torvane per test class; mailboxes are rewritten per test. SETTINGS adds
    [Torvane] keys."""

    SETTINGS = {}

    @classmethod
    def setUpClass(cls):
        settings = {"InQueueTime": "5"}
        settings.update(cls.SETTINGS)
        cls.tv = Torvane(users=USERS, settings=settings)
        cls.tv.start()
        if not wait_port(cls.tv.pop_port):
            cls.tv.stop()
            raise RuntimeError("no POP3 listener; log:\n" + cls.tv.log())

    @classmethod
    def tearDownClass(cls):
        cls.tv.__exit__(None, None, None)

    def setUp(self):
        for uid in USERS:
            try:
                os.unlink(self.tv.mailbox(uid))
            except FileNotFoundError:
                pass

    def write_mailbox(self, uid, data):
        with open(self.tv.mailbox(uid), "wb") as f:
            f.write(data)

    def read_mailbox(self, uid):
        try:
            with open(self.tv.mailbox(uid), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def send_smtp(self, rcpt, msg, sender="sender@example.org"):
        """Sends over SMTP and waits until the router has appended it to rcpt's mailbox."""
        before = len(self.read_mailbox(rcpt) or b"")
        with smtplib.SMTP("127.0.0.1", self.tv.smtp_port, timeout=30) as s:
            refused = s.sendmail(sender, [rcpt + "@" + DOMAIN], msg)
        self.assertEqual(refused, {})
        ok = self.tv.wait_for(lambda: len(self.read_mailbox(rcpt) or b"") > before, timeout=30)
        self.assertTrue(ok, "the router did not deliver; log:\n" + self.tv.log()[-3000:])


def trace_lines_removed(delivered):
    """The delivered message without the "Received:" trace lines at its top (with their
    continuation lines) that the server and the clients add."""
    lines = delivered.split(b"\n")
    i = 0
    while i < len(lines) and re.match(rb"(?i)received:", lines[i]):
        i += 1
        while i < len(lines) and lines[i][:1] in (b" ", b"\t"):
            i += 1
    return b"\n".join(lines[i:])


def lf(data):
    return data.replace(b"\r\n", b"\n")
