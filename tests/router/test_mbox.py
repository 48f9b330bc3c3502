#!/usr/bin/python3
"""Mailboxes written by the router, read back with Python's mailbox.mbox: a table of messages
(lines starting with ".", 8-bit bytes, a 3000-character line, an empty body, "From " lines
after empty lines) is queued for local users, an alias and a forward; the driver routes them;
every stored body must equal the sent one, with "From " lines after an empty line quoted.
Usage: test_mbox.py PATH-TO-router_drive"""
import mailbox
import os
import shutil
import subprocess
import sys
import tempfile

NODE = "mail.mbox.test"
SENDER = "alice@far.example"

BODIES = [
    b"plain text\r\n",
    b".leading dot\r\n..two dots\r\n.\r\n",
    "caf\u00e9 na\u00efve \u00fc\r\n".encode("utf-8") + b"\xff\xfe\x80\r\n",
    b"y" * 3000 + b"\r\n",
    b"",
    b"From the first line\r\n",
    b"para\r\n\r\nFrom after an empty line\r\n\r\n>From already quoted\r\n",
    b"".join(b"line %d\r\n" % i for i in range(4000)) + b"\r\nFrom near the end\r\n",
]


# Each body as the mailbox stores it ("From " quoted), written out rather than computed.
STORED = BODIES[:5] + [
    b">From the first line\r\n",
    b"para\r\n\r\n>From after an empty line\r\n\r\n>>From already quoted\r\n",
    b"".join(b"line %d\r\n" % i for i in range(4000)) + b"\r\n>From near the end\r\n",
]


def main():
    drive = sys.argv[1]
    top = tempfile.mkdtemp(prefix="tv-mbox-")
    try:
        inc, out, users = (os.path.join(top, d) + "/" for d in ("in", "out", "users"))
        for d in (inc, out, users):
            os.mkdir(d)
        cfg = os.path.join(top, "torvane.ini")
        with open(cfg, "wb") as f:
            f.write(("[Torvane]\r\nUserDirectory=%s\r\n[Users]\r\n"
                     "root=u;root;%sroot.mbx;;\r\n"
                     "joe=u;Joe;%sjoe.mbx;;\r\n"
                     "ann=u;Ann;%sann.mbx;;\r\n"
                     "jo=a;joe\r\n"
                     "toann=f;ann@%s\r\n" % (users, users, users, users, NODE)).encode())
        # Each message goes to joe directly, to jo (the alias: joe's mailbox still gets it
        # once) and to toann (a forward).
        for i, body in enumerate(BODIES):
            head = ("From: Alice <%s>\r\nTo: joe@%s\r\nSubject: m%d\r\n"
                    "Message-Id: <m%d@far.example>\r\n\r\n" % (SENDER, NODE, i, i)).encode()
            env = ("From: %s\r\nTo: joe\r\nTo: jo@%s\r\nTo: toann\r\n\r\n" % (SENDER, NODE)).encode()
            path = os.path.join(inc, "%08x.in" % (0x100 + i))
            with open(path, "wb") as f:
                f.write(env + head + body)
            os.utime(path, (1000000 + i, 1000000 + i))
        subprocess.run([drive, cfg, inc, out, users, NODE], check=True, timeout=120)

        left = [n for n in os.listdir(inc) if n.endswith(".in")]
        assert not left, "queue files left: %r" % left
        expected = {"joe": list(range(len(BODIES))), "ann": list(range(len(BODIES)))}
        for user, order in expected.items():
            box = mailbox.mbox(os.path.join(users, user + ".mbx"), create=False)
            keys = sorted(box.keys())
            assert len(keys) == len(order), "%s: %d messages, want %d" % (user, len(keys), len(order))
            raw_file = open(os.path.join(users, user + ".mbx"), "rb").read()
            assert raw_file.startswith(b"\r\nFrom %s " % SENDER.encode()), raw_file[:60]
            seen = {}
            for n, key in enumerate(keys):
                raw = box.get_bytes(key)
                msg = box.get_message(key)
                subject = msg["Subject"]
                assert subject.startswith("m"), subject
                i = int(subject[1:])
                seen[i] = seen.get(i, 0) + 1
                _, sep, body = raw.partition(b"\r\n\r\n")
                assert sep, "%s #%d: no header end" % (user, n)
                # The closing empty line, and the next message's opening one, belong to the
                # stored message as Python reads it.
                tail = b"\r\n" if n == len(keys) - 1 else b"\r\n\r\n"
                want = STORED[i] + tail
                assert body == want, "%s #%d (m%d): body differs\n%r\n%r" % (
                    user, n, i, body[:200], want[:200])
                assert msg["From"] == "Alice <%s>" % SENDER, msg["From"]
            assert sorted(seen) == sorted(set(order)), seen
        print("ok: %d messages checked" % sum(len(v) for v in expected.values()))
    finally:
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    main()
