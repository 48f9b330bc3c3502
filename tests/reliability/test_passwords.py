"""Passwords never reach a log: with every log category on (LogFileOptions=0xffffffff), logins
over POP3 with USER/PASS (right, wrong, lower-case commands, extra blanks) and APOP (right and
wrong), passwords changed with --set-password while the server runs, and logins with the new
and the old password; afterwards no file that the server wrote (log, its backups, standard
output) holds any of the passwords used, and the configuration does not hold them in the clear.
"""
import glob
import os
import socket
import subprocess
import time
import unittest

from relcase import Torvane, measured
from tvharness import BINARY, pop_login

FIRST = {"alice": "Alpha-Secret-1", "bob": "Bravo-Secret-2"}
CHANGED = {"alice": "Gamma-Secret-3", "bob": "Delta-Secret-4"}
WRONG = ["Wrong-Guess-77", "alpha-secret-1", "Alpha-Secret-"]


def raw_pop(port, lines, timeout=10):
    """Sends POP3 command lines one by one and returns the replies."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    f = s.makefile("rb")
    out = [f.readline()]
    try:
        for l in lines:
            s.sendall(l + b"\r\n")
            out.append(f.readline())
    finally:
        s.close()
    return out


class Passwords(unittest.TestCase):
    def login(self, port, user, password):
        return pop_login(port, user, password)

    def apop(self, port, user, password):
        return pop_login(port, user, password, apop=True)

    def test_no_password_in_any_log(self):
        tv = Torvane(users=dict(FIRST), settings={"LogFileOptions": "4294967295"})
        results = {}
        try:
            tv.start()
            port = tv.pop_port
            for uid, pw in FIRST.items():
                results["pass %s" % uid] = self.login(port, uid, pw)
                results["apop %s" % uid] = self.apop(port, uid, pw)
                for w in WRONG:
                    results["wrong pass %s %s" % (uid, w)] = self.login(port, uid, w)
                    results["wrong apop %s %s" % (uid, w)] = self.apop(port, uid, w)
            # The same with the command words as clients may send them.
            replies = raw_pop(port, [b"user alice", b"pass " + FIRST["alice"].encode(), b"QUIT"])
            results["lower-case pass"] = replies[2].startswith(b"+OK")
            replies = raw_pop(port, [b"USER bob", b"PASS  " + WRONG[0].encode(), b"QUIT"])
            results["pass with two blanks"] = replies[2].startswith(b"+OK")
            # Changed while the server runs, then used.
            for uid, pw in CHANGED.items():
                tv.set_password(uid, pw)
            for uid, pw in CHANGED.items():
                results["new pass %s" % uid] = tv.wait_for(lambda: self.login(port, uid, pw), timeout=10, step=0.5)
                results["new apop %s" % uid] = self.apop(port, uid, pw)
                results["old pass %s" % uid] = self.login(port, uid, FIRST[uid])
            # A refused change: the command says why without echoing the password.
            bad = subprocess.run([BINARY, "--config", tv.config, "--set-password", "alice"],
                                 input=b"\x01bad-" + CHANGED["alice"].encode() + b"\n",
                                 capture_output=True, timeout=30)
            results["refused change"] = bad.returncode == 0
            time.sleep(0.5)
        finally:
            tv.stop()
        try:
            secrets = list(FIRST.values()) + list(CHANGED.values()) + WRONG
            written = [f for f in glob.glob(os.path.join(tv.dir, "**"), recursive=True)
                       if os.path.isfile(f) and not f.endswith(".mbx")]
            leaks = []
            sizes = 0
            for path in written:
                with open(path, "rb") as f:
                    data = f.read()
                sizes += len(data)
                for s in secrets:
                    if s.encode() in data:
                        leaks.append((os.path.relpath(path, tv.dir), s))
            for s in secrets:
                if s.encode() in bad.stdout + bad.stderr:
                    leaks.append(("--set-password output", s))
            log = tv.log()
            measured("passwords", files_checked=len(written), bytes_checked=sizes,
                     log_lines=log.count("\n"), logins=len(results),
                     accepted=sum(1 for v in results.values() if v), leaks=len(leaks))
            expected = {k: not (k.startswith("wrong") or k.startswith("old") or k == "refused change"
                                or k == "pass with two blanks")
                        for k in results}
            self.assertEqual(leaks, [])
            self.assertEqual(results, expected)
            # The log did record the sessions (the check above looked at something).
            self.assertIn("P3-", log)
        finally:
            tv.__exit__(None, None, None)


if __name__ == "__main__":
    unittest.main()
