"""Shared pieces of the SMTP integration tests: a torvane on loopback with the router switched
off (so that received ".in" files stay in the incoming directory to be looked at), a reader of
those files, and a raw-socket client that sends bytes exactly as given and collects replies.
"""
import glob
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from tvharness import Torvane, exchange, reply_lines  # noqa: E402,F401

LOCAL = "mail.example.test"


class ServerCase(unittest.TestCase):
    """One torvane per test class; SETTINGS adds [Torvane] keys."""

    SETTINGS = {}
    RECORDS = {"staff": "l;Staff List;staff.cfl;alice", "far": "f;someone@far.example.org"}

    @classmethod
    def setUpClass(cls):
        settings = {"UseTorvaneRouter": "False"}
        settings.update(cls.SETTINGS)
        cls.tv = Torvane(users={"alice": "", "bob": ""}, settings=settings, records=cls.RECORDS,
                         pop3=False)
        cls.tv.start()

    @classmethod
    def tearDownClass(cls):
        cls.tv.__exit__(None, None, None)

    def setUp(self):
        for f in self.queue_files():
            os.remove(f)

    @property
    def port(self):
        return self.tv.smtp_port

    def queue_files(self, ext="in"):
        return sorted(glob.glob(os.path.join(self.tv.dir, "in", "*." + ext)))

    def wait_files(self, count, timeout=10.0):
        self.tv.wait_for(lambda: len(self.queue_files()) >= count, timeout=timeout)
        return self.queue_files()

    @staticmethod
    def split_queue_file(data):
        """(envelope lines, Received line, message) of a queue file written by the server."""
        env, _, rest = data.partition(b"\r\n\r\n")
        assert rest.startswith(b"Received: from "), rest[:80]
        first = rest.index(b"\r\n")
        second = rest.index(b"\r\n", first + 2)  # the Received line has a continuation line
        return env.split(b"\r\n"), rest[:second], rest[second + 2:]


def raw_session(port, data, close_at_once=False, half_close=False, timeout=10.0):
    """Sends `data` in one piece and returns everything the server answers until it closes."""
    return exchange(port, [data], close_at_once=close_at_once, half_close=half_close, timeout=timeout)
