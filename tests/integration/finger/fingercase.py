"""Shared pieces of the finger and password-changer tests: a torvane with finger, reverse finger
and the password changer on free loopback ports, a [UserExtra] section giving each user his
rights, and Debian's finger client pointed at the daemon's port through a private copy of
/etc/services."""
import os
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
from tvharness import Torvane, free_port, wait_port  # noqa: E402

DOMAIN = "mail.example.test"
USERS = {"alice": "secret1", "bob": "secret2", "carol": "secret3"}
# Service bits: 1 POP3, 2 password changing, 4 controller, 16 finger, 32 reverse finger.
SYSTEM = 1 | 2 | 16 | 32


def listen_on(address):
    """A listening socket on a free port of `address`."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((address, 0))
    s.listen(5)
    return s


class FingerServer(unittest.TestCase):
    """A fresh torvane per test class. `extra` maps users to their [UserExtra] values;
    `settings` adds [Torvane] keys."""
    extra = {}
    settings = {}

    @classmethod
    def setUpClass(cls):
        cls.finger_port = free_port()
        cls.password_port = free_port()
        cls.controller_port = free_port()
        settings = {"SysOptFngr": cls.finger_port, "SysOptPswd": cls.password_port,
                    "SysOptCtrl": cls.controller_port, "InQueueTime": "1"}
        settings.update(cls.settings)
        cls.tv = Torvane(users=USERS, settings=settings)
        cls.tv.write_config()
        if cls.extra:
            with open(cls.tv.config, "a", newline="") as f:
                f.write("[UserExtra]\r\n" + "".join("%s=%s\r\n" % kv for kv in cls.extra.items()))
        cls.tv.start()
        for port in (cls.finger_port, cls.password_port):
            if not wait_port(port):
                cls.tv.stop()
                raise RuntimeError("no listener on %d; log:\n%s" % (port, cls.tv.log()))
        fd, cls.services = tempfile.mkstemp(prefix="tv-services-")
        with os.fdopen(fd, "w") as f:
            f.write("finger\t\t%d/tcp\n" % cls.finger_port)

    @classmethod
    def tearDownClass(cls):
        cls.tv.__exit__(None, None, None)
        os.unlink(cls.services)

    def finger(self, *args):
        """Runs Debian's finger client with its finger port mapped to the daemon's."""
        script = 'mount --bind "$0" /etc/services && exec finger "$@"'
        r = subprocess.run(["unshare", "-m", "sh", "-c", script, self.services] + list(args),
                           capture_output=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        return r.stdout.decode("latin-1")

    def everything_logged(self):
        text = self.tv.log()
        try:
            with open(os.path.join(self.tv.dir, "stdout.txt"), "rb") as f:
                text += f.read().decode("latin-1")
        except OSError:
            pass
        return text
