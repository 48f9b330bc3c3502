"""The list server's commands over real SMTP, its answers read back over POP3.

Python's smtplib sends each request to listserver (or one of its aliases); Python's poplib
fetches the answers from the requesters' mailboxes and Python's email parses them. Shown: a
subscription with a full name through its confirmation round trip, a forged subscription that
never takes effect, set and query, review refused to a stranger, an unknown command, "end"
before a signature, the help file, and the addresses that cannot be subscribed.
"""
import email
import email.policy
import os
import poplib
import re
import shutil
import smtplib
import sys
import tempfile
import time
import unittest

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "lib"))
from tvharness import Torvane  # noqa: E402

DOMAIN = "mail.example.test"
HELP = os.path.join(here, "..", "..", "..", "installer", "dist", "listrcrd.txt")
USERS = {"alice": "Alice-pw1", "bob": "Bob-pw1", "carol": "Carol-pw1", "owner": "Owner-pw1"}
TOKEN = re.compile(r"^confirm ([0-9a-f]{20})\r$", re.M)


def cfl(settings, members):
    lines = ["[Configuration]"] + settings + ["[Users]", "NumUsers=%d" % len(members),
                                              "ActualUsers=%d" % len(members)]
    lines += ["User%d=%s" % (i + 1, m) for i, m in enumerate(members)]
    return "\r\n".join(lines) + "\r\n"


class ListServer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="tv-lsrv-")
        files = {
            "staff": cfl(["ListId=0001"], []),
            "team": cfl(["ListId=0002"], ["r;alice@%s;Alice" % DOMAIN, "rc;hidden@far.test;Hidden",
                                          "r;dave@far.test;Dave"]),
            "opts": cfl(["ListId=0003"], ["r;alice@%s;Alice" % DOMAIN]),
        }
        records = {"listserv": "a;listserver", "listproc": "a;listserver", "majordomo": "a;listserver"}
        for name, text in files.items():
            path = os.path.join(cls.work, name + ".cfl")
            with open(path, "w", newline="") as f:
                f.write(text)
            records[name] = "l;%s list;%s;owner" % (name.capitalize(), path)
        cls.tv = Torvane(users=USERS, records=records,
                         settings={"LocalNode": DOMAIN, "InQueueTime": 1, "OutQueueTime": 5})
        cls.tv.write_config()
        shutil.copy(HELP, os.path.join(cls.tv.dir, "listrcrd.txt"))
        cls.tv.start()
        cls.seen = {u: [] for u in USERS}

    @classmethod
    def tearDownClass(cls):
        cls.tv.__exit__(None, None, None)
        if not os.environ.get("TV_KEEP"):
            shutil.rmtree(cls.work, ignore_errors=True)

    # -- helpers -------------------------------------------------------------------------
    def ask(self, envelope, body, header_from=None, to="listserver"):
        """Sends `body` to the list server from `envelope` (a local user or an address)."""
        sender = envelope if "@" in envelope else "%s@%s" % (envelope, DOMAIN)
        msg = ("From: %s\r\nTo: %s@%s\r\nSubject: commands\r\n\r\n%s"
               % (header_from or sender, to, DOMAIN, body))
        with smtplib.SMTP("127.0.0.1", self.tv.smtp_port, timeout=30) as s:
            self.assertEqual(s.sendmail(sender, ["%s@%s" % (to, DOMAIN)], msg), {})

    def fetch(self, user):
        """Every message in the user's mailbox over POP3 (each deleted once read)."""
        p = poplib.POP3("127.0.0.1", self.tv.pop_port, timeout=30)
        try:
            p.user(user)
            p.pass_(USERS[user])
            count = len(p.list()[1])
            for i in range(1, count + 1):
                raw = b"\r\n".join(p.retr(i)[1]) + b"\r\n"
                self.seen[user].append(email.message_from_bytes(raw, policy=email.policy.default))
                p.dele(i)
        finally:
            p.quit()

    def wait_mail(self, user, subject, timeout=30):
        """The first not yet taken message to `user` whose subject starts with `subject`."""
        end = time.time() + timeout
        while True:
            for m in self.seen[user]:
                if str(m["Subject"]).startswith(subject):
                    self.seen[user].remove(m)
                    return m
            if time.time() > end:
                self.fail("no message '%s' for %s; got %s" % (subject, user,
                                                              [str(m["Subject"]) for m in self.seen[user]]))
            time.sleep(0.3)
            self.fetch(user)

    def transcript(self, user):
        """The next answer to `user`; every line of it ends with CR LF, and it is marked as an
        automatic reply (RFC 3834) so that no responder elsewhere answers it."""
        m = self.wait_mail(user, "Information Response from listserver@" + DOMAIN)
        self.assertEqual(m["Auto-Submitted"], "auto-replied")
        text = m.get_content()
        self.assertEqual(text.count("\n"), text.count("\r\n"), text)
        return text

    def quiet(self, seconds=3):
        """Lets the router finish what it has (nothing more should arrive)."""
        d = os.path.join(self.tv.dir, "in")
        end = time.time() + 30
        while time.time() < end and [n for n in os.listdir(d) if n.endswith(".in")]:
            time.sleep(0.2)
        time.sleep(seconds)

    def members(self, name):
        with open(os.path.join(self.work, name + ".cfl"), newline="") as f:
            text = f.read()
        section = text.split("[Users]")[1].split("[")[0]
        return [l.split("=", 1)[1] for l in section.split("\r\n") if l.startswith("User") and "=" in l
                and l.split("=", 1)[1]]

    def token(self, user, list_name):
        m = self.wait_mail(user, "Confirm your request to list " + list_name)
        self.assertEqual(m["Auto-Submitted"], "auto-replied")
        found = TOKEN.search(m.get_content())
        self.assertIsNotNone(found, m.get_content())
        return found.group(1)

    # -- tests ---------------------------------------------------------------------------
    def test_subscribe_with_a_full_name_takes_effect_after_the_confirmation(self):
        self.ask("alice", "subscribe staff Alice P. Liddell\r\n")
        text = self.transcript("alice")
        self.assertIn("> subscribe staff Alice P. Liddell\r\n", text)
        self.assertIn("A confirmation request has been mailed to alice", text)
        token = self.token("alice", "staff")
        self.assertNotIn(token, text)
        self.assertEqual(self.members("staff"), [])

        self.ask("alice", "confirm %s\r\n" % token)
        text = self.transcript("alice")
        self.assertIn("User alice added to list staff\r\n", text)
        self.assertEqual(self.members("staff"), ["r;alice;Alice P. Liddell"])
        # A token serves once.
        self.ask("alice", "confirm %s\r\n" % token)
        self.assertIn("No request waits for this confirmation from your address.", self.transcript("alice"))
        self.assertEqual(self.members("staff"), ["r;alice;Alice P. Liddell"])

    def test_a_forged_subscription_never_takes_effect(self):
        # bob writes carol's address into "From:": the token goes to carol, bob sees none.
        self.ask("bob", "subscribe staff Mallory\r\n", header_from="carol@" + DOMAIN)
        text = self.transcript("bob")
        self.assertIn("A confirmation request has been mailed to carol", text)
        self.assertIsNone(TOKEN.search(text))
        token = self.token("carol", "staff")
        # Guessing fails; so does the right token from another address.
        self.ask("bob", "confirm %s\r\n" % ("0" * 20), header_from="carol@" + DOMAIN)
        self.assertIn("No request waits", self.transcript("bob"))
        self.ask("bob", "confirm %s\r\n" % token)
        self.assertIn("No request waits", self.transcript("bob"))
        self.quiet()
        self.assertFalse([m for m in self.members("staff") if "carol" in m or "Mallory" in m])

    def test_set_query_and_end_before_a_signature(self):
        body = "set opts NOMAIL\r\nend\r\n-- \r\nAlice, who signs\r\nunsubscribe opts\r\n"
        self.ask("alice", body, header_from="Alice <alice@%s>" % DOMAIN)
        text = self.transcript("alice")
        self.assertIn("> set opts NOMAIL\r\n", text)
        self.assertIn("> end\r\nend of processing\r\n", text)
        self.assertNotIn("> --", text)
        self.assertNotIn("unsubscribe", text)
        self.assertEqual(self.members("opts"), ["r;alice@%s;Alice" % DOMAIN])
        self.ask("alice", "confirm %s\r\nquery opts\r\n" % self.token("alice", "opts"))
        text = self.transcript("alice")
        self.assertIn("Option 'NOMAIL' set for user 'alice' on list 'opts'.\r\n", text)
        self.assertIn("Options enabled:\r\n    REPRO NOMAIL \r\n", text)
        self.assertEqual(self.members("opts"), ["rm;alice@%s;Alice" % DOMAIN])
        # A query whose "From:" names another address is answered there, not to the sender.
        self.ask("bob", "query opts\r\n", header_from="alice@" + DOMAIN)
        self.assertIn("The answer has been mailed to alice.", self.transcript("bob"))
        answer = self.wait_mail("alice", "Answer to 'query opts'")
        self.assertIn("Options enabled:", answer.get_content())

    def test_review_is_refused_to_a_stranger(self):
        self.ask("bob", "review team\r\n")
        text = self.transcript("bob")
        self.assertIn("sent to its members and its owner only", text)
        self.quiet()
        self.fetch("bob")
        self.assertFalse([m for m in self.seen["bob"] if str(m["Subject"]).startswith("Membership list")])
        # A member gets it; the concealed member is only counted.
        self.ask("alice", "review team\r\n")
        self.assertIn("Membership listing for team created.", self.transcript("alice"))
        listing = self.wait_mail("alice", "Membership list for team@" + DOMAIN).get_content()
        self.assertIn("dave@far.test", listing)
        self.assertNotIn("hidden@far.test", listing)
        self.assertIn("Number of concealed members: 1", listing)

    def test_an_unknown_command_stops_the_processing(self):
        self.ask("bob", "frobnicate staff\r\nhelp\r\n", to="majordomo")
        text = self.transcript("bob")
        self.assertIn("Unknown command: 'frobnicate'.", text)
        self.assertNotIn("> help", text)
        self.assertIn("0 files sent", text)

    def test_help_through_an_alias_mails_the_help_file(self):
        self.ask("bob", "help\r\n", to="listserv")
        self.assertIn("Generated command listing.", self.transcript("bob"))
        help_text = self.wait_mail("bob", "File - Command listing").get_content()
        self.assertIn("confirm TOKEN", help_text)
        self.assertIn("7 days", help_text)

    def test_lists_and_owner_addresses_are_not_subscribed(self):
        for fake in ("owner-team@" + DOMAIN, "listserver@" + DOMAIN):
            self.ask("bob", "subscribe staff\r\n", header_from=fake, to="listproc")
        self.quiet()
        self.fetch("owner")
        self.assertFalse([m for m in self.seen["owner"] if "Confirm" in str(m["Subject"])])
        self.assertIn("Address owner-team cannot be subscribed to a list.", self.transcript("bob"))
        self.assertFalse([m for m in self.members("staff") if "owner-" in m or "listserver" in m])


if __name__ == "__main__":
    unittest.main()
