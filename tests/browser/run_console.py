#!/usr/bin/python3
"""Starts torvane on loopback with its console on a free port (root has a password, alice is a
mailbox user, the incoming queue is scanned every 5 minutes), runs the browser tests of
console.test.js against it (the last of which stops it and starts it again), then checks the one-time set-up address
of a second torvane whose root has no password. Exit code 0 when everything passed."""
import json
import os
import re
import subprocess
import sys
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "integration", "lib"))
import tvharness  # noqa: E402

OUT = os.path.abspath(os.path.join(HERE, "..", "out"))
PASSWORD = "Console-Pw1"
NODE = "mail.example.test"


def post(url, body, headers):
    req = urllib.request.Request(url, data=json.dumps(body).encode(), headers=headers, method="POST")
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, r.headers, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read().decode()


def browser_tests():
    port = tvharness.free_port()
    settings = {"ConsolePort": port, "SmartHost": "smart.example.test", "MaxEsmtpSize": 5000000,
                "InQueueTime": 300, "XSize": 2000, "LocalNode": NODE}
    with tvharness.Torvane(users={"root": PASSWORD, "alice": "alice-pw"}, settings=settings) as tv:
        if not tvharness.wait_port(port):
            print("console did not start:\n" + tv.log())
            return 1
        env = dict(os.environ,
                   TV_URL="http://127.0.0.1:%d/" % port, TV_PASSWORD=PASSWORD, TV_CONFIG=tv.config,
                   TV_INCOMING=os.path.join(tv.dir, "in") + "/", TV_MAILBOX=tv.mailbox("alice"),
                   TV_SMTP_PORT=str(tv.smtp_port), TV_NODE=NODE, TV_OUT=OUT,
                   TV_POP_PORT=str(tv.pop_port), TV_PID=str(tv.proc.pid), TV_DIR=tv.dir + "/",
                   TV_LOG=os.path.join(tv.dir, "maillog.txt"), TV_BINARY=tvharness.BINARY)
        r = subprocess.run(["node", os.path.join(HERE, "console.test.js")], env=env, timeout=600)
        with open(tv.config, "rb") as f:
            if PASSWORD.encode() in f.read():
                print("FAIL the clear password is in the configuration file")
                return 1
        return r.returncode


def setup_address():
    """While root has no password the set-up address is printed (to standard error, as the harness
    starts torvane with "/h"; never logged) and works once."""
    port = tvharness.free_port()
    with tvharness.Torvane(settings={"ConsolePort": port}) as tv:
        if not tvharness.wait_port(port):
            print("FAIL console did not start")
            return 1
        end = time.time() + 10
        m = None
        while time.time() < end and not m:
            m = re.search(r"http://127\.0\.0\.1:(\d+)/setup#([0-9a-f]{32})", tv.stderr_text())
            time.sleep(0.1)
        if not m:
            print("FAIL no set-up address printed")
            return 1
        token = m.group(2)
        if token in tv.log():
            print("FAIL the set-up token is in the log")
            return 1
        base = "http://127.0.0.1:%d" % port
        same = {"Origin": base, "Content-Type": "application/json"}
        status, _, _ = post(base + "/api/setup", {"token": token, "password": "New-Root-1"},
                            {"Origin": "http://evil.example", "Content-Type": "application/json"})
        if status != 403:
            print("FAIL cross-site set-up accepted: %d" % status)
            return 1
        status, headers, body = post(base + "/api/setup", {"token": token, "password": "New-Root-1"}, same)
        if status != 200 or "HttpOnly" not in (headers.get("Set-Cookie") or ""):
            print("FAIL set-up: %d %s" % (status, body))
            return 1
        status, _, _ = post(base + "/api/setup", {"token": token, "password": "Other-Root-2"}, same)
        if status != 403:
            print("FAIL the set-up token worked twice")
            return 1
        status, _, _ = post(base + "/api/login", {"password": "New-Root-1"}, same)
        if status != 200:
            print("FAIL log-in with the new password: %d" % status)
            return 1
        print("ok   set-up address printed (not logged), used once")
        return 0


def main():
    os.makedirs(OUT, exist_ok=True)
    rc = browser_tests()
    rc = setup_address() or rc
    print("run-console: %s" % ("ok" if rc == 0 else "FAILED"))
    return rc


if __name__ == "__main__":
    sys.exit(main())
