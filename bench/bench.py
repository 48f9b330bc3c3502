"""Runs every benchmark load against torvane and against its peer (postfix for SMTP, delivery and
relay; dovecot for POP3) in the same run, each server a fresh private instance on loopback with
its data on the same disk, and prints one table of figures and ratios (torvane / peer) with the
machine's core count. Timings are figures, never pass/fail: the exit status is 1 only when a load
could not produce its figure (a crash, a time-out, lost or extra mail) and 0 otherwise.

    python3 bench/bench.py --build DIR [--short] [--only NAME,...] [--repeat N] [--keep] [--json FILE]

Loads (NAME): ingest (also gives end to end), ingest_tls (the same over STARTTLS, both sides with
one certificate), latency, pop3, relay, memory.
"""
import argparse
import json
import os
import platform
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import diskprobe  # noqa: E402
import loads  # noqa: E402
import mbox  # noqa: E402
import plot  # noqa: E402
import scale  # noqa: E402
from servers import USER, PASSWORD, DovecotServer, PostfixServer, TorvaneServer, free_port  # noqa: E402

PLANS = {
    "full": {"ingest": (5000, 20, 4096), "ingest_tls": (2000, 20, 4096), "latency": (1000, 4096), "pop3": (10000, 10000),
             "relay": [(2000, 1024), (200, 1048576)], "relay_sessions": 20, "memory": 10000, "timeout": 900,
             "deferred": (50000, 1024, 20, 45), "bigbox": (100000, 1024), "probe": 5000,
             "sweep": ((1, 5, 20, 50), 2000, 1000), "repeat": 5},
    "short": {"ingest": (500, 20, 4096), "ingest_tls": (200, 10, 4096), "latency": (100, 4096), "pop3": (500, 10000),
              "relay": [(200, 1024), (10, 1048576)], "relay_sessions": 20, "memory": 300, "timeout": 180,
              "deferred": (300, 1024, 20, 10), "bigbox": (3000, 1024), "probe": 500,
              "sweep": ((1, 5, 20, 50), 100, 50), "repeat": 1},
}
SINK_HOST = "127.0.0.3"
# Seconds each server is left alone after it starts, so that every load meets it in its steady
# state (torvane re-reads its user directory for two seconds after a write of its configuration,
# which its start-up makes; postfix starts its daemons on first use).
SETTLE = float(os.environ.get("BENCH_SETTLE", "3"))
SIDES = ("torvane", "peer")
# postfix runs one smtpd process for each session (some 1.2 MB of PSS each): the memory load
# holds at most this many sessions there, and its figures per session are the ones to compare.
PEER_SESSIONS = 2000


class Bench:
    def __init__(self, args):
        self.args = args
        self.plan = PLANS["short" if args.short else "full"]
        # A name of its own: the tests' servers use "tv-" directories under the same /tmp.
        self.base = args.dir or tempfile.mkdtemp(prefix="torvane-bench-")
        os.makedirs(self.base, exist_ok=True)
        os.chmod(self.base, 0o755)
        self.results = {}  # (load, side) -> a list of runs: dict of figures, or an error text
        self.plan = dict(self.plan)
        for item in args.count:
            load, _, n = item.partition("=")
            if load not in ("memory", "deferred", "bigbox", "probe") or not n.isdigit() or int(n) < 2:
                raise SystemExit("--count takes memory=N, deferred=N, bigbox=N or probe=N (N >= 2)")
            old = self.plan[load]
            self.plan[load] = (int(n),) + tuple(old[1:]) if isinstance(old, tuple) else int(n)
        self.repeat = args.repeat or self.plan["repeat"]
        self.plot = None
        self.start_load = os.getloadavg()
        self.serial = 0
        self.created = []  # directories of the load now running

    def newdir(self, tag):
        self.serial += 1
        d = os.path.join(self.base, "%02d-%s" % (self.serial, tag))
        os.makedirs(d)
        self.created.append(d)
        return d

    def certificate(self):
        """One self-signed certificate and key for both sides of the TLS load (made once)."""
        cert, key = os.path.join(self.base, "bench-cert.pem"), os.path.join(self.base, "bench-key.pem")
        if not os.path.exists(key):
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                            "-nodes", "-days", "2", "-subj", "/CN=mail.example.test", "-keyout", key,
                            "-out", cert], check=True, capture_output=True, timeout=60)
        return cert, key

    def mta(self, side, tag, settings=None, relay_port=None, process_limit=None, tls=False):
        d = self.newdir("%s-%s" % (side, tag))
        if side == "torvane":
            keys = dict(settings or {})
            if tls:
                keys.update({"TlsCertificate": self.certificate()[0], "TlsKey": self.certificate()[1]})
            if relay_port:
                keys.update({"RoutingMode": "1", "SmartHost": SINK_HOST, "RemoteSmtpPort": str(relay_port)})
            return TorvaneServer(self.args.build, d, keys)
        return PostfixServer(d, relay_host=SINK_HOST if relay_port else None, relay_port=relay_port,
                             process_limit=process_limit, tls=self.certificate() if tls else None)

    def record(self, load, side, fn):
        t0 = time.monotonic()
        runs = self.results.setdefault((load, side), [])
        try:
            runs.append(fn())
            state = "ok"
        except Exception as e:  # a load that cannot give its figure is reported, and fails the run
            runs.append("%s: %s" % (type(e).__name__, e))
            state = "FAILED " + runs[-1]
            if os.environ.get("BENCH_DEBUG"):
                traceback.print_exc()
        print("  %-8s %-8s %5.1f s  %s" % (load, side, time.monotonic() - t0, state), file=sys.stderr, flush=True)
        if not self.args.keep:  # a full run would otherwise hold a few hundred MB of mail
            for d in self.created:
                shutil.rmtree(d, ignore_errors=True)
        self.created = []

    # -- the loads, each against either side ---------------------------------------------------
    def ingest(self, side):
        count, sessions, size = self.plan["ingest"]
        with self.mta(side, "ingest") as srv:
            time.sleep(SETTLE)
            return loads.ingest_and_deliver(srv, count, sessions, size, self.plan["timeout"], srv.dir)

    def ingest_tls(self, side):
        count, sessions, size = self.plan["ingest_tls"]
        with self.mta(side, "ingest-tls", tls=True) as srv:
            time.sleep(SETTLE)
            return loads.ingest_tls(srv, count, sessions, size, self.plan["timeout"])

    def latency(self, side):
        count, size = self.plan["latency"]
        with self.mta(side, "latency") as srv:
            time.sleep(SETTLE)
            return loads.delivery_latency(srv, count, size)

    def pop3(self, side):
        count, size = self.plan["pop3"]
        if side == "torvane":
            srv = self.mta("torvane", "pop3")
            srv.prepare()
            mbox.write_pop_mailbox(srv.mailbox, count, size, leading_blank=True)
        else:
            srv = DovecotServer(self.newdir("peer-pop3"))
            mbox.write_pop_mailbox(srv.mailbox, count, size, leading_blank=False)
        with srv:
            time.sleep(SETTLE)
            stored = mbox.stored_bytes(count, size)
            first = loads.pop3_fetch_all(srv, USER, PASSWORD, count, stored)
            again = loads.pop3_fetch_all(srv, USER, PASSWORD, count, stored)
        return {"first_s": first["seconds"], "first_mb_s": first["mb_s"], "again_s": again["seconds"],
                "again_mb_s": again["mb_s"], "bytes": first["bytes"]}

    def relay(self, side):
        port = free_port(SINK_HOST)
        out = {}
        with self.mta(side, "relay", relay_port=port) as srv:
            time.sleep(SETTLE)
            for count, size in self.plan["relay"]:
                # The short run (CI) checks what arrived, message by message; the full run keeps
                # the sink lean for its figures.
                dump = self.newdir("sink-%s-%d" % (side, size)) if self.args.short else None
                sink = loads.start_sink(SINK_HOST, port, count, srv.dir, "%s-%d" % (side, size), dump)
                r = loads.relay(srv, sink, count, self.plan["relay_sessions"], size, self.plan["timeout"], srv.dir)
                if dump:
                    wrong = mbox.check_ids(loads.sink_ids(dump), count, "%s relay of %d-byte messages" % (side, size))
                    if wrong:
                        raise loads.LoadError(wrong)
                out["rate_%d" % size] = r["rate"]
                out["sink_busy_%d" % size] = r["sink_busy"]
        return out

    def ceiling(self):
        """smtp-source straight into smtp-sink: the relay's upper bound on this machine."""
        out = {}
        d = self.newdir("sink-ceiling")
        for count, size in self.plan["relay"]:
            port = free_port(SINK_HOST)
            sink = loads.start_sink(SINK_HOST, port, count, d, "ceiling-%d" % size)
            r = loads.sink_ceiling(sink, SINK_HOST, port, count, self.plan["relay_sessions"], size,
                                   self.plan["timeout"], d)
            out["rate_%d" % size] = r["rate"]
            out["sink_busy_%d" % size] = r["sink_busy"]
        return out

    def memory(self, side):
        n = self.plan["memory"]
        if side == "peer":
            n = min(n, PEER_SESSIONS)
        limit = n + 100
        # torvane's own ceiling on sessions is 10,000: the load never holds more than `n` at once.
        settings = {"MaxSmtpSessions": str(min(limit, 10000)), "MaxConnections": str(limit)}
        with self.mta(side, "memory", settings=settings, process_limit=limit) as srv:
            time.sleep(SETTLE)
            return scale.many_sessions(srv, n, self.plan["timeout"])

    def probe(self, side):
        """The disk's limit for torvane's commits, batched as the ingest load's sessions allow."""
        count = self.plan["probe"]
        _, sessions, size = self.plan["ingest"]
        # the message and the envelope in front of it
        return diskprobe.commit_rate(self.newdir("disk-probe"), count, sessions, size + 80)

    def deferred(self, side):
        count, size, sessions, idle_s = self.plan["deferred"]
        port = free_port(SINK_HOST)  # nothing listens there until the sink starts
        # The short run lets torvane's outgoing scan run every 5 s (instead of every minute), so
        # that its short idle wait holds a few. The first wait after the queue settles holds one
        # scan period and more: a directory that changed less than a second before it was read
        # is read once more, at the next timed scan, before it is trusted to stay as it was.
        settings = {"OutQueueTime": "5"} if self.args.short else {}
        period = 5 if self.args.short else 60
        with self.mta(side, "deferred", settings=settings, relay_port=port) as srv:
            time.sleep(SETTLE)
            dump = self.newdir("sink-%s-deferred" % side) if self.args.short else None
            return scale.deferred_queue(srv, SINK_HOST, port, count, size, sessions, idle_s,
                                        max(idle_s, period + 10), max(self.plan["timeout"], count / 20.0),
                                        srv.dir, dump)

    def bigbox(self, side):
        count, size = self.plan["bigbox"]
        if side == "torvane":
            srv = self.mta("torvane", "bigbox")
            srv.prepare()
            mbox.write_pop_mailbox(srv.mailbox, count, size, leading_blank=True)
        else:
            srv = DovecotServer(self.newdir("peer-bigbox"))
            mbox.write_pop_mailbox(srv.mailbox, count, size, leading_blank=False)
        with srv:
            time.sleep(SETTLE)
            return scale.big_mailbox(srv, USER, PASSWORD, count)

    def sweep(self, side):
        """Ingest and relay rates with 1, 5, 20 and 50 client sessions, one server for each kind."""
        counts, ingest_n, relay_n = self.plan["sweep"]
        _, _, size = self.plan["ingest"]
        out = {}
        limit = max(counts) + 50
        settings = {"MaxSmtpSessions": str(limit), "MaxConnections": str(limit + 50)}
        with self.mta(side, "sweep-ingest", settings=settings, process_limit=limit) as srv:
            time.sleep(SETTLE)
            for n in counts:
                out["ingest_%d" % n] = scale.sweep_point(srv, "ingest", ingest_n, n, size,
                                                         self.plan["timeout"], srv.dir)
        port = free_port(SINK_HOST)
        with self.mta(side, "sweep-relay", settings=settings, relay_port=port, process_limit=limit) as srv:
            time.sleep(SETTLE)
            for n in counts:
                sink = loads.start_sink(SINK_HOST, port, relay_n, srv.dir, "sweep-%s-%d" % (side, n))
                out["relay_%d" % n] = scale.sweep_point(srv, "relay", relay_n, n, 1024,
                                                        self.plan["timeout"], srv.dir, sink)
        return out

    # -- the table ---------------------------------------------------------------------------------
    def rows(self):
        """(label, unit, A, B, better, aim): A and B are (load, side, key); the ratio is A / B.
        An aim is (what, bound): "ratio>=" or "ratio<=" (the median of the ratios), "a<=" (the
        median of A), or None."""
        p = self.plan
        ic, isess, isize = p["ingest"]
        lc, _ = p["latency"]
        pc, psize = p["pop3"]
        dn = p["deferred"][0]
        bn = p["bigbox"][0]
        tv, peer = "torvane", "peer"

        def pair(load, key):
            return (load, tv, key), (load, peer, key)

        rows = [
            ("1 SMTP ingest, %d msgs x %d B, %d sessions" % (ic, isize, isess), "msg/s") + pair("ingest", "ingest_rate") + ("higher", ("ratio>=", 2.0)),
            ("  against the disk's commit limit (probe)", "msg/s", ("ingest", tv, "ingest_rate"), ("probe", "limit", "rate"), "higher", ("ratio>=", 0.9)),
            ("2 end to end into the mbox, same load", "msg/s") + pair("ingest", "deliver_rate") + ("higher", ("ratio>=", 2.0)),
            ("1t SMTP ingest over STARTTLS, %d msgs, %d sessions" % p["ingest_tls"][:2], "msg/s") + pair("ingest_tls", "ingest_rate") + ("higher", None),
            ("  (end to end into the mbox, same load)", "msg/s") + pair("ingest_tls", "deliver_rate") + ("higher", None),
            ("3 latency 250 -> mbox, p50 (%d msgs)" % lc, "ms") + pair("latency", "p50_ms") + ("lower", ("a<=", 50.0)),
            ("3 latency 250 -> mbox, p99", "ms") + pair("latency", "p99_ms") + ("lower", None),
            ("  (MAIL..250 of one message, p50)", "ms") + pair("latency", "accept_p50_ms") + ("lower", None),
            ("4 POP3 fetch all, %d msgs, %.0f MB" % (pc, pc * psize / 1e6), "s") + pair("pop3", "first_s") + ("lower", None),
            ("4 POP3 fetch all, rate", "MB/s") + pair("pop3", "first_mb_s") + ("higher", ("ratio>=", 1.0)),
            ("  (second session, same mailbox)", "MB/s") + pair("pop3", "again_mb_s") + ("higher", None),
        ]
        for count, size in p["relay"]:
            k = "rate_%d" % size
            rows.append(("5 relay to smtp-sink, %d msgs x %s" % (count, _size(size)), "msg/s") + pair("relay", k)
                        + ("higher", ("ratio>=", 2.0) if size < 65536 else None))
            rows.append(("  against the sink's ceiling (no server)", "msg/s", ("relay", tv, k), ("relay", "ceiling", k),
                         "higher", ("ratio>=", 0.95) if size >= 65536 else None))
            rows.append(("  (smtp-sink CPU / wall time, same run)", "%") + pair("relay", "sink_busy_%d" % size) + ("", None))
        rows += [
            ("6 memory, %d idle SMTP sessions (postfix %d)" % (p["memory"], min(p["memory"], PEER_SESSIONS)), "MB")
            + pair("memory", "mb") + ("lower", None),
            ("  (growth per session)", "KB") + pair("memory", "per_session_kb") + ("lower", None),
            ("  new client's greeting meanwhile, median", "ms") + pair("memory", "greet_ms") + ("lower", ("a<=", 50.0)),
            ("  (slowest of the 20)", "ms") + pair("memory", "greet_max_ms") + ("lower", None),
            ("  (greeting with no other session)", "ms") + pair("memory", "greet_idle_ms") + ("lower", None),
            ("7 deferred queue of %d msgs: CPU per idle min" % dn, "s/min") + pair("deferred", "idle_settled") + ("lower", None),
            ("  (the first window, as the queue settles)", "s/min") + pair("deferred", "idle_full") + ("lower", None),
            ("  with the queue empty, same server", "s/min") + pair("deferred", "idle_empty") + ("lower", None),
            ("  torvane: idle cost queued / empty", "s/min", ("deferred", tv, "idle_settled"), ("deferred", tv, "idle_empty_floor"), "lower", ("ratio<=", 1.5)),
            ("  memory with the queue", "MB") + pair("deferred", "mem_full_mb") + ("lower", None),
            ("  (growth per queued message)", "KB") + pair("deferred", "kb_per_queued") + ("lower", None),
            ("  host back: all delivered (flush asked)", "s") + pair("deferred", "drain_s") + ("lower", ("ratio<=", 1.0)),
            ("8 POP3 mailbox of %d msgs: log-in to STAT" % bn, "s") + pair("bigbox", "login_s") + ("lower", None),
            ("  memory after the log-in", "MB") + pair("bigbox", "mem_mb") + ("lower", None),
            ("  QUIT deleting one message", "s") + pair("bigbox", "quit_s") + ("lower", None),
            ("  log-in again after it", "s") + pair("bigbox", "login_again_s") + ("lower", None),
        ]
        counts, ingest_n, relay_n = p["sweep"]
        for kind, n in (("ingest", ingest_n), ("relay", relay_n)):
            for c in counts:
                rows.append(("9 %s of %d msgs, %d session%s" % (kind, n, c, "" if c == 1 else "s"), "msg/s")
                            + pair("sweep", "%s_%d" % (kind, c)) + ("higher", None))
        return rows

    def column(self, ref):
        """The figures of one (load, side, key) over the runs (None where a run failed), and the
        failures met."""
        load, side, key = ref
        runs = self.results.get((load, side))
        if not runs:
            return None, []
        bad = ["%s (%s): %s" % (load, side, r) for r in runs if isinstance(r, str)]
        values = [None if isinstance(r, str) else r.get(key) for r in runs]
        return values, bad

    def table(self):
        end_load = os.getloadavg()
        header = ("Torvane benchmarks (%s, %d run%s of each side, median [range]) on %d cores (nproc), %s, %s; "
                  "peer: postfix %s / dovecot %s") % (
            "short" if self.args.short else "full", self.repeat, "" if self.repeat == 1 else "s", _nproc(),
            platform.machine(), time.strftime("%Y-%m-%d %H:%M"), _version("postfix"), _version("dovecot"))
        lines = [header,
                 "load average (1, 5, 15 min) at the start %s, at the end %s" % (_load(self.start_load), _load(end_load)),
                 ""]
        fmt = "%-46s %-5s %22s %22s %19s  %-6s %s"
        lines.append(fmt % ("load", "unit", "torvane", "peer / limit", "ratio", "better", "aim (on the median)"))
        lines.append("-" * 150)
        failures = []
        for label, unit, a, b, better, aim in self.rows():
            va, bad_a = self.column(a)
            vb, bad_b = self.column(b)
            failures.extend(bad_a + bad_b)
            if va is None and vb is None:
                continue
            cells = [_spread(v) for v in (va, vb)]
            ratios = []
            if va and vb:
                # Run i of one side against run i of the other: they ran next to each other.
                ratios = [x / y for x, y in zip(va, vb) if isinstance(x, (int, float)) and isinstance(y, (int, float)) and y]
            ratio = _spread(ratios, 2) if ratios else ""
            verdict = ""
            if aim:
                what, bound = aim
                if what.startswith("ratio"):
                    got = statistics.median(ratios) if ratios else None
                    text = "%s %gx" % (what[5:], bound)
                else:
                    ok = [x for x in (va or []) if isinstance(x, (int, float))]
                    got = statistics.median(ok) if ok else None
                    text = "%s %g %s" % (what[1:], bound, unit)
                if got is None:
                    verdict = text
                else:
                    held = got >= bound if what.endswith(">=") else got <= bound
                    verdict = "%s: %s" % (text, "held" if held else "MISSED")
            lines.append(fmt % (label, unit, cells[0], cells[1], ratio, better, verdict))
        lines.append("")
        lines.append("peer: postfix (smtp-source/local(8)/smtp) for 1, 1t (smtpd_tls_security_level = may), 2, 3, 5, 6, 7 and 9 (memory: summed PSS of its"
                     " processes); dovecot pop3d for 4 and 8; limit: the disk probe (torvane's commit pattern,"
                     " nothing else) and smtp-source straight into smtp-sink")
        if self.plot:
            lines.append("plot of 9: " + self.plot)
        for f in sorted(set(failures)):
            lines.append("FAILED " + f)
        return "\n".join(lines), failures

    def run(self):
        order = ["ingest", "ingest_tls", "latency", "pop3", "relay", "memory", "deferred", "bigbox", "sweep"]
        only = self.args.only.split(",") if self.args.only else order
        unknown = [x for x in only if x not in order]
        if unknown:
            raise SystemExit("unknown load: %s (loads: %s)" % (",".join(unknown), ",".join(order)))
        self.start_load = os.getloadavg()
        for load in order:
            if load not in only:
                continue
            # Each side runs `repeat` times, the order alternating: the machine's other work (and
            # the file system's memory of recently deleted files) weighs on whichever side
            # happens to run second, and the median and the range show how much.
            for rep in range(self.repeat):
                for side in (SIDES if rep % 2 == 0 else SIDES[::-1]):
                    self.record(load, side, lambda: getattr(self, load)(side))
                if load == "relay":
                    self.record("relay", "ceiling", self.ceiling)
                if load == "ingest":
                    self.record("probe", "limit", lambda: self.probe("limit"))
        if "sweep" in only:
            self.plot = plot.sweep_png(self.results, self.plan["sweep"], self.args.plot or
                                       os.path.join(self.out_dir(), "sessions.png"), self.args.short)
        text, failures = self.table()
        print(text, flush=True)
        data = {"%s/%s" % k: v for k, v in self.results.items()}
        data["repeat"] = self.repeat
        data["nproc"] = _nproc()
        data["mode"] = "short" if self.args.short else "full"
        data["loadavg"] = {"start": self.start_load, "end": os.getloadavg()}
        with open(os.path.join(self.base, "results.json"), "w") as f:
            json.dump(data, f, indent=1)
        if self.args.json:
            with open(self.args.json, "w") as f:
                json.dump(data, f, indent=1)
        return 1 if failures else 0

    def out_dir(self):
        """Where the plot goes: beside --json, else the work directory when it is kept, else the
        build directory (the work directory is removed at the end)."""
        if self.args.json:
            return os.path.dirname(os.path.abspath(self.args.json))
        if self.args.keep or self.args.dir:
            return self.base
        return self.args.build


def _spread(values, digits=None):
    """median [lowest-highest] of the numbers in `values`; FAILED when a run failed."""
    if values is None:
        return "-"
    if any(v is None for v in values) and not any(isinstance(v, (int, float)) for v in values):
        return "-"
    nums = [v for v in values if isinstance(v, (int, float))]
    if not nums:
        return "-"
    f = (lambda v: "%.*f" % (digits, v)) if digits else _num
    med = f(statistics.median(nums))
    if len(nums) == 1:
        return med
    return "%s [%s-%s]" % (med, f(min(nums)), f(max(nums)))


def _load(avg):
    return "%.2f %.2f %.2f" % tuple(avg)


def _nproc():
    """What nproc prints: the processors this process may run on."""
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 0


def _size(n):
    return "%d MB" % (n >> 20) if n >= 1 << 20 else "%d KB" % (n >> 10) if n >= 1024 else "%d B" % n


def _num(v):
    if v is None:
        return "-"
    if isinstance(v, str):
        return v
    if v >= 1000:
        return "%.0f" % v
    if v >= 10:
        return "%.1f" % v
    return "%.3f" % v if v < 1 else "%.2f" % v


def _version(pkg):
    try:
        with os.popen("dpkg-query -W -f='${Version}' %s-core 2>/dev/null || true" % pkg
                      if pkg == "dovecot" else "dpkg-query -W -f='${Version}' %s 2>/dev/null" % pkg) as f:
            return f.read().strip() or "?"
    except OSError:
        return "?"


def _interrupted(signum, frame):
    raise KeyboardInterrupt("signal %d" % signum)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True, help="build directory holding the optimised torvane")
    ap.add_argument("--short", action="store_true", help="small counts (CI)")
    ap.add_argument("--only", help="comma-separated loads: ingest,ingest_tls,latency,pop3,relay,memory,deferred,bigbox,sweep")
    ap.add_argument("--dir", help="work directory (default: a new temporary directory)")
    ap.add_argument("--keep", action="store_true", help="keep the work directory")
    ap.add_argument("--json", help="also write the figures to this file")
    ap.add_argument("--repeat", type=int, help="runs of each load and side (default: 5, short: 1)")
    ap.add_argument("--plot", help="where to write the plot of the sessions sweep (PNG)")
    ap.add_argument("--count", action="append", default=[], metavar="LOAD=N",
                    help="another message or session count for a load (memory, deferred, bigbox, probe)")
    args = ap.parse_args()
    if os.geteuid() != 0:
        print("the peers run as private instances that need root (postfix master, dovecot)", file=sys.stderr)
        return 2
    # A SIGTERM (the CI time limit) unwinds like Ctrl-C, so that every server started is stopped.
    signal.signal(signal.SIGTERM, _interrupted)
    socket.setdefaulttimeout(None)
    try:
        import resource
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    except (ImportError, ValueError, OSError):
        pass
    b = Bench(args)
    print("work directory: %s" % b.base, file=sys.stderr)
    try:
        return b.run()
    finally:
        if not args.keep and not args.dir:
            shutil.rmtree(b.base, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
