"""One posting to a mailing list of N remote members (5,000 by default) through torvane, against
Postfix expanding an alias of the same N addresses, both relaying to the same kind of smtp-sink
on 127.0.0.3 in the same run. The figure is the time from the end of the submission to the
moment the sink holds every member's copy, and members per second; the run fails (exit 1) unless
every member got exactly one copy on both sides. Timings are figures, never pass/fail.

    python3 bench/list_bench.py --build DIR [--members N] [--repeat N] [--keep]

Run as root (the private postfix instance), after bench/run.sh has built DIR (or any Release
build of torvane).
"""
import argparse
import collections
import os
import shutil
import smtplib
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from servers import PostfixServer, TorvaneServer, free_port  # noqa: E402

SINK_HOST = "127.0.0.3"
SMTP_SINK = "/usr/sbin/smtp-sink"
SETTLE = float(os.environ.get("BENCH_SETTLE", "3"))


def members(n):
    return ["m%05d@remote.example.net" % i for i in range(n)]


class DumpSink:
    """smtp-sink that dumps every message (with its X-Rcpt-Args lines) under one directory."""

    def __init__(self, workdir, port):
        self.dir = os.path.join(workdir, "sink")
        os.makedirs(self.dir)
        self.port = port
        self.proc = subprocess.Popen([SMTP_SINK, "-u", "root", "-d", os.path.join(self.dir, "%M%S."),
                                      "%s:%d" % (SINK_HOST, port), "256"],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        time.sleep(0.3)

    def recipients(self):
        got = collections.Counter()
        for root, _dirs, files in os.walk(self.dir):
            for n in files:
                try:
                    with open(os.path.join(root, n), "rb") as f:
                        for line in f:
                            if line.startswith(b"X-Rcpt-Args: <"):
                                got[line[len(b"X-Rcpt-Args: <"):].split(b">")[0].decode()] += 1
                            elif not line.startswith(b"X-"):
                                break
                except OSError:
                    pass
        return got

    def messages(self):
        return sum(len(files) for _r, _d, files in os.walk(self.dir))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)


def posting(to):
    return ("From: Poster <poster@client.example>\r\nTo: %s\r\nSubject: list benchmark\r\n"
            "Message-Id: <bench@client.example>\r\n\r\n%s" % (to, "a line of the posting\r\n" * 40))


def run_side(side, build, workdir, addresses, timeout):
    port = free_port(SINK_HOST)
    sink = DumpSink(workdir, port)
    try:
        if side == "torvane":
            cfl = os.path.join(workdir, "big.cfl")
            lines = ["[Configuration]", "ListId=0001", "ClosedList=False", "[Users]",
                     "NumUsers=%d" % len(addresses), "ActualUsers=%d" % len(addresses)]
            lines += ["User%d=r;%s;M" % (i + 1, a) for i, a in enumerate(addresses)]
            with open(cfl, "w", newline="") as f:
                f.write("\r\n".join(lines) + "\r\n")
            srv = TorvaneServer(build, os.path.join(workdir, "tv"), settings={
                "RoutingMode": "1", "SmartHost": SINK_HOST, "RemoteSmtpPort": str(port)})
            srv.tv.records["big"] = "l;Big;%s;root" % cfl
            rcpt = "big@mail.example.test"
        else:
            srv = PostfixServer(os.path.join(workdir, "pf"), relay_host=SINK_HOST, relay_port=port)
            srv.write_config()
            aliases = os.path.join(srv.etc, "aliases")
            with open(aliases, "a") as f:
                f.write("big: " + ",\n\t".join(addresses) + "\n")
            subprocess.run(["/usr/sbin/postalias", "-c", srv.etc, "hash:" + aliases], check=True, timeout=60)
            srv.write_config = lambda: None  # keep the alias table just written
            rcpt = "big@peer.example.test"
        with srv:
            time.sleep(SETTLE)
            with smtplib.SMTP("127.0.0.1", srv.smtp_port, timeout=60) as s:
                s.sendmail("poster@client.example", [rcpt], posting(rcpt))
            t0 = time.monotonic()
            want = len(addresses)
            got = collections.Counter()
            while time.monotonic() < t0 + timeout:
                got = sink.recipients()
                if len(got) >= want:
                    break
                time.sleep(0.05)
            seconds = time.monotonic() - t0
            time.sleep(2)  # anything sent twice arrives meanwhile
            got = sink.recipients()
            messages = sink.messages()
        wrong = [a for a in addresses if got.get(a, 0) != 1]
        extra = [a for a in got if a not in set(addresses)]
        if wrong or extra:
            raise RuntimeError("%s: %d members without exactly one copy (%s...), %d unknown" % (
                side, len(wrong), ", ".join(wrong[:3]), len(extra)))
        return {"seconds": seconds, "rate": want / seconds, "transactions": messages}
    finally:
        sink.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--members", type=int, default=5000)
    ap.add_argument("--repeat", type=int, default=2)
    ap.add_argument("--timeout", type=int, default=600)
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args()
    top = tempfile.mkdtemp(prefix="tv-listbench-")
    os.chmod(top, 0o755)  # postfix's daemons run as postfix and must reach their directories
    addresses = members(args.members)
    best = {}
    try:
        for r in range(args.repeat):
            for side in (("torvane", "postfix") if r % 2 == 0 else ("postfix", "torvane")):
                d = os.path.join(top, "%s-%d" % (side, r))
                os.makedirs(d, mode=0o755)
                res = run_side(side, args.build, d, addresses, args.timeout)
                print("%-8s run %d: %7.2f s  %8.1f members/s  %4d transactions" % (
                    side, r + 1, res["seconds"], res["rate"], res["transactions"]), flush=True)
                if side not in best or res["rate"] > best[side]["rate"]:
                    best[side] = res
    except Exception as e:  # a figure that cannot be had fails the run
        print("FAIL %s" % e)
        return 1
    finally:
        if not args.keep:
            shutil.rmtree(top, ignore_errors=True)
    t, p = best["torvane"], best["postfix"]
    print("one posting to %d remote members, delivered to smtp-sink (best of %d, %d cores)" % (
        args.members, args.repeat, len(os.sched_getaffinity(0))))
    print("  torvane  %8.1f members/s  (%.2f s, %d transactions)" % (t["rate"], t["seconds"], t["transactions"]))
    print("  postfix  %8.1f members/s  (%.2f s, %d transactions)" % (p["rate"], p["seconds"], p["transactions"]))
    print("  ratio torvane / postfix: %.2fx  (aim: >= 1x)" % (t["rate"] / p["rate"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
