"""Postings over SMTP to lists whose members cover every combination of option letters.

Python's smtplib posts; Python's mailbox and email read each member's copy back. The table of
who receives a copy, the list's headers with the loop guards, moderation (held, approved,
distributed once), a list subscribed to itself, a member's auto-reply to the list and the remote
members' copies (one outgoing file, one refused member that stops nobody) are checked.
"""
import email
import email.policy
import mailbox
import os
import shutil
import smtplib
import sys
import tempfile
import time
import unittest

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "lib"))
sys.path.insert(0, os.path.join(here, "..", "outgoing"))
from tvharness import Torvane, wait_until  # noqa: E402
import peers  # noqa: E402

DOMAIN = "mail.example.test"
LETTERS = ["", "r", "a", "ra", "m", "rm", "d", "dm", "am", "rd", "racmd"]
# The poster's own letters in each posting, and whether it gets its copy and an acknowledgement.
POSTERS = [("", False, False), ("r", True, False), ("ra", True, True), ("am", False, False),
           ("a", False, True)]
REMOTE = ["r1@far.test", "r2@far.test", "r3@far.test"]
REFUSED = "r2@far.test"


def wait(pred, timeout=30, step=0.1):
    return wait_until(pred, timeout, step)


def cfl(settings, members):
    lines = ["[Configuration]"] + settings + ["[Users]", "NumUsers=%d" % len(members),
                                              "ActualUsers=%d" % len(members)]
    lines += ["User%d=%s" % (i + 1, m) for i, m in enumerate(members)]
    return "\r\n".join(lines) + "\r\n"


class Lists(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="tv-lists-")
        cls.sink_port = peers.free_tcp_port(["127.0.0.12"])
        cls.sink = peers.ScriptedSink("127.0.0.12", cls.sink_port,
                                      lambda a: "550 5.1.1 no such user" if a == REFUSED else "250 ok").start()
        users = {"root": "", "sndr": "", "owner": ""}
        users.update({"mem%d" % i: "" for i in range(len(LETTERS))})
        users.update({"p%d" % i: "" for i in range(3)})
        members = ["%s;mem%d@%s;Member %d" % (l, i, DOMAIN, i) for i, l in enumerate(LETTERS)]
        members.append("r;sndr@%s;Poster" % DOMAIN)
        members += ["r;%s;Remote" % a for a in REMOTE]
        files = {
            "staff": cfl(["ListId=0001", "ClosedList=True"], members),
            "digs": cfl(["ListId=0002", "ListDigested=True"], members[:len(LETTERS) + 1]),
            "mod": cfl(["ListId=0003", "Moderated=True", "ListSendMods=True"],
                       ["r;p0@%s;P0" % DOMAIN, "ra;sndr@%s;Poster" % DOMAIN]),
            "loop": cfl(["ListId=0004", "ClosedList=False"],
                        ["r;p1@%s;P1" % DOMAIN, "r;loop@%s;Itself" % DOMAIN, "r;p2@%s;P2" % DOMAIN]),
        }
        records = {}
        for name, text in files.items():
            path = os.path.join(cls.work, name + ".cfl")
            with open(path, "w", newline="") as f:
                f.write(text)
            records[name] = "l;%s list;%s;owner" % (name, path)
        cls.tv = Torvane(users=users, records=records, settings={
            "LocalNode": DOMAIN, "SmartHost": "127.0.0.12", "RemoteSmtpPort": cls.sink_port,
            "RoutingMode": 1, "OutQueueTime": 5, "InQueueTime": 5, "ConnectionTime": 10,
        })
        cls.tv.start()

    @classmethod
    def tearDownClass(cls):
        cls.tv.__exit__(None, None, None)
        cls.sink.stop()
        if not os.environ.get("TV_KEEP"):
            shutil.rmtree(cls.work, ignore_errors=True)

    # -- helpers -------------------------------------------------------------------------
    def post(self, sender, list_name, subject, body="hello list\r\n", extra=""):
        msg = ("From: Poster <%s>\r\nTo: %s@%s\r\nSubject: %s\r\nMessage-Id: <%s@client.test>\r\n%s\r\n%s"
               % (sender, list_name, DOMAIN, subject, subject, extra, body))
        with smtplib.SMTP("127.0.0.1", self.tv.smtp_port, timeout=30) as s:
            self.assertEqual(s.sendmail(sender, ["%s@%s" % (list_name, DOMAIN)], msg), {})

    def copies(self, uid, subject):
        path = self.tv.mailbox(uid)
        if not os.path.exists(path):
            return []
        box = mailbox.mbox(path, create=False)
        out = []
        for key in box.keys():
            raw = box.get_bytes(key)
            m = email.message_from_bytes(raw, policy=email.policy.default)
            if m["Subject"] == subject:
                out.append(m)
        box.close()
        return out

    def set_poster(self, list_name, letters):
        path = os.path.join(self.work, list_name + ".cfl")
        with open(path, newline="") as f:
            text = f.read()
        old = [l for l in text.split("\r\n") if ";sndr@" in l][0]
        key = old.split("=", 1)[0]
        with open(path, "w", newline="") as f:
            f.write(text.replace(old, "%s=%s;sndr@%s;Poster" % (key, letters, DOMAIN)))

    def quiet(self):
        """Waits until the incoming directory is empty (the router has nothing left)."""
        d = os.path.join(self.tv.dir, "in")
        return wait(lambda: not [n for n in os.listdir(d) if n.endswith((".in", ".mla"))])

    # -- tests ---------------------------------------------------------------------------
    def test_table_of_copies(self):
        for list_name, digested in (("staff", False), ("digs", True)):
            for n, (letters, own_copy, ack) in enumerate(POSTERS):
                subject = "%s-%d" % (list_name, n)
                self.set_poster(list_name, letters)
                self.post("sndr@" + DOMAIN, list_name, subject)
                expect = {}
                for i, l in enumerate(LETTERS):
                    expect["mem%d" % i] = 0 if "m" in l or (digested and "d" in l) else 1
                expect["sndr"] = 1 if own_copy else 0
                self.assertTrue(wait(lambda: self.copies("mem0", subject)), subject)
                self.assertTrue(self.quiet())
                got = {u: len(self.copies(u, subject)) for u in expect}
                self.assertEqual(got, expect, subject)
                acks = self.copies("sndr", "Submission to list %s" % list_name)
                self.assertEqual(len(acks) > 0, ack, subject)
                for m in self.copies("mem0", subject):
                    self.assertEqual(m["List-Id"], "<%s.%s>" % (list_name, DOMAIN))
                    self.assertEqual(m["X-Loop"], "%s@%s" % (list_name, DOMAIN))
                    self.assertEqual(m["Precedence"], "list")
                    self.assertEqual(m["Reply-To"].addresses[0].addr_spec, "%s@%s" % (list_name, DOMAIN))
                    self.assertEqual(m["Sender"], "owner-%s@%s" % (list_name, DOMAIN))
                    self.assertIn("Multiple recipients of list %s" % list_name, str(m["To"]))
                    self.assertEqual(m.get_content().replace("\r\n", "\n").rstrip("\n"), "hello list")
                    self.assertFalse(m.defects)
                    self.assertGreaterEqual(len(m.get_all("Received")), 2)  # the posting's kept
                # Clean slate for the poster's acknowledgements.
                open(self.tv.mailbox("sndr"), "w").close()

    def test_remote_members_one_file_one_refusal(self):
        before = dict(self.sink.counts())
        self.set_poster("staff", "r")
        self.post("sndr@" + DOMAIN, "staff", "remote-copy")
        self.assertTrue(wait(lambda: all(self.sink.counts().get(a, 0) > before.get(a, 0)
                                         for a in REMOTE if a != REFUSED), timeout=60))
        time.sleep(2)
        counts = self.sink.counts()
        for a in REMOTE:
            if a != REFUSED:
                self.assertEqual(counts.get(a, 0) - before.get(a, 0), 1, a)
        self.assertNotIn(REFUSED, counts)
        # Both accepted members went in one transaction: one outgoing file for the group.
        with self.sink.lock:
            together = [m for m in self.sink.delivered if "r1@far.test" in m and "r3@far.test" in m]
        self.assertEqual(len(together), 1)
        # The refusal goes back to the list's envelope sender, owner-staff: the owner.
        self.assertTrue(wait(lambda: any("r2@far.test" in m.as_string()
                                         for m in self.copies("owner", "Message rejected by system")),
                             timeout=60))

    def test_moderated_held_then_distributed_once(self):
        self.post("sndr@" + DOMAIN, "mod", "moderated")
        indir = os.path.join(self.tv.dir, "in")
        self.assertTrue(wait(lambda: [n for n in os.listdir(indir) if n.startswith("0003") and n.endswith(".ml")]))
        self.assertTrue(self.quiet())
        self.assertEqual(self.copies("p0", "moderated"), [])
        self.assertTrue(wait(lambda: self.copies("owner", "Message submitted to list mod")))
        held = [n for n in os.listdir(indir) if n.endswith(".ml")][0]
        # The owner approves: the held file becomes ".mla".
        os.rename(os.path.join(indir, held), os.path.join(indir, held[:-3] + ".mla"))
        self.assertTrue(wait(lambda: self.copies("p0", "moderated"), timeout=30))
        self.assertTrue(self.quiet())
        time.sleep(6)  # another scan or two
        self.assertEqual(len(self.copies("p0", "moderated")), 1)
        self.assertEqual(len(self.copies("sndr", "moderated")), 1)
        self.assertEqual(len(self.copies("sndr", "Submission to list mod")), 1)
        self.assertFalse([n for n in os.listdir(indir) if n.endswith((".ml", ".mla"))])

    def test_self_subscribed_list_and_auto_reply_do_not_loop(self):
        self.post("p1@" + DOMAIN, "loop", "round")
        self.assertTrue(wait(lambda: self.copies("p2", "round")))
        # p2's vacation program answers the list.
        self.post("p2@" + DOMAIN, "loop", "Re: round", body="I am away.\r\n",
                  extra="Auto-Submitted: auto-replied\r\n")
        # An answer that kept the list's loop guard is refused as well.
        self.post("p2@" + DOMAIN, "loop", "Re: round again", body="Away.\r\n",
                  extra="X-Loop: loop@%s\r\n" % DOMAIN)
        self.assertTrue(self.quiet())
        time.sleep(6)
        self.assertTrue(self.quiet())
        self.assertEqual(len(self.copies("p1", "round")), 1)
        self.assertEqual(len(self.copies("p2", "round")), 1)
        self.assertEqual(self.copies("p1", "Re: round"), [])
        self.assertEqual(self.copies("p1", "Re: round again"), [])
        log = self.tv.log()
        self.assertIn("posting refused: it has already been through the list", log)
        self.assertIn("automatic posting (Auto-Submitted: auto-replied) refused", log)


if __name__ == "__main__":
    unittest.main()
