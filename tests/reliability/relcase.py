"""Shared pieces of the reliability tests: messages that carry a unique marker, a client that
sends one message and says how far it got (accepted, refused, or lost in flight), a counter of
the markers found in mailbox files and in what a local smtp-sink received, the smtp-sink itself,
and a line that prints what a test measured.

A message is counted as delivered only when its last body line ("end-of-<marker>") is there; a
header marker without its end line is a torn copy (a message cut in the middle).
"""
import collections
import glob
import os
import re
import shutil
import smtplib
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "integration", "lib"))
from tvharness import (Torvane, exchange, free_port, reply_lines, require, stop_process,  # noqa: E402,F401
                       wait_port)

LOCAL = "mail.example.test"
REMOTE = "remote.example.org"
SENDER = "loader@client.example.org"
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))

HEAD_RE = re.compile(rb"^X-Rel-Marker: (M[0-9]+)\r?$", re.M)
END_RE = re.compile(rb"^end-of-(M[0-9]+)\r?$", re.M)
RCPT_RE = re.compile(rb"^X-Rcpt-Args: <?([^>\r\n]*)>?", re.M)


def _binary_has(text):
    from tvharness import BINARY
    try:
        with open(BINARY, "rb") as f:
            return text in f.read()
    except OSError:
        return False


def outgoing_built():
    """The torvane under test has the outgoing delivery: a binary without it fails the tests
    that need it instead of leaving their remote recipients out."""
    if not _binary_has(b"RemoteSmtpPort"):
        raise AssertionError("the torvane under test has no outgoing delivery")
    return True


def pop3_built():
    """The torvane under test has the POP3 server (a binary without it fails, as above)."""
    if not (_binary_has(b"POP3 server %s signing off") or _binary_has(b"signing off.")):
        raise AssertionError("the torvane under test has no POP3 server")
    return True


def make_message(marker, rcpts, body_bytes=0):
    """A message with the marker in a header and in its last line, about body_bytes long."""
    head = ("From: Loader <%s>\r\nTo: %s\r\nSubject: reliability %s\r\nMessage-Id: <%s@rel.test>\r\n"
            "X-Rel-Marker: %s\r\n\r\n" % (SENDER, ", ".join(rcpts), marker, marker, marker)).encode()
    line = ("%s filler line of a reliability test message\r\n" % marker).encode()
    body = line * max(1, body_bytes // len(line))
    return head + body + ("end-of-%s\r\n" % marker).encode()


class Outcome:
    OK = "ok"              # "250" after the final "."
    REFUSED = "refused"    # a definite reply other than 2xx at some step: not accepted
    LOST = "lost"          # the connection broke after the final "." was sent: unknown
    DOWN = "down"          # the connection broke before the message was complete: not accepted


class Client:
    """One SMTP connection, reopened when it breaks; send() delivers one message."""

    def __init__(self, port, host="127.0.0.1", timeout=30, helo="client.example.org"):
        self.port, self.host, self.timeout, self.helo = port, host, timeout, helo
        self.smtp = None
        self.codes = []    # every reply code seen that was not 2xx/3xx, with the step

    def close(self):
        if self.smtp is not None:
            try:
                self.smtp.close()
            except OSError:
                pass
        self.smtp = None

    def _open(self):
        self.smtp = smtplib.SMTP(self.host, self.port, timeout=self.timeout)
        code, _ = self.smtp.ehlo(self.helo)
        if code != 250:
            raise smtplib.SMTPResponseException(code, b"EHLO")

    def send(self, sender, rcpts, data):
        """(outcome, step, code, text) for one transaction."""
        step = "connect"
        try:
            if self.smtp is None:
                self._open()
            step = "mail"
            code, text = self.smtp.docmd("MAIL FROM:<%s>" % sender)
            if code != 250:
                return self._refused(step, code, text)
            accepted = 0
            last = (0, b"")
            for r in rcpts:
                step = "rcpt"
                code, text = self.smtp.docmd("RCPT TO:<%s>" % r)
                if code in (250, 251):
                    accepted += 1
                else:
                    last = (code, text)
                    self.codes.append((step, code))
            if accepted == 0:
                self.smtp.docmd("RSET")
                return Outcome.REFUSED, step, last[0], last[1]
            step = "data"
            code, text = self.smtp.docmd("DATA")
            if code != 354:
                return self._refused(step, code, text)
            step = "final"
            self.smtp.send(data + b".\r\n")
            code, text = self.smtp.getreply()
            if code == 250:
                return Outcome.OK, step, code, text
            return self._refused(step, code, text)
        except (OSError, smtplib.SMTPException) as e:
            self.close()
            if isinstance(e, smtplib.SMTPResponseException) and step == "connect":
                return Outcome.REFUSED, step, e.smtp_code, e.smtp_error
            return (Outcome.LOST if step == "final" else Outcome.DOWN), step, 0, repr(e).encode()

    def _refused(self, step, code, text):
        self.codes.append((step, code))
        if code == 421 or code == 221:
            self.close()
        else:
            try:
                self.smtp.docmd("RSET")
            except (OSError, smtplib.SMTPException):
                self.close()
        return Outcome.REFUSED, step, code, text


def scan_bytes(data):
    """(whole, torn): Counters of markers with their end line, and of header markers without."""
    heads = collections.Counter(m.decode() for m in HEAD_RE.findall(data))
    ends = collections.Counter(m.decode() for m in END_RE.findall(data))
    torn = collections.Counter()
    for m, n in heads.items():
        if n > ends.get(m, 0):
            torn[m] = n - ends.get(m, 0)
    return ends, torn


def read_file(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return b""


class Deliveries:
    """What has arrived: per recipient address, a Counter of whole markers, and torn copies."""

    def __init__(self, user_dir, sink=None, domain=LOCAL):
        self.user_dir, self.sink, self.domain = user_dir, sink, domain

    def scan(self):
        got = collections.defaultdict(collections.Counter)
        torn = collections.Counter()
        for path in glob.glob(os.path.join(self.user_dir, "*.mbx")):
            uid = os.path.basename(path)[:-4]
            whole, t = scan_bytes(read_file(path))
            got["%s@%s" % (uid, self.domain)].update(whole)
            torn.update(t)
        if self.sink is not None:
            for rcpt, whole, t in self.sink.transactions():
                for r in rcpt:
                    got[r].update(whole)
                torn.update(t)
        return got, torn


class Sink:
    """Postfix's smtp-sink on a loopback address, keeping each transaction in a file."""

    def __init__(self, host="127.0.0.2"):
        self.host = host
        self.port = free_port()
        self.dir = tempfile.mkdtemp(prefix="tv-sink-")
        os.chmod(self.dir, 0o777)
        self.proc = None

    def start(self):
        cmd = ["/usr/sbin/smtp-sink", "-4", "-h", "sink.example.org", "-m", "256",
               "-d", os.path.join(self.dir, "m."), "%s:%d" % (self.host, self.port), "64"]
        if os.geteuid() == 0:
            cmd[1:1] = ["-u", "nobody"]
        self.proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_port(self.port, host=self.host):
            self.stop()
            raise RuntimeError("smtp-sink did not start")
        return self

    def stop(self):
        stop_process(self.proc)
        self.proc = None

    def cleanup(self):
        self.stop()
        if not os.environ.get("TV_KEEP"):
            shutil.rmtree(self.dir, ignore_errors=True)

    def transactions(self, with_times=False):
        """(recipients, whole markers, torn markers) of each transaction received, with the time
        it was written down when asked."""
        out = []
        for path in glob.glob(os.path.join(self.dir, "m.*")):
            data = read_file(path)
            rcpts = [r.decode("latin-1").lower() for r in RCPT_RE.findall(data)]
            whole, torn = scan_bytes(data)
            if with_times:
                try:
                    when = os.stat(path).st_mtime
                except OSError:
                    continue
                out.append((rcpts, whole, torn, when))
            else:
                out.append((rcpts, whole, torn))
        return out


def queue_files(tv, *exts):
    """Queue files of the given kinds left in the incoming and outgoing directories."""
    names = []
    for sub in ("SystemIncoming", "SystemOutgoing"):
        d = tv.settings.get(sub) or os.path.join(tv.dir, "in" if sub == "SystemIncoming" else "out")
        for ext in exts:
            names += glob.glob(os.path.join(d, "*." + ext))
    return names


def measured(test, **values):
    """Prints what a test measured, on one line that the run script shows."""
    text = " ".join("%s=%s" % kv for kv in values.items())
    print("\nMEASURED %s: %s" % (test, text), flush=True)
