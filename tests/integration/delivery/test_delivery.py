"""Mail sent over SMTP by real clients lands, intact and exactly once, in the right mailbox.

Python's smtplib sends a table of messages; Python's mailbox module reads the mailboxes back.
"""
import mailbox
import os
import smtplib
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
from tvharness import Torvane  # noqa: E402

DOMAIN = "mail.example.test"


def body_of(raw):
    """The body of a message as bytes with LF line ends (mailbox gives LF)."""
    raw = raw.replace(b"\r\n", b"\n")
    head, sep, body = raw.partition(b"\n\n")
    return body if sep else b""


def message(subject, body):
    return (b"From: Sender <sender@example.org>\r\nTo: someone@" + DOMAIN.encode() +
            b"\r\nSubject: " + subject.encode() + b"\r\n\r\n" + body)


CASES = [
    # name, recipients, body (CR LF lines as a client sends them)
    ("dots", ["alice"], b".leading dot\r\n..two dots\r\n.\r\nend\r\n"),
    ("eight-bit", ["alice"], "Grüße, naïve café\r\n".encode("utf-8") + bytes(range(0x80, 0x100)) + b"\r\n"),
    ("long-line", ["bob"], b"x" * 3000 + b"\r\n"),
    ("empty-body", ["bob"], b""),
    ("many", ["alice", "bob", "carol"] + ["alice"] * 0, b"to several\r\n"),
    # More recipients than the router takes in one pass over a queue file.
    ("hundreds", ["m%03d" % i for i in range(260)], b"to hundreds\r\n"),
    ("alias", ["postbox"], b"through an alias\r\n"),
    ("forward", ["fwd"], b"through a forward\r\n"),
]
# Who ends up with each case's copy.
EXPECT = {
    "dots": ["alice"], "eight-bit": ["alice"], "long-line": ["bob"], "empty-body": ["bob"],
    "many": ["alice", "bob", "carol"], "alias": ["alice"], "forward": ["carol"],
    "hundreds": ["m%03d" % i for i in range(260)],
}


class Delivery(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        users = {"alice": "", "bob": "", "carol": ""}
        users.update({"m%03d" % i: "" for i in range(260)})
        cls.tv = Torvane(users=users,
                         records={"postbox": "a;alice", "fwd": "f;carol@" + DOMAIN},
                         settings={"LocalNode": DOMAIN})
        cls.tv.start()

    @classmethod
    def tearDownClass(cls):
        cls.tv.__exit__(None, None, None)

    def read_box(self, uid):
        path = self.tv.mailbox(uid)
        if not os.path.exists(path):
            return {}
        box = mailbox.mbox(path, create=False)
        out = {}
        for key in box.keys():
            raw = box.get_bytes(key)
            subj = box[key]["Subject"]
            out.setdefault(str(subj), []).append(raw)
        box.close()
        return out

    def test_table_of_messages(self):
        with smtplib.SMTP("127.0.0.1", self.tv.smtp_port, timeout=30) as s:
            for name, rcpts, body in CASES:
                s.sendmail("sender@example.org", ["%s@%s" % (r, DOMAIN) for r in rcpts],
                           message(name, body))
        wanted = {}
        for name, users in EXPECT.items():
            for u in users:
                wanted.setdefault(u, []).append(name)

        def all_there():
            for u, names in wanted.items():
                box = self.read_box(u)
                if any(n not in box for n in names):
                    return False
            return True

        self.assertTrue(self.tv.wait_for(all_there, timeout=20), self.tv.log()[-3000:])
        bodies = {name: body for name, _, body in CASES}
        for u, names in wanted.items():
            box = self.read_box(u)
            strays = set(box) & (set(EXPECT) - set(names))
            self.assertFalse(strays, "mailbox of %s holds others' mail" % u)
            for n in names:
                self.assertEqual(len(box[n]), 1, "%s holds %s once" % (u, n))
                # The mailbox format closes each message with an empty line, and the next one
                # opens with another; a reader sees them at the end of the body.
                want = bodies[n].replace(b"\r\n", b"\n")
                self.assertIn(body_of(box[n][0]), (want + b"\n", want + b"\n\n"),
                              "body of %s in %s" % (n, u))

    def test_mailbox_file_has_separators_and_crlf(self):
        with smtplib.SMTP("127.0.0.1", self.tv.smtp_port, timeout=30) as s:
            s.sendmail("sender@example.org", ["carol@" + DOMAIN], message("sep", b"From here on\r\nok\r\n"))
        self.assertTrue(self.tv.wait_for(lambda: "sep" in self.read_box("carol"), timeout=20))
        with open(self.tv.mailbox("carol"), "rb") as f:
            data = f.read()
        self.assertIn(b"\r\nFrom ", b"\r\n" + data)
        # A body line that starts with "From " cannot open a new message.
        self.assertIn(b"\r\n>From here on\r\n", data)
        self.assertNotIn(b"\n", data.replace(b"\r\n", b""), "a bare LF was written")

    def test_arrives_without_waiting_for_the_scan_period(self):
        with smtplib.SMTP("127.0.0.1", self.tv.smtp_port, timeout=30) as s:
            s.sendmail("sender@example.org", ["bob@" + DOMAIN], message("quick", b"fast\r\n"))
            t0 = time.time()
        ok = self.tv.wait_for(lambda: "quick" in self.read_box("bob"), timeout=30, step=0.01)
        elapsed = time.time() - t0
        print("delivery latency after 250: %.3f s" % elapsed)
        self.assertTrue(ok)
        # The incoming scan period is 60 s by default: arriving well before it shows that a
        # commit asks for a scan at the next tick.
        self.assertLess(elapsed, 10.0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
