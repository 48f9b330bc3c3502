"""The POP3 server against Python's poplib: logins (USER/PASS good and bad, unknown user, APOP
with the RFC 1939 example's user and secret), LIST/RETR/DELE/TOP/UIDL/CAPA, bad message numbers,
DELE -> STAT -> RSET -> LAST, the QUIT update, a dropped session, repeated login failures, a slow
reader beside a fast one, mail that arrives while a session holds the mailbox, a client that
trickles its command (cut off at the command's deadline, short here, however often a byte comes),
the share of sessions one address may hold, the copies an update cut short leaves beside a
mailbox, and SIGTERM with sessions open."""
import hashlib
import os
import poplib
import re
import smtplib
import socket
import time
import unittest

from popcase import DOMAIN, HARD_BODY, HARD_BODY_STORED, PopCase, Torvane, message, stored, wait_port

poplib._MAXLINE = 100000  # the test mailbox holds a 20,000-character line

MSG1 = message(b"one", b"line 1\r\n...three dots\r\n\r\nFrom the body\r\nlast\r\n")
MSG2 = message(b"two", b"body two\r\n")
MSG3 = message(b"three", HARD_BODY)
# The three as the mailbox holds them ("From " quoted).
MSG1_STORED = message(b"one", b"line 1\r\n...three dots\r\n\r\n>From the body\r\nlast\r\n")
MSG3_STORED = message(b"three", HARD_BODY_STORED)
BOX = (stored(b"a@example.org", MSG1_STORED) + stored(b"b@example.org", MSG2) +
       stored(b"c@example.org", MSG3_STORED))


class Logins(PopCase):
    def connect(self):
        return poplib.POP3("127.0.0.1", self.tv.pop_port, timeout=30)

    def test_user_pass(self):
        self.write_mailbox("alice", BOX)
        p = self.connect()
        self.assertEqual(p.user("alice"), b"+OK alice welcome here")
        self.assertTrue(p.pass_("secret1").startswith(b"+OK mailbox for alice has 3 messages"))
        self.assertEqual(p.stat()[0], 3)
        p.quit()

    def test_wrong_password_and_unknown_user_look_alike(self):
        replies = []
        for user, password in (("alice", "wrong-one"), ("nosuchuser", "wrong-one")):
            p = self.connect()
            self.assertEqual(p.user(user), b"+OK " + user.encode() + b" welcome here")
            with self.assertRaises(poplib.error_proto) as cm:
                p.pass_(password)
            replies.append(cm.exception.args[0])
            p.quit()
        self.assertEqual(replies, [b"-ERR invalid password", b"-ERR invalid password"])

    def test_apop(self):
        self.write_mailbox("mrose", BOX)
        p = self.connect()
        stamp = re.search(rb"<[^>]+>", p.getwelcome()).group(0)
        self.assertRegex(stamp, rb"^<\d{5}\.\d+@" + re.escape(DOMAIN.encode()) + rb">$")
        # RFC 1939's example user and secret; poplib computes the digest from the greeting.
        self.assertEqual(p.apop("mrose", "tanstaaf"), b"+OK mrose welcome here")
        self.assertEqual(p.stat()[0], 3)
        p.quit()
        # The digest is MD5 of the stamp and the secret in lower-case hex: an upper-case one fails.
        p = self.connect()
        stamp = re.search(rb"<[^>]+>", p.getwelcome()).group(0)
        digest = hashlib.md5(stamp + b"tanstaaf").hexdigest().upper()
        with self.assertRaises(poplib.error_proto):
            p._shortcmd("APOP mrose " + digest)
        p.quit()

    def test_apop_on_a_locked_mailbox(self):
        self.write_mailbox("alice", BOX)
        first = self.connect()
        first.user("alice")
        first.pass_("secret1")
        p = self.connect()
        with self.assertRaises(poplib.error_proto) as cm:
            p.apop("alice", "secret1")
        self.assertEqual(cm.exception.args[0], b"-ERR unable to lock mailbox")
        p.quit()
        first.quit()

    def test_repeated_failures_close_the_connection(self):
        p = self.connect()
        for _ in range(3):
            p.user("alice")
            with self.assertRaises(poplib.error_proto):
                p.pass_("wrong-one")
        # The server has closed: the next command finds the connection gone.
        with self.assertRaises((poplib.error_proto, OSError, EOFError)):
            p.user("alice")
            p.pass_("secret1")
        p.close()


class Transaction(PopCase):
    def login(self, user="alice"):
        p = poplib.POP3("127.0.0.1", self.tv.pop_port, timeout=30)
        p.user(user)
        p.pass_(dict(alice="secret1", bob="secret2")[user])
        return p

    def login_when_free(self, user="alice"):
        """Logs in once the server has let go of a dropped session's mailbox lock."""
        end = time.time() + 30
        while True:
            try:
                return self.login(user)
            except poplib.error_proto as e:
                if e.args[0] != b"-ERR unable to lock mailbox" or time.time() > end:
                    raise
                time.sleep(0.05)

    def test_retr_sends_the_message_as_stored(self):
        self.write_mailbox("alice", BOX)
        p = self.login()
        for n, msg in ((1, MSG1), (2, MSG2), (3, MSG3)):
            resp, lines, octets = p.retr(n)
            got = b"\r\n".join(lines) + b"\r\n"
            self.assertEqual(got, msg)
            self.assertEqual(resp, b"+OK %d octets" % len(msg))
            self.assertEqual(p.list(n), b"+OK %d %d" % (n, len(msg)))
        p.quit()

    def test_bad_message_numbers(self):
        self.write_mailbox("alice", BOX)
        p = self.login()
        for cmd in ("LIST", "RETR", "DELE"):
            for arg in ("0", "4", "3x"):
                with self.assertRaises(poplib.error_proto) as cm:
                    p._shortcmd("%s %s" % (cmd, arg))
                self.assertEqual(cm.exception.args[0], b"-ERR no such message", (cmd, arg))
        p.quit()

    def test_dele_stat_rset_last(self):
        self.write_mailbox("alice", BOX)
        p = self.login()
        total = len(MSG1) + len(MSG2) + len(MSG3)
        self.assertEqual(p.stat(), (3, total))
        self.assertEqual(p.dele(1), b"+OK message 1 deleted")
        self.assertEqual(p.stat(), (2, total - len(MSG1)))
        with self.assertRaises(poplib.error_proto):
            p.retr(1)
        self.assertEqual(p.rset(), b"+OK")
        self.assertEqual(p.stat(), (3, total))
        self.assertEqual(p._shortcmd("LAST"), b"+OK 0")
        p.dele(2)
        self.assertEqual(p._shortcmd("LAST"), b"+OK 2")
        p.close()  # dropped without QUIT: nothing changes
        p = self.login_when_free()
        self.assertEqual(p.stat(), (3, total))
        p.quit()
        self.assertEqual(self.read_mailbox("alice"), BOX)

    def test_top(self):
        self.write_mailbox("alice", BOX)
        p = self.login()
        head, body = MSG1.split(b"\r\n\r\n", 1)
        head_lines = head.split(b"\r\n")
        self.assertEqual(p.top(1, 0)[1], head_lines + [b""])
        self.assertEqual(p.top(1, 2)[1], head_lines + [b"", b"line 1", b"...three dots"])
        p.quit()

    def test_capa_and_uidl(self):
        self.write_mailbox("alice", BOX)
        p = self.login()
        caps = p.capa()
        for cap in ("TOP", "USER", "UIDL"):
            self.assertIn(cap, caps)
        resp, lines, _ = p.uidl()
        ids = [line.split()[1] for line in lines]
        self.assertEqual(len(set(ids)), 3)
        self.assertEqual(p.uidl(2), b"+OK 2 " + ids[1])
        p.retr(1)
        p.dele(2)
        p.quit()  # rewritten: message 2 gone, "Status:" lines added
        self.assertNotEqual(self.read_mailbox("alice"), BOX)
        p = self.login()
        self.assertEqual([line.split()[1] for line in p.uidl()[1]], [ids[0], ids[2]])
        p.quit()

    def test_quit_after_deleting_everything_removes_the_file(self):
        self.write_mailbox("alice", BOX)
        p = self.login()
        for n in (1, 2, 3):
            p.dele(n)
        p.quit()
        self.assertIsNone(self.read_mailbox("alice"))

    def test_quit_marks_read_messages(self):
        self.write_mailbox("alice", BOX)
        p = self.login()
        p.retr(2)
        p.quit()
        box = self.read_mailbox("alice")
        self.assertEqual(box.count(b"\r\nStatus: UO\r\n"), 2)
        self.assertEqual(box.count(b"\r\nStatus: RO\r\n"), 1)
        p = self.login()
        self.assertEqual(b"\r\n".join(p.retr(3)[1]) + b"\r\n",
                         MSG3.replace(b"\r\n\r\n", b"\r\nStatus: UO\r\n\r\n", 1))
        p.quit()

    def test_slow_reader_does_not_stall_others(self):
        big = message(b"big", (b"x" * 998 + b"\r\n") * 20000)  # about 20 MB
        self.write_mailbox("alice", stored(b"a@example.org", big))
        self.write_mailbox("bob", BOX)
        slow = socket.create_connection(("127.0.0.1", self.tv.pop_port), timeout=30)
        slow.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        slow.sendall(b"USER alice\r\nPASS secret1\r\nRETR 1\r\n")
        time.sleep(0.5)  # the server fills what the slow reader's socket takes, then waits
        p = self.login("bob")
        self.assertEqual(p.stat()[0], 3)
        self.assertEqual(b"\r\n".join(p.retr(2)[1]) + b"\r\n", MSG2)
        p.quit()
        slow.close()

    def test_mail_arriving_during_a_session_is_kept(self):
        self.write_mailbox("alice", BOX)
        p = self.login()
        p.dele(1)
        late = message(b"late", b"arrived while the mailbox was open\r\n")
        with smtplib.SMTP("127.0.0.1", self.tv.smtp_port, timeout=30) as s:
            self.assertEqual(s.sendmail("sender@example.org", ["alice@" + DOMAIN], late), {})
        time.sleep(1.5)  # the router finds the mailbox locked and keeps the mail for a later scan
        p.quit()
        self.assertTrue(self.tv.wait_for(lambda: b"Subject: late" in (self.read_mailbox("alice") or b""), 30),
                        "mail sent during the session was lost; log:\n" + self.tv.log()[-3000:])
        p = self.login()
        subjects = [re.search(rb"Subject: (\w+)", b"\n".join(p.top(n, 0)[1])).group(1) for n in range(1, p.stat()[0] + 1)]
        self.assertEqual(subjects, [b"two", b"three", b"late"])
        p.quit()



class Deadlines(PopCase):
    # Each byte resets the idle timer (300 s), so only the deadline can end these sessions.
    # The steps of the clients below keep well inside the deadline (a second against three).
    SETTINGS = {"PopCommandTimeout": "3", "MaxPopSessionsPerAddress": "2"}
    AUTOLOGOUT = "-ERR autologout: no command within 3 seconds"

    def test_a_trickled_command_is_cut_off(self):
        self.write_mailbox("alice", BOX)
        cases = [
            ("before the login", [], b"USER alice"),
            ("in the transaction", [b"USER alice", b"PASS secret1"], b"STAT"),
        ]
        for what, before, trickled in cases:
            with self.subTest(what):
                s = socket.create_connection(("127.0.0.1", self.tv.pop_port), timeout=10)
                try:
                    f = s.makefile("rb")
                    self.assertTrue(f.readline().startswith(b"+OK"))
                    for cmd in before:
                        s.sendall(cmd + b"\r\n")
                        self.assertTrue(f.readline().startswith(b"+OK"))
                    got, closed = b"", False
                    end = time.time() + 25
                    s.settimeout(0.5)
                    for c in trickled * 20:
                        if time.time() > end:
                            break
                        try:
                            s.sendall(bytes([c]))
                            chunk = s.recv(4096)
                        except socket.timeout:
                            continue
                        except OSError:
                            closed = True
                            break
                        if not chunk:
                            closed = True
                            break
                        got += chunk
                    self.assertTrue(closed, "the session outlived its deadline: %r" % got)
                    self.assertIn(self.AUTOLOGOUT, got.decode("latin-1"))
                finally:
                    s.close()
        # No update: the mailbox is as it was.
        self.assertEqual(self.read_mailbox("alice"), BOX)

    def test_commands_each_in_time_go_on(self):
        self.write_mailbox("alice", BOX)
        p = poplib.POP3("127.0.0.1", self.tv.pop_port, timeout=10)
        p.user("alice")
        p.pass_("secret1")
        for _ in range(4):
            time.sleep(1.0)
            self.assertTrue(p.noop().startswith(b"+OK"))
        p.dele(1)
        self.assertTrue(p.quit().startswith(b"+OK"))
        p = poplib.POP3("127.0.0.1", self.tv.pop_port, timeout=10)
        p.user("alice")
        p.pass_("secret1")
        self.assertEqual(p.stat()[0], 2)  # the update of QUIT was made
        p.quit()

    def test_one_address_holds_only_its_share(self):
        held = []
        try:
            deadline = time.time() + 10
            # Sessions of earlier tests may still be closing.
            while len(held) < 2 and time.time() < deadline:
                try:
                    held.append(poplib.POP3("127.0.0.1", self.tv.pop_port, timeout=10))
                except poplib.error_proto:
                    time.sleep(0.1)
            self.assertEqual(len(held), 2)
            s = socket.create_connection(("127.0.0.1", self.tv.pop_port), timeout=10)
            self.assertEqual(s.makefile("rb").readline(),
                             b"-ERR Too many POP sessions from your address; try again later\r\n")
            s.close()
            other = socket.create_connection(("127.0.0.1", self.tv.pop_port), timeout=10,
                                             source_address=("127.0.0.2", 0))
            self.assertTrue(other.makefile("rb").readline().startswith(b"+OK POP3 server"))
            other.close()
        finally:
            for h in held:
                h.quit()

class LeftOverCopies(unittest.TestCase):
    """An update cut short (the program ended during QUIT) leaves its full copy of the mailbox
    beside it under the temporary name, "alice.mbz", or "alice.mbz.1", ... when that was taken.
    Such copies go at the next start and before the next update of their mailbox; a file of a
    temporary name that is a user's mailbox ("bob.mbz", carol's) is never one of them."""

    def setUp(self):
        self.tv = Torvane(users={"alice": "secret1", "bob": "secret2"})
        self.users = os.path.join(self.tv.dir, "users")
        self.tv.records = {"carol": "u;carol;%s;;" % os.path.join(self.users, "bob.mbz")}
        self.tv.write_config()

    def tearDown(self):
        self.tv.__exit__(None, None, None)

    def path(self, name):
        return os.path.join(self.users, name)

    def plant(self, *names):
        for name in names:
            with open(self.path(name), "wb") as f:
                f.write(BOX)

    def senders(self, name):
        with open(self.path(name), "rb") as f:
            return re.findall(rb"\r\nFrom (\S+@example\.org) Mon, ", f.read())

    def names(self):
        return sorted(n for n in os.listdir(self.users) if ".mb" in n)

    def quit_after_dele(self, user, password):
        p = poplib.POP3("127.0.0.1", self.tv.pop_port, timeout=30)
        p.user(user)
        p.pass_(password)
        p.dele(1)
        self.assertTrue(p.quit().startswith(b"+OK"))

    def test_copies_go_at_start_and_before_the_next_update(self):
        carol = stored(b"c@example.org", MSG1_STORED)
        with open(self.path("alice.mbx"), "wb") as f:
            f.write(BOX)
        with open(self.path("bob.mbx"), "wb") as f:
            f.write(BOX)
        with open(self.path("bob.mbz"), "wb") as f:
            f.write(carol)
        self.plant("alice.mbz", "alice.mbz.1", "alice.mbz.2")
        self.tv.start()
        self.assertTrue(wait_port(self.tv.pop_port), self.tv.log())
        self.assertEqual(self.names(), ["alice.mbx", "bob.mbx", "bob.mbz"])
        self.assertIn("a copy of mailbox '%s' left by an update cut short" % self.path("alice.mbx"), self.tv.log())
        # Left while it runs (as by a run that ended during QUIT): the next update removes them
        # and writes its own copy under the temporary name itself.
        self.plant("alice.mbz", "alice.mbz.1")
        self.quit_after_dele("alice", "secret1")
        self.assertEqual(self.names(), ["alice.mbx", "bob.mbx", "bob.mbz"])
        self.assertEqual(self.senders("alice.mbx"), [b"b@example.org", b"c@example.org"])
        # bob's temporary name is carol's mailbox: bob's update goes round it and leaves it be.
        self.quit_after_dele("bob", "secret2")
        self.assertEqual(self.names(), ["alice.mbx", "bob.mbx", "bob.mbz"])
        self.assertEqual(open(self.path("bob.mbz"), "rb").read(), carol)
        self.assertEqual(self.senders("bob.mbx"), [b"b@example.org", b"c@example.org"])


class Shutdown(unittest.TestCase):
    """SIGTERM with POP3 sessions open: a session between commands gets an error line before its
    connection closes and its deletions are not applied (it sent no QUIT); a QUIT whose mailbox
    update is running (a large mailbox) still gets its "+OK" and the update stands."""

    def test_sessions_hear_the_close_and_a_running_quit_is_answered(self):
        tv = Torvane(users={"alice": "secret1", "bob": "secret2"})
        self.addCleanup(tv.__exit__, None, None, None)
        tv.write_config()
        big = b"x" * 998 + b"\r\n"
        large = stored(b"big@example.org", message(b"large", big * 60000))  # about 60 MB
        with open(tv.mailbox("alice"), "wb") as f:
            f.write(BOX)
        with open(tv.mailbox("bob"), "wb") as f:
            f.write(stored(b"a@example.org", MSG1_STORED) + large)
        tv.start()
        self.assertTrue(wait_port(tv.pop_port), tv.log())
        idle = poplib.POP3("127.0.0.1", tv.pop_port, timeout=30)
        idle.user("alice")
        idle.pass_("secret1")
        idle.dele(1)
        authorizing = poplib.POP3("127.0.0.1", tv.pop_port, timeout=30)
        quitting = poplib.POP3("127.0.0.1", tv.pop_port, timeout=30)
        quitting.user("bob")
        quitting.pass_("secret2")
        quitting.dele(1)
        quitting.retr(2)  # marked read: the update rewrites the large message
        quitting.sock.sendall(b"QUIT\r\n")
        # The update has begun once the session's end is logged; the stop comes while it runs.
        self.assertTrue(tv.wait_for(lambda: "for bob stopped." in tv.log(), timeout=30), tv.log()[-2000:])
        self.assertEqual(tv.stop(), 0)
        self.assertTrue(quitting.file.readline().startswith(b"+OK POP3 server"))
        with open(tv.mailbox("bob"), "rb") as f:
            box = f.read()
        self.assertNotIn(b"From a@example.org", box)
        self.assertIn(b"\r\nStatus: RO\r\n", box)
        for name, client in (("in the transaction", idle), ("authorizing", authorizing)):
            line = client.file.readline()
            self.assertTrue(line.startswith(b"-ERR POP3 server " + DOMAIN.encode() + b" closing"), (name, line))
            self.assertEqual(client.file.readline(), b"", name)  # then the connection closes
            client.close()
        quitting.close()
        with open(tv.mailbox("alice"), "rb") as f:
            self.assertEqual(f.read(), BOX)


if __name__ == "__main__":
    unittest.main()
