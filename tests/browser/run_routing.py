#!/usr/bin/python3
"""Starts torvane on loopback with its console on a free port and two [Exceptions] records, and
runs routing.test.js against it. Exit code 0 when it passed."""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "integration", "lib"))
import tvharness  # noqa: E402

PASSWORD = "Console-Pw1"


def main():
    port = tvharness.free_port()
    tv = tvharness.Torvane(users={"root": PASSWORD},
                           settings={"ConsolePort": port, "LocalNode": "mail.example.test"})
    tv.write_config()
    with open(tv.config, "a", newline="") as f:
        f.write("[Exceptions]\r\nb.test=3,1,0,0,,1,60,0,0,10\r\nkeep.test=5,-1,0,0,,1,60,1,0,10\r\n")
    with tv:
        if not tvharness.wait_port(port):
            print("console did not start:\n" + tv.log())
            return 1
        env = dict(os.environ, TV_URL="http://127.0.0.1:%d/" % port, TV_PASSWORD=PASSWORD, TV_CONFIG=tv.config)
        return subprocess.run(["node", os.path.join(HERE, "routing.test.js")], env=env, timeout=300).returncode


if __name__ == "__main__":
    sys.exit(main())
