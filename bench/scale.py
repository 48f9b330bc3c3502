"""The loads that show how a server's cost grows with the work. Each runs against a started server
of either side, is bounded in count and time, and returns a dict of figures; one that cannot
finish raises loads.LoadError.

    idle_cost        CPU seconds per minute over a wait in which nobody talks to the server
                     (the scheduler's nanoseconds, read per thread)
    deferred_queue   N messages for a host that does not answer: the idle cost and memory while
                     they wait (against the same with the queue empty), then the time until the
                     host, back, has them all
    many_sessions    N idle SMTP sessions held open: memory per session, and how long a new
                     client waits for its greeting meanwhile
    big_mailbox      POP3 on a large mailbox: the log-in (to the answer of STAT), the server's
                     memory then, and a QUIT that deletes one message
    sweep_point      ingest or relay with a given number of client sessions (for the plot)
"""
import os
import socket
import statistics
import subprocess
import time

import loads
import mbox

RCPT_DOMAIN = "remote.example.net"  # the deferred mail's recipients: the host a flush names


def _run_ns(srv):
    """Nanoseconds on a CPU of each living thread of the server (the scheduler's own count, far
    finer than the clock ticks of /proc/PID/stat)."""
    out = {}
    for p in srv.pids():
        task = "/proc/%d/task" % p
        try:
            tids = os.listdir(task)
        except OSError:
            continue
        for t in tids:
            try:
                with open("%s/%s/schedstat" % (task, t)) as f:
                    out[int(t)] = int(f.read().split()[0])
            except (OSError, ValueError, IndexError):
                pass
    return out


def idle_cost(srv, seconds):
    """CPU seconds per minute of `seconds` in which nobody talks to the server, from the
    scheduler's per-thread counts in nanoseconds (an idle wait costs a few clock ticks at most,
    which would make a ratio of two waits one of small whole numbers). The threads are read
    twice a second: one that ends in the wait counts up to its last reading, and one that starts
    in it counts whole. (A child's clock ticks move into its parent's count only when it ends,
    all of them at once: a process started long before the wait would put its whole life into
    it.)"""
    loads._check_alive(srv)
    seen = {}  # tid -> [count at the start of the wait (0 for one born in it), last count]

    def read(first):
        for tid, ns in _run_ns(srv).items():
            if tid in seen:
                seen[tid][1] = ns
            else:
                seen[tid] = [ns if first else 0, ns]

    t0 = time.monotonic()
    read(True)
    end = t0 + seconds
    while True:
        now = time.monotonic()
        if now >= end:
            break
        time.sleep(min(0.5, end - now))
        read(False)
    loads._check_alive(srv)
    wall = time.monotonic() - t0
    return 60.0 * sum(last - first for first, last in seen.values()) / 1e9 / wall


def _wait_queue(srv, count, timeout, what):
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        loads._check_alive(srv)
        total, deferred = srv.queue_counts()
        last = (total, deferred)
        # (a message between two queues may show in both for a moment)
        if total == count and deferred == count:
            return
        time.sleep(0.2)
    raise loads.LoadError("%s: %d of %d messages %s after %d s (%d in its queue)" % (
        srv.name, last[1] if last else 0, count, what, timeout, last[0] if last else 0))


def deferred_queue(srv, host, port, count, size, sessions, idle_s, first_s, timeout, workdir, dump=None):
    """`srv` relays to host:port, where nothing listens yet. `first_s` is the first wait after
    the queue settles, which holds what the server does once then: it should hold one period of
    the server's timed outgoing scan."""
    loads._check_alive(srv)
    idle_empty = idle_cost(srv, idle_s)
    mem_empty = loads.memory_kb(srv)
    out_path = os.path.join(workdir, "smtp-source-deferred-%s.txt" % srv.name)
    with open(out_path, "wb") as out:
        proc = loads._smtp_source(srv.smtp_port, sessions, count, size, "carol@" + RCPT_DOMAIN, out)
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            raise loads.LoadError("smtp-source did not finish in %d s" % timeout)
    if proc.returncode != 0:
        raise loads._source_failed(proc, out_path)
    t_fill = time.monotonic()
    _wait_queue(srv, count, timeout, "waiting for a retry")
    settle_s = time.monotonic() - t_fill
    # The first window holds whatever the server does once, when the queue has just settled (the
    # last readings of its directories); the second shows what waiting costs from then on.
    idle_full = idle_cost(srv, first_s)
    idle_settled = idle_cost(srv, idle_s)
    mem_full = loads.memory_kb(srv)
    sink = loads.start_sink(host, port, count, workdir, "deferred-%s" % srv.name, dump)
    t0 = time.monotonic()
    try:
        asked = srv.flush(RCPT_DOMAIN)
        deadline = t0 + timeout
        usage = None
        while time.monotonic() < deadline:
            pid, _status, usage = os.wait4(sink.pid, os.WNOHANG)
            if pid:
                sink.returncode = 0
                break
            usage = None
            loads._check_alive(srv)
            time.sleep(0.01)
        drain = time.monotonic() - t0
    finally:
        if sink.returncode is None and sink.poll() is None:
            sink.kill()
            sink.wait()
    if usage is None:
        raise loads.LoadError("the sink got fewer than %d messages in %d s after the host came back" % (count, timeout))
    if dump:
        wrong = mbox.check_ids(loads.sink_ids(dump), count, "%s deferred queue at the sink" % srv.name)
        if wrong:
            raise loads.LoadError(wrong)
    # An idle server may show almost nothing in a short wait: the ratio of the two costs is taken
    # against at least a millisecond a minute.
    floor = 0.001
    return {"idle_empty": idle_empty, "idle_full": idle_full, "idle_settled": idle_settled,
            "idle_empty_floor": max(idle_empty, floor),
            "mem_empty_mb": mem_empty / 1024.0, "mem_full_mb": mem_full / 1024.0,
            "kb_per_queued": (mem_full - mem_empty) / float(count),
            "settle_s": settle_s, "drain_s": drain, "drain_rate": count / drain, "flush_taken": asked}


def _greet_ms(port, timeout=30):
    t0 = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        data = b""
        while b"\n" not in data:
            got = s.recv(512)
            if not got:
                break
            data += got
        ms = (time.monotonic() - t0) * 1000.0
        if not data.startswith(b"220"):
            raise loads.LoadError("a new client was greeted with %r" % data[:60])
        s.sendall(b"QUIT\r\n")
    return ms


def many_sessions(srv, count, timeout, probes=20):
    """Holds count - 1 idle sessions, then greets `probes` new clients one at a time (so that
    `count` sessions are open at the most)."""
    base_greet = [_greet_ms(srv.smtp_port) for _ in range(5)]
    before = loads.memory_kb(srv)
    socks = []
    deadline = time.monotonic() + timeout
    try:
        # All connections first, then every greeting: the server greets them while more come.
        for _ in range(count - 1):
            if time.monotonic() > deadline:
                raise loads.LoadError("only %d of %d sessions opened in %d s" % (len(socks), count - 1, timeout))
            socks.append(socket.create_connection(("127.0.0.1", srv.smtp_port), timeout=60))
        for i, s in enumerate(socks):
            data = b""
            while b"\n" not in data:
                if time.monotonic() > deadline:
                    raise loads.LoadError("%d of %d sessions greeted in %d s" % (i, len(socks), timeout))
                got = s.recv(512)
                if not got:
                    raise loads.LoadError("session %d closed before its greeting" % (i + 1))
                data += got
            if not data.startswith(b"220"):
                raise loads.LoadError("session %d greeted with %r" % (i + 1, data[:60]))
        time.sleep(1.0)
        loads._check_alive(srv)
        after = loads.memory_kb(srv)
        greet = [_greet_ms(srv.smtp_port) for _ in range(probes)]
        socks[-1].sendall(b"NOOP\r\n")
        if not socks[-1].recv(512).startswith(b"250"):
            raise loads.LoadError("the last idle session did not answer NOOP")
    finally:
        for s in socks:
            s.close()
    return {"mb": after / 1024.0, "base_mb": before / 1024.0,
            "per_session_kb": (after - before) / float(count - 1),
            "greet_ms": statistics.median(greet), "greet_max_ms": max(greet),
            "greet_idle_ms": statistics.median(base_greet)}


class _Pop:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=600)
        self.f = self.sock.makefile("rb")

    def command(self, text):
        if text:
            self.sock.sendall(text.encode() + b"\r\n")
        reply = self.f.readline()
        if not reply.startswith(b"+OK"):
            raise loads.LoadError("POP3 %s: %r" % (text.split()[0] if text else "greeting", reply[:80]))
        return reply

    def close(self):
        self.f.close()
        self.sock.close()


def big_mailbox(srv, user, password, count):
    t0 = time.monotonic()
    c = _Pop(srv.pop_port)
    c.command("")
    c.command("USER " + user)
    c.command("PASS " + password)
    n = int(c.command("STAT").split()[1])
    login = time.monotonic() - t0
    if n != count:
        raise loads.LoadError("STAT says %d messages, %d expected" % (n, count))
    mem = loads.memory_kb(srv)
    c.command("DELE %d" % (count // 2))
    t1 = time.monotonic()
    c.command("QUIT")
    # The deletion is done when the server ends the session.
    c.f.read()
    quit_s = time.monotonic() - t1
    c.close()
    t2 = time.monotonic()
    c = _Pop(srv.pop_port)
    c.command("")
    c.command("USER " + user)
    c.command("PASS " + password)
    left = int(c.command("STAT").split()[1])
    again = time.monotonic() - t2
    c.command("QUIT")
    c.close()
    if left != count - 1:
        raise loads.LoadError("after a QUIT that deleted one of %d messages, STAT says %d" % (count, left))
    return {"login_s": login, "mem_mb": mem / 1024.0, "quit_s": quit_s, "login_again_s": again}


def sweep_point(srv, kind, count, sessions, size, timeout, workdir, sink=None):
    """kind "ingest": smtp-source into bob's mailbox (rate until smtp-source is done and until
    the mailbox holds them all); kind "relay": through the server into `sink`."""
    if kind == "ingest":
        r = loads.ingest_and_deliver(srv, count, sessions, size, timeout, workdir)
        return r["ingest_rate"]
    r = loads.relay(srv, sink, count, sessions, size, timeout, workdir)
    return r["rate"]
