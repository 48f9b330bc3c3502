"""Durability order and failed syncs, against the running server.

Order (strace, attached to every thread of a running torvane): for one SMTP transaction the queue
file's fsync, its no-replace rename into the incoming directory and that directory's fsync all
come before the "250" written to the client; for the router, a mailbox's fsync comes before its
recipient's mark in the ".in" file, and a new ".out" file's fsync, rename and directory fsync
before its recipients' marks.

Failed syncs (an LD_PRELOAD shim, fsyncfail.so, that makes fsync fail on demand): a failed sync of
the queue file or of the incoming directory is never answered "250"; a failed mailbox sync
keeps the recipient pending, and once syncs work again the message arrives exactly once.
"""
import os
import re
import signal
import smtplib
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "integration", "lib"))
from tvharness import Torvane, require  # noqa: E402

LOCAL = "mail.example.test"
SHIM = os.environ.get("TV_FSYNC_SHIM", "")
MSG = ("From: a@client.example.org\r\nTo: alice@%s\r\nSubject: durable\r\n\r\nbody line\r\n" % LOCAL)

LINE = re.compile(r"^(\d+) +(\S+) (\w+)\((.*)\) += (-?\d+)")


def strace_events(path):
    """(call, args, result) of each finished call strace wrote, in order."""
    events = []
    pending = {}
    with open(path, errors="replace") as f:
        for raw in f:
            raw = raw.rstrip("\n")
            m = re.match(r"^(\d+) +\S+ (.*) <unfinished \.\.\.>$", raw)
            if m:
                pending[m.group(1)] = m.group(2)
                continue
            m = re.match(r"^(\d+) +\S+ <\.\.\. (\w+) resumed>(.*)$", raw)
            if m and m.group(1) in pending:
                raw = "%s 0 %s%s" % (m.group(1), pending.pop(m.group(1)), m.group(3))
            m = LINE.match(raw)
            if m:
                events.append((m.group(3), m.group(4), int(m.group(5))))
    return events


def first(events, start, pred):
    for i in range(start, len(events)):
        if pred(events[i]):
            return i
    return -1


class Order(unittest.TestCase):
    def test_each_step_is_on_disk_before_it_is_acknowledged(self):
        require(os.path.exists("/usr/bin/strace"), "strace is not installed (tests/scripts/packages.txt)", self)
        out = tempfile.mktemp(prefix="tv-strace-", suffix=".txt")
        with Torvane(users={"alice": ""}, settings={"SmartHost": "127.0.0.1", "RemoteSmtpPort": "9"}) as tv:
            tasks = ["-p%s" % t for t in os.listdir("/proc/%d/task" % tv.proc.pid)]
            st = subprocess.Popen(["strace", "-f", "-tt", "-yy", "-s", "120", "-o", out,
                                   "-e", "trace=fsync,fdatasync,rename,renameat2,link,pwrite64,write,"
                                         "writev,sendto,sendmsg"] + tasks,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            time.sleep(1.0)  # attached to every thread
            with smtplib.SMTP("127.0.0.1", tv.smtp_port, timeout=30) as s:
                s.sendmail("a@client.example.org", ["alice@" + LOCAL, "bob@remote.example.org"], MSG)
            self.assertTrue(tv.wait_for(lambda: os.path.exists(tv.mailbox("alice")) and
                                        b"durable" in open(tv.mailbox("alice"), "rb").read(), timeout=20))
            time.sleep(1.0)
            st.send_signal(signal.SIGINT)
            st.wait(30)
        ev = strace_events(out)
        text = "\n".join("%s(%s) = %d" % e for e in ev)
        in_dir = os.path.join(tv.dir, "in")
        # SMTP: the "250" of the final dot, and what came before it.
        reply = first(ev, 0, lambda e: e[0] in ("write", "writev", "sendto", "sendmsg") and "TCP" in e[1]
                      and "Submitted" in e[1])
        self.assertGreater(reply, 0, text)
        rename = max(i for i in range(reply) if ev[i][0] in ("renameat2", "link") and ev[i][2] == 0
                     and re.search(r'"[^"]*/in/[0-9a-f]+\.in"', ev[i][1]))
        src = re.search(r'"([^"]+)"', ev[rename][1]).group(1)
        self.assertIn("RENAME_NOREPLACE", ev[rename][1] if ev[rename][0] == "renameat2" else "RENAME_NOREPLACE")
        file_sync = [i for i in range(rename) if ev[i][0] in ("fsync", "fdatasync") and "<%s>" % src in ev[i][1]]
        self.assertTrue(file_sync, "the queue file %s is not synced before its rename\n%s" % (src, text))
        dir_sync = [i for i in range(rename + 1, reply) if ev[i][0] == "fsync" and ("<%s>" % in_dir) in ev[i][1]]
        self.assertTrue(dir_sync, "the incoming directory is not synced between the rename and the 250\n" + text)
        # Router: the mailbox's fsync before the mark of its recipient, and the ".out" file on disk
        # before the mark of the remote one.
        mbx = tv.mailbox("alice")
        marks = [i for i, e in enumerate(ev) if e[0] == "pwrite64" and re.search(r"/in/[0-9a-f]+\.in>", e[1])]
        self.assertGreaterEqual(len(marks), 2, "two recipients marked\n" + text)
        mbx_sync = first(ev, 0, lambda e: e[0] in ("fsync", "fdatasync") and "<%s>" % mbx in e[1])
        self.assertGreaterEqual(mbx_sync, 0, text)
        self.assertLess(mbx_sync, max(marks), "a mark before the mailbox is on disk\n" + text)
        out_rename = first(ev, 0, lambda e: e[0] in ("renameat2", "link") and re.search(r'/out/[0-9a-f]+\.out"', e[1]))
        self.assertGreaterEqual(out_rename, 0, text)
        out_src = re.search(r'"([^"]+)"', ev[out_rename][1]).group(1)
        out_sync = [i for i in range(out_rename) if ev[i][0] in ("fsync", "fdatasync") and "<%s>" % out_src in ev[i][1]]
        out_dir = [i for i in range(out_rename + 1, len(ev))
                   if ev[i][0] == "fsync" and "<%s>" % os.path.join(tv.dir, "out") in ev[i][1]]
        self.assertTrue(out_sync and out_dir, "the .out file is not on disk in order\n" + text)
        # The remote recipient's own mark: the offset of its "To:" line in the queue file, read
        # from what was written into it.
        envelope = None
        for e in ev:
            m = re.match(r'\d+<[^>]*\.wrm>, .*?"(From: .*?)"', e[1])
            if e[0] in ("write", "writev", "pwrite64") and m:
                envelope = m.group(1).encode().decode("unicode_escape").encode("latin-1")
                break
        self.assertIsNotNone(envelope, "the envelope's write\n" + text)
        remote_at = envelope.index(b"To: bob@remote.example.org")
        remote_marks = [i for i in marks if ev[i][1].endswith(", %d" % remote_at)]
        self.assertEqual(len(remote_marks), 1, "the remote recipient's mark at %d\n%s" % (remote_at, text))
        self.assertLess(out_dir[0], remote_marks[0],
                        "the remote recipient is marked before its .out file is on disk\n" + text)
        print("\nMEASURED durability_order: calls=%d reply_at=%d rename_at=%d dir_sync_at=%d marks_at=%s"
              % (len(ev), reply, rename, dir_sync[0], marks))
        os.remove(out)


class FailedSyncs(unittest.TestCase):
    def setUp(self):
        require(SHIM and os.path.exists(SHIM), "the fsync shim was not built (run-durability.sh builds it)", self)
        self.control = tempfile.mktemp(prefix="tv-fsync-")
        open(self.control, "w").close()
        self.env = dict(os.environ)
        os.environ["LD_PRELOAD"] = SHIM
        os.environ["TV_FSYNC_FAIL_FILE"] = self.control
        os.environ["ASAN_OPTIONS"] = (os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0").lstrip(":")

    def tearDown(self):
        os.environ.clear()
        os.environ.update(self.env)
        for p in (self.control, self.control + ".count"):
            if os.path.exists(p):
                os.remove(p)

    def rule(self, text):
        with open(self.control, "w") as f:
            f.write(text)

    def failed_calls(self):
        try:
            with open(self.control + ".count") as f:
                return f.read().split()
        except OSError:
            return []

    def send(self, tv):
        try:
            with smtplib.SMTP("127.0.0.1", tv.smtp_port, timeout=30) as s:
                s.sendmail("a@client.example.org", ["alice@" + LOCAL], MSG)
            return 250
        except smtplib.SMTPDataError as e:
            return e.smtp_code
        except smtplib.SMTPRecipientsRefused as e:
            return list(e.recipients.values())[0][0]

    def test_a_failed_sync_is_never_acknowledged(self):
        for rule in ("file:/in/", "dir:/in"):
            with self.subTest(rule=rule):
                with Torvane(users={"alice": ""}) as tv:
                    self.rule(rule)
                    code = self.send(tv)
                    self.assertGreaterEqual(len(self.failed_calls()), 1, "the shim failed no sync")
                    self.assertNotEqual(code, 250, "answered 250 though the %s sync failed" % rule)
                    self.assertGreaterEqual(code, 400)
                    self.rule("")
                    time.sleep(1.0)
                    box = open(tv.mailbox("alice"), "rb").read() if os.path.exists(tv.mailbox("alice")) else b""
                    self.assertNotIn(b"durable", box, "a refused message was delivered")
                    self.assertEqual(self.send(tv), 250, "mail is taken again once syncs work")
                    open(self.control + ".count", "w").close()

    def test_a_failed_mailbox_sync_keeps_the_recipient(self):
        with Torvane(users={"alice": ""}, settings={"InQueueTime": "5"}) as tv:
            self.rule("file:alice.mbx")
            self.assertEqual(self.send(tv), 250)
            in_dir = os.path.join(tv.dir, "in")
            self.assertTrue(tv.wait_for(lambda: len(self.failed_calls()) >= 1, timeout=20), "no mailbox sync seen")
            pending = [n for n in os.listdir(in_dir) if n.endswith(".in")]
            self.assertEqual(len(pending), 1, "the recipient is no longer pending: %s" % os.listdir(in_dir))
            self.assertIn(b"\r\nTo: ", open(os.path.join(in_dir, pending[0]), "rb").read())
            box = open(tv.mailbox("alice"), "rb").read() if os.path.exists(tv.mailbox("alice")) else b""
            self.assertNotIn(b"durable", box, "a copy whose sync failed was left in the mailbox")
            self.rule("")
            self.assertTrue(tv.wait_for(lambda: os.path.exists(tv.mailbox("alice")) and
                                        open(tv.mailbox("alice"), "rb").read().count(b"Subject: durable") == 1
                                        and not [n for n in os.listdir(in_dir) if n.endswith(".in")],
                                        timeout=30), "not delivered once after the syncs work again")
            time.sleep(1.0)
            self.assertEqual(open(tv.mailbox("alice"), "rb").read().count(b"Subject: durable"), 1)
            print("\nMEASURED failed_mailbox_sync: failed_syncs=%d delivered_once=True" % len(self.failed_calls()))


if __name__ == "__main__":
    unittest.main(verbosity=2)
