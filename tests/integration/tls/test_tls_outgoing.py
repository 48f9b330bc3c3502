"""Outgoing delivery over TLS against Python's aiosmtpd (Debian's python3-aiosmtpd): a smart host
on a port of its own that requires STARTTLS and AUTH gets the mail over a verified TLS session
(its certificate, made by openssl for 127.0.0.1, is the CA store torvane is given through
SSL_CERT_FILE) with the configured user; with a wrong password the mail is kept for retry and
the smart host's 535 is logged; a smart host whose certificate the CA store does not vouch for
gets nothing; an exchanger found by MX (nsd) that offers STARTTLS gets the session encrypted, as
the sink sees it. No password in any file the server wrote."""
import logging
import os
import shutil
import smtplib
import ssl
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
sys.path.insert(0, os.path.join(HERE, "..", "outgoing"))

from aiosmtpd.controller import Controller  # noqa: E402
from aiosmtpd.smtp import AuthResult, LoginPassword  # noqa: E402

import peers  # noqa: E402
from tlscase import LOCAL, Torvane, files_holding, free_port, wait_until  # noqa: E402

logging.getLogger("mail.log").setLevel(logging.CRITICAL)  # aiosmtpd's own tracebacks
RELAY_USER = "relay-user"
RELAY_PASSWORD = "Rel4y-secret-77"
WRONG_PASSWORD = "Wr0ng-relay-99"


def make_peer_cert(directory):
    """A certificate for 127.0.0.1 (and localhost) that serves as its own CA."""
    cert = os.path.join(directory, "peer-cert.pem")
    key = os.path.join(directory, "peer-key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
                    "-addext", "basicConstraints=critical,CA:TRUE",
                    "-keyout", key, "-out", cert], check=True, capture_output=True, timeout=60)
    return cert, key


class Collector:
    """aiosmtpd handler: keeps each message with whether its session ran TLS and who logged in."""

    def __init__(self):
        self.messages = []

    async def handle_DATA(self, server, session, envelope):
        auth = getattr(session, "auth_data", None)
        self.messages.append({"tls": session.ssl is not None, "user": getattr(auth, "login", None),
                              "rcpts": list(envelope.rcpt_tos), "data": envelope.content})
        return "250 OK"


def authenticator(server, session, envelope, mechanism, auth_data):
    ok = isinstance(auth_data, LoginPassword) and auth_data.login == RELAY_USER.encode() and \
        auth_data.password == RELAY_PASSWORD.encode()
    return AuthResult(success=ok, handled=False, auth_data=auth_data)


class Peer:
    def __init__(self, host, port, cert, key, require):
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(cert, key)
        self.handler = Collector()
        kw = dict(require_starttls=True, auth_required=True, auth_require_tls=True,
                  authenticator=authenticator) if require else {}
        self.controller = Controller(self.handler, hostname=host, port=port, tls_context=ctx,
                                     server_hostname="localhost", ready_timeout=10, **kw)

    def start(self):
        self.controller.start()
        return self

    def stop(self):
        self.controller.stop()


class OutCase(unittest.TestCase):
    PASSWORD = RELAY_PASSWORD
    TRUST = True

    @classmethod
    def setUpClass(cls):
        cls.certdir = tempfile.mkdtemp(prefix="tv-peer-")
        cls.cert, cls.key = make_peer_cert(cls.certdir)
        cls.smart_port = free_port()
        cls.smart = Peer("127.0.0.1", cls.smart_port, cls.cert, cls.key, True).start()
        # Torvane trusts the smart host's certificate alone, or (TRUST off) the system's store.
        cls.saved = os.environ.get("SSL_CERT_FILE")
        if cls.TRUST:
            os.environ["SSL_CERT_FILE"] = cls.cert
        cls.tv = Torvane(users={"alice": "secret1"}, settings={
            "SmartHost": "127.0.0.1", "SmartHostPort": cls.smart_port, "SmartHostTls": "True",
            "SmartHostUser": RELAY_USER, "SmartHostPassword": cls.PASSWORD,
            "RoutingMode": 1, "OutQueueTime": 5, "InQueueTime": 5, "ConnectionTime": 10})
        try:
            cls.tv.start()
        finally:
            if cls.saved is None:
                os.environ.pop("SSL_CERT_FILE", None)
            else:
                os.environ["SSL_CERT_FILE"] = cls.saved

    @classmethod
    def tearDownClass(cls):
        cls.tv.__exit__(None, None, None)
        cls.smart.stop()
        shutil.rmtree(cls.certdir, ignore_errors=True)

    def send(self, subject, rcpt="bob@far.example.org"):
        s = smtplib.SMTP("127.0.0.1", self.tv.smtp_port, timeout=20)
        s.sendmail("alice@" + LOCAL, [rcpt], ("Subject: %s\r\n\r\nbody\r\n" % subject).encode())
        s.quit()

    def out_files(self):
        return [f for f in os.listdir(os.path.join(self.tv.dir, "out"))]

    def no_password_anywhere(self):
        """Only the configuration file, readable by its owner alone, holds the password."""
        self.assertEqual(os.stat(self.tv.config).st_mode & 0o077, 0)
        found = files_holding(self.tv.dir, [RELAY_PASSWORD.encode(), WRONG_PASSWORD.encode()])
        self.assertEqual([f for f in found if f != self.tv.config], [])


class SmartHost(OutCase):
    def test_delivered_over_verified_tls_with_auth(self):
        self.send("via-smart")
        self.assertTrue(wait_until(lambda: self.smart.handler.messages, 40), self.tv.log()[-4000:])
        m = self.smart.handler.messages[0]
        self.assertTrue(m["tls"])
        self.assertEqual(m["user"], RELAY_USER.encode())
        self.assertEqual(m["rcpts"], ["bob@far.example.org"])
        self.assertIn(b"Subject: via-smart", m["data"])
        log = self.tv.log()
        self.assertIn("Authenticated to 127.0.0.1 as %s." % RELAY_USER, log)
        self.assertRegex(log, r"TLS with 127\.0\.0\.1: TLSv1\.[23] ")
        self.assertIn(">>> AUTH PLAIN ********", log)
        # A large body goes through TLS in the client's large writes, byte for byte.
        body = b"".join(b"%06d " % i + b"x" * (i % 900) + b"\r\n" for i in range(3000))
        s = smtplib.SMTP("127.0.0.1", self.tv.smtp_port, timeout=20)
        s.sendmail("alice@" + LOCAL, ["bob@far.example.org"], b"Subject: big\r\n\r\n" + body)
        s.quit()
        self.assertTrue(wait_until(lambda: len(self.smart.handler.messages) >= 2, 40), self.tv.log()[-4000:])
        data = self.smart.handler.messages[1]["data"]
        self.assertEqual(data[data.index(b"\r\n\r\n") + 4:], body)
        self.no_password_anywhere()


class WrongPassword(OutCase):
    PASSWORD = WRONG_PASSWORD

    def test_kept_for_retry_with_the_reply_logged(self):
        self.send("kept")
        self.assertTrue(wait_until(lambda: "AUTH refused: 535" in self.tv.log(), 40), self.tv.log()[-4000:])
        self.assertIn("the mail is kept for retry.", self.tv.log())
        self.assertEqual(self.smart.handler.messages, [])
        self.assertTrue(any(f.endswith(".out") or "." in f for f in self.out_files()), self.out_files())
        self.no_password_anywhere()


class Untrusted(OutCase):
    TRUST = False

    def test_certificate_not_vouched_for(self):
        self.send("untrusted")
        self.assertTrue(wait_until(lambda: "certificate verify failed" in self.tv.log(), 40),
                        self.tv.log()[-4000:])
        self.assertEqual(self.smart.handler.messages, [])
        self.no_password_anywhere()


class Exchanger(unittest.TestCase):
    """An exchanger found by MX that offers STARTTLS (and requires nothing): the session is
    encrypted although its certificate is not verified."""

    @classmethod
    def setUpClass(cls):
        cls.certdir = tempfile.mkdtemp(prefix="tv-peer-")
        cert, key = make_peer_cert(cls.certdir)
        cls.port = peers.free_tcp_port(["127.0.0.15"])
        cls.nsd = peers.Nsd(["tlsdom IN MX 10 mxtls.test.", "mxtls IN A 127.0.0.15"]).start()
        cls.mx = Peer("127.0.0.15", cls.port, cert, key, False).start()
        cls.tv = Torvane(users={"alice": "secret1"}, settings={
            "DomainServer": "127.0.0.1:%d" % cls.nsd.port, "RemoteSmtpPort": cls.port,
            "RoutingMode": 5, "OutQueueTime": 5, "InQueueTime": 5, "ConnectionTime": 10})
        cls.tv.start()

    @classmethod
    def tearDownClass(cls):
        cls.tv.__exit__(None, None, None)
        cls.mx.stop()
        cls.nsd.stop()
        shutil.rmtree(cls.certdir, ignore_errors=True)

    def test_session_encrypted(self):
        s = smtplib.SMTP("127.0.0.1", self.tv.smtp_port, timeout=20)
        s.sendmail("alice@" + LOCAL, ["carol@tlsdom.test"], b"Subject: to-mx\r\n\r\nbody\r\n")
        s.quit()
        self.assertTrue(wait_until(lambda: self.mx.handler.messages, 40), self.tv.log()[-4000:])
        self.assertTrue(self.mx.handler.messages[0]["tls"])
        self.assertEqual(self.mx.handler.messages[0]["rcpts"], ["carol@tlsdom.test"])


if __name__ == "__main__":
    unittest.main()
