"""The SMTP server against swaks: the greeting and EHLO texts, a delivery, a relay attempt from
outside RelayNetworks, an unknown local user, a message over MaxEsmtpSize sent without a SIZE
parameter (swaks never sends one), EHLO refused while ESMTP is off, and the null sender."""
import subprocess
import unittest

from smtpcase import LOCAL, ServerCase


def swaks(port, *args):
    r = subprocess.run(["swaks", "--server", "127.0.0.1:%d" % port, "--helo", "client.example.org",
                        "--timeout", "20", "--hide-informational"] + list(args),
                       capture_output=True, timeout=60)
    return r.returncode, r.stdout.decode("latin-1")


class Swaks(ServerCase):
    def test_greeting_ehlo_and_delivery(self):
        code, out = swaks(self.port, "--from", "s@far.example.org", "--to", "alice@" + LOCAL)
        self.assertEqual(code, 0, out)
        for line in ("<-  220-%s Smtp Server Torvane 1.07beta1.6.s Ready" % LOCAL,
                     "<-  220 ESMTP spoken here",
                     "<-  250-%s says hello " % LOCAL,
                     "<-  250-SIZE 100000000",
                     "<-  250-XTRN",
                     "<-  250-PIPELINING",
                     "<-  250-8BITMIME",
                     "<-  250-STARTTLS",
                     "<-  250 AUTH PLAIN LOGIN",
                     "<-  250 OK, alice@" + LOCAL,
                     "<-  354 Start mail input; end with <CRLF>.<CRLF>",
                     "<-  250 OK, Submitted & queued (",
                     "<-  221 %s Service Closing" % LOCAL):
            self.assertIn(line, out)
        self.assertEqual(len(self.wait_files(1)), 1)

    def test_unknown_local_user(self):
        code, out = swaks(self.port, "--from", "s@far.example.org", "--to", "nobody@" + LOCAL)
        self.assertNotEqual(code, 0)
        self.assertIn("<** 550 Action not taken, supposed local user 'nobody@%s' does not exist." % LOCAL,
                      out)

    def test_null_sender(self):
        code, out = swaks(self.port, "--from", "<>", "--to", "alice@" + LOCAL)
        self.assertEqual(code, 0, out)
        self.assertIn(" -> MAIL FROM:<>", out)
        with open(self.wait_files(1)[0], "rb") as f:
            self.assertTrue(f.read().startswith(b"From: <>\r\n"))


class RelayFromOutside(ServerCase):
    # The test client (127.0.0.1) is outside these networks.
    SETTINGS = {"RelayNetworks": "192.0.2.0/24"}

    def test_relay_refused(self):
        for rcpt in ("bob@elsewhere.example.org", "bob%elsewhere.example.org@" + LOCAL):
            code, out = swaks(self.port, "--from", "s@far.example.org", "--to", rcpt)
            self.assertNotEqual(code, 0)
            self.assertIn("<** 550 Relaying denied for <%s>." % rcpt, out)
        # Local mail is still taken.
        code, out = swaks(self.port, "--from", "s@far.example.org", "--to", "alice@" + LOCAL)
        self.assertEqual(code, 0, out)


class SizeWithoutParameter(ServerCase):
    SETTINGS = {"MaxEsmtpSize": "1000"}

    def test_too_big_refused_after_the_dot(self):
        code, out = swaks(self.port, "--from", "s@far.example.org", "--to", "alice@" + LOCAL,
                          "--body", "z" * 3000)
        self.assertNotEqual(code, 0)
        self.assertIn("<** 552 Exceeded storage limit.", out)
        self.assertEqual(self.queue_files(), [])


class EsmtpOff(ServerCase):
    SETTINGS = {"UseEsmtpProtocol": "False"}

    def test_ehlo_refused_and_the_client_falls_back_to_helo(self):
        code, out = swaks(self.port, "--from", "s@far.example.org", "--to", "alice@" + LOCAL,
                          "--protocol", "ESMTP")
        self.assertEqual(code, 0, out)
        self.assertIn("<-  220 %s Smtp Server Torvane 1.07beta1.6.s Ready\n"
                      " -> EHLO client.example.org\n<** 550 Syntax error\n"
                      " -> HELO client.example.org\n<-  250 %s\n" % (LOCAL, LOCAL), out)


if __name__ == "__main__":
    unittest.main()
