"""SMTP smuggling: "<LF>.<LF>", "<LF>.<CR><LF>", "<CR>.<CR>" and "<CR><LF>.<LF>" inside DATA
never end the message, sent in one piece or cut at the false end, so the commands behind them
never start a second transaction; the smuggled message for bob never reaches a mailbox. The
same holds one step further on: a line of a message never becomes a message of its own in the
mailbox ("From " behind an empty line made with a bare CR). Mailboxes are read back over POP3
(Python's poplib) and with Python's mailbox.mbox.
"""
import mailbox
import os
import poplib
import time
import unittest

from relcase import LOCAL, Torvane, exchange, reply_lines

FALSE_ENDS = [b"\n.\n", b"\n.\r\n", b"\r.\r", b"\r\n.\n"]
PASSWORDS = {"alice": "alice-pw-1", "bob": "bob-pw-2", "carol": "carol-pw-3"}


def dialogue(marker, tag):
    first = (b"HELO client.example.org\r\nMAIL FROM:<a@far.example.org>\r\n"
             b"RCPT TO:<alice@" + LOCAL.encode() + b">\r\nDATA\r\n"
             b"Subject: first " + tag + b"\r\n\r\nhello")
    smuggled = (b"MAIL FROM:<evil@far.example.org>\r\nRCPT TO:<bob@" + LOCAL.encode() + b">\r\n"
                b"DATA\r\nSubject: smuggled " + tag + b"\r\n\r\nsmuggled body\r\n.\r\nQUIT\r\n")
    return first, marker + smuggled


class Smuggling(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tv = Torvane(users=dict(PASSWORDS))
        cls.tv.start()

    @classmethod
    def tearDownClass(cls):
        cls.tv.__exit__(None, None, None)

    def pop_messages(self, uid):
        """The messages of a mailbox as the POP3 server hands them out (without deleting)."""
        p = poplib.POP3("127.0.0.1", self.tv.pop_port, timeout=20)
        try:
            p.user(uid)
            p.pass_(PASSWORDS[uid])
            count, _ = p.stat()
            return [b"\r\n".join(p.retr(i + 1)[1]) for i in range(count)]
        finally:
            p.quit()

    def mbox_messages(self, uid):
        path = self.tv.mailbox(uid)
        if not os.path.exists(path):
            return []
        box = mailbox.mbox(path, create=False)
        try:
            return [m.as_bytes() for m in box]
        finally:
            box.close()

    def test_false_ends_of_data(self):
        accepted = 0
        replies = {}
        for i, marker in enumerate(FALSE_ENDS):
            for cut in (False, True):
                tag = ("%d-%s" % (i, "cut" if cut else "whole")).encode()
                first, rest = dialogue(marker, tag)
                parts = [first, rest] if cut else [first + rest]
                lines = reply_lines(exchange(self.tv.smtp_port, parts))
                replies[(marker, cut)] = lines
                # One transaction only: a single 354, then one answer to the real end.
                self.assertEqual(sum(1 for l in lines if l.startswith("354")), 1, (marker, lines))
                final = lines[lines.index("354 Start mail input; end with <CRLF>.<CRLF>") + 1]
                # Taken whole (a bare CR kept as data) or refused whole (a bare LF).
                self.assertTrue(final.startswith("250 ") or final.startswith("5"), (marker, final))
                self.assertNotIn("250 OK, bob@" + LOCAL, lines, marker)
                if final.startswith("250 "):
                    accepted += 1
        self.tv.wait_for(lambda: len(self.mbox_messages("alice")) >= accepted, timeout=10)
        time.sleep(1)
        self.assertEqual(self.mbox_messages("bob"), [])
        self.assertEqual(self.pop_messages("bob"), [])
        alice_pop = self.pop_messages("alice")
        alice_mbox = self.mbox_messages("alice")
        self.assertEqual(len(alice_mbox), accepted)
        self.assertEqual(len(alice_pop), accepted)
        for m in alice_pop + alice_mbox:
            self.assertIn(b"Subject: first ", m)
            self.assertNotIn(b"\nSubject: smuggled", m.replace(b"\r", b"\n").split(b"\n\n", 1)[0])
        smuggled = len(self.mbox_messages("bob")) + sum(
            1 for m in alice_pop + alice_mbox
            if b"\nSubject: smuggled" in m.replace(b"\r", b"\n").split(b"\n\n", 1)[0])
        print("\nMEASURED smuggling: false_ends=%d sessions=%d accepted_as_one_message=%d "
              "refused=%d smuggled_messages_delivered=%d"
              % (len(FALSE_ENDS), len(replies), accepted, len(replies) - accepted, smuggled))

    def test_a_line_never_becomes_a_message_in_the_mailbox(self):
        # Bodies whose lines, read one way or another, look like a mailbox separator behind an
        # empty line: LF-only readers see no empty line before "From " here, a reader that also
        # ends lines at a bare CR does.
        bodies = [
            b"hello\r\n\rFrom evil@far.example.org Tue, 22 Dec 2026 03:49:32 +0000\r\n"
            b"Subject: smuggled cr\r\n\r\nevil\r\n",
            b"hello\r\rFrom evil@far.example.org Tue, 22 Dec 2026 03:49:32 +0000\r\n"
            b"Subject: smuggled cr cr\r\n\r\nevil\r\n",
            b"hello\r\n\r\nFrom evil@far.example.org Tue, 22 Dec 2026 03:49:32 +0000\r\n"
            b"Subject: smuggled plain\r\n\r\nevil\r\n",
        ]
        path = self.tv.mailbox("carol")
        before_pop = len(self.pop_messages("carol"))
        sent = 0
        for b in bodies:
            data = (b"HELO client.example.org\r\nMAIL FROM:<a@far.example.org>\r\n"
                    b"RCPT TO:<carol@" + LOCAL.encode() + b">\r\nDATA\r\nSubject: carrier\r\n\r\n"
                    + b + b".\r\nQUIT\r\n")
            lines = reply_lines(exchange(self.tv.smtp_port, [data]))
            if any(l.startswith("250 OK, Submitted") for l in lines):
                sent += 1
        self.tv.wait_for(lambda: len(self.mbox_messages("carol")) >= sent, timeout=10)
        time.sleep(0.5)
        box = self.mbox_messages("carol")   # first: a POP3 QUIT after RETR rewrites the file
        pop = self.pop_messages("carol")
        print("\nMEASURED mailbox_smuggling: sent=%d pop3_messages=%d mbox_messages=%d"
              % (sent, len(pop) - before_pop, len(box)))
        self.assertEqual(len(box), sent, "mbox reader")
        self.assertEqual(len(pop) - before_pop, sent,
                         "POP3 hands out %d messages where %d were delivered: a bare CR before "
                         "\"From \" ends a line for the POP3 server's mailbox parser but not for "
                         "the router's \"From \" quoting; end of the mailbox file:\n%r"
                         % (len(pop) - before_pop, sent, open(path, "rb").read()[-600:]))


if __name__ == "__main__":
    unittest.main()
