"""Starts a torvane on loopback with a configuration of its own, for integration tests.

Usage:
    with Torvane(users={"alice": "secret1"}) as tv:
        smtplib.SMTP("127.0.0.1", tv.smtp_port) ...
        tv.mailbox("alice")  -> path of alice's mailbox file
"""
import os
import poplib
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

# What a sanitizer writes when it finds a fault (AddressSanitizer, LeakSanitizer, UBSan).
SANITIZER_MARKS = (b"ERROR: AddressSanitizer", b"ERROR: LeakSanitizer", b"runtime error:",
                   b"SUMMARY: AddressSanitizer", b"SUMMARY: UndefinedBehaviorSanitizer")


class ServerFault(AssertionError):
    """The server under test ended badly: a sanitizer report on its standard error, or an exit
    status other than 0 when it was asked to stop."""


def skips_allowed():
    return os.environ.get("TORVANE_ALLOW_SKIPS", "") not in ("", "0")


def require(condition, why, test=None):
    """A test that cannot set itself up fails, unless TORVANE_ALLOW_SKIPS=1 asks for a skip; a
    skip is written to the file TORVANE_SKIP_LOG names, which the test command lists at its end."""
    if condition:
        return
    if not skips_allowed():
        raise AssertionError("cannot set up: %s (TORVANE_ALLOW_SKIPS=1 skips instead)" % why)
    log = os.environ.get("TORVANE_SKIP_LOG")
    if log:
        with open(log, "a") as f:
            f.write("%s: %s\n" % (test.id() if test is not None else sys.argv[0], why))
    raise unittest.SkipTest(why)


BUILD = os.environ.get("TORVANE_BUILD", os.path.join(os.path.dirname(__file__), "..", "..", "..", "build"))
BINARY = os.path.join(BUILD, "torvane")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def exchange(port, parts, pause=0.3, close_at_once=False, half_close=False, timeout=10.0):
    """Sends each of `parts` in one piece (with `pause` seconds between them) and returns
    everything the server answers until it closes; close_at_once closes without reading,
    half_close ends the sending side first."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        for i, p in enumerate(parts):
            if i:
                time.sleep(pause)
            s.sendall(p)
        if close_at_once:
            return b""
        if half_close:
            s.shutdown(socket.SHUT_WR)
        out = b""
        end = time.time() + timeout
        while time.time() < end:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                break
            out += chunk
        return out
    finally:
        s.close()


def reply_lines(data):
    """The non-empty lines of a server's answer."""
    return [l for l in data.decode("latin-1").split("\r\n") if l]


def stop_process(proc, wait=10):
    """Ends a helper process (a peer server): SIGTERM, then SIGKILL when it has not gone in
    `wait` seconds."""
    if proc and proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(wait)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def wait_until(predicate, timeout=10.0, step=0.05):
    """Calls predicate until it is true or `timeout` seconds have passed; its last answer."""
    end = time.time() + timeout
    while time.time() < end:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def pop_login(port, user, password, apop=False, timeout=20):
    """Whether a POP3 log-in (USER/PASS, or APOP) with these credentials is accepted."""
    p = poplib.POP3("127.0.0.1", port, timeout=timeout)
    try:
        if apop:
            p.apop(user, password)
        else:
            p.user(user)
            p.pass_(password)
        return True
    except poplib.error_proto:
        return False
    finally:
        try:
            p.quit()
        except (poplib.error_proto, OSError):
            pass


def wait_port(port, timeout=15.0, host="127.0.0.1"):
    end = time.time() + timeout
    while time.time() < end:
        try:
            with socket.create_connection((host, port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


class Torvane:
    def __init__(self, users=None, settings=None, records=None, pop3=True, workdir=None):
        self.users = users or {}          # id -> password (mailbox users)
        self.settings = settings or {}    # extra [Torvane] keys
        self.records = records or {}      # id -> raw [Users] record ("a;root", "f;x@y", ...)
        self.pop3 = pop3
        self.own_dir = workdir is None
        self.dir = workdir or tempfile.mkdtemp(prefix="tv-")
        self.proc = None
        self.smtp_port = int(self.settings.get("SmtpPort", free_port()))
        self.pop_port = int(self.settings.get("SysOptPop", free_port()))
        # The TLS ports are off unless a test gives them (a free port of its own).
        self.smtps_port = int(self.settings.get("SmtpsPort", 0))
        self.pop3s_port = int(self.settings.get("Pop3sPort", 0))
        self.config = os.path.join(self.dir, "torvane.ini")

    # -- configuration -------------------------------------------------------------------
    def write_config(self):
        for sub in ("users", "in", "out"):
            os.makedirs(os.path.join(self.dir, sub), exist_ok=True)
        keys = {
            "UserDirectory": os.path.join(self.dir, "users") + "/",
            "SystemIncoming": os.path.join(self.dir, "in") + "/",
            "SystemOutgoing": os.path.join(self.dir, "out") + "/",
            "LocalNode": "mail.example.test",
            "LocalIP": "127.0.0.1",
            "VerifyNode": "False",
            "VerifyIncoming": "False",
            "ListenAddress": "127.0.0.1",
            "SmtpPort": str(self.smtp_port),
            "SysOptPop": str(self.pop_port),
            "SmtpsPort": str(self.smtps_port),
            "Pop3sPort": str(self.pop3s_port),
            "DomainServer": "127.0.0.1:9",
            "SmartHost": "",
            "LogFileOptions": "4294967295",
            "LogFile": os.path.join(self.dir, "maillog.txt"),
            # Every test client comes from one loopback address: the tests that hold many
            # sessions at once must not meet the limit per address (its own tests set it).
            "MaxSmtpSessionsPerAddress": "10000",
            "MaxPopSessionsPerAddress": "10",
            # The console only where a test asks for it (on a free port of its own): never on the
            # default port, which another server may hold.
            "ConsolePort": "0",
            # The tests run as root in directories of their own that only root may write; a
            # start as root that hands over to the service account is tested on its own.
            "RunAsRoot": "True",
        }
        keys.update({k: str(v) for k, v in self.settings.items()})
        lines = ["[Torvane]"] + ["%s=%s" % kv for kv in keys.items()]
        lines.append("[Users]")
        for uid in self.users:
            lines.append("%s=u;%s;%s;;" % (uid, uid, os.path.join(self.dir, "users", uid + ".mbx")))
        for uid, rec in self.records.items():
            lines.append("%s=%s" % (uid, rec))
        with open(self.config, "w", newline="") as f:
            f.write("\r\n".join(lines) + "\r\n")
        os.chmod(self.config, 0o600)
        for uid, pw in self.users.items():
            if pw:
                self.set_password(uid, pw)

    def set_password(self, uid, password):
        r = subprocess.run([BINARY, "--config", self.config, "--set-password", uid],
                           input=(password + "\n").encode(), capture_output=True, timeout=30)
        if r.returncode != 0:
            raise RuntimeError("set-password failed: %s" % r.stderr.decode(errors="replace"))

    # -- life cycle ----------------------------------------------------------------------
    def start(self, wait=True):
        if not os.path.exists(self.config):
            self.write_config()
        self.out = open(os.path.join(self.dir, "stdout.txt"), "ab")
        # Standard error is kept apart, so that a sanitizer's report is found and shown.
        self.err_path = os.path.join(self.dir, "stderr.txt")
        self.err = open(self.err_path, "ab")
        self.err_from = self.err.tell()
        self.proc = subprocess.Popen([BINARY, "--config", self.config, "/h"],
                                     stdin=subprocess.DEVNULL, stdout=self.out, stderr=self.err)
        if wait and not wait_port(self.smtp_port):
            self.stop()
            raise RuntimeError("torvane did not start; log:\n" + self.log())
        return self

    def stop(self, sig=signal.SIGTERM, timeout=30):
        """Stops the server with `sig` and returns its exit status. Raises ServerFault when its
        standard error holds a sanitizer report, or when it was asked to stop (SIGTERM, SIGINT)
        or had already ended and its status is not 0."""
        if not self.proc:
            return None
        asked = self.proc.poll() is None
        if asked:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                asked = False
                self.fault = "did not end within %d s of signal %d" % (timeout, sig)
        code = self.proc.returncode
        self.proc = None
        self.err.close()
        self.out.close()
        report = self.stderr_text(self.err_from)
        fault = getattr(self, "fault", None)
        self.fault = None
        if any(mark.decode() in report for mark in SANITIZER_MARKS):
            fault = "a sanitizer report"
        elif fault is None and code != 0 and (not asked or sig in (signal.SIGTERM, signal.SIGINT)):
            fault = "exit status %s %s" % (code, "on signal %d" % sig if asked else "before it was stopped")
        if fault:
            raise ServerFault("torvane in %s: %s; its standard error:\n%s" % (self.dir, fault, report[-20000:]))
        return code

    def stderr_text(self, start=0):
        try:
            with open(self.err_path, "rb") as f:
                f.seek(start)
                return f.read().decode("latin-1")
        except (OSError, AttributeError):
            return ""

    def kill(self):
        return self.stop(signal.SIGKILL)

    def __enter__(self):
        return self.start()

    def __exit__(self, kind, value, tb):
        try:
            self.stop()
        except ServerFault as fault:
            if kind is None:
                raise
            # The test failed already: its own failure is reported; the server's is shown too.
            print(fault, file=sys.stderr)
        finally:
            if self.own_dir and not os.environ.get("TV_KEEP"):
                shutil.rmtree(self.dir, ignore_errors=True)

    # -- inspection ----------------------------------------------------------------------
    def mailbox(self, uid):
        return os.path.join(self.dir, "users", uid + ".mbx")

    def log(self):
        try:
            with open(os.path.join(self.dir, "maillog.txt"), "rb") as f:
                return f.read().decode("latin-1")
        except OSError:
            return ""

    def wait_for(self, predicate, timeout=10.0, step=0.05):
        return wait_until(predicate, timeout, step)
