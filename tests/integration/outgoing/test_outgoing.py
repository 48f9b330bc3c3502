"""Outgoing delivery against real peers on loopback: nsd serves the MX records of the test
domains, smtp-sink processes act as exchangers and smart host, and a scripted sink answers RCPT
per recipient. Mail goes in through torvane's SMTP server with Python's smtplib; XTRN is sent
with smtplib too.

Layout (one port P for every exchanger, as RemoteSmtpPort is one setting):
  127.0.0.10  first exchanger of m2..m5.test: nothing listens
  127.0.0.11  second exchanger of m2..m5.test, and exchanger of held.test (smtp-sink)
  127.0.0.12  the smart host (smtp-sink)
  127.0.0.13  exchanger of big.test (scripted sink)
"""
import os
import smtplib
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
sys.path.insert(0, HERE)

from tvharness import Torvane  # noqa: E402
import peers  # noqa: E402

SENDER = "alice@mail.example.test"
RECORDS = [
    "mx1 IN A 127.0.0.10",
    "mx2 IN A 127.0.0.11",
    "mxbig IN A 127.0.0.13",
] + ["m%d IN MX 10 mx1.test.\nm%d IN MX 20 mx2.test." % (m, m) for m in (2, 3, 4, 5)] + [
    "big IN MX 10 mxbig.test.",
    "held IN MX 10 mx2.test.",
]
# [Exceptions]: "mode,retry start,retry constant,use gateway,gateway,default time-out,time-out,
# keep until asked,keep until time,keep minutes".
EXCEPTIONS = {
    "m2.test": "2,-1,0,0,,1,60,0,0,10",
    "m3.test": "3,-1,0,0,,1,60,0,0,10",
    "m4.test": "4,-1,0,0,,1,60,0,0,10",
    "m5.test": "5,-1,0,0,,1,60,0,0,10",
    "held.test": "5,-1,0,0,,1,60,1,0,10",
}


def wait(pred, timeout=40, step=0.1):
    end = time.time() + timeout
    while time.time() < end:
        if pred():
            return True
        time.sleep(step)
    return pred()


class OutgoingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.port = peers.free_tcp_port(["127.0.0.10", "127.0.0.11", "127.0.0.12", "127.0.0.13"])
        cls.nsd = peers.Nsd(RECORDS).start()
        cls.mx2 = peers.Sink("127.0.0.11", cls.port).start()
        cls.smart = peers.Sink("127.0.0.12", cls.port).start()
        cls.defer = True
        cls.big = peers.ScriptedSink("127.0.0.13", cls.port, cls.big_reply).start()
        cls.tv = Torvane(users={"alice": "secret1"}, settings={
            "DomainServer": "127.0.0.1:%d" % cls.nsd.port,
            "SmartHost": "127.0.0.12",
            "RemoteSmtpPort": cls.port,
            "RoutingMode": 5,
            "OutQueueTime": 5,
            "InQueueTime": 5,
            "ConnectionTime": 10,
        })
        cls.tv.write_config()
        with open(cls.tv.config, "a", newline="") as f:
            f.write("[Exceptions]\r\n" + "".join("%s=%s\r\n" % kv for kv in EXCEPTIONS.items()))
        cls.tv.start()

    @classmethod
    def tearDownClass(cls):
        cls.tv.__exit__(None, None, None)
        for p in (cls.big, cls.smart, cls.mx2, cls.nsd):
            p.stop()

    @classmethod
    def big_reply(cls, addr):
        if addr == "u7@big.test":
            return "550 5.1.1 no such user"
        if addr == "u42@big.test" and cls.defer:
            return "451 4.3.0 try again later"
        return "250 ok"

    def send(self, rcpts, subject="test"):
        with smtplib.SMTP("127.0.0.1", self.tv.smtp_port, timeout=30) as s:
            refused = s.sendmail(SENDER, rcpts, "Subject: %s\r\n\r\nbody of %s\r\n" % (subject, subject))
        self.assertEqual(refused, {})

    def retry_files(self):
        d = os.path.join(self.tv.dir, "out")
        return [os.path.join(d, n) for n in os.listdir(d) if n.endswith(".our")]

    def retry_file_with(self, text):
        for p in self.retry_files():
            with open(p, "rb") as f:
                if text.encode() in f.read():
                    return p
        return None

    def mailbox(self):
        try:
            with open(self.tv.mailbox("alice"), "rb") as f:
                return f.read().decode("latin-1")
        except OSError:
            return ""

    def xtrn(self, host):
        with smtplib.SMTP("127.0.0.1", self.tv.smtp_port, timeout=30) as s:
            s.ehlo("peer.test")
            return s.docmd("XTRN", host)

    def test_1_routing_modes(self):
        """First exchanger silent, second listening: how each mode ends."""
        for m in (2, 3, 4, 5):
            # Two recipients share the session: when it fails, both move to the next exchanger.
            self.send(["r@m%d.test" % m, "s@m%d.test" % m], "mode %d" % m)
        expect = {
            2: ("smart host", lambda: {"r@m2.test", "s@m2.test"} <= set(self.smart.recipients())),
            3: ("retry file", lambda: self.retry_file_with("To: r@m3.test") is not None
                and self.retry_file_with("To: s@m3.test") is not None),
            4: ("second exchanger", lambda: {"r@m4.test", "s@m4.test"} <= set(self.mx2.recipients())),
            5: ("second exchanger", lambda: {"r@m5.test", "s@m5.test"} <= set(self.mx2.recipients())),
        }
        results = {}
        for m, (where, pred) in expect.items():
            results[m] = wait(pred, 60)
        table = "\n".join("mode %d -> %-16s %s" % (m, expect[m][0], "ok" if results[m] else "NOT SEEN")
                          for m in sorted(expect))
        print("\n" + table)
        self.assertTrue(all(results.values()), table + "\n" + self.tv.log()[-4000:])
        # Nothing went anywhere else.
        self.assertNotIn("r@m2.test", self.mx2.recipients())
        self.assertNotIn("r@m4.test", self.smart.recipients())
        self.assertNotIn("r@m5.test", self.smart.recipients())
        self.assertNotIn("r@m3.test", self.smart.recipients() + self.mx2.recipients())
        log = self.tv.log()
        self.assertIn("Exceeded first Mx record, retrying.", log)
        self.assertIn("Exceeded first MX record, sending to smarthost.", log)

    def test_2_hundred_twenty_recipients(self):
        """550 for one, 451 for another: 118 delivered once, one bounce, the deferred on retry."""
        rcpts = ["u%d@big.test" % i for i in range(120)]
        self.send(rcpts, "many")
        ok = wait(lambda: len(self.big.counts()) >= 118 and self.retry_file_with("To: u42@big.test"), 60)
        self.assertTrue(ok, self.tv.log()[-4000:])
        counts = self.big.counts()
        self.assertEqual(len(counts), 118)
        self.assertTrue(all(v == 1 for v in counts.values()), counts)
        self.assertNotIn("u7@big.test", counts)
        self.assertNotIn("u42@big.test", counts)
        self.assertTrue(wait(lambda: "u7@big.test unknown at destination site" in self.mailbox(), 30),
                        self.tv.log()[-3000:])
        retry = self.retry_file_with("To: u42@big.test")
        with open(retry, "rb") as f:
            text = f.read().decode("latin-1")
        self.assertIn("to: u7@big.test", text)
        envelope = text.split("\r\n\r\n", 1)[0]
        self.assertEqual(envelope.count("\r\nTo: "), 1, "only the deferred recipient is still pending")

        type(self).defer = False
        code, _ = self.xtrn("big.test")
        self.assertEqual(code, 250)
        self.assertTrue(wait(lambda: self.big.counts().get("u42@big.test") == 1, 40), self.tv.log()[-3000:])
        self.assertTrue(wait(lambda: self.retry_file_with("u42@big.test") is None, 20))
        counts = self.big.counts()
        self.assertEqual(len(counts), 119)
        self.assertTrue(all(v == 1 for v in counts.values()), counts)
        time.sleep(1)
        self.assertEqual(self.mailbox().count("unknown at destination site"), 1, "one bounce")

    def test_3_xtrn_releases_held_mail(self):
        """A host whose mail is kept until it asks: XTRN from smtplib releases it."""
        self.send(["h@held.test"], "held")
        self.assertTrue(wait(lambda: self.retry_file_with("To: h@held.test") is not None, 40),
                        self.tv.log()[-3000:])
        time.sleep(6)  # another scan passes: the mail stays
        self.assertNotIn("h@held.test", self.mx2.recipients())
        code, _ = self.xtrn("held.test")
        self.assertEqual(code, 250)
        self.assertTrue(wait(lambda: "h@held.test" in self.mx2.recipients(), 30), self.tv.log()[-3000:])
        self.assertTrue(wait(lambda: self.retry_file_with("h@held.test") is None, 20))
        # Nothing waits for an unknown host.
        code, _ = self.xtrn("nothing.test")
        self.assertEqual(code, 501)


if __name__ == "__main__":
    unittest.main(verbosity=2)
