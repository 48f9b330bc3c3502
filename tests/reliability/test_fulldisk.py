"""Full disk: the incoming and outgoing queues and the mailboxes live on a small tmpfs (8 MB,
mounted by the test; needs root) that fills up under a load of large messages for local users
(and a remote one through the smart host, a local smtp-sink, once the outgoing delivery is
built). While it is full, SMTP answers with temporary failures (4xx) only, and the server keeps
serving; once the file system is made larger, everything that was answered "250" is delivered
exactly once, whole, and no queue or work file is left.
"""
import os
import subprocess
import tempfile
import time
import unittest

from relcase import (LOCAL, REMOTE, SENDER, Client, Deliveries, Outcome, Sink, Torvane,
                     make_message, measured, outgoing_built, require)

MAX_MESSAGES = 400
BODY = 120000


def mount_tmpfs(path, size):
    return subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%s,mode=0755" % size, "tmpfs", path],
                          capture_output=True)


class FullDisk(unittest.TestCase):
    def setUp(self):
        require(os.geteuid() == 0, "the full-disk test mounts a tmpfs and needs root", self)
        self.mnt = tempfile.mkdtemp(prefix="tv-fulldisk-")
        r = mount_tmpfs(self.mnt, "8m")
        if r.returncode != 0:
            os.rmdir(self.mnt)
            require(False, "cannot mount a tmpfs here: %s" % r.stderr.decode(errors="replace").strip(), self)

    def tearDown(self):
        if os.environ.get("TV_KEEP"):
            print("\nleft mounted for a look: %s" % self.mnt)
            return
        subprocess.run(["umount", "-l", self.mnt], capture_output=True)
        os.rmdir(self.mnt)

    def test_full_disk_gives_temporary_failures_and_loses_nothing(self):
        for d in ("in", "out", "users"):
            os.mkdir(os.path.join(self.mnt, d))
        users = ["alice", "bob"]
        remote = outgoing_built()
        sink = Sink().start() if remote else None
        settings = {"SystemIncoming": os.path.join(self.mnt, "in") + "/",
                    "SystemOutgoing": os.path.join(self.mnt, "out") + "/",
                    "UserDirectory": os.path.join(self.mnt, "users") + "/",
                    "InQueueTime": "5", "OutQueueTime": "5"}
        if remote:
            settings.update({"SmartHost": sink.host, "RemoteSmtpPort": str(sink.port), "RoutingMode": "1"})
        records = {u: "u;%s;%s;;" % (u, os.path.join(self.mnt, "users", u + ".mbx")) for u in users}
        tv = Torvane(settings=settings, records=records, pop3=False)
        rcpts = ["%s@%s" % (u, LOCAL) for u in users] + (["r0@%s" % REMOTE] if remote else [])
        deliveries = Deliveries(os.path.join(self.mnt, "users"), sink)
        outcomes = {}
        codes = {}
        try:
            tv.start()
            c = Client(tv.smtp_port)
            temp_failures = 0
            n = 0
            # Load until the disk has answered "full" a good number of times.
            while n < MAX_MESSAGES and temp_failures < 25:
                marker = "M%06d" % n
                n += 1
                outcome, step, code, _ = c.send(SENDER, rcpts, make_message(marker, rcpts, BODY))
                outcomes[marker] = outcome
                if outcome != Outcome.OK:
                    codes[(step, code)] = codes.get((step, code), 0) + 1
                    temp_failures += 1
                    time.sleep(0.05)
            c.close()
            full_stat = os.statvfs(self.mnt)
            alive = tv.proc.poll() is None
            noop = Client(tv.smtp_port)
            still_answers = noop.send(SENDER, ["alice@" + LOCAL], b"Subject: tiny\r\n\r\nx\r\n")[0]
            noop.close()
            acked = {m for m, o in outcomes.items() if o == Outcome.OK}
            # Room again: everything queued must now arrive.
            subprocess.run(["mount", "-o", "remount,size=96m", self.mnt], check=True)
            # More mail after the disk has room again is taken as usual.
            c = Client(tv.smtp_port)
            for k in range(5):
                marker = "M%06d" % (900000 + k)
                outcome, _, _, _ = c.send(SENDER, rcpts, make_message(marker, rcpts, 2000))
                outcomes[marker] = outcome
                if outcome == Outcome.OK:
                    acked.add(marker)
            c.close()

            def missing():
                got, _ = deliveries.scan()
                return [(m, r) for m in acked for r in rcpts if got[r][m] == 0]

            def leftovers():
                # "reserve" holds the queue's spare work files.
                return [f for d in ("in", "out") for f in os.listdir(os.path.join(self.mnt, d))
                        if not f.endswith(".lck") and f != "reserve"]

            tv.wait_for(lambda: not missing() and not leftovers(), timeout=120, step=0.5)
            got, torn = deliveries.scan()
            dups = {(m, r): got[r][m] for m in acked for r in rcpts if got[r][m] > 1}
            refused_arrived = [(m, r) for m, o in outcomes.items() if o == Outcome.REFUSED
                               for r in rcpts if got[r][m]]
            permanent = {k: v for k, v in codes.items() if 500 <= k[1] < 600}
            not_temporary = {k: v for k, v in codes.items() if not 400 <= k[1] < 500}
            measured("fulldisk", messages=len(outcomes), answered_250=len(acked),
                     temporary_failures=sum(v for k, v in codes.items() if 400 <= k[1] < 500),
                     replies={"%s:%s" % k: v for k, v in sorted(codes.items())},
                     free_kb_when_full=full_stat.f_bavail * full_stat.f_frsize // 1024,
                     missing=len(missing()), duplicates=len(dups), torn=sum(torn.values()),
                     leftovers=len(leftovers()), remote=remote)
            if missing():
                print("\nmissing:", sorted(missing())[:40])
            self.assertTrue(alive)
            self.assertGreater(len(acked), 0)
            self.assertGreater(sum(codes.values()), 0, "the disk never filled up")
            self.assertEqual(permanent, {}, "permanent failures for a full disk")
            self.assertEqual(not_temporary, {}, "failures that are not temporary replies")
            self.assertIn(still_answers, (Outcome.OK, Outcome.REFUSED))
            self.assertEqual(missing(), [])
            self.assertEqual(dups, {})
            self.assertEqual(sum(torn.values()), 0, "half messages left in a mailbox")
            self.assertEqual(refused_arrived, [])
            self.assertEqual(leftovers(), [])
        finally:
            tv.__exit__(None, None, None)
            if sink:
                sink.cleanup()


if __name__ == "__main__":
    unittest.main()
