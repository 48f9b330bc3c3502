"""ESMTP PIPELINING and 8BITMIME: swaks --pipeline sends its envelope in one group and gets each
reply in order; a whole pipelined group with a refused recipient in the middle, sent in one
piece, is answered command by command; a message with 8-bit text sent by smtplib with
BODY=8BITMIME is kept byte for byte; a BODY other than 7BIT or 8BITMIME is refused."""
import smtplib
import subprocess
import unittest

from smtpcase import LOCAL, ServerCase, raw_session, reply_lines


class Pipelining(ServerCase):
    def test_ehlo_offers_both(self):
        s = smtplib.SMTP("127.0.0.1", self.port, timeout=20)
        s.ehlo("client.example.org")
        self.assertTrue(s.has_extn("pipelining"))
        self.assertTrue(s.has_extn("8bitmime"))
        s.quit()

    def test_swaks_pipeline(self):
        r = subprocess.run(["swaks", "--server", "127.0.0.1:%d" % self.port, "--helo", "client.example.org",
                            "--pipeline", "--from", "s@far.example.org", "--to", "alice@%s,bob@%s" % (LOCAL, LOCAL),
                            "--timeout", "20", "--hide-informational"], capture_output=True, timeout=60)
        out = r.stdout.decode("latin-1")
        self.assertEqual(r.returncode, 0, out)
        # The group goes out before any of its replies is read.
        self.assertRegex(out, r" -> MAIL FROM:<s@far.example.org>\n -> RCPT TO:<alice@%s>\n -> RCPT TO:<bob@%s>\n"
                         r" -> DATA\n<-  250 OK\n<-  250 OK, alice@%s\n<-  250 OK, bob@%s\n<-  354 " %
                         ((LOCAL.replace(".", r"\."),) * 4))
        self.assertEqual(len(self.wait_files(1)), 1)

    def test_group_in_one_piece_answered_in_order(self):
        data = ("EHLO client.example.org\r\nMAIL FROM:<s@far.example.org>\r\nRCPT TO:<alice@{0}>\r\n"
                "RCPT TO:<nobody@{0}>\r\nRCPT TO:<bob@{0}>\r\nDATA\r\nSubject: piped\r\n\r\nbody\r\n.\r\n"
                "MAIL FROM:<s@far.example.org>\r\nRCPT TO:<bob@{0}>\r\nDATA\r\nSubject: second\r\n\r\nx\r\n.\r\n"
                "QUIT\r\n").format(LOCAL).encode()
        replies = [l for l in reply_lines(raw_session(self.port, data)) if not l.startswith("250-") and
                   not l.startswith("220")]
        codes = [l[:3] for l in replies]
        self.assertEqual(codes, ["250", "250", "250", "550", "250", "354", "250",
                                 "250", "250", "354", "250", "221"], replies)
        self.assertEqual(len(self.wait_files(2)), 2)


class EightBit(ServerCase):
    BODY = "Grüße aus Köln — ½ € \r\n".encode("utf-8") + bytes(range(0x80, 0x100)) + b"\r\n"

    def test_8bitmime_kept_byte_for_byte(self):
        msg = b"Subject: eight\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + self.BODY
        s = smtplib.SMTP("127.0.0.1", self.port, timeout=20)
        s.ehlo("client.example.org")
        s.sendmail("s@far.example.org", ["alice@" + LOCAL], msg, mail_options=["BODY=8BITMIME"])
        s.quit()
        with open(self.wait_files(1)[0], "rb") as f:
            _, _, stored = self.split_queue_file(f.read())
        self.assertEqual(stored, msg)

    def test_unknown_body_type_refused(self):
        s = smtplib.SMTP("127.0.0.1", self.port, timeout=20)
        s.ehlo("client.example.org")
        for body in ("BODY=BINARYMIME", "BODY="):
            self.assertEqual(s.mail("s@far.example.org", [body]), (501, b"Syntax error in parameters."))
        self.assertEqual(s.mail("s@far.example.org", ["BODY=7BIT"])[0], 250)
        s.quit()


if __name__ == "__main__":
    unittest.main()
