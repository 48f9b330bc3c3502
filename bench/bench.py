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
import subprocess
import sys
import tempfile
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import loads  # noqa: E402
import mbox  # noqa: E402
from servers import USER, PASSWORD, DovecotServer, PostfixServer, TorvaneServer, free_port  # noqa: E402

PLANS = {
    "full": {"ingest": (5000, 20, 4096), "ingest_tls": (2000, 20, 4096), "latency": (1000, 4096), "pop3": (10000, 10000),
             "relay": [(2000, 1024), (200, 1048576)], "relay_sessions": 20, "memory": 1000, "timeout": 900},
    "short": {"ingest": (500, 20, 4096), "ingest_tls": (200, 10, 4096), "latency": (100, 4096), "pop3": (500, 10000),
              "relay": [(200, 1024), (10, 1048576)], "relay_sessions": 20, "memory": 100, "timeout": 180},
}
SINK_HOST = "127.0.0.3"
# Seconds each server is left alone after it starts, so that every load meets it in its steady
# state (torvane re-reads its user directory for two seconds after a write of its configuration,
# which its start-up makes; postfix starts its daemons on first use).
SETTLE = float(os.environ.get("BENCH_SETTLE", "3"))
SIDES = ("torvane", "peer")


class Bench:
    def __init__(self, args):
        self.args = args
        self.plan = PLANS["short" if args.short else "full"]
        # A name of its own: the tests' servers use "tv-" directories under the same /tmp.
        self.base = args.dir or tempfile.mkdtemp(prefix="torvane-bench-")
        os.makedirs(self.base, exist_ok=True)
        os.chmod(self.base, 0o755)
        self.results = {}  # (load, side) -> a list of runs: dict of figures, or an error text
        self.repeat = args.repeat or (1 if args.short else 2)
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
        limit = n + 100
        settings = {"MaxSmtpSessions": str(limit), "MaxConnections": str(limit)}
        with self.mta(side, "memory", settings=settings, process_limit=limit) as srv:
            time.sleep(SETTLE)
            return loads.idle_sessions(srv, n, self.plan["timeout"])

    # -- the table ---------------------------------------------------------------------------------
    def rows(self):
        p = self.plan
        ic, isess, isize = p["ingest"]
        lc, _ = p["latency"]
        pc, psize = p["pop3"]
        rows = [
            ("ingest", "ingest_rate", "1 SMTP ingest, %d msgs x %d B, %d sessions" % (ic, isize, isess), "msg/s", "higher", ">= 1.5x"),
            ("ingest", "deliver_rate", "2 end to end into the mbox, same load", "msg/s", "higher", ">= 2x"),
            ("ingest_tls", "ingest_rate", "1t SMTP ingest over STARTTLS, %d msgs, %d sessions" % p["ingest_tls"][:2],
             "msg/s", "higher", ""),
            ("ingest_tls", "deliver_rate", "  (end to end into the mbox, same load)", "msg/s", "higher", ""),
            ("latency", "p50_ms", "3 latency 250 -> mbox, p50 (%d msgs)" % lc, "ms", "lower", "<= 50 ms"),
            ("latency", "p99_ms", "3 latency 250 -> mbox, p99", "ms", "lower", ""),
            ("latency", "accept_p50_ms", "  (MAIL..250 of one message, p50)", "ms", "lower", ""),
            ("pop3", "first_s", "4 POP3 fetch all, %d msgs, %.0f MB" % (pc, pc * psize / 1e6), "s", "lower", ""),
            ("pop3", "first_mb_s", "4 POP3 fetch all, rate", "MB/s", "higher", ">= 1x"),
            ("pop3", "again_mb_s", "  (second session, same mailbox)", "MB/s", "higher", ""),
        ]
        for count, size in p["relay"]:
            rows.append(("relay", "rate_%d" % size, "5 relay to smtp-sink, %d msgs x %s" % (count, _size(size)), "msg/s", "higher", ">= 1x"))
            rows.append(("relay", "sink_busy_%d" % size, "  (smtp-sink CPU / wall time, same run)", "%", "with:rate_%d" % size, ""))
        rows += [
            ("memory", "mb", "6 memory, %d idle SMTP sessions" % p["memory"], "MB", "lower", "<= 50 MB"),
            ("memory", "per_session_kb", "  (growth per session)", "KB", "lower", ""),
        ]
        return rows

    def table(self):
        header = "Torvane benchmarks (%s, best of %d) on %d cores (nproc), %s, %s; peer: postfix %s / dovecot %s" % (
            "short" if self.args.short else "full", self.repeat, _nproc(), platform.machine(),
            time.strftime("%Y-%m-%d %H:%M"), _version("postfix"), _version("dovecot"))
        lines = [header, ""]
        fmt = "%-46s %-6s %12s %12s %8s  %-7s %s"
        lines.append(fmt % ("load", "unit", "torvane", "peer", "tv/peer", "better", "aim"))
        lines.append("-" * 110)
        failures = []
        for load, key, label, unit, better, aim in self.rows():
            cells = []
            for side in SIDES:
                runs = self.results.get((load, side))
                if not runs:
                    cells.append(None)
                    continue
                bad = [r for r in runs if isinstance(r, str)]
                if bad:
                    cells.append("FAILED")
                    failures.extend("%s (%s): %s" % (load, side, r) for r in bad)
                    continue
                if better.startswith("with:"):  # a figure of the run that gave the best of another
                    lead = better[5:]
                    ok = [r for r in runs if r.get(lead) is not None and r.get(key) is not None]
                    cells.append(max(ok, key=lambda r: r[lead])[key] if ok else None)
                    continue
                values = [r[key] for r in runs if r.get(key) is not None]
                cells.append((max if better == "higher" else min)(values) if values else None)
            if all(c is None for c in cells):
                continue
            ratio = ""
            if all(isinstance(c, (int, float)) for c in cells) and cells[1] and not better.startswith("with:"):
                ratio = "%.2f" % (cells[0] / cells[1])
            lines.append(fmt % (label, unit, _num(cells[0]), _num(cells[1]), ratio,
                                "" if better.startswith("with:") else better, aim))
        lines.append("")
        lines.append("peer: postfix (smtp-source/local(8)/smtp) for 1, 1t (smtpd_tls_security_level = may), 2, 3, 5 and 6 (summed PSS of its processes);"
                     " dovecot pop3d for 4")
        failures.extend("relay ceiling: %s" % r for r in self.results.get(("relay", "ceiling"), [])
                        if isinstance(r, str))
        ceiling = [r for r in self.results.get(("relay", "ceiling"), []) if not isinstance(r, str)]
        if ceiling:
            parts = []
            for count, size in self.plan["relay"]:
                best = max(ceiling, key=lambda r: r["rate_%d" % size])
                parts.append("%s %s msg/s (sink %s %% busy)" % (_size(size), _num(best["rate_%d" % size]),
                                                                _num(best["sink_busy_%d" % size])))
            lines.append("relay ceiling, smtp-source straight into smtp-sink (no server): " + ", ".join(parts))
        for f in sorted(set(failures)):
            lines.append("FAILED " + f)
        return "\n".join(lines), failures

    def run(self):
        order = ["ingest", "ingest_tls", "latency", "pop3", "relay", "memory"]
        only = self.args.only.split(",") if self.args.only else order
        for load in order:
            if load not in only:
                continue
            # Each side runs `repeat` times, the order alternating, and the table shows each
            # side's best figure: the machine's other work (and the file system's memory of
            # recently deleted files) weighs on whichever side happens to run second.
            for rep in range(self.repeat):
                for side in (SIDES if rep % 2 == 0 else SIDES[::-1]):
                    self.record(load, side, lambda: getattr(self, load)(side))
                if load == "relay":
                    self.record("relay", "ceiling", self.ceiling)
        text, failures = self.table()
        print(text, flush=True)
        data = {"%s/%s" % k: v for k, v in self.results.items()}
        data["repeat"] = self.repeat
        data["nproc"] = _nproc()
        data["mode"] = "short" if self.args.short else "full"
        with open(os.path.join(self.base, "results.json"), "w") as f:
            json.dump(data, f, indent=1)
        if self.args.json:
            with open(self.args.json, "w") as f:
                json.dump(data, f, indent=1)
        return 1 if failures else 0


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
    ap.add_argument("--only", help="comma-separated loads: ingest,ingest_tls,latency,pop3,relay,memory")
    ap.add_argument("--dir", help="work directory (default: a new temporary directory)")
    ap.add_argument("--keep", action="store_true", help="keep the work directory")
    ap.add_argument("--json", help="also write the figures to this file")
    ap.add_argument("--repeat", type=int, help="runs of each load and side, best shown (default: 2, short: 1)")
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
