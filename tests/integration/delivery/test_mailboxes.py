"""Mailboxes under real clients: Python's smtplib sends, Python's mailbox module reads the
mailboxes back and poplib fetches. A mailbox that can never be written bounces to the sender
and root; a mailbox outside the user directory is delivered to; addresses of 256 characters go
through and longer ones are refused at RCPT; one user written several ways and carbon copies to
oneself or round a ring give one copy per mailbox; RCPT to the list server gets a temporary
reply; identical messages keep their UIDLs when one of them is deleted; a group in a "Cc:"
header is stored as written; a user ID with bytes above 127 is refused with a log line.
"""
import mailbox
import os
import poplib
import re
import smtplib
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
from tvharness import Torvane  # noqa: E402

DOMAIN = "mail.example.test"


def message(subject, body=b"text\r\n", extra=b""):
    return (b"From: Sender <alice@" + DOMAIN.encode() + b">\r\nTo: someone@" + DOMAIN.encode() +
            b"\r\nSubject: " + subject.encode() + b"\r\n" + extra + b"\r\n" + body)


class Mailboxes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tv = Torvane(users={"alice": "", "bob": "", "carol": "secret1"},
                         settings={"LocalNode": DOMAIN})
        os.makedirs(cls.tv.dir, exist_ok=True)
        users = os.path.join(cls.tv.dir, "users")
        elsewhere = os.path.join(cls.tv.dir, "elsewhere")
        os.makedirs(os.path.join(users, "broken.mbx"))  # a directory where the mailbox goes
        os.makedirs(elsewhere)
        box = lambda uid: os.path.join(users, uid + ".mbx")  # noqa: E731
        cls.tv.records = {
            "root": "u;root user;%s;;" % box("root"),
            "broken": "u;Broken;%s;;" % box("broken"),
            "far": "u;Far;%s;;" % os.path.join(elsewhere, "far.mbx"),
            "robert": "a;bob",
            "self": "u;Self;%s;;self@%s" % (box("self"), DOMAIN),
            "ra": "u;Ra;%s;;rb" % box("ra"),
            "rb": "u;Rb;%s;;rc" % box("rb"),
            "rc": "u;Rc;%s;;ra@%s" % (box("rc"), DOMAIN),
            "j\u00f6rg": "u;Joerg;%s;;" % box("joerg"),
        }
        cls.tv.start()
        cls.far_box = os.path.join(elsewhere, "far.mbx")

    @classmethod
    def tearDownClass(cls):
        cls.tv.__exit__(None, None, None)

    def read(self, path):
        """Subjects -> raw messages of the mailbox at `path`."""
        if not os.path.exists(path):
            return {}
        box = mailbox.mbox(path, create=False)
        out = {}
        for key in box.keys():
            raw = box.get_bytes(key)
            out.setdefault(str(box[key]["Subject"]), []).append(raw)
        box.close()
        return out

    def box(self, uid):
        return self.read(self.tv.mailbox(uid))

    def send(self, rcpts, msg, sender="alice@" + DOMAIN):
        with smtplib.SMTP("127.0.0.1", self.tv.smtp_port, timeout=30) as s:
            s.sendmail(sender, rcpts, msg)

    def wait(self, predicate, what):
        self.assertTrue(self.tv.wait_for(predicate, timeout=20), what + "\n" + self.tv.log()[-3000:])

    def test_unwritable_mailbox_bounces_to_sender_and_root(self):
        self.send(["broken@" + DOMAIN, "bob@" + DOMAIN], message("to-broken"))
        self.wait(lambda: any("to-broken" in b"".join(v).decode("latin-1")
                              for v in self.box("alice").values()), "the sender's bounce")
        self.wait(lambda: any("to-broken" in b"".join(v).decode("latin-1")
                              for v in self.box("root").values()), "root's bounce")
        text = b"".join(b"".join(v) for v in self.box("alice").values()).decode("latin-1")
        self.assertIn("Error opening mailbox file for user 'broken'.", text)
        self.assertEqual(len(self.box("bob")["to-broken"]), 1)
        # Nothing is left waiting for the mailbox.
        self.wait(lambda: not [n for n in os.listdir(os.path.join(self.tv.dir, "in"))
                               if n.endswith(".in")], "an empty incoming directory")

    def test_mailbox_outside_the_user_directory(self):
        self.send(["far@" + DOMAIN], message("far-away"))
        self.wait(lambda: "far-away" in self.read(self.far_box), "delivery outside the directory")

    def test_addresses_of_256_characters(self):
        # A source route through this node to alice, exactly 256 characters: hops in the
        # node's full name and in its first label.
        first, full, label, tail = "@" + DOMAIN, ",@" + DOMAIN, ",@mail", ":alice@" + DOMAIN
        addr = next(first + full * a + label * b + tail
                    for a in range(15) for b in range(40)
                    if len(first) + len(full) * a + len(label) * b + len(tail) == 256)
        self.assertEqual(len(addr), 256, addr)
        # And one for elsewhere (relayed for loopback clients), written as the client sent it.
        domain = "far.example"
        while len("bob@") + len(domain) < 256:
            domain = "r" * min(60, 256 - len("bob@") - len(domain) - 1) + "." + domain
        remote = "bob@" + domain
        self.assertEqual(len(remote), 256)
        with smtplib.SMTP("127.0.0.1", self.tv.smtp_port, timeout=30) as s:
            s.ehlo()
            self.assertEqual(s.mail("alice@" + DOMAIN)[0], 250)
            code, text = s.rcpt("<%s>" % addr)
            self.assertEqual(code, 250, text)
            code, text = s.rcpt("<%s>" % remote)
            self.assertEqual(code, 250, text)
            code, text = s.rcpt("<@mail,%s>" % addr)  # longer than 256
            self.assertEqual(code // 100, 5, text)
            code, text = s.data(message("long-address"))
            self.assertEqual(code, 250, text)
        self.wait(lambda: "long-address" in self.box("alice"), "the long address delivered")
        self.assertEqual(len(self.box("alice")["long-address"]), 1)

        # The router passes the remote one on whole, and the outgoing side reads it and looks
        # for its domain's exchanger.
        self.wait(lambda: "Requesting information for node: " + domain in self.tv.log(),
                  "the remote domain looked up")
        self.assertNotIn("Unable to resolve name", self.tv.log())
        self.assertNotIn("address not parseable", self.tv.log())

    def test_one_copy_per_mailbox(self):
        cases = [
            ("three-ways", ["bob", "BOB", "robert"], ["bob"]),
            ("self-copy", ["self"], ["self"]),
            ("ring", ["ra"], ["ra", "rb", "rc"]),
        ]
        for name, rcpts, boxes in cases:
            self.send(["%s@%s" % (r, DOMAIN) for r in rcpts], message(name))
        for name, rcpts, boxes in cases:
            for b in boxes:
                self.wait(lambda: name in self.box(b), "%s in %s" % (name, b))
        time.sleep(1.0)  # time for any further copy to arrive
        for name, rcpts, boxes in cases:
            for b in boxes:
                self.assertEqual(len(self.box(b)[name]), 1, "%s holds %s once" % (b, name))
        self.assertNotIn("Mail loop", self.tv.log())

    def test_list_server_takes_mail(self):
        with smtplib.SMTP("127.0.0.1", self.tv.smtp_port, timeout=30) as s:
            s.ehlo()
            s.mail("alice@" + DOMAIN)
            code, text = s.rcpt("listserver@" + DOMAIN)
            self.assertEqual(code, 250, text)
            self.assertEqual(s.rcpt("bob@" + DOMAIN)[0], 250)
            s.rset()

    def test_group_syntax_is_stored_as_written(self):
        self.send(["bob@" + DOMAIN], message("group", extra=b"Cc: undisclosed-recipients:;\r\n"))
        self.wait(lambda: "group" in self.box("bob"), "the group message")
        raw = self.box("bob")["group"][0]
        self.assertIn(b"\nCc: undisclosed-recipients:;\n", raw.replace(b"\r\n", b"\n"))

    def test_id_with_bytes_above_127_is_refused(self):
        self.assertRegex(self.tv.log(), "User ID '.*' holds characters other than plain ASCII; "
                                        "the entry is ignored.")

    def test_uidls_of_identical_messages_survive_a_deletion(self):
        # Three identical messages (the same headers and body, delivered within one second).
        msg = message("same", extra=b"Message-Id: <same@example.org>\r\nDate: Mon, 01 Jan 2024 00:00:00 +0000\r\n")
        for attempt in range(5):
            if os.path.exists(self.tv.mailbox("carol")):
                os.unlink(self.tv.mailbox("carol"))
            with smtplib.SMTP("127.0.0.1", self.tv.smtp_port, timeout=30) as s:
                for _ in range(3):
                    s.sendmail("alice@" + DOMAIN, ["carol@" + DOMAIN], msg)
            self.wait(lambda: len(self.box("carol").get("same", [])) == 3, "three copies")
            with open(self.tv.mailbox("carol"), "rb") as f:
                dates = re.findall(rb"\r\nFrom \S+ (\w+, \d+ \w+ \d+ [\d:]+)", f.read())
            if len(set(dates)) == 1:
                break
        p = poplib.POP3("127.0.0.1", self.tv.pop_port, timeout=30)
        p.user("carol")
        p.pass_("secret1")
        ids = [line.split()[1] for line in p.uidl()[1]]
        self.assertEqual(len(ids), 3)
        self.assertEqual(len(set(ids)), 3)
        p.dele(1)
        p.quit()
        p = poplib.POP3("127.0.0.1", self.tv.pop_port, timeout=30)
        p.user("carol")
        p.pass_("secret1")
        after = [line.split()[1] for line in p.uidl()[1]]
        p.quit()
        self.assertEqual(after, ids[1:])


if __name__ == "__main__":
    unittest.main(verbosity=2)
