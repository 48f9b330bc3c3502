"""Dial-up operation against real peers on loopback: nsd serves the records, scripted sinks act
as the exchanger of the local nodes, a gateway and the smart host, a plain TCP listener takes the
forced connection. Mail goes in with smtplib.

Layout (one port P for every exchanger, as RemoteSmtpPort is one setting):
  127.0.0.21  exchanger of every host of lan.test (the local nodes) and, wrongly, of far.test
  127.0.0.22  the smart host
  127.0.0.23  relay.lan.test, the gateway named by the exception of gw.lan.test
  127.0.0.24  the target of the forced TCP connection (its own free port)
"""
import os
import smtplib
import socket
import sys
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
sys.path.insert(0, HERE)

from tvharness import Torvane, wait_until  # noqa: E402
import peers  # noqa: E402

SENDER = "alice@mail.example.test"
RECORDS = [
    "mxlan IN A 127.0.0.21",
    "relay.lan IN A 127.0.0.23",
    "h1.lan IN MX 10 mxlan.test.",
    "direct.lan IN MX 10 mxlan.test.",
    "gw.lan IN MX 10 mxlan.test.",
    "far IN MX 10 mxlan.test.",
]
# "mode,retry start,retry constant,use gateway,gateway,default time-out,time-out,keep until asked,
# keep until time,keep minutes"
EXCEPTIONS = {
    "lan.test": "5,-1,0,0,,1,60,0,0,10",          # the domain: every exchanger
    "direct.lan.test": "1,-1,0,0,,1,60,0,0,10",   # the host's own entry: the smart host
    "gw.lan.test": "5,-1,0,1,relay.lan.test,1,60,0,0,10",
}


def set_key(path, key, value):
    with open(path, newline="") as f:
        lines = f.read().split("\r\n")
    lines = [l for l in lines if not l.lower().startswith(key.lower() + "=")]
    lines.insert(lines.index("[Torvane]") + 1, "%s=%s" % (key, value))
    with open(path, "w", newline="") as f:
        f.write("\r\n".join(lines))


class Listener:
    """Counts the TCP connections accepted on address:port."""

    def __init__(self, address):
        self.sock = socket.socket()
        self.sock.bind((address, 0))
        self.sock.listen(5)
        self.sock.settimeout(0.5)
        self.port = self.sock.getsockname()[1]
        self.accepted = 0
        self.stopping = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stopping:
            try:
                c, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self.accepted += 1
            c.close()

    def stop(self):
        self.stopping = True
        self.thread.join(5)
        self.sock.close()


class DialUpTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.port = peers.free_tcp_port(["127.0.0.21", "127.0.0.22", "127.0.0.23"])
        cls.nsd = peers.Nsd(RECORDS).start()
        cls.lan = peers.ScriptedSink("127.0.0.21", cls.port).start()
        cls.smart = peers.ScriptedSink("127.0.0.22", cls.port, extensions=("SIZE 0", "XTRN")).start()
        cls.gateway = peers.ScriptedSink("127.0.0.23", cls.port).start()
        cls.tv = Torvane(users={"alice": "secret1"}, settings={
            "DomainServer": "127.0.0.1:%d" % cls.nsd.port,
            "SmartHost": "127.0.0.22",
            "RemoteSmtpPort": cls.port,
            "RoutingMode": 5,
            "OutQueueTime": 5,
            "InQueueTime": 5,
            "ConnectionTime": 10,
            "NetAlwaysPresent": "False",
            "ConnectAtStart": "False",
            "ForceConnectionTimeout": 1440,
            "RouteToLocal": "True",
            "NumLocalNodes": 1,
            "LocalNode01": "lan.test",
        })
        cls.tv.write_config()
        with open(cls.tv.config, "a", newline="") as f:
            f.write("[Exceptions]\r\n" + "".join("%s=%s\r\n" % kv for kv in EXCEPTIONS.items()))
        cls.tv.start()

    @classmethod
    def tearDownClass(cls):
        cls.tv.__exit__(None, None, None)
        for p in (cls.lan, cls.smart, cls.gateway, cls.nsd):
            p.stop()

    def send(self, rcpt):
        with smtplib.SMTP("127.0.0.1", self.tv.smtp_port, timeout=30) as s:
            self.assertEqual(s.sendmail(SENDER, [rcpt], "Subject: to %s\r\n\r\nbody\r\n" % rcpt), {})

    def retry_text(self):
        d = os.path.join(self.tv.dir, "out")
        text = ""
        for n in os.listdir(d):
            if n.endswith(".our"):
                with open(os.path.join(d, n), "rb") as f:
                    text += f.read().decode("latin-1")
        return text

    def test_dialled_out_then_connect_at_start(self):
        """Local nodes go at once, by their exceptions; the rest waits for the connection."""
        rcpts = ["a@h1.lan.test", "b@direct.lan.test", "c@gw.lan.test", "d@far.test"]
        for r in rcpts:
            self.send(r)
        # Where each recipient goes while dialled out, and then in the connection period.
        dialled = {
            "a@h1.lan.test": ("local node exchanger", lambda: "a@h1.lan.test" in self.lan.counts()),
            "b@direct.lan.test": ("retry (host's own exception: smart host)",
                                  lambda: "To: b@direct.lan.test" in self.retry_text()),
            "c@gw.lan.test": ("gateway", lambda: "c@gw.lan.test" in self.gateway.counts()),
            "d@far.test": ("retry (not a local node)", lambda: "To: d@far.test" in self.retry_text()),
        }
        seen = {r: wait_until(pred, 40, 0.1) for r, (_, pred) in dialled.items()}
        table = "\n".join("%-20s -> %-42s %s" % (r, dialled[r][0], "ok" if seen[r] else "NOT SEEN")
                          for r in rcpts)
        print("\ndialled out:\n" + table)
        self.assertTrue(all(seen.values()), table + "\n" + self.tv.log()[-4000:])
        self.assertEqual(self.smart.commands, [], "no connection to the smart host while dialled out")
        self.assertEqual(set(self.lan.counts()), {"a@h1.lan.test"})
        self.assertEqual(set(self.gateway.counts()), {"c@gw.lan.test"})
        log = self.tv.log()
        self.assertIn("Forced routing (dialup) to smarthost", log)
        self.assertIn("Using gateway relay.lan.test for node gw.lan.test", log)

        # The next start connects at once: the smart host is asked for this node's mail.
        self.tv.stop()
        set_key(self.tv.config, "ConnectAtStart", "True")
        self.tv.start()
        self.assertTrue(wait_until(lambda: "XTRN mail.example.test" in self.smart.commands, 40, 0.1),
                        self.tv.log()[-4000:])
        self.assertIn("Forcing connection to smarthost, mode 0.", self.tv.log())
        self.assertEqual(set(self.lan.counts()), {"a@h1.lan.test"}, "nothing else went direct")
        self.assertTrue(all(v == 1 for v in self.gateway.counts().values()), self.gateway.counts())


class ForcedTcpTest(unittest.TestCase):
    """ForceConnectionMode 1: the connection of the period is a TCP connection to
    SysOptForceName on SysOptForce, made by the finger client; one aimed at this server itself
    is refused."""

    def run_server(self, target, port):
        tv = Torvane(users={"alice": "secret1"}, settings={
            "SmartHost": "127.0.0.22",
            "NetAlwaysPresent": "False",
            "ConnectAtStart": "True",
            "ForceConnectionMode": 1,
            "SysOptForceName": target,
            "SysOptForce": port,
            "OutQueueTime": 5,
        })
        tv.start()
        self.addCleanup(tv.__exit__, None, None, None)
        return tv

    def test_forced_tcp_connection(self):
        listener = Listener("127.0.0.24")
        self.addCleanup(listener.stop)
        tv = self.run_server("127.0.0.24", listener.port)
        self.assertTrue(wait_until(lambda: listener.accepted >= 1, 40, 0.1), tv.log()[-3000:])
        log = tv.log()
        self.assertIn("Forcing connection to smarthost, mode 1.", log)
        self.assertIn("Fgr: Forced connect for node 127.0.0.24.", log)
        self.assertNotIn("Unable to register TCP connect action", log)

    def test_forced_connection_to_this_server_is_refused(self):
        for target in ("127.0.0.1", "localhost", "mail.example.test"):
            with self.subTest(target=target):
                listener = Listener("127.0.0.1")
                self.addCleanup(listener.stop)
                tv = self.run_server(target, listener.port)
                self.assertTrue(wait_until(lambda: "is this server" in tv.log(), 40, 0.1), tv.log()[-3000:])
                self.assertEqual(listener.accepted, 0)


if __name__ == "__main__":
    unittest.main()
