#!/usr/bin/python3
"""Starts torvane on loopback with its console on a free port and a list "staff", writes the bulk
files (comments, blank lines, a 99-character line, then a duplicate or a 100-character line) and
runs bulk.test.js against it; afterwards checks the configuration file for the users added.
Exit code 0 when it passed."""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "integration", "lib"))
import tvharness  # noqa: E402

PASSWORD = "Console-Pw1"


def line99(uid, fill):
    head = "%s;pw-long;Long Name;" % uid
    line = head + fill * (99 - len(head) - 4) + ".mbx"
    assert len(line) == 99
    return line


def bulk_file(first, second, long_id, fill, last):
    return ("# new staff\n\n%s;secret-1;Ann Example;%s.mbx   # first\n  \t\n"
            "%s;bob-pass;;%s.mbx\n" % (first, first, second, second) + line99(long_id, fill) + "\n" + last + "\n")


def main():
    work = tempfile.mkdtemp(prefix="tv-bulkdlg-")
    cfl = os.path.join(work, "staff.cfl")
    with open(cfl, "w", newline="") as f:
        f.write("[Configuration]\r\nListId=0001\r\n[Users]\r\nNumUsers=0\r\n")
    first = os.path.join(work, "users-dup.txt")
    second = os.path.join(work, "users-long.txt")
    members = os.path.join(work, "members.txt")
    with open(first, "w", newline="") as f:
        f.write(bulk_file("ann", "bob", "longname", "m", "ann;other-pw;Ann Again;ann2.mbx"))
    with open(second, "w", newline="\r\n") as f:
        f.write(bulk_file("cat", "dan", "longer", "n", "x" * 100))
    with open(members, "w", newline="") as f:
        f.write("# members\r\njoe@h.example;Joe Bloggs  # from the old list\r\n\r\nAnn@Far.Example;Ann")
    port = tvharness.free_port()
    with tvharness.Torvane(users={"root": PASSWORD}, records={"staff": "l;Staff;%s;root" % cfl},
                           settings={"ConsolePort": port, "LocalNode": "mail.example.test"}) as tv:
        if not tvharness.wait_port(port):
            print("console did not start:\n" + tv.log())
            return 1
        env = dict(os.environ, TV_URL="http://127.0.0.1:%d/" % port, TV_PASSWORD=PASSWORD,
                   TV_FIRST=first, TV_SECOND=second, TV_MEMBERS=members, TV_CONFIG=tv.config)
        code = subprocess.run(["node", os.path.join(HERE, "bulk.test.js")], env=env, timeout=300).returncode
        with open(tv.config, newline="") as f:
            config = f.read()
        with open(cfl, newline="") as f:
            listfile = f.read()
    failures = []
    for uid in ("ann", "bob", "longname", "cat", "dan", "longer"):
        if "\r\n%s=u;" % uid not in config:
            failures.append("%s was not added" % uid)
    if "ann2.mbx" in config or "other-pw" in config or "secret-1" in config:
        failures.append("a line after the error was added, or a clear password was stored")
    if "joe@h.example;Joe Bloggs\r\n" not in listfile or "Ann@Far.Example;Ann\r\n" not in listfile:
        failures.append("members missing from the list file:\n" + listfile)
    for f in failures:
        print("FAIL " + f)
    if not failures:
        print("ok   the configuration file holds the users added, none after the error")
    return code or (1 if failures else 0)


if __name__ == "__main__":
    sys.exit(main())
