"""Outgoing delivery against real peers on loopback: nsd serves the MX records of the test
domains, smtp-sink processes act as exchangers and smart host, and a scripted sink answers RCPT
per recipient. Mail goes in through torvane's SMTP server with Python's smtplib; XTRN is sent
with smtplib too.

Layout (one port P for every exchanger, as RemoteSmtpPort is one setting):
  127.0.0.10  first exchanger of m2..m5.test: nothing listens
  127.0.0.11  second exchanger of m2..m5.test, and exchanger of held.test (smtp-sink)
  127.0.0.12  the smart host (smtp-sink)
  127.0.0.13  exchanger of big.test and full.test (scripted sink)
  127.0.0.14  exchanger of relay.test, the smart host of the second torvane (scripted sink)
"""
import os
import re
import smtplib
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
sys.path.insert(0, HERE)

from tvharness import Torvane, wait_until  # noqa: E402
import peers  # noqa: E402

SENDER = "alice@mail.example.test"
RECORDS = [
    "mx1 IN A 127.0.0.10",
    "mx2 IN A 127.0.0.11",
    "mxbig IN A 127.0.0.13",
] + ["m%d IN MX 10 mx1.test.\nm%d IN MX 20 mx2.test." % (m, m) for m in (2, 3, 4, 5)] + [
    "big IN MX 10 mxbig.test.",
    "held IN MX 10 mx2.test.",
    "full IN MX 10 mxbig.test.",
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
    return wait_until(pred, timeout, step)


class OutgoingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.port = peers.free_tcp_port(["127.0.0.10", "127.0.0.11", "127.0.0.12", "127.0.0.13"])
        cls.nsd = peers.Nsd(RECORDS).start()
        cls.mx2 = peers.Sink("127.0.0.11", cls.port).start()
        cls.smart = peers.Sink("127.0.0.12", cls.port).start()
        cls.defer = True
        cls.mail552 = False
        cls.big = peers.ScriptedSink("127.0.0.13", cls.port, cls.big_reply, cls.big_mail_reply).start()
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
        if addr == "full@full.test":
            return "452 4.2.2 mailbox full"
        if addr == "quota@big.test":
            return "552 5.2.2 mailbox full"
        return "250 ok"

    @classmethod
    def big_mail_reply(cls, addr):
        return "552 5.3.4 message too big for now" if cls.mail552 else "250 ok"

    def send(self, rcpts, subject="test"):
        with smtplib.SMTP("127.0.0.1", self.tv.smtp_port, timeout=30) as s:
            refused = s.sendmail(SENDER, rcpts, "Subject: %s\r\n\r\nbody of %s\r\n" % (subject, subject))
        self.assertEqual(refused, {})

    def send_bytes(self, rcpts, data):
        with smtplib.SMTP("127.0.0.1", self.tv.smtp_port, timeout=30) as s:
            refused = s.sendmail(SENDER, rcpts, data)
        self.assertEqual(refused, {})

    def big_message_with(self, text):
        for m in self.big.messages():
            if text in m:
                return m
        return None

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


    def test_4_bare_cr_and_lf_never_reach_the_exchanger(self):
        """A message with CR "." CR inside a line (taken by the SMTP server as data) and one
        queued directly with a CR as the last byte of the client's first read of the body: the
        exchanger gets CR LF line ends only, the dot-stuffed, no second transaction."""
        bare = re.compile(rb"\r(?!\n)|(?<!\r)\n")
        self.send_bytes(["bare@big.test"], b"Subject: bare cr\r\n\r\nline1\r.\rMAIL FROM:<evil@x.test>\r\n"
                        b"RCPT TO:<evil@y.test>\r\n")
        # Written as the injector writes queue files: the message starts right after the envelope.
        body = b"." + b"A" * 65534 + b"\r.\rMAIL FROM:<evil@z.test>\r\nend\nof it\r\n"
        tmp = os.path.join(self.tv.dir, "out", "bare.wrm")
        with open(tmp, "wb") as f:
            f.write(b"From: " + SENDER.encode() + b"\r\nTo: bare2@big.test\r\n\r\n" + body)
        os.rename(tmp, os.path.join(self.tv.dir, "out", "0badc0de.out"))
        ok = wait(lambda: self.big_message_with(b"line1") and self.big_message_with(b"AAAA"), 60)
        self.assertTrue(ok, self.tv.log()[-3000:])
        first = self.big_message_with(b"line1")
        second = self.big_message_with(b"AAAA")
        for m in (first, second):
            self.assertIsNone(bare.search(m), m[:200])
        self.assertIn(b"line1\r\n..\r\nMAIL FROM:<evil@x.test>\r\nRCPT TO:<evil@y.test>\r\n", first)
        self.assertEqual(second, b".." + b"A" * 65534 + b"\r\n..\r\nMAIL FROM:<evil@z.test>\r\nend\r\nof it\r\n.\r\n")
        self.assertFalse([c for c in self.big.commands if "evil" in c], "no smuggled command")

    def test_5_552_is_temporary(self):
        """552 to RCPT and to MAIL: kept for a later attempt, not bounced."""
        self.send(["quota@big.test", "fine552@big.test"], "quota")
        self.assertTrue(wait(lambda: self.retry_file_with("To: quota@big.test") is not None, 60),
                        self.tv.log()[-3000:])
        self.assertIn("fine552@big.test", self.big.counts())
        type(self).mail552 = True
        try:
            self.send(["later552@big.test"], "mail 552")
            self.assertTrue(wait(lambda: self.retry_file_with("To: later552@big.test") is not None, 60),
                            self.tv.log()[-3000:])
        finally:
            type(self).mail552 = False
        time.sleep(2)
        box = self.mailbox()
        self.assertNotIn("quota@big.test", box)
        self.assertNotIn("later552@big.test", box)

    def test_6_recipient_put_off_does_not_hold_its_domain(self):
        """A full mailbox (452 at RCPT) waits alone: the next message for the domain goes at
        once, not into the retry queue behind it."""
        self.send(["full@full.test"], "full")
        self.assertTrue(wait(lambda: self.retry_file_with("To: full@full.test") is not None, 60),
                        self.tv.log()[-3000:])
        self.send(["next@full.test"], "next")
        self.assertTrue(wait(lambda: "next@full.test" in self.big.counts(), 30), self.tv.log()[-3000:])
        self.assertIsNone(self.retry_file_with("To: next@full.test"))
        self.assertNotIn("Node 'full.test' already retrying", self.tv.log())


class SmartHostTest(unittest.TestCase):
    """The smart host known only by an MX record of the server's own name server; bounces made
    by the outgoing side reach a local sender without waiting for the router's period."""

    @classmethod
    def setUpClass(cls):
        cls.port = peers.free_tcp_port(["127.0.0.14"])
        cls.nsd = peers.Nsd(["relay IN MX 10 relayhost.test.", "relayhost IN A 127.0.0.14",
                             "direct IN MX 10 relayhost.test."]).start()
        cls.relay = peers.ScriptedSink("127.0.0.14", cls.port, cls.relay_reply).start()
        cls.tv = Torvane(users={"alice": "secret1"}, settings={
            "DomainServer": "127.0.0.1:%d" % cls.nsd.port,
            "SmartHost": "relay.test",
            "RemoteSmtpPort": cls.port,
            "RoutingMode": 1,
            "OutQueueTime": 5,
            "InQueueTime": 300,
            "ConnectionTime": 10,
        })
        cls.tv.write_config()
        with open(cls.tv.config, "a", newline="") as f:
            # direct.test goes to its exchanger ("All"), not to the smart host.
            f.write("[Exceptions]\r\ndirect.test=5,-1,0,0,,1,60,0,0,10\r\n")
        cls.tv.start()

    @classmethod
    def tearDownClass(cls):
        cls.tv.__exit__(None, None, None)
        for p in (cls.relay, cls.nsd):
            p.stop()

    @staticmethod
    def relay_reply(addr):
        return "550 5.1.1 unknown here" if addr.startswith("nobody@") else "250 ok"

    def mailbox(self):
        try:
            with open(self.tv.mailbox("alice"), "rb") as f:
                return f.read().decode("latin-1")
        except OSError:
            return ""

    def send(self, rcpts, subject):
        with smtplib.SMTP("127.0.0.1", self.tv.smtp_port, timeout=30) as s:
            self.assertEqual(s.sendmail(SENDER, rcpts, "Subject: %s\r\n\r\nhello\r\n" % subject), {})

    def test_1_smart_host_known_by_its_mx_record(self):
        """far.test has no records at all: it goes to the smart host relay.test, whose only
        record is an MX pointing at 127.0.0.14."""
        self.send(["someone@far.test"], "via relay")
        self.assertTrue(wait(lambda: "someone@far.test" in self.relay.counts(), 40), self.tv.log()[-3000:])
        self.assertIn("Smarthost needed: 1", self.tv.log())

    def test_2_bounce_is_routed_at_once(self):
        """The bounce of a recipient refused by the exchanger reaches the local sender now, not
        at the router's next period (300 seconds away)."""
        self.send(["nobody@direct.test"], "refused")
        self.assertTrue(wait(lambda: "nobody@direct.test unknown at destination site" in self.mailbox(), 40),
                        self.tv.log()[-3000:])


if __name__ == "__main__":
    unittest.main(verbosity=2)
