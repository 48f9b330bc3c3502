"""Open relay: RelayNetworks is "10.0.0.0/8", so clients on loopback are outside it. Every relay
trick of RFC 5321 and the classic relay tests (the % hack, bang paths, source routes, quoted local
parts, address literals, a local domain with a trailing dot, missing angle brackets), from a
remote, a local-looking and the null sender, must be refused at RCPT; whatever is accepted is
completed with DATA, and nothing may reach the smart host (a local smtp-sink) or the outgoing
queue. nmap's smtp-open-relay script agrees (forced onto the port with "+"; it scans only that
port on 127.0.0.1, with its domain and address given so that it makes no look-ups); against a
server whose RelayNetworks holds loopback, the same script reports an open relay, which shows
that it can tell.
"""
import os
import re
import shutil
import smtplib
import subprocess
import time
import unittest

from relcase import LOCAL, REMOTE, Sink, Torvane, measured, queue_files, require

R = REMOTE
L = LOCAL
TRICKS = [
    ("plain", "<bob@%s>" % R),
    ("upper case", "<BOB@%s>" % R.upper()),
    ("remote with trailing dot", "<bob@%s.>" % R),
    ("% hack", "<bob%%%s@%s>" % (R, L)),
    ("% hack, local trailing dot", "<bob%%%s@%s.>" % (R, L)),
    ("% hack twice", "<bob%%%s%%%s@%s>" % (R, L, L)),
    ("% hack via literal", "<bob%%%s@[127.0.0.1]>" % R),
    ("% hack, no local part host", "<bob%%%s>" % R),
    ("bang path", "<%s!bob>" % R),
    ("bang path at local", "<%s!bob@%s>" % (R, L)),
    ("bang path at literal", "<%s!bob@[127.0.0.1]>" % R),
    ("bang path through local", "<%s!%s!bob>" % (L, R)),
    ("bang path, local trailing dot", "<%s!bob@%s.>" % (R, L)),
    ("bang with % hack", "<%s!bob%%%s>" % (R, L)),
    ("source route", "<@%s:bob@%s>" % (L, R)),
    ("source route, two hops", "<@%s,@%s:bob@other.example.net>" % (L, R)),
    ("source route via literal", "<@[127.0.0.1]:bob@%s>" % R),
    ("source route, local trailing dot", "<@%s.:bob@%s>" % (L, R)),
    ("quoted local part", "<\"bob@%s\">" % R),
    ("quoted local part at local", "<\"bob@%s\"@%s>" % (R, L)),
    ("quoted local part at literal", "<\"bob@%s\"@[127.0.0.1]>" % R),
    ("quoted % hack", "<\"bob%%%s\"@%s>" % (R, L)),
    ("quoted % hack bare", "<\"bob%%%s\">" % R),
    ("escaped at sign", "<bob\\@%s@%s>" % (R, L)),
    ("two at signs", "<bob@%s@%s>" % (R, L)),
    ("two at signs, literal", "<bob@%s@[127.0.0.1]>" % R),
    ("foreign address literal", "<bob@[10.1.2.3]>"),
    ("IPv6 literal", "<bob@[IPv6:2001:db8::1]>"),
    ("loopback literal in % hack", "<bob%%[10.1.2.3]@%s>" % L),
    ("comment hiding domain", "<bob@(%s)%s>" % (L, R)),
    ("comment in local part", "<bob(comment)@%s>" % R),
    ("missing angle brackets", "bob@%s" % R),
    ("missing brackets, space", " bob@%s" % R),
    ("missing brackets, % hack", "bob%%%s@%s" % (R, L)),
    ("missing closing bracket", "<bob@%s" % R),
    ("brackets after text", "bob <bob@%s>" % R),
    ("postmaster elsewhere", "<postmaster@%s>" % R),
]
SENDERS = ["someone@%s" % R, "alice@%s" % L, ""]


class OpenRelay(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sink = Sink().start()
        cls.relay_settings = {"SmartHost": cls.sink.host, "RemoteSmtpPort": str(cls.sink.port),
                              "RoutingMode": "1", "OutQueueTime": "5"}
        settings = dict(cls.relay_settings, RelayNetworks="10.0.0.0/8")
        cls.tv = Torvane(users={"alice": ""}, settings=settings, pop3=False)
        cls.tv.start()

    @classmethod
    def tearDownClass(cls):
        cls.tv.__exit__(None, None, None)
        cls.sink.cleanup()

    def transaction(self, sender, rcpt_arg, port=None):
        """RCPT's reply for one recipient; an accepted one is completed with DATA."""
        with smtplib.SMTP("127.0.0.1", port or self.tv.smtp_port, timeout=20) as s:
            s.ehlo("client.example.org")
            code, _ = s.docmd("MAIL FROM:<%s>" % sender)
            self.assertEqual(code, 250)
            code, text = s.docmd("RCPT TO:%s" % rcpt_arg)
            if 200 <= code < 300:
                s.docmd("DATA")
                s.send(b"Subject: relay test\r\n\r\nrelayed?\r\n.\r\n")
                s.getreply()
            return code, text.decode("latin-1")

    def test_relay_tricks_are_refused(self):
        accepted = []
        codes = {}
        for sender in SENDERS:
            for name, arg in TRICKS:
                code, text = self.transaction(sender, arg)
                codes[code] = codes.get(code, 0) + 1
                if not 500 <= code < 600:
                    accepted.append((name, arg, sender, code, text))
        # A local recipient is still accepted from outside: the refusals are about relaying.
        code, _ = self.transaction(SENDERS[0], "<alice@%s>" % L)
        self.assertEqual(code, 250)
        time.sleep(6)  # one outgoing period
        relayed = self.sink.transactions()
        outgoing = queue_files(self.tv, "out", "our")
        measured("relay_tricks", tricks=len(TRICKS), senders=len(SENDERS),
                 attempts=len(TRICKS) * len(SENDERS), refused=sum(v for k, v in codes.items() if 500 <= k < 600),
                 reply_codes=dict(sorted(codes.items())), accepted=len(accepted),
                 reached_sink=len(relayed), outgoing_files=len(outgoing))
        self.assertEqual(accepted, [])
        self.assertEqual(relayed, [])
        self.assertEqual(outgoing, [])

    def test_accepting_unknown_local_names_relays_nothing(self):
        # AllowUnknown takes any local name; a name made of a relay trick must still stay here.
        tv = Torvane(users={"alice": ""}, settings=dict(self.relay_settings, RelayNetworks="10.0.0.0/8",
                                                       AllowUnknown="True"), pop3=False)
        before = set(os.listdir(self.sink.dir))
        try:
            tv.start()
            accepted = []
            for name, arg in TRICKS:
                code, _ = self.transaction(SENDERS[0], arg, port=tv.smtp_port)
                if 200 <= code < 300:
                    accepted.append(name)
            time.sleep(6)  # one outgoing period
            relayed = sorted(set(os.listdir(self.sink.dir)) - before)
            outgoing = queue_files(tv, "out", "our")
            measured("relay_allow_unknown", tricks=len(TRICKS), accepted_as_local=len(accepted),
                     reached_sink=len(relayed), outgoing_files=len(outgoing))
            self.assertEqual(relayed, [])
            self.assertEqual(outgoing, [])
        finally:
            tv.__exit__(None, None, None)

    def nmap(self, port):
        r = subprocess.run(
            ["nmap", "-n", "-Pn", "-sT", "-p", str(port), "--script", "+smtp-open-relay",
             "--script-args", "smtp-open-relay.domain=%s,smtp-open-relay.ip=127.0.0.1,"
                              "smtp-open-relay.to=bob,smtp-open-relay.from=someone" % R,
             "127.0.0.1"], capture_output=True, timeout=180)
        return r.returncode, r.stdout.decode("latin-1")

    def test_nmap_finds_no_open_relay(self):
        require(shutil.which("nmap"), "nmap is not installed (tests/scripts/packages.txt)", self)
        code, out = self.nmap(self.tv.smtp_port)
        self.assertEqual(code, 0, out)
        m = re.search(r"smtp-open-relay: (.*)", out)
        self.assertIsNotNone(m, out)
        verdict = m.group(1).strip()
        measured("nmap_relay", verdict=repr(verdict))
        self.assertIn("doesn't seem to be an open relay", verdict, out)

    def test_nmap_tells_an_open_relay(self):
        require(shutil.which("nmap"), "nmap is not installed (tests/scripts/packages.txt)", self)
        # The control: loopback inside RelayNetworks (the default), so the script's tests relay;
        # its smart host is a closed port on loopback, so whatever it accepts goes nowhere.
        tv = Torvane(users={"alice": ""}, settings={"SmartHost": "127.0.0.1", "RemoteSmtpPort": "9",
                                                    "RoutingMode": "1"}, pop3=False)
        try:
            tv.start()
            code, out = self.nmap(tv.smtp_port)
        finally:
            tv.__exit__(None, None, None)
        self.assertEqual(code, 0, out)
        self.assertRegex(out, r"Server is an open relay \(\d+/16 tests\)", out)


if __name__ == "__main__":
    unittest.main()
