"""Auto-responders over real SMTP: Python's smtplib sends requests to two responders on a torvane
of its own (loopback, free ports), one that frames its files without MIME headers and one with
them; the answers are fetched with poplib and read with Python's email (which must find no
defects), base64 and Debian's uudecode, and every file must come back byte for byte in every
mode. Automatic mail (bounces, list postings, other responders' replies, daemon addresses) must
get no answer while ordinary mail next to it does; answers go to the envelope sender, and a
responder that copies its requests to a user has the router deliver them there. Bounded in time.
"""
import base64
import email
import email.policy
import os
import poplib
import random
import shutil
import smtplib
import subprocess
import sys
import tempfile
import unittest

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "lib"))
from tvharness import Torvane, wait_until  # noqa: E402

DOMAIN = "mail.example.test"
SIZES = [0, 1, 2, 3, 44, 45, 46, 57, 16385]
MODES = ["plain", "uuencode", "base64", ""]  # "" asks for the automatic choice
PASSWORD = "Req-Pass1"
# No size ends inside a line end: a bare CR is no text a message can carry.
LINE = b"The quick brown fox jumps over the lazy dog, 0123456789 abc.\r\n"


def text_bytes(n):
    return (LINE * (n // len(LINE) + 1))[:n]


def binary_bytes(n, seed):
    rnd = random.Random(seed)
    data = bytes(rnd.randrange(256) for _ in range(n))
    # A top-bit byte first, so that even the shortest file counts as binary.
    return (b"\xff" + data[1:]) if n else data


def fetch_all(port, user):
    """Every message of the user's mailbox, as bytes with CR LF line ends."""
    p = poplib.POP3("127.0.0.1", port, timeout=30)
    try:
        p.user(user)
        p.pass_(PASSWORD)
        count = len(p.list()[1])
        return [b"\r\n".join(p.retr(i + 1)[1]) + b"\r\n" for i in range(count)]
    finally:
        p.quit()


def body_of(raw):
    return raw.split(b"\r\n\r\n", 1)[1] if b"\r\n\r\n" in raw else b""


def defects(msg):
    found = []
    for part in msg.walk():
        found += [type(d).__name__ for d in part.defects]
    return found


def uudecode(text, work):
    """Debian's uudecode on the text; returns the decoded bytes and the begin line."""
    src = os.path.join(work, "in.uu")
    out = os.path.join(work, "out.bin")
    if os.path.exists(out):
        os.unlink(out)
    with open(src, "wb") as f:
        f.write(text)
    r = subprocess.run(["uudecode", "-o", out, src], capture_output=True, timeout=30)
    if r.returncode != 0:
        raise AssertionError("uudecode failed: %s" % r.stderr.decode(errors="replace"))
    with open(out, "rb") as f:
        return f.read()


class Responder(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="tv-resp-")
        cls.files = {}
        lines = ["[Files]"]
        for size in SIZES:
            for kind, data in (("t", text_bytes(size)), ("b", binary_bytes(size, size))):
                ident = "%s%d" % (kind, size)
                path = os.path.join(cls.work, "%s%d.%s" % (kind, size, "txt" if kind == "t" else "bin"))
                with open(path, "wb") as f:
                    f.write(data)
                cls.files[ident] = (path, data)
                lines.append("%s=%s" % (ident, path))
        records = {}
        for name, attach in (("files", "True"), ("mfiles", "False")):
            cfr = os.path.join(cls.work, name + ".cfr")
            with open(cfr, "w", newline="") as f:
                f.write("\r\n".join(["[Configuration]", "SendOnRequest=True", "SendAsAttachment=" + attach]
                                    + lines) + "\r\n")
            records[name] = "r;%s responder;%s" % (name, cfr)
        copier = os.path.join(cls.work, "copier.cfr")
        with open(copier, "w", newline="") as f:
            f.write("[Configuration]\r\nCopyToUser=True\r\nCopiedUser=keeper\r\n[Files]\r\nt1=%s\r\n"
                    % cls.files["t1"][0])
        records["copier"] = "r;Copier;%s" % copier
        cls.requesters = ["q%d" % i for i in range(len(MODES) * 2)]
        cls.watchers = ["w%d" % i for i in range(10)]
        users = {"root": PASSWORD}
        users.update({u: PASSWORD for u in cls.requesters + cls.watchers + ["keeper", "asker"]})
        cls.tv = Torvane(users=users, records=records, settings={
            "LocalNode": DOMAIN, "InQueueTime": 2, "OutQueueTime": 300,
            "ResponderMaxFiles": 20, "ResponderMaxRepliesPerDay": 1000,
        })
        cls.tv.start()

    @classmethod
    def tearDownClass(cls):
        cls.tv.__exit__(None, None, None)
        shutil.rmtree(cls.work, ignore_errors=True)

    def send(self, sender, rcpt, text):
        with smtplib.SMTP("127.0.0.1", self.tv.smtp_port, timeout=30) as s:
            s.sendmail(sender, [rcpt], text)

    def wait_messages(self, user, count, timeout=120):
        box = {}

        def enough():
            box["m"] = fetch_all(self.tv.pop_port, user)
            return len(box["m"]) >= count
        self.assertTrue(wait_until(enough, timeout, 0.5),
                        "%s has %d of %d messages; log:\n%s" % (user, len(box.get("m", [])), count,
                                                               self.tv.log()[-6000:]))
        return box["m"]

    def test_every_file_in_every_mode(self):
        ids = sorted(self.files)
        jobs = []
        for i, (responder, mode) in enumerate((r, m) for r in ("files", "mfiles") for m in MODES):
            user = self.requesters[i]
            word = "mode=%s " % mode if mode else ""
            body = "".join("send %s%s\r\n" % (word, ident) for ident in ids)
            self.send("%s@%s" % (user, DOMAIN), "%s@%s" % (responder, DOMAIN),
                      "From: %s@%s\r\nTo: %s@%s\r\nSubject: request\r\n\r\n%s" % (user, DOMAIN, responder, DOMAIN, body))
            expected = len([x for x in ids if not (mode == "plain" and self.binary(x))]) + 1
            jobs.append((user, responder, mode, expected))
        for user, responder, mode, expected in jobs:
            messages = self.wait_messages(user, expected)
            self.assertEqual(len(messages), expected, "%s %s" % (responder, mode))
            mime = responder == "mfiles"
            seen = set()
            for raw in messages:
                msg = email.message_from_bytes(raw, policy=email.policy.default)
                where = "%s mode=%s %s" % (responder, mode or "auto", msg["Subject"])
                self.assertEqual(defects(msg), [], where)
                self.assertEqual(msg["Auto-Submitted"], "auto-replied", where)
                self.assertEqual(msg["To"].addresses[0].addr_spec, "%s@%s" % (user, DOMAIN), where)
                subject = str(msg["Subject"])
                if subject.startswith("Information Response"):
                    transcript = msg.get_content()
                    self.assertIn("End of processing", transcript)
                    if mode == "plain":
                        for ident in ids:
                            if self.binary(ident):
                                self.assertIn("Binary file '%s' needs wrapper." % ident, transcript)
                    continue
                ident = subject[len("File - "):]
                seen.add(ident)
                path, data = self.files[ident]
                how = mode or ("base64" if self.binary(ident) else "plain")
                self.check_file(raw, msg, how, mime, data, os.path.basename(path), where)
            want = {x for x in ids if not (mode == "plain" and self.binary(x))}
            self.assertEqual(seen, want, "%s %s" % (responder, mode))

    def binary(self, ident):
        """The binary files: an empty one has no byte that makes it so."""
        return ident.startswith("b") and len(self.files[ident][1]) > 0

    def check_file(self, raw, msg, how, mime, data, name, where):
        body = body_of(raw)
        if how == "plain":
            self.assertEqual(msg.get_content_type(), "text/plain", where)
            got = body
            # A message always ends with a line end: one was added after a last partial line.
            if not data.endswith(b"\r\n") and got.endswith(b"\r\n") and got != data:
                got = got[:-2]
            self.assertEqual(got, data, where)
        elif how == "uuencode":
            self.assertIn(b"begin 644 %s\r\n" % name.encode(), body, where)
            start = body.index(b"begin ")
            self.assertEqual(uudecode(body[start:].replace(b"\r\n", b"\n"), self.work), data, where)
        else:
            if mime:
                parts = [p for p in msg.walk() if not p.is_multipart()]
                self.assertEqual(len(parts), 1, where)
                self.assertEqual(parts[0].get_filename(), name, where)
                self.assertEqual(parts[0].get_payload(decode=True), data, where)
            else:
                lines = body.strip(b"\r\n").split(b"\r\n")
                self.assertEqual(lines[-1], b"====", where)
                self.assertEqual(base64.b64decode(b"".join(lines[:-1]), validate=True), data, where)

    def test_copy_to_a_user_and_answer_to_the_envelope_sender(self):
        # The From: header names another user: the answer still goes to the envelope sender.
        self.send("asker@%s" % DOMAIN, "copier@%s" % DOMAIN,
                  "From: w0@%s\r\nTo: copier@%s\r\nSubject: please\r\n\r\nsend t1\r\n" % (DOMAIN, DOMAIN))
        kept = self.wait_messages("keeper", 1)
        self.assertIn(b"Subject: please", kept[0])
        self.assertIn(b"send t1", kept[0])
        answers = self.wait_messages("asker", 2)
        subjects = sorted(str(email.message_from_bytes(m, policy=email.policy.default)["Subject"]) for m in answers)
        self.assertEqual(subjects, ["File - t1", "Information Response from copier@%s" % DOMAIN])

    def test_no_answer_to_automatic_mail(self):
        # (envelope sender or None for the null sender, extra headers, From: value, answered)
        cases = [
            (None, "", "MAILER-DAEMON@%s" % DOMAIN, False),                      # a bounce
            (0, "", "Mail Delivery Subsystem <MAILER-DAEMON@far.test>", False),  # bounce with a sender
            (1, "List-Id: <staff.mail.example.test>\r\n", None, False),          # a list posting
            (2, "Precedence: list\r\n", None, False),
            (3, "Precedence: bulk\r\n", None, False),
            (4, "Auto-Submitted: auto-replied\r\n", None, False),               # another responder
            (5, "", "mfiles@%s" % DOMAIN, False),                               # one of ours
            (6, "", "postmaster", False),                                       # a bare local ID
            (7, "", "owner-staff@far.test", False),
            (8, "Auto-Submitted: no\r\n", None, True),                         # ordinary mail
            (9, "Precedence: first-class\r\n", None, True),
        ]
        for who, extra, from_value, _ in cases:
            sender = "" if who is None else "%s@%s" % (self.watchers[who], DOMAIN)
            frm = from_value or sender
            self.send(sender, "files@%s" % DOMAIN,
                      "From: %s\r\nTo: files@%s\r\nSubject: send\r\n%s\r\nsend t1\r\n" % (frm, DOMAIN, extra))
        # A real reply of a responder, sent on to another one, is not answered either.
        reply = self.wait_messages(self.watchers[8], 2)
        self.send("%s@%s" % (self.watchers[8], DOMAIN), "mfiles@%s" % DOMAIN, reply[0])
        marks = ("Not generating reply", "Stopped message cycling", "aliased to root. Stopping.")
        self.assertTrue(wait_until(lambda: sum(self.tv.log().count(m) for m in marks) >= 10, 60, 0.2),
                        self.tv.log()[-6000:])
        self.assertIn("null envelope sender", self.tv.log())
        # The same responder still answers afterwards, so nothing above was merely slow.
        self.wait_messages(self.watchers[9], 2)
        self.send("%s@%s" % (self.watchers[9], DOMAIN), "files@%s" % DOMAIN, "Subject: x\r\n\r\nhelp\r\n")
        self.wait_messages(self.watchers[9], 3)
        for who, extra, from_value, answered in cases:
            if who is None:
                continue
            count = len(fetch_all(self.tv.pop_port, self.watchers[who]))
            self.assertEqual(count, {8: 2, 9: 3}.get(who, 0), "case %r %r" % (extra, from_value))
        self.assertEqual(len(fetch_all(self.tv.pop_port, "root")), 0)


if __name__ == "__main__":
    unittest.main()
