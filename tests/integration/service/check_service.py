"""torvane as a system service, as root: `cmake --install` into a scratch prefix (which creates
the service user and gives it the directories), the installed torvane started as root with the
installed configuration on free loopback ports, /proc showing it runs as that user with no
capability left in any thread, mail from smtplib landing in a mailbox of that user with mode
0600, everything under the data and log directories the user's with 0600/0700 and nothing of
the user's outside the directories the unit leaves writable, a start that cannot take its user
refused with the reason; `systemd-analyze verify` on the unit; --help and torvane(8) naming the
same settings; the .deb from cpack listing what the install put down, and installed with dpkg
(then purged) its postinst giving the user its directories; logrotate with the
shipped file forcing a rotation while mail flows, and every line reaching the rotated or the
fresh log exactly once.
Usage: check_service.py BUILD_DIR"""
import glob
import grp
import os
import pwd
import re
import shutil
import smtplib
import stat
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import tvharness  # noqa: E402

BUILD = os.path.abspath(sys.argv[1])
USER = "torvane"
failures = []


def check(ok, what):
    print(("ok: " if ok else "FAIL: ") + what, flush=True)
    if not ok:
        failures.append(what)
    return ok


def run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=kw.pop("timeout", 300), **kw)


def set_keys(path, keys, users):
    """Sets [Torvane] keys in place (the file keeps its owner and mode) and adds [Users] lines."""
    lines = open(path, newline="").read().replace("\r\n", "\n").split("\n")
    out, pending = [], dict(keys)
    for line in lines:
        name = line.split("=", 1)[0].strip()
        if name in pending:
            line = "%s=%s" % (name, pending.pop(name))
        out.append(line)
        if line.strip().lower() == "[torvane]":
            out += ["%s=%s" % kv for kv in pending.items()]
            pending = {}
    out = [l for l in out if l != ""] + ["[Users]"] + users
    with open(path, "r+", newline="") as f:
        f.truncate(0)
        f.write("\r\n".join(out) + "\r\n")


def read_text(path):
    return open(path, errors="replace").read() if os.path.exists(path) else ""


def owner_mode(path):
    st = os.lstat(path)
    return pwd.getpwuid(st.st_uid).pw_name, stat.S_IMODE(st.st_mode)


def proc_ids(status):
    ids = {}
    for line in open(status):
        key, _, value = line.partition(":")
        if key in ("Uid", "Gid", "Groups", "CapEff", "CapPrm"):
            ids[key] = value.split()
    return ids


def installed_files(root, skip):
    found = set()
    for base, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if os.path.join(base, d) not in skip]
        for name in files:
            found.add(os.path.relpath(os.path.join(base, name), root))
    return found


def dpkg(args):
    """dpkg with its arguments; while another package tool holds dpkg's lock it is tried again,
    up to two minutes."""
    for _ in range(120):
        r = run(["dpkg"] + args)
        if r.returncode == 0 or "lock" not in r.stderr:
            return r
        time.sleep(1)
    return r


def install_package(deb):
    """Installs the package into this system and purges it again: its postinst gives the service
    user (created when missing) the directories, and systemd accepts the unit where it lands.
    The machine must not hold a torvane of its own; what the package made is removed after."""
    system_dirs = ("/etc/torvane", "/var/lib/torvane", "/var/log/torvane")
    held = run(["dpkg-query", "-W", "-f=${Status}", "torvane"]).stdout
    if not check("installed" not in held and not any(os.path.exists(d) for d in system_dirs),
                 "no torvane package or directory on this system before the package test"):
        return
    try:
        r = dpkg(["-i", deb])
        if not check(r.returncode == 0, "dpkg -i installs the package: " + r.stderr.strip()[-500:]):
            return
        for path, mode in (("/etc/torvane", 0o700), ("/etc/torvane/torvane.ini", 0o600),
                           ("/var/lib/torvane", 0o700), ("/var/log/torvane", 0o700)):
            check(os.path.exists(path) and owner_mode(path) == (USER, mode),
                  "package: the postinst gave %s to %s, mode %o" % (path, USER, mode))
        r = run(["systemd-analyze", "verify", "/usr/lib/systemd/system/torvane.service"])
        check(r.returncode == 0 and not r.stderr.strip(), "package: systemd-analyze verify accepts the installed unit: "
              + r.stderr.strip())
        r = run(["/usr/sbin/torvane", "--version"])
        check(r.returncode == 0 and r.stdout.startswith("torvane "), "package: /usr/sbin/torvane runs: " + r.stdout.strip())
    finally:
        dpkg(["--purge", "torvane"])
        for d in system_dirs:
            shutil.rmtree(d, ignore_errors=True)


def main():
    if not check(os.geteuid() == 0, "runs as root"):
        return
    had_user = True
    try:
        pwd.getpwnam(USER)
    except KeyError:
        had_user = False
    scratch = tempfile.mkdtemp(prefix="tv-svc-")
    os.chmod(scratch, 0o755)  # the service user walks through it to its directories
    started = []  # the torvane the scenario starts, stopped here whatever happens
    try:
        scenario(scratch, started)
    finally:
        for proc in started:
            tvharness.stop_process(proc)
        shutil.rmtree(scratch, ignore_errors=True)
        if not had_user:
            run(["deluser", "--system", "--quiet", USER])
            run(["delgroup", "--system", "--quiet", USER])


def scenario(scratch, started):
    prefix = os.path.join(scratch, "prefix")
    conf = os.path.join(prefix, "etc/torvane/torvane.ini")
    data = os.path.join(prefix, "var/lib/torvane")
    logdir = os.path.join(prefix, "var/log/torvane")
    unit = os.path.join(prefix, "lib/systemd/system/torvane.service")
    rotate = os.path.join(prefix, "etc/logrotate.d/torvane")

    # 1. The install, and what it put down.
    r = run(["cmake", "--install", BUILD, "--prefix", prefix])
    if not check(r.returncode == 0, "cmake --install into a scratch prefix"):
        print(r.stdout[-2000:], r.stderr[-2000:])
        return
    for rel in ("sbin/torvane", "lib/libtallow.so", "etc/torvane/torvane.ini", "lib/systemd/system/torvane.service",
                "etc/logrotate.d/torvane", "share/man/man8/torvane.8"):
        check(os.path.isfile(os.path.join(prefix, rel)), "installed: " + rel)
    installed = installed_files(prefix, set())
    try:
        service = pwd.getpwnam(USER)
    except KeyError:
        check(False, "the install created the service user '%s'" % USER)
        return
    check(service.pw_uid != 0 and grp.getgrgid(service.pw_gid).gr_name == USER,
          "the install created the system user and group '%s'" % USER)
    for path, mode in ((os.path.dirname(conf), 0o700), (conf, 0o600), (data, 0o700), (logdir, 0o700)):
        check(owner_mode(path) == (USER, mode), "%s: %s, %o (%s, %o)" % ((path, USER, mode) + owner_mode(path)))

    # The usage and the man page name the same added settings, and the page renders cleanly.
    usage = run([os.path.join(prefix, "sbin/torvane"), "--help"]).stdout
    in_usage = set(re.findall(r"^  (\w+)=", usage, re.M))
    page = os.path.join(prefix, "share/man/man8/torvane.8")
    in_page = set(re.findall(r"^\.BI (\w+)=", open(page).read(), re.M))
    check({"ServiceUser", "RunAsRoot"} <= in_usage and in_usage == in_page,
          "--help and torvane(8) list the same added settings: only in --help %s, only in the page %s"
          % (sorted(in_usage - in_page), sorted(in_page - in_usage)))
    r = run(["groff", "-man", "-ww", "-z", page])
    check(r.returncode == 0 and not r.stderr.strip(), "torvane(8) renders without warnings: " + r.stderr.strip())

    # 2. The unit.
    env = dict(os.environ, MANPATH=os.path.join(prefix, "share/man") + ":")
    r = run(["systemd-analyze", "verify", unit], env=env)
    check(r.returncode == 0 and not r.stderr.strip(), "systemd-analyze verify accepts the unit: " + r.stderr.strip())
    text = open(unit).read()
    for want in ("ExecStart=%s/sbin/torvane --config %s -h" % (prefix, conf), "Restart=on-failure",
                 "NoNewPrivileges=yes", "ProtectSystem=strict", "PrivateTmp=yes", "ProtectHome=yes",
                 "RestrictAddressFamilies=", "ReadWritePaths=%s %s %s" % (os.path.dirname(conf), data, logdir)):
        check(want in text, "the unit has " + want)

    # 3. The package holds what the install put down (under /usr instead of the prefix).
    pkg = os.path.join(scratch, "pkg")
    r = run(["cpack", "-G", "DEB", "-B", pkg, "--config", os.path.join(BUILD, "CPackConfig.cmake")], timeout=600)
    debs = glob.glob(os.path.join(pkg, "*.deb"))
    if check(r.returncode == 0 and len(debs) == 1, "cpack -G DEB builds the package"):
        listing = run(["dpkg-deb", "-c", debs[0]]).stdout.splitlines()
        packaged = set()
        for line in listing:
            path = line.split()[-1]
            if path.endswith("/"):
                continue
            path = path[2:] if path.startswith("./") else path
            packaged.add(path[4:] if path.startswith("usr/") else path)
        check(packaged == installed, "dpkg-deb -c lists what the install put down: only packaged %s, only installed %s"
              % (sorted(packaged - installed), sorted(installed - packaged)))
        for d in ("./var/lib/torvane/", "./var/log/torvane/", "./etc/torvane/"):
            check(any(line.endswith(" " + d) for line in listing), "the package has " + d)
        install_package(debs[0])

    # 4. The installed torvane started as root on free loopback ports.
    ports = {k: tvharness.free_port() for k in ("SmtpPort", "SysOptPop", "SysOptFngr", "SysOptPswd", "SysOptCtrl")}
    set_keys(conf, dict({k: str(v) for k, v in ports.items()}, ListenAddress="127.0.0.1", LocalNode="svc.example.test",
                        LocalIP="127.0.0.1", DomainServer="127.0.0.1:9", ConsolePort="0",
                        SmtpsPort="0", Pop3sPort="0", LogFileOptions="4294967295"),
             ["alice=u;Alice;%s/users/alice.mbx;;" % data])
    err = open(os.path.join(scratch, "stderr.txt"), "wb")
    proc = subprocess.Popen([os.path.join(prefix, "sbin/torvane"), "--config", conf, "-h"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err, cwd="/")
    started.append(proc)
    if not check(tvharness.wait_port(ports["SmtpPort"]), "the installed torvane listens for SMTP"):
        print(open(os.path.join(scratch, "stderr.txt"), errors="replace").read()[-2000:])
        return
    uid, gid = str(service.pw_uid), str(service.pw_gid)
    tasks = sorted(glob.glob("/proc/%d/task/*/status" % proc.pid))
    every = {os.path.basename(os.path.dirname(t)): proc_ids(t) for t in tasks}
    ids = every.get(str(proc.pid), {})
    check(ids.get("Uid") == [uid] * 4 and ids.get("Gid") == [gid] * 4 and ids.get("Groups") == [gid],
          "/proc: it runs as %s (%s)" % (USER, ids))
    others = {t: i for t, i in every.items() if i != ids}
    check(len(every) > 0 and not others, "/proc: each of its %d threads alike: %s" % (len(every), others))
    check(int(ids["CapEff"][0], 16) == 0 and int(ids["CapPrm"][0], 16) == 0, "/proc: no capability left")
    log = os.path.join(logdir, "maillog.txt")
    logged = read_text(log)
    check("Running as user '%s'" % USER in logged and "Root given up" in logged, "the log says who it runs as")

    # 5. Mail over SMTP lands in a mailbox of the service user, mode 0600.
    with smtplib.SMTP("127.0.0.1", ports["SmtpPort"], timeout=30) as s:
        s.sendmail("bob@client.example.test", ["alice@svc.example.test"],
                   b"Subject: service\r\n\r\nto the service's mailbox\r\n")
    box = os.path.join(data, "users/alice.mbx")
    arrived = tvharness.wait_until(lambda: os.path.exists(box) and b"to the service's mailbox" in open(box, "rb").read(), 30)
    if check(arrived, "the message reached alice's mailbox"):
        check(owner_mode(box) == (USER, 0o600), "the mailbox is %s's with mode 0600: %s" % (USER, owner_mode(box)))
    wrong = []
    for top in (data, logdir):
        for base, dirs, files in os.walk(top):
            for name in dirs + files:
                path = os.path.join(base, name)
                who, mode = owner_mode(path)
                if who != USER or mode & 0o077:
                    wrong.append("%s %s %o" % (path, who, mode))
    check(not wrong, "every file and directory written is %s's, no access for others: %s" % (USER, wrong))

    # What the unit leaves writable (ProtectSystem=strict) is all it wrote: nothing of the user's
    # exists outside the configuration, data and log directories.
    allowed = (os.path.dirname(conf), data, logdir)
    r = run(["find", "/etc", "/var", "/tmp", "/run", "/srv", "/opt", "/home", "/root", "-xdev", "-user", USER])
    outside = [p for p in r.stdout.split() if not any(p == a or p.startswith(a + "/") for a in allowed)]
    check(not outside, "nothing written outside the unit's ReadWritePaths: %s" % outside[:10])

    # 6. A start as root that cannot take its user is refused, with the reason.
    other = os.path.join(scratch, "refused.ini")
    shutil.copy(conf, other)
    set_keys(other, {"ServiceUser": "tv-no-such-user", "LogFile": os.path.join(scratch, "refused.txt")}, [])
    r = run([os.path.join(prefix, "sbin/torvane"), "--config", other, "-h"], timeout=60)
    reason = "Refusing to run as root: the service user 'tv-no-such-user' does not exist"
    check(r.returncode == 1 and reason in r.stderr, "no service user: refused with exit code 1 (%d): %s"
          % (r.returncode, r.stderr.strip()[-300:]))
    check(reason in open(os.path.join(scratch, "refused.txt"), errors="replace").read(), "the refusal is in the log")
    check(proc.poll() is None, "the service goes on")

    # 7. A forced rotation with the shipped file while messages arrive on an open session: the log
    # moves aside, torvane goes on in a fresh file of its user, and each message's "From:" line is
    # in exactly one of the two, the last ones (sent after logrotate returned) in the fresh file.
    during, after_count, rotate_at = 200, 5, 15
    sent = []

    def send(s, i):
        mark = "rot%03d@client.example.test" % i
        s.sendmail(mark, ["alice@svc.example.test"], b"Subject: r\r\n\r\nrotation\r\n")
        sent.append(mark)

    session = smtplib.SMTP("127.0.0.1", ports["SmtpPort"], timeout=30)
    t = threading.Thread(target=lambda: [send(session, i) for i in range(during)])
    t.start()
    tvharness.wait_until(lambda: len(sent) >= rotate_at, 60)
    state = os.path.join(scratch, "logrotate.state")
    r = run(["logrotate", "--force", "--state", state, rotate])
    rotated_at = len(sent)
    t.join(300)
    for i in range(during, during + after_count):
        send(session, i)
    session.quit()
    check(r.returncode == 0, "logrotate --force with the shipped file: " + (r.stderr.strip() or "no complaint"))
    print("note: rotated after %d of %d messages" % (rotated_at, during), flush=True)
    moved = log + ".1"
    check(os.path.exists(moved), "the log was moved aside to " + moved)
    last = "<rot%03d@" % (during + after_count - 1)
    fresh = tvharness.wait_until(lambda: last in read_text(log), 30)
    if check(fresh, "torvane writes on in a fresh maillog.txt"):
        check(owner_mode(log) == (USER, 0o600), "the fresh log is %s's with mode 0600: %s" % (USER, owner_mode(log)))
    old, new = read_text(moved), read_text(log)
    wrong = {m: (old + new).count("From: <%s>" % m) for m in sent}
    wrong = {m: n for m, n in wrong.items() if n != 1}
    check(len(sent) == during + after_count and not wrong,
          "every message's line is in one of the logs exactly once: %d sent, other counts %s" % (len(sent), wrong))
    check("From: <rot000@" in old and all("From: <rot%03d@" % i in new for i in range(during, during + after_count)),
          "the first lines stay in the moved log, the lines after the rotation are in the fresh one")

    code = proc.poll()
    proc.terminate()
    try:
        code = proc.wait(30)
    except subprocess.TimeoutExpired:
        pass
    err.close()
    tail = open(os.path.join(scratch, "stderr.txt"), "rb").read()
    check(code == 0, "SIGTERM stops it with exit code 0 (%s)" % code)
    check(not any(m in tail for m in tvharness.SANITIZER_MARKS) and b"LeakSanitizer has encountered" not in tail,
          "no sanitizer report: " + tail[-500:].decode(errors="replace"))


main()
if failures:
    print("check_service: %d failure(s)" % len(failures))
    sys.exit(1)
print("check_service: all passed")
