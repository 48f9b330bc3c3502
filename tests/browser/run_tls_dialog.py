#!/usr/bin/python3
"""Starts torvane on loopback with its console on a free port and smart host settings with a
password, and runs tls.test.js against it. Exit code 0 when it passed; fails too when the
password shows up in the log."""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "integration", "lib"))
import tvharness  # noqa: E402

PASSWORD = "Console-Pw1"


def main():
    port = tvharness.free_port()
    with tvharness.Torvane(users={"root": PASSWORD}, settings={
            "ConsolePort": port, "LocalNode": "mail.example.test", "SmartHostPort": 587,
            "SmartHostUser": "relay-user", "SmartHostPassword": "Stored-Pw1"}) as tv:
        if not tvharness.wait_port(port):
            print("console did not start:\n" + tv.log())
            return 1
        env = dict(os.environ, TV_URL="http://127.0.0.1:%d/" % port, TV_PASSWORD=PASSWORD, TV_CONFIG=tv.config)
        code = subprocess.run(["node", os.path.join(HERE, "tls.test.js")], env=env, timeout=300).returncode
        for secret in ("Stored-Pw1", "New-Pw-22"):
            if secret in tv.log():
                print("FAIL the smart host's password is in the log")
                code = 1
        return code


if __name__ == "__main__":
    sys.exit(main())
