"""Plug-in mailboxes and a secondary virtual domain on a running torvane.

Python's smtplib sends; the sample plug-ins of <build>/plugins/ store one message, forward one and
refuse one (its sender, a local user, gets the bounce with the plug-in's reason); a crashing
plug-in leaves its message queued while the server goes on. From a client outside RelayNetworks,
mail for an entry of the secondary domain lands in the mailbox it leads to and is fetched with
poplib, a name the domain does not have is refused, and the domain's list and the main
directory's list of the same name keep their own files and members.
"""
import email
import email.policy
import mailbox
import os
import poplib
import smtplib
import sys
import unittest

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "lib"))
from tvharness import BUILD, Torvane, require, wait_until  # noqa: E402

DOMAIN = "mail.example.test"
SECOND = "sales.test"
PLUGINS = os.path.join(os.path.abspath(BUILD), "plugins")


def lib(name):
    return os.path.join(PLUGINS, "mailext_%s.so" % name)


def cfl(list_id, members):
    lines = ["[Configuration]"] + (["ListId=%s" % list_id] if list_id else []) + [
        "ClosedList=False", "[Users]", "NumUsers=%d" % len(members), "ActualUsers=%d" % len(members)]
    lines += ["User%d=%s" % (i + 1, m) for i, m in enumerate(members)]
    return "\r\n".join(lines) + "\r\n"


def write(path, text):
    with open(path, "w", newline="") as f:
        f.write(text)


class PluginsAndDomains(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for name in ("store", "forward", "refuse", "crash"):
            require(os.path.exists(lib(name)), "sample plug-in %s not built" % lib(name))
        users = {"alice": "", "bob": "", "m1": "", "m2": "", "m3": "", "dsales": "salespw1"}
        # Clients on 127.0.0.1 are outside the relay networks: only local mail is taken from them.
        cls.tv = Torvane(users=users, settings={"LocalNode": DOMAIN, "RelayNetworks": "10.99.0.0/16"})
        tv = cls.tv
        udir = os.path.join(tv.dir, "users") + "/"
        vdir = udir + "vsd0002/"
        os.makedirs(vdir)
        write(udir + "team.cfl", cfl("0001", ["r;m1@%s;M1" % DOMAIN]))
        write(vdir + "team.cfl", cfl("", ["r;m2@%s;M2" % DOMAIN, "r;m3@%s;M3" % DOMAIN]))
        tv.records = {
            "store": "d;Store;1", "relay": "d;Relay;2", "shut": "d;Shut;3", "crash": "d;Crash;4",
            "team": "l;Team;%steam.cfl;alice" % udir,
        }
        tv.write_config()
        # dsales's mailbox lies in the domain's directory.
        with open(tv.config, newline="") as f:
            text = f.read()
        text = text.replace("dsales=u;dsales;%sdsales.mbx;" % udir, "dsales=u;dsales;%sdsales.mbx;" % vdir)
        text += ("[LoadCustomDlls]\r\nNumLoadDlls=4\r\nNumActualLoadDlls=4\r\n"
                 "CustomDll1=%s\r\nCustomDll2=%s\r\nCustomDll3=%s\r\nCustomDll4=%s\r\n"
                 % (lib("store"), lib("forward"), lib("refuse"), lib("crash")))
        text += "[VirtualDomains]\r\nNumDomains=2\r\nNumActualDomains=1\r\nDomain1=\r\nDomain2=Sales;%s\r\n" % SECOND
        write(tv.config, text)
        write(os.path.join(tv.dir, "relay.forward"), "bob\n")
        write(os.path.join(tv.dir, "Win0002.Vsd"),
              "[Torvane]\r\nUserDirectory=%s\r\n[Users]\r\nroot=f;root@%s\r\ninfo=f;dsales\r\n"
              "team=l;Team;%steam.cfl;info\r\n" % (vdir, DOMAIN, vdir))
        tv.start()

    @classmethod
    def tearDownClass(cls):
        cls.tv.__exit__(None, None, None)

    def messages(self, path, subject):
        if not os.path.exists(path):
            return []
        box = mailbox.mbox(path, create=False)
        out = [email.message_from_bytes(box.get_bytes(k), policy=email.policy.default) for k in box.keys()]
        box.close()
        return [m for m in out if m["Subject"] == subject]

    def send(self, sender, rcpts, subject, body="hello\r\n"):
        msg = ("From: Sender <%s>\r\nTo: %s\r\nSubject: %s\r\nMessage-Id: <%s@client.test>\r\n\r\n%s"
               % (sender, rcpts[0], subject, subject, body))
        with smtplib.SMTP("127.0.0.1", self.tv.smtp_port, timeout=30) as s:
            return s.sendmail(sender, rcpts, msg)

    def test_sample_plugins_store_forward_and_refuse(self):
        tv = self.tv
        sender = "alice@%s" % DOMAIN
        self.assertEqual(self.send(sender, ["store@%s" % DOMAIN], "to-store", "kept by the store\r\n"), {})
        self.assertEqual(self.send(sender, ["relay@%s" % DOMAIN], "to-relay"), {})
        self.assertEqual(self.send(sender, ["shut@%s" % DOMAIN], "to-shut"), {})
        store = os.path.join(tv.dir, "store.store")
        self.assertTrue(wait_until(lambda: b"kept by the store" in self._bytes(store), 30),
                        tv.log()[-3000:])
        with open(store, "rb") as f:
            head = f.read(200)
            # The "From:" header as the plug-in gets it normalised: a local sender is its ID.
            self.assertTrue(head.startswith(b"X-Store-From: alice\n"), head)
        self.assertTrue(wait_until(lambda: self.messages(tv.mailbox("bob"), "to-relay"), 30), tv.log()[-3000:])

        def bounce():
            for m in self.messages(tv.mailbox("alice"), None) + self._all(tv.mailbox("alice")):
                text = m.as_string()
                if "to-shut" in text and "Mailbox shut is closed to new mail." in text:
                    return m
            return None
        self.assertTrue(wait_until(lambda: bounce() is not None, 30), tv.log()[-3000:])
        self.assertIn("Error processing special format.", bounce().as_string())

    def _bytes(self, path):
        try:
            with open(path, "rb") as f:
                return f.read()
        except OSError:
            return b""

    def _all(self, path):
        if not os.path.exists(path):
            return []
        box = mailbox.mbox(path, create=False)
        out = [email.message_from_bytes(box.get_bytes(k), policy=email.policy.default) for k in box.keys()]
        box.close()
        return out

    def test_crashing_plugin_leaves_the_message_queued(self):
        tv = self.tv
        self.assertEqual(self.send("alice@%s" % DOMAIN, ["crash@%s" % DOMAIN, "m1@%s" % DOMAIN], "to-crash"), {})
        self.assertTrue(wait_until(lambda: self.messages(tv.mailbox("m1"), "to-crash"), 30))
        self.assertTrue(wait_until(lambda: "Custom mailbox 4 did not take" in tv.log(), 30), tv.log()[-3000:])
        incoming = os.path.join(tv.dir, "in")

        def pending():
            for n in os.listdir(incoming):
                if n.endswith(".in"):
                    with open(os.path.join(incoming, n), "rb") as f:
                        text = f.read()
                    if b"to-crash" in text:
                        return text
            return None
        text = pending()
        self.assertIsNotNone(text)
        self.assertIn(b"\r\nTo: crash@%s\r\n" % DOMAIN.encode(), text)
        # The server goes on: it still takes mail, and it stops cleanly at the end.
        self.assertEqual(self.send("alice@%s" % DOMAIN, ["m1@%s" % DOMAIN], "after-crash"), {})
        self.assertTrue(wait_until(lambda: self.messages(tv.mailbox("m1"), "after-crash"), 30))

    def test_secondary_domain_from_outside_the_relay_networks(self):
        tv = self.tv
        outsider = "someone@far.example"
        with smtplib.SMTP("127.0.0.1", tv.smtp_port, timeout=30) as s:
            s.ehlo("client.far.example")
            s.mail(outsider)
            # The client really is outside: mail for elsewhere is refused.
            self.assertEqual(s.rcpt("x@elsewhere.example")[0], 550)
            self.assertEqual(s.rcpt("nobody@%s" % SECOND)[0], 550)
            self.assertEqual(s.rcpt("info@%s" % SECOND)[0], 250)
            msg = ("From: <%s>\r\nTo: info@%s\r\nSubject: for-sales\r\n\r\nto the sales domain\r\n" % (outsider, SECOND))
            self.assertEqual(s.data(msg)[0], 250)
        box = os.path.join(tv.dir, "users", "vsd0002", "dsales.mbx")
        self.assertTrue(wait_until(lambda: self.messages(box, "for-sales"), 30), tv.log()[-3000:])
        p = poplib.POP3("127.0.0.1", tv.pop_port, timeout=30)
        try:
            p.user("dsales")
            p.pass_("salespw1")
            count, _ = p.stat()
            found = []
            for i in range(1, count + 1):
                raw = b"\r\n".join(p.retr(i)[1])
                m = email.message_from_bytes(raw, policy=email.policy.default)
                found.append((m["Subject"], m.get_content().strip()))
            self.assertIn(("for-sales", "to the sales domain"), found)
        finally:
            p.quit()
        # The log-in may be written with the domain: the name before "@" is the user.
        p = poplib.POP3("127.0.0.1", tv.pop_port, timeout=30)
        try:
            p.user("dsales@%s" % SECOND)
            p.pass_("salespw1")
            self.assertGreaterEqual(p.stat()[0], 1)
        finally:
            p.quit()

    def test_domain_list_keeps_its_own_files(self):
        tv = self.tv
        outsider = "poster@far.example"
        for dom, subject in ((SECOND, "team-sales"), (DOMAIN, "team-main")):
            with smtplib.SMTP("127.0.0.1", tv.smtp_port, timeout=30) as s:
                msg = "From: <%s>\r\nTo: team@%s\r\nSubject: %s\r\n\r\nfor the team\r\n" % (outsider, dom, subject)
                self.assertEqual(s.sendmail(outsider, ["team@%s" % dom], msg), {})
        for uid, subject in (("m2", "team-sales"), ("m3", "team-sales"), ("m1", "team-main")):
            self.assertTrue(wait_until(lambda: self.messages(tv.mailbox(uid), subject), 30),
                            "%s %s\n%s" % (uid, subject, tv.log()[-3000:]))
        self.assertEqual(self.messages(tv.mailbox("m1"), "team-sales"), [])
        self.assertEqual(self.messages(tv.mailbox("m2"), "team-main"), [])
        # The domain's list got a number of its own, written into its own file.
        with open(os.path.join(tv.dir, "users", "vsd0002", "team.cfl"), newline="") as f:
            self.assertIn("ListId=0002", f.read())


if __name__ == "__main__":
    unittest.main()
