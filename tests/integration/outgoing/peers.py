"""Real peers for the outgoing-delivery tests, all on loopback: an nsd name server serving MX
records for test domains from a temporary directory, smtp-sink processes that dump every message
they take, and a small scripted SMTP sink (asyncio) whose answer to each RCPT a test chooses.
"""
import asyncio
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time

from tvharness import stop_process


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_tcp_port(addresses):
    """A port that is free on every one of the loopback addresses."""
    for _ in range(50):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        ok = True
        for a in addresses:
            try:
                with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as t:
                    t.bind((a, port))
            except OSError:
                ok = False
        if ok:
            return port
    raise RuntimeError("no common free port")


def dns_query(port, name, qtype=15, timeout=1.0):
    """One query to 127.0.0.1:port; returns the answer count or None."""
    qid = 0x1234
    q = struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0)
    for label in name.rstrip(".").split("."):
        q += bytes([len(label)]) + label.encode()
    q += b"\x00" + struct.pack(">HH", qtype, 1)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        s.sendto(q, ("127.0.0.1", port))
        try:
            data, _ = s.recvfrom(4096)
        except OSError:
            return None
    return struct.unpack(">HHHHHH", data[:12])[3]


class Nsd:
    """nsd serving one zone ("test.") with the given records, e.g.
    ["m2 IN MX 10 mx1.m2", "mx1.m2 IN A 127.0.0.10"]."""

    def __init__(self, records, zone="test"):
        self.dir = tempfile.mkdtemp(prefix="tv-nsd-")
        os.chmod(self.dir, 0o755)
        self.port = free_udp_port()
        self.zone = zone
        lines = ["$ORIGIN %s." % zone, "$TTL 300",
                 "@ IN SOA ns.%s. admin.%s. 1 3600 600 86400 300" % (zone, zone),
                 "@ IN NS ns.%s." % zone, "ns IN A 127.0.0.1"] + list(records)
        with open(os.path.join(self.dir, "zone.db"), "w") as f:
            f.write("\n".join(lines) + "\n")
        conf = """server:
    ip-address: 127.0.0.1@{port}
    port: {port}
    do-ip6: no
    zonesdir: "{d}"
    username: ""
    chroot: ""
    pidfile: "{d}/nsd.pid"
    database: ""
    xfrdfile: "{d}/xfrd.state"
    zonelistfile: "{d}/zone.list"
    logfile: "{d}/nsd.log"
    server-count: 1
    verbosity: 1
remote-control:
    control-enable: no
zone:
    name: "{zone}"
    zonefile: "{d}/zone.db"
""".format(port=self.port, d=self.dir, zone=zone)
        self.conf = os.path.join(self.dir, "nsd.conf")
        with open(self.conf, "w") as f:
            f.write(conf)
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(["nsd", "-d", "-c", self.conf], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.STDOUT)
        end = time.time() + 15
        while time.time() < end:
            if dns_query(self.port, "ns." + self.zone, 1, 0.3):
                return self
            if self.proc.poll() is not None:
                break
            time.sleep(0.1)
        log = ""
        try:
            log = open(os.path.join(self.dir, "nsd.log")).read()
        except OSError:
            pass
        self.stop()
        raise RuntimeError("nsd did not start: " + log)

    def stop(self):
        stop_process(self.proc)
        self.proc = None
        shutil.rmtree(self.dir, ignore_errors=True)


class Sink:
    """smtp-sink on address:port, dumping each message into its own directory."""

    def __init__(self, address, port):
        self.address = address
        self.port = port
        self.dir = tempfile.mkdtemp(prefix="tv-sink-")
        self.proc = None

    def start(self):
        args = ["smtp-sink", "-c", "-d", os.path.join(self.dir, "%H%M%S."), "%s:%d" % (self.address, self.port), "64"]
        if os.geteuid() == 0:
            args[1:1] = ["-u", "root"]
        self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        end = time.time() + 10
        while time.time() < end:
            try:
                with socket.create_connection((self.address, self.port), timeout=0.5) as s:
                    s.recv(100)
                    s.sendall(b"QUIT\r\n")
                return self
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("smtp-sink did not start")

    def messages(self):
        out = []
        for n in sorted(os.listdir(self.dir)):
            with open(os.path.join(self.dir, n), "rb") as f:
                out.append(f.read().decode("latin-1"))
        return out

    def recipients(self):
        rc = []
        for m in self.messages():
            for line in m.splitlines():
                if line.startswith("X-Rcpt-Args: <"):
                    rc.append(line[len("X-Rcpt-Args: <"):].split(">")[0])
        return rc

    def stop(self):
        stop_process(self.proc)
        shutil.rmtree(self.dir, ignore_errors=True)


class ScriptedSink:
    """An SMTP sink whose reply to "RCPT TO:<x>" is rcpt_reply(x) and to "MAIL FROM:<x>"
    mail_reply(x) (default "250 ok"), and whose EHLO reply offers `extensions` (XTRN among them
    is answered "250 OK"). It records the recipients of every accepted message and the
    bytes of its data exactly as they came (the end of the data is CR LF "." CR LF only)."""

    def __init__(self, address, port, rcpt_reply=None, mail_reply=None, extensions=("SIZE 0",)):
        self.address = address
        self.extensions = list(extensions)
        self.port = port
        self.rcpt_reply = rcpt_reply or (lambda a: "250 ok")
        self.mail_reply = mail_reply or (lambda a: "250 ok")
        self.delivered = []   # one list of recipients per accepted message
        self.raw = []         # the data of each accepted message, as bytes on the wire
        self.commands = []
        self.lock = threading.Lock()
        self.loop = None
        self.thread = None

    async def _session(self, reader, writer):
        def send(text):
            writer.write((text + "\r\n").encode())
        send("220 scripted.test ESMTP")
        rcpts = []
        try:
            while True:
                line = await reader.readline()
                if not line:
                    break
                cmd = line.decode("latin-1").rstrip("\r\n")
                with self.lock:
                    self.commands.append(cmd)
                up = cmd[:4].upper()
                if up == "EHLO":
                    send("\r\n".join(["250-scripted.test"] + ["250-" + e for e in self.extensions[:-1]]
                                       + ["250 " + self.extensions[-1]]))
                elif up == "HELO":
                    send("250 scripted.test")
                elif up == "MAIL":
                    rcpts = []
                    addr = cmd.split("<", 1)[1].split(">", 1)[0] if "<" in cmd else ""
                    send(self.mail_reply(addr))
                elif up == "RCPT":
                    addr = cmd.split("<", 1)[1].split(">", 1)[0] if "<" in cmd else ""
                    reply = self.rcpt_reply(addr)
                    if reply.startswith("2"):
                        rcpts.append(addr)
                    send(reply)
                elif up == "DATA":
                    send("354 go")
                    await writer.drain()
                    data = b""
                    while True:
                        d = await reader.readline()
                        if not d:
                            break
                        data += d
                        if data == b".\r\n" or data.endswith(b"\r\n.\r\n"):
                            break
                    with self.lock:
                        self.delivered.append(list(rcpts))
                        self.raw.append(data)
                    send("250 taken")
                elif up == "XTRN" and "XTRN" in self.extensions:
                    send("250 OK")
                elif up == "RSET":
                    rcpts = []
                    send("250 ok")
                elif up == "QUIT":
                    send("221 bye")
                    await writer.drain()
                    break
                else:
                    send("500 what")
                await writer.drain()
        finally:
            writer.close()

    def start(self):
        ready = threading.Event()

        def run():
            self.loop = asyncio.new_event_loop()
            asyncio.set_event_loop(self.loop)
            server = self.loop.run_until_complete(
                asyncio.start_server(self._session, self.address, self.port, limit=1 << 20))
            self.server = server
            ready.set()
            self.loop.run_forever()
            server.close()
            self.loop.run_until_complete(server.wait_closed())
            self.loop.close()

        self.thread = threading.Thread(target=run, daemon=True)
        self.thread.start()
        ready.wait(10)
        return self

    def messages(self):
        with self.lock:
            return list(self.raw)

    def counts(self):
        c = {}
        with self.lock:
            for msg in self.delivered:
                for r in msg:
                    c[r] = c.get(r, 0) + 1
        return c

    def stop(self):
        if self.loop:
            self.loop.call_soon_threadsafe(self.loop.stop)
            self.thread.join(10)
