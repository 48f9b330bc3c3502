"""torvane's mailbox read by an mbox reader nobody here wrote: messages with every kind of "From "
line go in over SMTP (Python's smtplib), and Debian's Dovecot, with its mbox driver, serves
torvane's real mailbox file over POP3 (Python's poplib). Dovecot must find the same messages, and
their bodies must be the literal bytes expected of "From " quoting: a line that starts with
"From " after an empty line (or first in the body), however many ">" it already has, gets one
more; no other line changes. torvane's own POP3 server gives back what was sent.
"""
import os
import poplib
import shutil
import smtplib
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tests", "integration", "lib"))
sys.path.insert(0, os.path.join(ROOT, "bench"))
from tvharness import Torvane, require  # noqa: E402

LOCAL = "mail.example.test"

# (sent body, body as the mailbox stores it): written out, not computed.
CASES = [
    (b"From the first line\r\nok\r\n", b">From the first line\r\nok\r\n"),
    (b"para\r\n\r\nFrom after an empty line\r\n", b"para\r\n\r\n>From after an empty line\r\n"),
    (b"text\r\nFrom not after an empty line\r\n", b"text\r\nFrom not after an empty line\r\n"),
    (b"a\r\n\r\n>From already quoted\r\n\r\n>>From twice\r\n",
     b"a\r\n\r\n>>From already quoted\r\n\r\n>>>From twice\r\n"),
    (b"a\r\n\r\nFromage is no separator\r\n\r\nfrom lower case\r\n",
     b"a\r\n\r\nFromage is no separator\r\n\r\nfrom lower case\r\n"),
    (b"x\r\n\r\nFrom \r\n", b"x\r\n\r\n>From \r\n"),
]


def message(i, body):
    return (b"From: Sender <s@client.example.org>\r\nTo: bob@" + LOCAL.encode() +
            b"\r\nSubject: case %d\r\n\r\n" % i + body)


def body_of(lines):
    text = b"\r\n".join(lines) + b"\r\n"
    return text.split(b"\r\n\r\n", 1)[1]


class DovecotReadsTheMailbox(unittest.TestCase):
    def test_messages_and_quoting_as_an_independent_reader_sees_them(self):
        require(os.path.exists("/usr/sbin/dovecot"), "Dovecot is not installed (tests/scripts/packages.txt)", self)
        require(os.geteuid() == 0, "a private Dovecot instance needs root", self)
        from servers import PASSWORD, USER, DovecotServer  # noqa: E402
        with Torvane(users={"bob": "bob-pw-1"}) as tv:
            with smtplib.SMTP("127.0.0.1", tv.smtp_port, timeout=30) as s:
                for i, (sent, _) in enumerate(CASES):
                    s.sendmail("s@client.example.org", ["bob@" + LOCAL], message(i, sent))
            self.assertTrue(tv.wait_for(lambda: os.path.exists(tv.mailbox("bob")) and
                                        open(tv.mailbox("bob"), "rb").read().count(b"Subject: case ") == len(CASES),
                                        timeout=20))
            with open(tv.mailbox("bob"), "rb") as f:
                stored = f.read()
            # torvane's own POP3 server gives back what was sent.
            p = poplib.POP3("127.0.0.1", tv.pop_port, timeout=30)
            p.user("bob")
            p.pass_("bob-pw-1")
            own = [body_of(p.retr(n + 1)[1]) for n in range(len(p.list()[1]))]
            p.quit()
        self.assertEqual(own, [sent for sent, _ in CASES])
        # The same file under Dovecot. Its mbox reader wants the file to open with the first
        # separator: the empty line torvane keeps before every message is left off, nothing else.
        self.assertTrue(stored.startswith(b"\r\nFrom "), stored[:40])
        work = tempfile.mkdtemp(prefix="tv-dovecot-")
        try:
            dv = DovecotServer(work)
            os.makedirs(dv.maildir, exist_ok=True)
            with open(dv.mailbox, "wb") as f:
                f.write(stored[2:])
            with dv:
                p = poplib.POP3("127.0.0.1", dv.pop_port, timeout=30)
                p.user(USER)
                p.pass_(PASSWORD)
                count = len(p.list()[1])
                seen = [body_of(p.retr(n + 1)[1]) for n in range(count)]
                p.quit()
        finally:
            shutil.rmtree(work, ignore_errors=True)
        self.assertEqual(count, len(CASES), "Dovecot splits the mailbox into other messages")
        for (sent, want), got in zip(CASES, seen):
            # Dovecot hands the stored body out as it is (it does not undo the quoting), apart
            # from the empty line that closes each stored message.
            self.assertIn(got, (want, want + b"\r\n"), sent)
        print("\nMEASURED dovecot_mbox: messages=%d same_bodies=%d" % (count, len(seen)))


if __name__ == "__main__":
    unittest.main(verbosity=2)
