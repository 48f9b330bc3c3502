"""Shared pieces of the TLS tests: a torvane with its TLS ports on free loopback ports, a client
context that takes the server's self-signed certificate, a certificate made with the openssl
command for the reload test, and a search of every file the server wrote for a secret."""
import os
import socket
import ssl
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from tvharness import Torvane, free_port, wait_until  # noqa: E402,F401

LOCAL = "mail.example.test"
PASSWORD = "Tr0ub4dor-x9"


def client_context(cafile=None):
    """A context for torvane's certificate: verified against `cafile` when given."""
    if cafile:
        ctx = ssl.create_default_context(cafile=cafile)
        ctx.check_hostname = True
    else:
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
    return ctx


def make_cert(directory, name, stem):
    """A self-signed certificate and key for `name` made by openssl; returns (cert, key)."""
    cert = os.path.join(directory, stem + "-cert.pem")
    key = os.path.join(directory, stem + "-key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-days", "2", "-subj", "/CN=" + name, "-addext", "subjectAltName=DNS:" + name,
                    "-keyout", key, "-out", cert], check=True, capture_output=True, timeout=60)
    return cert, key


def peer_subject(port, host="127.0.0.1"):
    """The common name of the certificate torvane presents on an implicit-TLS port."""
    ctx = client_context()
    with socket.create_connection((host, port), timeout=10) as raw:
        with ctx.wrap_socket(raw) as s:
            der = s.getpeercert(binary_form=True)
    pem = ssl.DER_cert_to_PEM_cert(der)
    r = subprocess.run(["openssl", "x509", "-noout", "-subject"], input=pem.encode(),
                       capture_output=True, timeout=30, check=True)
    return r.stdout.decode().strip()


def files_holding(top, needles):
    """Paths of files under `top` that contain any of the byte strings `needles`."""
    found = []
    for folder, _, names in os.walk(top):
        for name in names:
            path = os.path.join(folder, name)
            try:
                with open(path, "rb") as f:
                    data = f.read()
            except OSError:
                continue
            if any(n in data for n in needles):
                found.append(path)
    return found


class TlsCase(unittest.TestCase):
    """One torvane per test class, with SMTPS and POP3S on free ports; SETTINGS adds keys."""

    SETTINGS = {}

    @classmethod
    def setUpClass(cls):
        settings = {"SmtpsPort": free_port(), "Pop3sPort": free_port()}
        settings.update(cls.SETTINGS)
        cls.tv = Torvane(users={"alice": PASSWORD, "bob": "other-pass1"}, settings=settings)
        cls.tv.start()
        if not wait_until(lambda: "listening with TLS on port %d" % cls.tv.pop3s_port in cls.tv.log(), 15):
            raise RuntimeError("no POP3S listener; log:\n" + cls.tv.log())

    @classmethod
    def tearDownClass(cls):
        cls.tv.__exit__(None, None, None)

    def mailbox_bytes(self, uid="alice"):
        try:
            with open(self.tv.mailbox(uid), "rb") as f:
                return f.read()
        except OSError:
            return b""

    def wait_mail(self, needle, uid="alice", timeout=15):
        ok = wait_until(lambda: needle in self.mailbox_bytes(uid), timeout)
        self.assertTrue(ok, "%r not delivered to %s; log:\n%s" % (needle, uid, self.tv.log()[-4000:]))
        return self.mailbox_bytes(uid)
