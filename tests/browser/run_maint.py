#!/usr/bin/python3
"""Starts torvane on loopback with its console on a free port and a moderated list "crew" (one
member, alice, and one pending subscription, bob), posts to it over SMTP with Python's smtplib
so that the posting is held, runs maint.test.js (the member and the posting approved in
Chromium), and then reads alice's and bob's mailboxes over POP3 with Python's poplib: both
received the posting once. Exit code 0 when it passed."""
import email
import email.policy
import os
import poplib
import smtplib
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "integration", "lib"))
import tvharness  # noqa: E402

PASSWORD = "Console-Pw1"
DOMAIN = "mail.example.test"
USERS = {"root": PASSWORD, "alice": "Alice-pw1", "bob": "Bob-pw1"}
SUBJECT = "held for approval"


def subjects(port, user):
    p = poplib.POP3("127.0.0.1", port, timeout=30)
    try:
        p.user(user)
        p.pass_(USERS[user])
        out = []
        for i in range(1, len(p.list()[1]) + 1):
            raw = b"\r\n".join(p.retr(i)[1]) + b"\r\n"
            out.append(str(email.message_from_bytes(raw, policy=email.policy.default)["Subject"]))
        return out
    finally:
        p.quit()


def main():
    work = tempfile.mkdtemp(prefix="tv-listmaint-")
    cfl = os.path.join(work, "crew.cfl")
    pending = "bob@" + DOMAIN
    with open(cfl, "w", newline="") as f:
        f.write("[Configuration]\r\nListId=0001\r\nClosedList=False\r\nModerated=True\r\nModeratedAdd=True\r\n"
                "[Users]\r\nNumUsers=1\r\nActualUsers=1\r\nUser1=r;alice@%s;Alice\r\n"
                "[AddUsers]\r\nNumUsers=1\r\nActualUsers=1\r\nUser1=r;%s;Bob Pending\r\n" % (DOMAIN, pending))
    port = tvharness.free_port()
    with tvharness.Torvane(users=USERS, records={"crew": "l;Crew;%s;root" % cfl},
                           settings={"ConsolePort": port, "LocalNode": DOMAIN, "InQueueTime": 1}) as tv:
        if not tvharness.wait_port(port):
            print("console did not start:\n" + tv.log())
            return 1
        msg = ("From: Poster <poster@far.test>\r\nTo: crew@%s\r\nSubject: %s\r\n\r\nplease pass this\r\n"
               % (DOMAIN, SUBJECT))
        with smtplib.SMTP("127.0.0.1", tv.smtp_port, timeout=30) as s:
            s.sendmail("poster@far.test", ["crew@" + DOMAIN], msg)
        incoming = os.path.join(tv.dir, "in")
        if not tvharness.wait_until(lambda: [n for n in os.listdir(incoming) if n.endswith(".ml")], 30, 0.2):
            print("FAIL the posting was not held:\n" + tv.log()[-3000:])
            return 1
        env = dict(os.environ, TV_URL="http://127.0.0.1:%d/" % port, TV_PASSWORD=PASSWORD, TV_CFL=cfl,
                   TV_PENDING=pending)
        rc = subprocess.run(["node", os.path.join(HERE, "maint.test.js")], env=env, timeout=300).returncode
        if rc != 0:
            return rc
        got = {}
        end = time.time() + 30
        while time.time() < end:
            got = {u: subjects(tv.pop_port, u).count(SUBJECT) for u in ("alice", "bob")}
            if all(got.values()):
                break
            time.sleep(0.5)
        time.sleep(2)
        got = {u: subjects(tv.pop_port, u).count(SUBJECT) for u in ("alice", "bob")}
        if got != {"alice": 1, "bob": 1}:
            print("FAIL the approved posting reached the members %s times:\n%s" % (got, tv.log()[-3000:]))
            return 1
        print("ok   the approved posting reached both members once (POP3)")
        return 0


if __name__ == "__main__":
    sys.exit(main())
