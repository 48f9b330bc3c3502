"""The finger daemon against Debian's finger client: the user list refused (with and without
the verbose switch, and a bare "/W"), a user found, a forward request refused, an unknown user
and one without the finger right answered alike; and reverse finger: two mails to a user
within a second reach the user's finger address on loopback exactly once."""
import smtplib
import socket
import threading
import time

from fingercase import DOMAIN, SYSTEM, FingerServer, listen_on
from tvharness import exchange

LIST_DENIED = "Finger online user list request denied."
FORWARD_DENIED = "Finger forward request denied."
NO_USER = "Unable to find specified user."


class Daemon(FingerServer):
    extra = {"alice": "%d;;" % SYSTEM, "bob": "3;;"}  # bob: POP3 and passwords, no finger
    settings = {"SysAccess": SYSTEM}

    def test_user_list_refused(self):
        for args in (["@127.0.0.1"], ["-l", "@127.0.0.1"]):
            out = self.finger(*args)
            self.assertIn(LIST_DENIED, out, args)
            self.assertNotIn("alice", out, args)
        # A bare "/W", as some clients send it.
        self.assertEqual(exchange(self.finger_port, [b"/W\r\n"]).decode(), LIST_DENIED + "\r\n")

    def test_user_found(self):
        out = self.finger("alice@127.0.0.1")
        self.assertRegex(out, r"User Id: alice +Name: alice")
        self.assertEqual(self.finger("-l", "alice@127.0.0.1"), out)

    def test_forward_refused(self):
        out = self.finger("alice@elsewhere.example@127.0.0.1")
        self.assertIn(FORWARD_DENIED, out)
        self.assertNotIn("User Id", out)

    def test_unknown_and_not_permitted_alike(self):
        unknown = self.finger("nobody@127.0.0.1")
        refused = self.finger("bob@127.0.0.1")
        self.assertIn(NO_USER, unknown)
        self.assertEqual(refused, unknown)
        raw = [exchange(self.finger_port, [name + b"\r\n"]) for name in (b"nobody", b"bob")]
        self.assertEqual(raw[0], raw[1])


    def test_sessions_capped(self):
        # Ten idle connections fill the daemon; the eleventh is closed unanswered, and once they
        # have gone a query is answered again.
        idle = [socket.create_connection(("127.0.0.1", self.finger_port), timeout=10) for _ in range(10)]
        try:
            time.sleep(0.5)
            with socket.create_connection(("127.0.0.1", self.finger_port), timeout=10) as extra:
                extra.sendall(b"alice\r\n")
                try:
                    self.assertEqual(extra.recv(100), b"")
                except ConnectionResetError:
                    pass
        finally:
            for s in idle:
                s.close()
        self.assertTrue(self.tv.wait_for(
            lambda: exchange(self.finger_port, [b"alice\r\n"]).startswith(b"User Id: alice"), timeout=10))


class ReverseFinger(FingerServer):
    """alice's finger address is a listener on 127.0.0.2 (the daemon listens on 127.0.0.1
    only, so that address is not this server's)."""

    @classmethod
    def setUpClass(cls):
        cls.listener = listen_on("127.0.0.2")
        cls.settings = {"SysAccess": SYSTEM, "SysOptRFngr": cls.listener.getsockname()[1]}
        cls.extra = {"alice": "%d;alice@127.0.0.2;" % SYSTEM, "bob": "%d;bob@127.0.0.1;" % SYSTEM}
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        cls.listener.close()
        super().tearDownClass()

    def accept_all(self, until, queries):
        self.listener.settimeout(0.5)
        while time.time() < until:
            try:
                c, _ = self.listener.accept()
            except socket.timeout:
                continue
            with c:
                c.settimeout(5)
                data = b""
                while not data.endswith(b"\n"):
                    chunk = c.recv(100)
                    if not chunk:
                        break
                    data += chunk
                queries.append(data)
                c.sendall(b"Login: alice\r\nNew mail.\r\n")

    def send(self, rcpt, subject):
        with smtplib.SMTP("127.0.0.1", self.tv.smtp_port, timeout=30) as s:
            refused = s.sendmail("sender@example.org", [rcpt + "@" + DOMAIN],
                                 "Subject: %s\r\n\r\nbody\r\n" % subject)
        self.assertEqual(refused, {})

    def test_two_mails_one_reverse_finger(self):
        queries = []
        t = threading.Thread(target=self.accept_all, args=(time.time() + 60, queries))
        t.start()
        try:
            self.send("alice", "one")
            self.send("alice", "two")
            # The 10-second job starts it; then nothing more comes for well over one period.
            end = time.time() + 40
            while not queries and time.time() < end:
                time.sleep(0.1)
            self.assertTrue(queries, "no reverse finger; log:\n" + self.tv.log()[-3000:])
            time.sleep(15)
        finally:
            t.join()
        self.assertEqual(queries, [b"alice\r\n"])
        log = self.tv.log()
        self.assertEqual(log.count("Fgr: Doing reverse finger for alice."), 1, log[-3000:])

    def test_never_fingers_this_server(self):
        # bob's finger address is this server's own address: nothing is started for it.
        self.send("bob", "three")
        self.assertTrue(self.tv.wait_for(lambda: "Fgr: Doing reverse finger for bob." in self.tv.log(),
                                         timeout=40), self.tv.log()[-3000:])
        self.assertTrue(self.tv.wait_for(lambda: "Fgr: 127.0.0.1 is this server." in self.tv.log(),
                                         timeout=10), self.tv.log()[-3000:])
        self.assertNotIn("Attempting to connect to 127.0.0.1", self.tv.log())
