#!/usr/bin/python3
"""Installs from the build's distribution directory (BUILD/dist) and checks what each
installation leaves. Usage: check_installer.py BUILD. Prints ok/FAIL lines; exits 1 on a failure.

- a distribution whose files were compressed with Debian's mscompress expands byte for byte;
- a fresh install answered on the terminal (standard input) creates the directory and seeds the
  configuration;
- a reinstall keeping the configuration leaves it as it was, adds only missing aliases, and keeps
  the operator's list-server help file; one replacing it backs it up to torvane.inb;
- an install over a directory whose lock a running server holds is refused, and one with a
  damaged distribution file fails; both leave the installation as it was;
- the installed torvane starts, uses the installed library, and takes a message over SMTP.
"""
import fcntl
import hashlib
import os
import shutil
import signal
import smtplib
import socket
import subprocess
import sys
import tempfile
import time

BUILD = os.path.abspath(sys.argv[1])
DIST = os.path.join(BUILD, "dist")
SRC = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
TEXTS = ["manifest.txt", "bugs.txt", "startlst.txt", "listrcrd.txt", "readme.txt"]
failures = 0


def check(cond, what):
    global failures
    print(("ok: " if cond else "FAIL: ") + what)
    if not cond:
        failures += 1


def run_installer(dist, args, stdin=""):
    p = subprocess.run([os.path.join(dist, "itorvane")] + args, input=stdin, capture_output=True,
                       text=True, timeout=300)
    return p.returncode, p.stdout + p.stderr


def ini(path):
    """The file's sections as {section: {key: value}}, names lower-cased (first match wins)."""
    out, sec = {}, None
    with open(path, "rb") as f:
        for raw in f.read().decode("latin-1").split("\r\n"):
            line = raw.strip()
            if not line or line.startswith(";"):
                continue
            if line.startswith("[") and line.endswith("]"):
                sec = out.setdefault(line[1:-1].lower(), {})
            elif "=" in line and sec is not None:
                k, v = line.split("=", 1)
                sec.setdefault(k.strip().lower(), v.strip())
    return out


def set_keys(path, section, keys):
    """Sets keys of one section in place, CR LF kept: a key that is there gets its new value, the
    others go at the end of the section (a small editor for the test's own use)."""
    lines = open(path, "rb").read().decode("latin-1").split("\r\n")
    left = {k.lower(): (k, v) for k, v in keys.items()}
    begin = next((i for i, l in enumerate(lines) if l.strip().lower() == f"[{section.lower()}]"), None)
    if begin is None:
        lines += [f"[{section}]"]
        begin = len(lines) - 1
    end = next((i for i in range(begin + 1, len(lines)) if lines[i].strip().startswith("[")), len(lines))
    for i in range(begin + 1, end):
        name = lines[i].split("=", 1)[0].strip().lower()
        if "=" in lines[i] and name in left:
            k, v = left.pop(name)
            lines[i] = f"{k}={v}"
    while end > begin + 1 and lines[end - 1].strip() == "":
        end -= 1
    lines[end:end] = [f"{k}={v}" for k, v in left.values()]
    open(path, "wb").write("\r\n".join(lines).encode("latin-1"))


def snapshot(d):
    m = {}
    for root, dirs, files in os.walk(d):
        for n in files:
            p = os.path.join(root, n)
            if n == "torvane.lck":
                continue
            with open(p, "rb") as f:
                m[os.path.relpath(p, d)] = (hashlib.sha256(f.read()).hexdigest(), os.stat(p).st_mode & 0o777)
        for n in dirs:
            m[os.path.relpath(os.path.join(root, n), d) + "/"] = "dir"
    return m


def same_bytes(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        return fa.read() == fb.read()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, limit=60):
    end = time.time() + limit
    while time.time() < end and proc.poll() is None:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.2)
    return False


work = tempfile.mkdtemp(prefix="tv-installer-")
try:
    originals = {n: os.path.join(SRC, "installer", "dist", n) for n in TEXTS + ["torvane.ini"]}
    originals["torvane"] = os.path.join(BUILD, "torvane")
    originals["libtallow.so"] = os.path.join(BUILD, "tallow", "libtallow.so")

    # 1. A distribution compressed with mscompress, installed into a fresh directory by options.
    msdist = os.path.join(work, "msdist")
    os.mkdir(msdist)
    shutil.copy2(os.path.join(DIST, "itorvane"), msdist)
    for name, path in originals.items():
        shutil.copy(path, os.path.join(msdist, name))
    subprocess.run(["mscompress"] + list(originals), cwd=msdist, check=True, capture_output=True)
    for name in originals:
        os.unlink(os.path.join(msdist, name))
    t1 = os.path.join(work, "t1")
    rc, out = run_installer(msdist, ["--yes", "--dir", t1, "--no-aliases"])
    check(rc == 0 and "Torvane v1.07 daemon was installed successfully." in out,
          "install from a distribution compressed with mscompress")
    for name, path in originals.items():
        if name != "torvane.ini":
            check(same_bytes(path, os.path.join(t1, name)), f"{name} expanded byte for byte")
    check(os.stat(os.path.join(t1, "torvane")).st_mode & 0o777 == 0o755, "torvane is executable")
    check(os.stat(os.path.join(t1, "torvane.ini")).st_mode & 0o777 == 0o600, "torvane.ini is 0600")

    # 2. A fresh install from the build's distribution, answered on the terminal: proceed, the
    # directory without its final "/", create it, add the aliases.
    t2 = os.path.join(work, "deep", "t2")
    rc, out = run_installer(DIST, [], stdin=f"y\n{t2}\ny\ny\n")
    check(rc == 0 and "Enter directory to install program to:" in out and
          "The directory you specified does not exist.  Would you like to create it?" in out,
          "terminal install into a directory it creates")
    d2 = t2 + "/"
    cfg = ini(os.path.join(t2, "torvane.ini"))
    check(all(cfg["torvane"].get(k.lower()) == d2 for k in ("SystemIncoming", "SystemOutgoing", "UserDirectory")),
          "the three directories are the install directory")
    check(cfg["users"].get("root") == f"u;System Root;{d2}root.mbx;", "root is a user with its mailbox")
    check(all(cfg["users"].get(a) == "a;root" for a in ("unknown", "mail-daemon", "postmaster")),
          "unknown, mail-daemon and postmaster are aliases of root")
    check(all(cfg["users"].get(a) == "a;listserver" for a in ("listserv", "listproc", "majordomo")),
          "the list server's aliases are there")
    check(cfg["torvane"].get("smtpport") == "2525", "the distribution's own settings are kept")
    check(not os.path.exists(os.path.join(t2, "torvane.inb")), "no backup for a new configuration")
    check(not any(n.startswith(".itorvane-") for n in os.listdir(t2)), "no staging directory left")

    # 3. Reinstall keeping the configuration.
    conf = os.path.join(t2, "torvane.ini")
    set_keys(conf, "Torvane", {"SmartHost": "relay.example.org", "UserDirectory": "/srv/mail/"})
    set_keys(conf, "Users", {"listserv": "f;lists@example.org"})
    text = open(conf, "rb").read().replace(b"listproc=a;listserver\r\n", b"")
    open(conf, "wb").write(text)
    with open(os.path.join(t2, "listrcrd.txt"), "wb") as f:
        f.write(b"Our own list-server help.\r\n")
    with open(os.path.join(t2, "readme.txt"), "wb") as f:
        f.write(b"old\r\n")
    before = open(conf, "rb").read()
    rc, out = run_installer(DIST, ["--yes", "--dir", t2, "--config", "keep", "--no-aliases"])
    check(rc == 0 and open(conf, "rb").read() == before, "keep without aliases: torvane.ini byte for byte")
    rc, out = run_installer(DIST, ["--yes", "--dir", t2, "--config", "keep", "--aliases"])
    cfg = ini(conf)
    check(rc == 0 and cfg["users"].get("listserv") == "f;lists@example.org",
          "keep with aliases: an existing entry named listserv is left alone")
    check(cfg["users"].get("listproc") == "a;listserver", "keep with aliases: the missing alias is added")
    check(cfg["torvane"].get("smarthost") == "relay.example.org" and cfg["torvane"].get("userdirectory") == "/srv/mail/",
          "keep: the settings are not written again")
    check(open(os.path.join(t2, "listrcrd.txt"), "rb").read() == b"Our own list-server help.\r\n",
          "keep: the operator's list-server help file stays")
    check(same_bytes(os.path.join(t2, "readme.txt"), originals["readme.txt"]), "keep: the other files are new")
    check(not os.path.exists(os.path.join(t2, "torvane.inb")), "keep: no backup")

    # 4. Reinstall replacing it, with a backup.
    old = open(conf, "rb").read()
    rc, out = run_installer(DIST, ["--yes", "--dir", t2, "--config", "replace", "--backup", "--no-aliases"])
    cfg = ini(conf)
    check(rc == 0 and open(os.path.join(t2, "torvane.inb"), "rb").read() == old, "replace: torvane.inb holds the old file")
    check("smarthost" not in cfg["torvane"] and cfg["torvane"].get("userdirectory") == d2,
          "replace: the new configuration with the install directory")
    check("listserv" not in cfg["users"] and cfg["users"].get("postmaster") == "a;root",
          "replace: built-in users only, no aliases asked for")
    check(same_bytes(os.path.join(t2, "listrcrd.txt"), originals["listrcrd.txt"]), "replace: the new help file")

    # 5. Refused over a running server: the lock of the directory is held.
    snap = snapshot(t2)
    fd = os.open(os.path.join(t2, "torvane.lck"), os.O_RDWR | os.O_CREAT, 0o600)
    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    rc, out = run_installer(DIST, ["--yes", "--dir", t2, "--config", "replace", "--backup", "--aliases"])
    os.close(fd)
    check(rc == 1 and f"A Torvane server is running on {d2}" in out and
          "Torvane v1.07 daemon was not installed successfully." in out, "refused while the lock is held")
    check(snapshot(t2) == snap, "the refused install changed nothing")

    # 6. A damaged distribution file (the last of the list) stops the install; nothing changes.
    bad = os.path.join(work, "baddist")
    shutil.copytree(DIST, bad)
    data = open(os.path.join(bad, "readme.txt_"), "rb").read()
    open(os.path.join(bad, "readme.txt_"), "wb").write(data[:len(data) - 3])
    rc, out = run_installer(bad, ["--yes", "--dir", t2, "--config", "replace", "--backup", "--aliases"])
    check(rc == 1 and "Unable to install file: readme.txt_. Installation aborted." in out,
          "a damaged file fails the install with its name")
    check(snapshot(t2) == snap, "the failed install left the old installation as it was")

    # 7. The installed torvane starts from its directory and takes mail.
    t3 = os.path.join(work, "t3")
    rc, out = run_installer(DIST, ["--yes", "--dir", t3, "--aliases"])
    check(rc == 0, "install for the start")
    ports = {k: free_port() for k in ("SmtpPort", "SysOptPop", "SysOptFngr", "SysOptPswd", "SysOptCtrl", "ConsolePort")}
    set_keys(os.path.join(t3, "torvane.ini"), "Torvane",
             dict({k: str(v) for k, v in ports.items()}, InQueueTime="5", LocalNode="localhost",
                  SmtpsPort="0", Pop3sPort="0"))
    proc = subprocess.Popen([os.path.join(t3, "torvane"), "/h"], cwd=work, stdout=subprocess.DEVNULL,
                            stderr=open(os.path.join(work, "torvane.err"), "wb"))
    try:
        up = wait_port(ports["SmtpPort"], proc)
        check(up, "the installed torvane listens for SMTP")
        if up:
            maps = open(f"/proc/{proc.pid}/maps").read()
            check(os.path.join(t3, "libtallow.so") in maps, "it runs with the installed libtallow.so")
            with smtplib.SMTP("127.0.0.1", ports["SmtpPort"], timeout=30) as s:
                s.ehlo("installer.test")
                refused = s.sendmail("tester@installer.test", ["postmaster@localhost"],
                                     "Subject: installed\r\n\r\nHello from the installer test.\r\n")
            check(refused == {}, "it accepts a message for postmaster")
            mbx = os.path.join(t3, "root.mbx")
            end = time.time() + 60
            while time.time() < end and not (os.path.exists(mbx) and b"Hello from the installer test." in open(mbx, "rb").read()):
                time.sleep(0.25)
            check(os.path.exists(mbx) and b"Hello from the installer test." in open(mbx, "rb").read(),
                  "the message reaches root's mailbox in the install directory")
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            rc = proc.wait(30)
        except subprocess.TimeoutExpired:
            proc.kill()
            rc = proc.wait()
        check(rc == 0, "torvane stops cleanly")
        if rc != 0:
            print(open(os.path.join(work, "torvane.err"), "rb").read().decode("latin-1")[-3000:])
finally:
    shutil.rmtree(work, ignore_errors=True)

print("installer: all checks passed" if failures == 0 else f"installer: {failures} check(s) failed")
sys.exit(1 if failures else 0)
