"""TLS and authenticated submission of the SMTP and POP3 servers against real clients: Python's
smtplib (starttls, SMTP_SSL, login with PLAIN and LOGIN) and poplib (stls, POP3_SSL), swaks
--tls/--tlsc with --auth, openssl s_client (-starttls smtp and pop3, TLS 1.2 and 1.3), curl
--ssl-reqd (smtp://, smtps://, pop3://, pop3s://); TLS below 1.2 refused; commands sent with
STARTTLS or STLS in the clear dropped; large messages side by side byte for byte; the
self-signed certificate made at the first start and a new one taken on SIGHUP; AUTH before EHLO
refused without its argument in the log, inside a transaction refused, and forgotten by
STARTTLS; from an address outside RelayNetworks and ClearTextAuthNetworks (the client binds
127.0.0.2 while both name 127.0.0.1/32 only): AUTH refused in the clear, relaying with AUTH over
TLS and refused without it, failed attempts answered 535 and the third one closing; no password
(clear or base64) in any file the server wrote, with every log option on."""
import base64
import os
import re
import signal
import smtplib
import socket
import ssl
import stat
import subprocess
import time
import poplib

from tlscase import LOCAL, PASSWORD, TlsCase, client_context, files_holding, make_cert, peer_subject, wait_until

WRONG = ["Wr0ng-first", "Wr0ng-second", "Wr0ng-third"]


def message(subject, body=b"hello over TLS\r\n"):
    return b"From: someone@far.example.org\r\nSubject: " + subject.encode() + b"\r\n\r\n" + body


def secrets():
    """The passwords and the base64 forms a PLAIN or LOGIN exchange carries them in."""
    out = []
    for pw in [PASSWORD, "other-pass1"] + WRONG:
        out.append(pw.encode())
        out.append(base64.b64encode(pw.encode()))
        out.append(base64.b64encode(b"\0alice\0" + pw.encode()))
    return out


def swaks(*args):
    r = subprocess.run(["swaks", "--helo", "client.example.org", "--timeout", "20"] + list(args),
                       capture_output=True, timeout=60)
    return r.returncode, r.stdout.decode("latin-1") + r.stderr.decode("latin-1")


def s_client(args, text):
    r = subprocess.run(["openssl", "s_client", "-brief", "-ign_eof"] + args, input=text.encode(),
                       capture_output=True, timeout=60)
    return r.returncode, r.stdout.decode("latin-1") + r.stderr.decode("latin-1")


def curl(*args, data=None):
    r = subprocess.run(["curl", "--silent", "--show-error", "--max-time", "30", "--ssl-reqd", "-k"] + list(args),
                       input=data, capture_output=True, timeout=60)
    return r.returncode, r.stdout.decode("latin-1") + r.stderr.decode("latin-1")


class Clients(TlsCase):
    def test_smtplib_starttls_and_login_records_the_user(self):
        s = smtplib.SMTP("127.0.0.1", self.tv.smtp_port, timeout=20)
        s.ehlo("client.example.org")
        self.assertIn("starttls", s.esmtp_features)
        self.assertEqual(s.starttls(context=client_context())[0], 220)
        s.ehlo("client.example.org")
        self.assertNotIn("starttls", s.esmtp_features)
        self.assertEqual(s.esmtp_features["auth"].split(), ["PLAIN", "LOGIN"])
        self.assertEqual(s.login("alice", PASSWORD)[0], 235)
        s.sendmail("someone@far.example.org", ["alice@" + LOCAL], message("starttls-plain"))
        s.quit()
        box = self.wait_mail(b"Subject: starttls-plain")
        received = box[:box.index(b"Subject: starttls-plain")].rsplit(b"Received: ", 1)[1]
        self.assertIn(b"; TLS; authenticated as alice", received)

    def test_smtp_ssl_with_login_mechanism(self):
        s = smtplib.SMTP_SSL("127.0.0.1", self.tv.smtps_port, timeout=20, context=client_context())
        s.ehlo("client.example.org")
        self.assertNotIn("starttls", s.esmtp_features)
        s.user, s.password = "alice", PASSWORD
        self.assertEqual(s.auth("LOGIN", s.auth_login)[0], 235)
        s.sendmail("someone@far.example.org", ["alice@" + LOCAL], message("smtps-login"))
        s.quit()
        self.wait_mail(b"Subject: smtps-login")

    def test_poplib_stls_and_pop3_ssl(self):
        s = smtplib.SMTP("127.0.0.1", self.tv.smtp_port, timeout=20)
        s.sendmail("someone@far.example.org", ["bob@" + LOCAL], message("for-pop"))
        s.quit()
        self.wait_mail(b"Subject: for-pop", uid="bob")
        p = poplib.POP3("127.0.0.1", self.tv.pop_port, timeout=20)
        self.assertIn("STLS", p.capa())
        self.assertEqual(p.stls(context=client_context()), b"+OK Begin TLS negotiation")
        self.assertNotIn("STLS", p.capa())
        p.user("bob")
        p.pass_("other-pass1")
        self.assertIn(b"Subject: for-pop", b"\r\n".join(p.retr(p.stat()[0])[1]))
        p.quit()
        p = poplib.POP3_SSL("127.0.0.1", self.tv.pop3s_port, timeout=20, context=client_context())
        p.user("bob")
        p.pass_("other-pass1")
        self.assertIn(b"Subject: for-pop", b"\r\n".join(p.retr(p.stat()[0])[1]))
        p.quit()

    def test_swaks_tls_and_tlsc_with_auth(self):
        for mech, port, mode in (("PLAIN", self.tv.smtp_port, "--tls"), ("LOGIN", self.tv.smtp_port, "--tls"),
                                 ("PLAIN", self.tv.smtps_port, "--tlsc")):
            subject = "swaks-%s-%s" % (mech, mode.strip("-"))
            code, out = swaks("--server", "127.0.0.1:%d" % port, mode, "--auth", mech, "--auth-user", "alice",
                              "--auth-password", PASSWORD, "--from", "someone@far.example.org",
                              "--to", "alice@" + LOCAL, "--header", "Subject: " + subject)
            self.assertEqual(code, 0, out)
            self.assertIn("235 2.7.0 Authentication successful", out)
            self.wait_mail(subject.encode())

    def test_openssl_s_client(self):
        code, out = s_client(["-starttls", "smtp", "-connect", "127.0.0.1:%d" % self.tv.smtp_port],
                             "EHLO client.example.org\r\nQUIT\r\n")
        self.assertIn("Protocol version: TLSv1.3", out)
        self.assertIn("250 AUTH PLAIN LOGIN", out)
        self.assertIn("221 %s Service Closing" % LOCAL, out)
        code, out = s_client(["-tls1_2", "-connect", "127.0.0.1:%d" % self.tv.smtps_port],
                             "EHLO client.example.org\r\nQUIT\r\n")
        self.assertIn("Protocol version: TLSv1.2", out)
        self.assertIn("250 AUTH PLAIN LOGIN", out)
        code, out = s_client(["-starttls", "pop3", "-connect", "127.0.0.1:%d" % self.tv.pop_port],
                             "USER bob\r\nQUIT\r\n")
        self.assertIn("Protocol version: TLSv1.3", out)
        self.assertIn("+OK bob welcome here", out)

    def test_tls_below_1_2_refused(self):
        ctx = client_context()
        ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
        ctx.minimum_version = ssl.TLSVersion.TLSv1
        ctx.maximum_version = ssl.TLSVersion.TLSv1_1
        for port in (self.tv.smtps_port, self.tv.pop3s_port):
            with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
                with self.assertRaises((ssl.SSLError, ConnectionError)):
                    ctx.wrap_socket(raw).recv(100)
        self.assertTrue(wait_until(lambda: "TLS handshake with 127.0.0.1 failed" in self.tv.log(), 10))

    def test_curl(self):
        data = message("curl-starttls")
        code, out = curl("smtp://127.0.0.1:%d" % self.tv.smtp_port, "--mail-from", "someone@far.example.org",
                         "--mail-rcpt", "alice@" + LOCAL, "-u", "alice:" + PASSWORD, "-T", "-", data=data)
        self.assertEqual(code, 0, out)
        self.wait_mail(b"Subject: curl-starttls")
        code, out = curl("smtps://127.0.0.1:%d" % self.tv.smtps_port, "--mail-from", "someone@far.example.org",
                         "--mail-rcpt", "bob@" + LOCAL, "-u", "alice:" + PASSWORD, "-T", "-",
                         data=message("curl-smtps"))
        self.assertEqual(code, 0, out)
        self.wait_mail(b"Subject: curl-smtps", uid="bob")
        for url in ("pop3s://127.0.0.1:%d/" % self.tv.pop3s_port, "pop3://127.0.0.1:%d/" % self.tv.pop_port):
            code, out = curl(url, "-u", "bob:other-pass1")
            self.assertEqual(code, 0, out)
            count = int(out.split()[0]) if out.strip() else 0
            self.assertGreaterEqual(count, 1, out)
            code, out = curl(url + "%d" % count, "-u", "bob:other-pass1")
            self.assertEqual(code, 0, out)
            self.assertIn("Subject: curl-smtps", out)

    def test_commands_sent_with_starttls_are_dropped(self):
        raw = socket.create_connection(("127.0.0.1", self.tv.smtp_port), timeout=10)
        f = raw.makefile("rb")
        while not f.readline().startswith(b"220 "):
            pass
        raw.sendall(b"EHLO client.example.org\r\n")
        while not f.readline().startswith(b"250 "):
            pass
        # One packet: the command and a command an attacker put behind it in the clear.
        raw.sendall(b"STARTTLS\r\nRSET\r\n")
        self.assertEqual(f.readline(), b"220 2.0.0 Ready to start TLS\r\n")
        s = client_context().wrap_socket(raw)
        s.sendall(b"EHLO client.example.org\r\n")
        tf = s.makefile("rb")
        self.assertEqual(tf.readline(), b"250-%s says hello \r\n" % LOCAL.encode())
        s.sendall(b"QUIT\r\n")
        rest = b""
        while True:
            line = tf.readline()
            if not line:
                break
            rest += line
        self.assertNotIn(b"250 OK\r\n", rest)
        self.assertTrue(rest.endswith(b"221 %s Service Closing\r\n" % LOCAL.encode()), rest)
        s.close()

    def test_commands_sent_with_stls_are_dropped(self):
        raw = socket.create_connection(("127.0.0.1", self.tv.pop_port), timeout=10)
        f = raw.makefile("rb")
        self.assertTrue(f.readline().startswith(b"+OK POP3 server"))
        raw.sendall(b"STLS\r\nUSER bob\r\n")
        self.assertEqual(f.readline(), b"+OK Begin TLS negotiation\r\n")
        s = client_context().wrap_socket(raw)
        tf = s.makefile("rb")
        s.sendall(b"CAPA\r\n")
        self.assertEqual(tf.readline(), b"+OK Capability list follows\r\n")
        s.sendall(b"QUIT\r\n")
        s.close()

    def test_certificate_made_at_first_start(self):
        cert = os.path.join(self.tv.dir, "torvane-cert.pem")
        key = os.path.join(self.tv.dir, "torvane-key.pem")
        self.assertEqual(stat.S_IMODE(os.stat(key).st_mode), 0o600)
        self.assertTrue(os.path.exists(cert))
        self.assertEqual(peer_subject(self.tv.smtps_port), "subject=CN = " + LOCAL)
        r = subprocess.run(["openssl", "x509", "-in", cert, "-noout", "-ext", "subjectAltName"],
                           capture_output=True, timeout=30)
        self.assertIn(b"DNS:" + LOCAL.encode(), r.stdout)
        log = self.tv.log()
        self.assertIn("TLS: made a self-signed certificate for %s in %s" % (LOCAL, cert), log)
        self.assertIn("set TlsCertificate and TlsKey in [Torvane]", log)

    def test_large_messages_side_by_side_byte_for_byte(self):
        # About 1.5 MB in all through the rings and partial TLS writes, eight sessions at once,
        # each message read back over POP3S exactly as it was sent.
        import concurrent.futures
        import random
        rng = random.Random(25)
        lines = [("".join(rng.choice("abcdefghij .,;") for _ in range(rng.randint(0, 990)))).encode()
                 for _ in range(3000)]
        bodies = [b"\r\n".join(lines[i::8]) + b"\r\n" for i in range(8)]

        def send(i):
            s = smtplib.SMTP_SSL("127.0.0.1", self.tv.smtps_port, timeout=60, context=client_context()) \
                if i % 2 else smtplib.SMTP("127.0.0.1", self.tv.smtp_port, timeout=60)
            if not i % 2:
                s.starttls(context=client_context())
            s.login("alice", PASSWORD)
            s.sendmail("someone@far.example.org", ["bob@" + LOCAL], message("big-%d" % i, bodies[i]))
            s.quit()

        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            list(pool.map(send, range(8)))
        self.wait_mail(b"Subject: big-7", uid="bob")
        self.assertTrue(wait_until(lambda: all(b"Subject: big-%d" % i in self.mailbox_bytes("bob") for i in range(8)), 30))
        p = poplib.POP3_SSL("127.0.0.1", self.tv.pop3s_port, timeout=60, context=client_context())
        p.user("bob")
        p.pass_("other-pass1")
        got = {}
        for n in range(1, p.stat()[0] + 1):
            text = b"\r\n".join(p.retr(n)[1]) + b"\r\n"
            m = re.search(rb"Subject: big-(\d)\r\n", text)
            if m:
                got[int(m.group(1))] = text.split(b"\r\n\r\n", 1)[1]
        p.quit()
        self.assertEqual(sorted(got), list(range(8)))
        for i in range(8):
            self.assertEqual(got[i], bodies[i], "message %d" % i)

    def test_auth_before_ehlo_and_after_starttls(self):
        blob = base64.b64encode(b"\0alice\0" + PASSWORD.encode()).decode()
        s = smtplib.SMTP("127.0.0.1", self.tv.smtp_port, timeout=20)
        # Before EHLO: refused, and its argument (the password) goes into no log line.
        self.assertEqual(s.docmd("AUTH", "PLAIN " + blob), (503, b"5.5.1 EHLO first"))
        s.ehlo("client.example.org")
        self.assertEqual(s.docmd("AUTH", "PLAIN " + blob)[0], 235)  # loopback: allowed in the clear
        s.starttls(context=client_context())
        s.ehlo("client.example.org")
        # STARTTLS forgets the log-in made before it.
        self.assertIn("auth", s.esmtp_features)
        s.mail("someone@far.example.org")
        self.assertEqual(s.docmd("AUTH", "PLAIN " + blob), (503, b"5.5.1 Not inside a mail transaction"))
        s.quit()

    def test_zz_no_password_in_any_file(self):
        self.assertEqual(files_holding(self.tv.dir, secrets()), [])


class Reload(TlsCase):
    def set_keys(self, keys):
        with open(self.tv.config, "rb") as f:
            text = f.read()
        lines = "".join("%s=%s\r\n" % kv for kv in keys.items()).encode()
        text = re.sub(rb"(?m)^Tls(Certificate|Key)=.*\r\n", b"", text)
        with open(self.tv.config, "wb") as f:
            f.write(text.replace(b"[Torvane]\r\n", b"[Torvane]\r\n" + lines, 1))

    def test_sighup_takes_the_new_certificate_and_keeps_it_on_a_bad_one(self):
        self.assertEqual(peer_subject(self.tv.smtps_port), "subject=CN = " + LOCAL)
        cert, key = make_cert(self.tv.dir, "other.example.test", "other")
        self.set_keys({"TlsCertificate": cert, "TlsKey": key})
        self.tv.proc.send_signal(signal.SIGHUP)
        self.assertTrue(wait_until(lambda: "TLS: certificate %s loaded." % cert in self.tv.log(), 15))
        self.assertEqual(peer_subject(self.tv.smtps_port), "subject=CN = other.example.test")
        self.assertEqual(peer_subject(self.tv.pop3s_port), "subject=CN = other.example.test")
        # A key that does not belong to the certificate: the one in use stays.
        self.set_keys({"TlsCertificate": cert, "TlsKey": os.path.join(self.tv.dir, "torvane-key.pem")})
        self.tv.proc.send_signal(signal.SIGHUP)
        self.assertTrue(wait_until(lambda: "The certificate in use stays." in self.tv.log(), 15))
        self.assertEqual(peer_subject(self.tv.smtps_port), "subject=CN = other.example.test")


class Outside(TlsCase):
    # The client binds 127.0.0.2; these networks hold only 127.0.0.1, so it counts as outside.
    SETTINGS = {"RelayNetworks": "127.0.0.1/32", "ClearTextAuthNetworks": "127.0.0.1/32"}
    SOURCE = ("127.0.0.2", 0)

    def connect(self):
        s = smtplib.SMTP("127.0.0.1", self.tv.smtp_port, timeout=20, source_address=self.SOURCE)
        s.ehlo("client.example.org")
        return s

    def test_auth_refused_in_the_clear(self):
        s = self.connect()
        self.assertNotIn("auth", s.esmtp_features)
        blob = base64.b64encode(b"\0alice\0" + PASSWORD.encode()).decode()
        self.assertEqual(s.docmd("AUTH", "PLAIN " + blob)[0], 538)
        s.mail("someone@far.example.org")
        self.assertEqual(s.rcpt("bob@elsewhere.example.org")[0], 550)
        s.quit()

    def test_relay_with_auth_over_tls_and_refused_without(self):
        s = self.connect()
        s.starttls(context=client_context())
        s.ehlo("client.example.org")
        s.mail("someone@far.example.org")
        code, text = s.rcpt("bob@elsewhere.example.org")
        self.assertEqual((code, text), (550, b"Relaying denied for <bob@elsewhere.example.org>."))
        s.rset()
        s.login("alice", PASSWORD)
        self.assertEqual(s.sendmail("alice@" + LOCAL, ["bob@elsewhere.example.org"], message("relayed")), {})
        s.quit()
        self.assertTrue(wait_until(lambda: "AUTH PLAIN: user 'alice' authenticated." in self.tv.log(), 10))

    def test_failed_attempts_answered_late_then_closed(self):
        s = self.connect()
        s.starttls(context=client_context())
        s.ehlo("client.example.org")
        took = []
        for attempt, pw in enumerate(WRONG):
            start = time.monotonic()
            s.user, s.password = "alice", pw
            with self.assertRaises(smtplib.SMTPAuthenticationError) as cm:
                s.auth("PLAIN", s.auth_plain)
            took.append(round(time.monotonic() - start, 2))
            self.assertEqual(cm.exception.smtp_code, 535)
        print("\n  answers of failed attempts after (s):", took)
        # The third failure closes the session.
        self.assertEqual(s.getreply()[0], 421)
        log = self.tv.log()
        self.assertEqual(log.count("AUTH PLAIN: authentication failed for 'alice' from 127.0.0.2."), 3)
        self.assertIn("3 failed authentications, closing session.", log)

    def test_zz_no_password_in_any_file(self):
        self.assertEqual(files_holding(self.tv.dir, secrets()), [])
