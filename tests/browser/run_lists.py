#!/usr/bin/python3
"""Starts torvane on loopback with its console on a free port, a list "staff" and its ".cfl"
file, and runs lists.test.js against it. Exit code 0 when it passed."""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "integration", "lib"))
import tvharness  # noqa: E402

PASSWORD = "Console-Pw1"


def main():
    work = tempfile.mkdtemp(prefix="tv-listdlg-")
    cfl = os.path.join(work, "staff.cfl")
    footer = os.path.join(work, "footer.txt")
    with open(cfl, "w", newline="") as f:
        f.write("[Configuration]\r\nListId=0001\r\n[Users]\r\nNumUsers=0\r\n")
    with open(footer, "w", newline="") as f:
        f.write("-- \r\nfooter\r\n")
    port = tvharness.free_port()
    with tvharness.Torvane(users={"root": PASSWORD}, records={"staff": "l;Staff;%s;root" % cfl},
                           settings={"ConsolePort": port, "LocalNode": "mail.example.test"}) as tv:
        if not tvharness.wait_port(port):
            print("console did not start:\n" + tv.log())
            return 1
        env = dict(os.environ, TV_URL="http://127.0.0.1:%d/" % port, TV_PASSWORD=PASSWORD, TV_CFL=cfl,
                   TV_FOOTER=footer)
        return subprocess.run(["node", os.path.join(HERE, "lists.test.js")], env=env, timeout=300).returncode


if __name__ == "__main__":
    sys.exit(main())
