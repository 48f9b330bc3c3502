#!/usr/bin/python3
"""Starts torvane on loopback with its console on a free port, a responder "files" and its
".cfr" file, and runs responders.test.js against it. Exit code 0 when it passed."""
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "integration", "lib"))
import tvharness  # noqa: E402

PASSWORD = "Console-Pw1"


def main():
    work = tempfile.mkdtemp(prefix="tv-respdlg-")
    cfr = os.path.join(work, "files.cfr")
    docs = os.path.join(work, "Docs.txt")
    with open(cfr, "w", newline="") as f:
        f.write("[Configuration]\r\nSendOnRequest=True\r\n[Files]\r\nmanual=%s\r\n" % docs)
    with open(docs, "w", newline="") as f:
        f.write("documentation\r\n")
    port = tvharness.free_port()
    try:
        with tvharness.Torvane(users={"root": PASSWORD}, records={"files": "r;Files;%s" % cfr},
                               settings={"ConsolePort": port, "LocalNode": "mail.example.test"}) as tv:
            if not tvharness.wait_port(port):
                print("console did not start:\n" + tv.log())
                return 1
            env = dict(os.environ, TV_URL="http://127.0.0.1:%d/" % port, TV_PASSWORD=PASSWORD, TV_CFR=cfr,
                       TV_FILE=docs)
            return subprocess.run(["node", os.path.join(HERE, "responders.test.js")], env=env,
                                  timeout=300).returncode
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
