"""The password changer over its port, then Python's poplib: the new password (holding a
blank) logs in and the old one does not; a user without the right to change passwords is
refused with a reply and keeps his password; failed attempts are answered; no password reaches
the log; and with the default service set the controller port is not there at all."""
import socket
import unittest

from fingercase import SYSTEM, USERS, FingerServer
from tvharness import Torvane, exchange, free_port, pop_login, wait_port


def dialogue(port, lines):
    return exchange(port, [l.encode() + b"\r\n" for l in lines], pause=0.1).decode("latin-1")


class PasswordChanger(FingerServer):
    extra = {"alice": "%d;;" % SYSTEM, "carol": "17;;"}  # carol: POP3 and finger only
    settings = {"SysAccess": SYSTEM}

    def pop_login(self, user, password):
        return pop_login(self.tv.pop_port, user, password, timeout=30)

    def test_change_then_pop3(self):
        out = dialogue(self.password_port, ["USER alice", "PASS secret1", "NEWPASS new secret", "QUIT"])
        self.assertEqual(out, "200 hello\r\n300 send password:\r\n200 thank you, send your new password:\r\n"
                              "200 password changed.  thanks!\r\n200 bye\r\n")
        self.assertTrue(self.pop_login("alice", "new secret"))
        self.assertFalse(self.pop_login("alice", "secret1"))
        # A wrong old password changes nothing and is answered (after its delay), also to a
        # client that shuts its sending side without a QUIT.
        out = dialogue(self.password_port, ["USER alice", "PASS secret1", "NEWPASS other1", "QUIT"])
        self.assertIn("500 authentication failure\r\n", out)
        self.assertTrue(out.endswith("200 bye\r\n"), out)
        out = exchange(self.password_port, [b"USER alice\r\nPASS secret1\r\nNEWPASS other2\r\n"],
                       half_close=True).decode("latin-1")
        self.assertTrue(out.endswith("500 authentication failure\r\n"), out)
        self.assertTrue(self.pop_login("alice", "new secret"))

    def test_without_the_right(self):
        out = dialogue(self.password_port, ["USER carol", "PASS secret3", "NEWPASS changed3", "QUIT"])
        self.assertIn("500 not allowed to change password\r\n", out)
        self.assertNotIn("password changed", out)
        self.assertTrue(self.pop_login("carol", "secret3"))
        self.assertFalse(self.pop_login("carol", "changed3"))

    def test_zz_no_password_in_the_log(self):
        dialogue(self.password_port, ["PASS secret2", "USER bob", "secret2", "PASS secret2",
                                      "NEWPASS bobs new one", "QUIT"])
        self.assertTrue(self.pop_login("bob", "bobs new one"))
        log = self.everything_logged()
        self.assertIn("CP-", log)
        for pw in list(USERS.values()) + ["new secret", "other1", "changed3", "bobs new one"]:
            self.assertNotIn(pw, log)

    def test_controller_off(self):
        with socket.socket() as s:
            s.settimeout(2)
            self.assertNotEqual(s.connect_ex(("127.0.0.1", self.controller_port)), 0)
        self.assertIn("CP: Controller port not installed", self.tv.log())


class DefaultServices(unittest.TestCase):
    """No SysAccess at all: the password changer and finger run, the controller port does not."""

    def test_default_set(self):
        ports = {k: free_port() for k in ("SysOptFngr", "SysOptPswd", "SysOptCtrl")}
        with Torvane(users={"alice": "secret1"}, settings=ports) as tv:
            self.assertTrue(wait_port(ports["SysOptPswd"]), tv.log())
            self.assertTrue(wait_port(ports["SysOptFngr"]), tv.log())
            with socket.socket() as s:
                s.settimeout(2)
                self.assertNotEqual(s.connect_ex(("127.0.0.1", ports["SysOptCtrl"])), 0)


if __name__ == "__main__":
    unittest.main()
