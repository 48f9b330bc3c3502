#!/usr/bin/python3
"""Captures the fuzz seeds of the reply parser: starts nsd (in the foreground, its files in a
temporary directory, on 127.0.0.1 at a free port) with the zones of tests/mx/zones, asks it a
set of MX and A questions, writes each reply as one file into tests/fuzz/mx/corpus/ and stops it.
Run by hand when the zones change: /usr/bin/python3 tests/fuzz/mx/capture_seeds.py"""
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ZONES = os.path.join(HERE, "..", "..", "mx", "zones")
CORPUS = os.path.join(HERE, "corpus")
QUESTIONS = [("multi.mx.test", 15), ("alias.mx.test", 15), ("cnamemx.mx.test", 15),
             ("noglue.mx.test", 15), ("nullmx.mx.test", 15), ("loop1.mx.test", 15),
             ("nosuch.mx.test", 15), ("aonly.mx.test", 15), ("aonly.mx.test", 1),
             ("short.mx.test", 15), ("txt.sub.mx.test", 1), ("mail.other.test", 1),
             ("nosuch.elsewhere", 15)]


def free_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def query(port, name, qtype, qid):
    pkt = struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0)
    pkt += b"".join(bytes([len(l)]) + l.encode() for l in name.split(".")) + b"\0"
    pkt += struct.pack(">HH", qtype, 1)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(0.3)
    try:
        s.sendto(pkt, ("127.0.0.1", port))
        return s.recv(4096)
    except socket.timeout:
        return None
    finally:
        s.close()


def main():
    tmp = tempfile.mkdtemp(prefix="torvane-seeds-")
    port = free_port()
    for z in ("mx.test.zone", "other.test.zone"):
        shutil.copy(os.path.join(ZONES, z), tmp)
    with open(os.path.join(tmp, "nsd.conf"), "w") as f:
        f.write(f"""server:
  ip-address: 127.0.0.1
  port: {port}
  do-ip6: no
  username: ""
  chroot: ""
  zonesdir: "{tmp}"
  database: ""
  zonelistfile: "{tmp}/zone.list"
  xfrdfile: "{tmp}/xfrd.state"
  xfrdir: "{tmp}"
  pidfile: "{tmp}/nsd.pid"
  logfile: "{tmp}/nsd.log"
  server-count: 1
remote-control:
  control-enable: no
zone:
  name: mx.test
  zonefile: mx.test.zone
zone:
  name: other.test
  zonefile: other.test.zone
""")
    nsd = subprocess.Popen(["/usr/sbin/nsd", "-d", "-c", os.path.join(tmp, "nsd.conf")],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           start_new_session=True)
    try:
        for _ in range(50):
            if query(port, "mx.test", 6, 1):
                break
            time.sleep(0.1)
        os.makedirs(CORPUS, exist_ok=True)
        for i, (name, qtype) in enumerate(QUESTIONS):
            reply = query(port, name, qtype, 0x4000 + i)
            if reply is None:
                print("no reply for", name, file=sys.stderr)
                continue
            label = "mx" if qtype == 15 else "a"
            with open(os.path.join(CORPUS, f"nsd-{name.replace('.', '_')}-{label}.bin"), "wb") as f:
                f.write(reply)
    finally:
        os.killpg(nsd.pid, signal.SIGTERM)
        nsd.wait(timeout=10)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
