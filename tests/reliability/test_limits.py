"""Limits under load: 500 SMTP connections opened at once by an asyncio client against a server
with MaxSmtpSessions=100. Those within the limit are greeted with 220, every other one gets
"421 ... Too many connections; try again later." and is closed; no connection is reset, left
unanswered or timed out. While they are held, a new SMTP client is refused with 421, POP3 still
serves a login, all held sessions carry a message each at once (each lands in its mailbox), and
MaxRecipients=5 answers the sixth RCPT with 452. Beyond 10 POP3 sessions the POP3 server answers
its "-ERR ... Unable to accept more". Once the clients are gone, new ones are served again and the
server holds no more descriptors than before the load.

A second test opens the 500 connections while the server is stopped (SIGSTOP), as when its loop
is busy: every one must still be answered once it goes on. A listen queue shorter than the burst
leaves clients connected in their own eyes but never greeted.
"""
import asyncio
import os
import signal
import poplib
import smtplib
import socket
import time
import unittest

from relcase import LOCAL, Torvane, measured, pop3_built

CONNECTIONS = int(os.environ.get("REL_CONNECTIONS", "500"))
MAX_SESSIONS = 100
MAX_RCPTS = 5
POP_LIMIT = 10


def fd_count(pid):
    try:
        return len(os.listdir("/proc/%d/fd" % pid))
    except OSError:
        return -1


def read_sysctl(name):
    try:
        with open("/proc/sys/" + name) as f:
            return f.read().strip()
    except OSError:
        return "?"


async def read_reply(reader, timeout):
    """The lines of one SMTP reply (up to the line with a blank after the code)."""
    lines = []
    while True:
        line = await asyncio.wait_for(reader.readline(), timeout)
        if not line:
            return lines, True
        lines.append(line.decode("latin-1").rstrip("\r\n"))
        if len(line) < 4 or line[3:4] != b"-":
            return lines, False


class Session:
    def __init__(self, n):
        self.n = n
        self.reader = self.writer = None
        self.greeting = None
        self.closed_by_server = False
        self.error = None

    async def open(self, port, timeout):
        try:
            self.reader, self.writer = await asyncio.wait_for(
                asyncio.open_connection("127.0.0.1", port), timeout)
            lines, eof = await read_reply(self.reader, timeout)
            self.greeting = lines[-1] if lines else None
            if self.greeting and self.greeting.startswith("421"):
                try:
                    more = await asyncio.wait_for(self.reader.read(100), timeout)
                    self.closed_by_server = more == b""
                except asyncio.TimeoutError:
                    self.closed_by_server = False
        except (OSError, asyncio.TimeoutError) as e:
            self.error = repr(e)

    async def command(self, text, timeout=30):
        self.writer.write(text.encode() + b"\r\n")
        await self.writer.drain()
        lines, _ = await read_reply(self.reader, timeout)
        return lines[-1] if lines else ""

    async def transaction(self, rcpt):
        try:
            replies = [await self.command("EHLO load%d.example.org" % self.n),
                       await self.command("MAIL FROM:<load%d@far.example.org>" % self.n),
                       await self.command("RCPT TO:<%s>" % rcpt),
                       await self.command("DATA")]
            self.writer.write(b"Subject: load %d\r\nX-Load: %d\r\n\r\n" % (self.n, self.n)
                              + b"line of load\r\n" * 50 + b".\r\n")
            await self.writer.drain()
            lines, _ = await read_reply(self.reader, 60)
            replies.append(lines[-1] if lines else "")
            replies.append(await self.command("QUIT"))
            return replies
        except (OSError, asyncio.TimeoutError) as e:
            return ["error %r" % e]

    def close(self):
        if self.writer:
            self.writer.close()


class Limits(unittest.TestCase):
    def test_many_connections_get_served_or_refused_properly(self):
        users = {"u%d" % i: "pw-u%d-secret" % i for i in range(4)}
        tv = Torvane(users=users, settings={"MaxSmtpSessions": str(MAX_SESSIONS),
                                            "MaxRecipients": str(MAX_RCPTS)})
        try:
            tv.start()
            time.sleep(0.5)
            fds_before = fd_count(tv.proc.pid)
            asyncio.run(self.load(tv, users))
            # Afterwards: a new client is served and the descriptors are given back.
            ok = tv.wait_for(lambda: self.smtp_ok(tv.smtp_port), timeout=20, step=0.5)
            self.assertTrue(ok, "no SMTP service after the load")
            tv.wait_for(lambda: fd_count(tv.proc.pid) <= fds_before + 2, timeout=20, step=0.5)
            fds_after = fd_count(tv.proc.pid)
            measured("limits_after", fds_before=fds_before, fds_after=fds_after)
            self.assertLessEqual(fds_after, fds_before + 2)
            self.assertIsNone(tv.proc.poll())
        finally:
            tv.__exit__(None, None, None)

    def test_a_burst_while_the_server_is_busy_is_answered_in_full(self):
        tv = Torvane(settings={"MaxSmtpSessions": str(MAX_SESSIONS)})
        try:
            tv.start()
            time.sleep(0.5)
            sessions = asyncio.run(self.burst_while_stopped(tv))
            answered = [s for s in sessions if s.greeting and s.greeting[:3] in ("220", "421")]
            measured("limits_burst", somaxconn=read_sysctl("net/core/somaxconn"),
                     connections=len(sessions), answered=len(answered),
                     greeted_220=sum(1 for s in answered if s.greeting.startswith("220")))
            self.assertEqual([(s.n, s.error, s.greeting) for s in sessions if s not in answered], [])
            self.assertIsNone(tv.proc.poll())
        finally:
            if tv.proc and tv.proc.poll() is None:
                os.kill(tv.proc.pid, signal.SIGCONT)
            tv.__exit__(None, None, None)

    @staticmethod
    async def burst_while_stopped(tv):
        sessions = [Session(n) for n in range(CONNECTIONS)]
        os.kill(tv.proc.pid, signal.SIGSTOP)
        try:
            opening = asyncio.gather(*(s.open(tv.smtp_port, 30) for s in sessions))
            await asyncio.sleep(1.0)  # the kernel completes (or drops) the handshakes meanwhile
        finally:
            os.kill(tv.proc.pid, signal.SIGCONT)
        await opening
        for s in sessions:
            s.close()
        return sessions

    @staticmethod
    def smtp_ok(port):
        try:
            with smtplib.SMTP("127.0.0.1", port, timeout=10) as s:
                return s.noop()[0] == 250
        except (smtplib.SMTPException, OSError):
            return False

    async def load(self, tv, users):
        t0 = time.time()
        sessions = [Session(n) for n in range(CONNECTIONS)]
        await asyncio.gather(*(s.open(tv.smtp_port, 60) for s in sessions))
        opened = time.time() - t0
        greeted = [s for s in sessions if s.greeting and s.greeting.startswith("220")]
        refused = [s for s in sessions if s.greeting and s.greeting.startswith("421")]
        failed = [s for s in sessions if s not in greeted and s not in refused]
        not_closed = [s for s in refused if not s.closed_by_server]
        for s in refused:
            s.close()
        loop = asyncio.get_running_loop()
        # While the places are taken: a new SMTP client is refused, POP3 serves a login.
        new_client = await loop.run_in_executor(None, self.new_smtp_client, tv.smtp_port)
        pop = await loop.run_in_executor(None, self.pop_login, tv.pop_port, "u0", users["u0"])
        # Every held session carries one message, all at once.
        t1 = time.time()
        names = sorted(users)
        results = await asyncio.gather(*(s.transaction("%s@%s" % (names[s.n % len(names)], LOCAL))
                                         for s in greeted))
        carried = time.time() - t1
        delivered_ok = sum(1 for r in results if len(r) == 6 and r[4].startswith("250"))
        for s in greeted:
            s.close()
        # The recipient limit and the POP3 session limit.
        rcpt_codes = await loop.run_in_executor(None, self.many_recipients, tv.smtp_port, names)
        pop_greetings = await loop.run_in_executor(None, self.pop_crowd, tv.pop_port, POP_LIMIT + 5)
        # What arrived.
        def arrived():
            n = 0
            for u in names:
                try:
                    with open(tv.mailbox(u), "rb") as f:
                        n += f.read().count(b"\r\nX-Load: ")
                except OSError:
                    pass
            return n
        tv.wait_for(lambda: arrived() >= delivered_ok, timeout=60, step=0.5)
        pop_ok = sum(1 for g in pop_greetings if g.startswith("+OK"))
        pop_refused = [g for g in pop_greetings if g.startswith("-ERR")]
        measured("limits", connections=CONNECTIONS, max_sessions=MAX_SESSIONS, greeted_220=len(greeted),
                 refused_421=len(refused), failed=len(failed), refused_not_closed=len(not_closed),
                 open_s=round(opened, 2), new_client=new_client, pop3_login_during_load=pop,
                 messages_carried=delivered_ok, carry_s=round(carried, 2), arrived=arrived(),
                 rcpt_codes=rcpt_codes, pop3_greeted=pop_ok, pop3_refused=len(pop_refused))
        self.assertEqual([(s.n, s.error, s.greeting) for s in failed], [])
        self.assertLessEqual(len(greeted), MAX_SESSIONS)
        self.assertGreaterEqual(len(greeted), MAX_SESSIONS - 2)  # the start-up probe may hold one
        self.assertEqual(len(greeted) + len(refused), CONNECTIONS)
        for s in refused:
            self.assertRegex(s.greeting, r"^421 %s Too many connections; try again later\.$" % LOCAL)
        self.assertEqual([s.n for s in not_closed], [])
        self.assertEqual(new_client, 421)
        if pop3_built():
            self.assertTrue(pop)
        self.assertEqual(delivered_ok, len(greeted), [r for r in results if len(r) != 6 or not r[4].startswith("250")][:5])
        self.assertEqual(arrived(), delivered_ok)
        self.assertEqual(rcpt_codes, [250] * MAX_RCPTS + [452, 452])
        if pop3_built():
            self.assertEqual(pop_ok, POP_LIMIT)
            self.assertEqual(len(pop_refused), 5)
            for g in pop_refused:
                self.assertEqual(g, "-ERR POP3 server %s has %d POP sessions. Unable to accept more"
                                 % (LOCAL, POP_LIMIT))

    @staticmethod
    def new_smtp_client(port):
        try:
            with smtplib.SMTP("127.0.0.1", port, timeout=20) as s:
                return s.noop()[0]
        except smtplib.SMTPConnectError as e:
            return e.smtp_code
        except (smtplib.SMTPException, OSError) as e:
            return repr(e)

    @staticmethod
    def pop_login(port, user, password):
        try:
            p = poplib.POP3("127.0.0.1", port, timeout=20)
            p.user(user)
            p.pass_(password)
            p.stat()
            p.quit()
            return True
        except (poplib.error_proto, OSError):
            return False

    @staticmethod
    def many_recipients(port, names):
        with smtplib.SMTP("127.0.0.1", port, timeout=20) as s:
            s.ehlo("client.example.org")
            s.mail("many@far.example.org")
            codes = [s.rcpt("%s@%s" % (names[i % len(names)], LOCAL))[0] for i in range(MAX_RCPTS + 2)]
            s.rset()
            return codes

    @staticmethod
    def pop_crowd(port, n):
        socks, greetings = [], []
        try:
            for _ in range(n):
                s = socket.create_connection(("127.0.0.1", port), timeout=20)
                socks.append(s)
                greetings.append(s.makefile("rb").readline().decode("latin-1").rstrip("\r\n"))
        finally:
            for s in socks:
                s.close()
        return greetings


if __name__ == "__main__":
    unittest.main()
