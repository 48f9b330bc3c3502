"""The benchmark loads. Each runs against a started server of either side (torvane or its peer),
is bounded in count and time, and returns a dict of figures; a load that cannot finish raises
LoadError with the reason.

    ingest_and_deliver  smtp-source, N sessions, M messages of S bytes to bob: the rate at which the
                        server accepted them (smtp-source done) and at which they all reached the
                        mailbox
    ingest_tls          the same ingest over STARTTLS: N smtplib sessions (threads), each EHLO,
                        STARTTLS, EHLO, then its share of the messages; accepted rate and the
                        rate at which they all reached the mailbox
    delivery_latency    one message at a time over one smtplib session: time from the "250" after
                        the final "." until the message is in the mailbox (p50, p99)
    pop3_fetch_all      log in, STAT, RETR every message, QUIT: seconds and MB/s
    relay               smtp-source to remote recipients, through the server to smtp-sink: messages
                        per second until the sink has them all
    sink_ceiling        the same load straight into smtp-sink (no server): what bounds the relay
    idle_sessions       open N SMTP sessions, read each greeting, then the server's memory
"""
import concurrent.futures
import os
import smtplib
import socket
import ssl
import subprocess
import time

from mbox import MboxCounter, check_ids, message_bytes, message_ids

SMTP_SOURCE = "/usr/sbin/smtp-source"
SMTP_SINK = "/usr/sbin/smtp-sink"
SENDER = "alice@client.example.test"


class LoadError(Exception):
    pass


def _check_alive(srv):
    if hasattr(srv, "alive") and not srv.alive():
        raise LoadError("%s is no longer running" % srv.name)


def _smtp_source(port, sessions, count, size, rcpt, out, host="127.0.0.1"):
    cmd = [SMTP_SOURCE, "-4", "-s", str(sessions), "-m", str(count), "-l", str(size), "-M", "client.example.test",
           "-f", SENDER, "-t", rcpt, "%s:%d" % (host, port)]
    return subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)


def _source_failed(proc, out_path):
    with open(out_path, "rb") as f:
        text = f.read().decode(errors="replace")[-500:]
    return LoadError("smtp-source exited with %s: %s" % (proc.returncode, text.strip()))


def ingest_and_deliver(srv, count, sessions, size, timeout, workdir):
    counter = MboxCounter(srv.mailbox)
    base = counter.count()
    start = counter.offset  # what this run appends is checked
    out_path = os.path.join(workdir, "smtp-source-%s-%d.txt" % (srv.name, sessions))
    with open(out_path, "wb") as out:
        t0 = time.monotonic()
        proc = _smtp_source(srv.smtp_port, sessions, count, size, srv.local_rcpt, out)
        ingest = deliver = None
        deadline = t0 + timeout
        try:
            while time.monotonic() < deadline and (ingest is None or deliver is None):
                if ingest is None and proc.poll() is not None:
                    ingest = time.monotonic() - t0
                    if proc.returncode != 0:
                        raise _source_failed(proc, out_path)
                if deliver is None and counter.count() - base >= count:
                    deliver = time.monotonic() - t0
                if ingest is None or deliver is None:
                    time.sleep(0.002)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    if ingest is None:
        raise LoadError("smtp-source did not finish in %d s" % timeout)
    if deliver is None:
        _check_alive(srv)
        raise LoadError("only %d of %d messages reached the mailbox in %d s" % (counter.count() - base, count, timeout))
    time.sleep(0.2)
    extra = counter.count() - base - count
    if extra:
        raise LoadError("%d more messages than were sent reached the mailbox" % extra)
    # Each message once: smtp-source gives every message an id of its own.
    with open(srv.mailbox, "rb") as f:
        f.seek(start)
        wrong = check_ids(message_ids(f.read()), count, "%s mailbox" % srv.name)
    if wrong:
        raise LoadError(wrong)
    return {"ingest_s": ingest, "ingest_rate": count / ingest, "deliver_s": deliver, "deliver_rate": count / deliver}


def ingest_tls(srv, count, sessions, size, timeout):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    counter = MboxCounter(srv.mailbox)
    base = counter.count()
    deadline = time.monotonic() + timeout

    def session(k):
        s = smtplib.SMTP("127.0.0.1", srv.smtp_port, timeout=60)
        s.ehlo("client.example.test")
        if not s.has_extn("starttls"):
            raise LoadError("%s offers no STARTTLS" % srv.name)
        s.starttls(context=ctx)
        s.ehlo("client.example.test")
        for i in range(k, count, sessions):
            if time.monotonic() > deadline:
                raise LoadError("STARTTLS ingest did not finish in %d s" % timeout)
            s.sendmail(SENDER, [srv.local_rcpt], message_bytes(i, size))
        s.quit()

    t0 = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(sessions) as pool:
        for f in [pool.submit(session, k) for k in range(sessions)]:
            f.result()
    ingest = time.monotonic() - t0
    deliver = None
    while time.monotonic() < deadline:
        if counter.count() - base >= count:
            deliver = time.monotonic() - t0
            break
        time.sleep(0.002)
    if deliver is None:
        _check_alive(srv)
        raise LoadError("only %d of %d messages reached the mailbox in %d s" % (counter.count() - base, count, timeout))
    time.sleep(0.2)
    extra = counter.count() - base - count
    if extra:
        raise LoadError("%d more messages than were sent reached the mailbox" % extra)
    with open(srv.mailbox, "rb") as f:
        wrong = check_ids(message_ids(f.read()), count, "%s mailbox" % srv.name)
    if wrong:
        raise LoadError(wrong)
    return {"ingest_s": ingest, "ingest_rate": count / ingest, "deliver_s": deliver, "deliver_rate": count / deliver}


def _percentile(values, q):
    s = sorted(values)
    if not s:
        return float("nan")
    k = min(len(s) - 1, max(0, int(round(q / 100.0 * len(s) + 0.5)) - 1))
    return s[k]


def delivery_latency(srv, count, size, timeout_each=10.0):
    counter = MboxCounter(srv.mailbox)
    have = counter.count()
    body = ("Subject: latency probe\r\nFrom: %s\r\nTo: %s\r\n\r\n" % (SENDER, srv.local_rcpt)) + \
        ("x" * 74 + "\r\n") * max(1, size // 76)
    lat, accept = [], []
    with smtplib.SMTP("127.0.0.1", srv.smtp_port, timeout=30) as s:
        s.ehlo("client.example.test")
        for _ in range(count):
            t0 = time.monotonic()
            s.sendmail(SENDER, [srv.local_rcpt], body)
            t250 = time.monotonic()
            deadline = t250 + timeout_each
            have += 1
            while counter.count() < have:
                if time.monotonic() > deadline:
                    _check_alive(srv)
                    raise LoadError("a message did not reach the mailbox within %.0f s of its 250" % timeout_each)
            lat.append(time.monotonic() - t250)
            accept.append(t250 - t0)
    return {"p50_ms": _percentile(lat, 50) * 1000, "p99_ms": _percentile(lat, 99) * 1000,
            "accept_p50_ms": _percentile(accept, 50) * 1000}


class _PopClient:
    """A minimal POP3 client: one command at a time, large reads, no per-line work."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""

    def line(self):
        while b"\r\n" not in self.buf:
            data = self.sock.recv(65536)
            if not data:
                raise LoadError("POP3 server closed the connection")
            self.buf += data
        head, _, self.buf = self.buf.partition(b"\r\n")
        return head

    def command(self, text):
        self.sock.sendall(text.encode() + b"\r\n")
        reply = self.line()
        if not reply.startswith(b"+OK"):
            raise LoadError("POP3 %s: %s" % (text.split()[0], reply.decode(errors="replace")))
        return reply

    def multiline(self):
        """Reads to the terminating line; returns the number of bytes of the message text."""
        got = len(self.buf)
        tail = b"\r\n" + self.buf[-3:]
        if (b"\r\n" + self.buf).endswith(b"\r\n.\r\n"):
            self.buf = b""
            return got - 3
        self.buf = b""
        while True:
            data = self.sock.recv(1 << 20)
            if not data:
                raise LoadError("POP3 server closed the connection during a message")
            got += len(data)
            tail = (tail + data)[-5:]
            if tail == b"\r\n.\r\n":
                return got - 3


def pop3_fetch_all(srv, user, password, expect, expect_bytes=None):
    """Fetches every message; with expect_bytes (the stored texts' total), fails when what came
    is short of it, or longer by more than a few header lines a message (a server may add some)."""
    t0 = time.monotonic()
    c = _PopClient(srv.pop_port)
    if not c.line().startswith(b"+OK"):
        raise LoadError("no POP3 greeting")
    c.command("USER " + user)
    c.command("PASS " + password)
    n = int(c.command("STAT").split()[1])
    if n != expect:
        raise LoadError("STAT says %d messages, %d expected" % (n, expect))
    total = 0
    for i in range(1, n + 1):
        c.command("RETR %d" % i)
        total += c.multiline()
    c.command("QUIT")
    c.sock.close()
    seconds = time.monotonic() - t0
    if expect_bytes is not None and not (expect_bytes <= total <= expect_bytes + 200 * expect):
        raise LoadError("%s handed out %d bytes for %d messages holding %d" % (srv.name, total, n, expect_bytes))
    return {"seconds": seconds, "bytes": total, "mb_s": total / 1e6 / seconds}


def start_sink(host, port, count, workdir, tag, dump=None):
    """smtp-sink for `count` messages; with `dump` (a directory) it keeps each message there, so
    that what arrived can be checked (sink_ids), at some cost to its speed."""
    out = open(os.path.join(workdir, "smtp-sink-%s.txt" % tag), "wb")
    cmd = [SMTP_SINK, "-u", "nobody", "-M", str(count)]
    if dump:
        os.chmod(dump, 0o777)
        cmd += ["-d", os.path.join(dump, "m.")]
    proc = subprocess.Popen(cmd + ["%s:%d" % (host, port), "1000"],
                            stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
    out.close()
    end = time.monotonic() + 10
    while time.monotonic() < end:
        try:
            socket.create_connection((host, port), timeout=0.5).close()
            return proc
        except OSError:
            if proc.poll() is not None:
                break
            time.sleep(0.02)
    proc.kill()
    proc.wait()
    raise LoadError("smtp-sink did not start on %s:%d" % (host, port))


def relay(srv, sink, count, sessions, size, timeout, workdir):
    """`sink` is a started smtp-sink that exits after `count` messages (one per recipient)."""
    out_path = os.path.join(workdir, "smtp-source-relay-%s-%d.txt" % (srv.name, size))
    return _feed_sink("127.0.0.1", srv.smtp_port, sink, count, sessions, size, timeout, out_path, srv)


def sink_ceiling(sink, host, port, count, sessions, size, timeout, workdir):
    """The same load from smtp-source straight into `sink` (started for `count` messages), no
    server between: the most the sink takes, which bounds what either server can relay."""
    out_path = os.path.join(workdir, "smtp-source-ceiling-%d.txt" % size)
    return _feed_sink(host, port, sink, count, sessions, size, timeout, out_path)


def _feed_sink(host, port, sink, count, sessions, size, timeout, out_path, srv=None):
    """smtp-source to a remote recipient through host:port (a server, or the sink itself) until
    `sink` exits with all `count` messages: seconds, messages per second, and how busy the sink
    was. The sink is one process: when its CPU time comes near the wall time, it is what bounds
    the rate, whichever server feeds it."""
    with open(out_path, "wb") as out:
        t0 = time.monotonic()
        proc = _smtp_source(port, sessions, count, size, "carol@remote.example.net", out, host=host)
        deadline = t0 + timeout
        usage = None
        try:
            while time.monotonic() < deadline:
                pid, _status, usage = os.wait4(sink.pid, os.WNOHANG)
                if pid:
                    sink.returncode = 0  # reaped here, for its CPU time
                    break
                usage = None
                if proc.poll() is not None and proc.returncode != 0:
                    # Fed straight, smtp-source loses its connections when the sink exits, which
                    # may come a moment before this loop sees the exit.
                    pid, _status, usage = os.wait4(sink.pid, 0) if _exits_soon(sink) else (0, 0, None)
                    if pid:
                        sink.returncode = 0
                        break
                    raise _source_failed(proc, out_path)
                time.sleep(0.002)
            done = time.monotonic() - t0
        finally:
            for p in (proc, sink):
                if p.poll() is None:
                    p.kill()
                    p.wait()
    if usage is None:
        if srv:
            _check_alive(srv)
        raise LoadError("smtp-sink did not get %d messages in %d s" % (count, timeout))
    sink_cpu = usage.ru_utime + usage.ru_stime
    return {"seconds": done, "rate": count / done, "sink_busy": 100.0 * sink_cpu / done}


def _exits_soon(proc, seconds=1.0):
    """Whether `proc` is a zombie within `seconds` (not reaped: os.wait4 can still read its usage)."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            with open("/proc/%d/stat" % proc.pid) as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    return True
        except OSError:
            return False
        time.sleep(0.005)
    return False


def _rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def _pss_kb(pid):
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def memory_kb(srv):
    """torvane: its resident size; the peer (many processes): the sum of their proportional sizes."""
    pids = srv.pids()
    if len(pids) == 1:
        return _rss_kb(pids[0])
    return sum(_pss_kb(p) for p in pids)


def idle_sessions(srv, count, timeout):
    before = memory_kb(srv)
    socks = []
    deadline = time.monotonic() + timeout
    try:
        for _ in range(count):
            if time.monotonic() > deadline:
                raise LoadError("only %d of %d sessions opened in %d s" % (len(socks), count, timeout))
            s = socket.create_connection(("127.0.0.1", srv.smtp_port), timeout=30)
            socks.append(s)
            greeting = s.recv(512)
            if not greeting.startswith(b"220"):
                raise LoadError("session %d greeted with %r" % (len(socks), greeting[:60]))
        time.sleep(0.5)
        _check_alive(srv)
        after = memory_kb(srv)
        # every session still open: a NOOP on the last one answers
        socks[-1].sendall(b"NOOP\r\n")
        if not socks[-1].recv(512).startswith(b"250"):
            raise LoadError("the last session did not answer NOOP")
    finally:
        for s in socks:
            s.close()
    return {"mb": after / 1024.0, "base_mb": before / 1024.0,
            "per_session_kb": (after - before) / float(count)}


def sink_ids(dump):
    """The message ids of everything a dumping smtp-sink kept in `dump`."""
    ids = message_ids(b"")
    for name in os.listdir(dump):
        with open(os.path.join(dump, name), "rb") as f:
            ids.update(message_ids(f.read()))
    return ids
