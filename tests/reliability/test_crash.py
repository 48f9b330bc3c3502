"""Crash test: torvane is killed with SIGKILL at random moments while clients load it with 2,000
messages over SMTP for several local users (and remote ones, delivered through SmartHost to a
local smtp-sink, once the outgoing delivery is built). After each restart, and at the end, every
message that was answered "250" must be in a mailbox or at the sink; a message is never lost, none
is refused, "250" replies come again after every restart, and no reader ever sees a cut-off copy.
Copies beyond one are duplicates. In a mailbox there are none (the router takes back a copy whose
recipient it had not yet marked when it was killed), except of a message whose "250" the kill cut
off. At the sink a copy may go twice only when a kill cut off the sink's answer to torvane: the
message was in flight at a kill, and a kill came between its first copy and the next. A failure
lists every message it concerns.

Environment: REL_MESSAGES (default 2000), REL_KILLS (default 12), REL_CLIENTS (default 8).
"""
import collections
import os
import random
import threading
import time
import unittest

from relcase import (LOCAL, REMOTE, SENDER, Client, Deliveries, Outcome, Sink, Torvane,
                     make_message, measured, outgoing_built, queue_files)

MESSAGES = int(os.environ.get("REL_MESSAGES", "2000"))
KILLS = int(os.environ.get("REL_KILLS", "12"))
CLIENTS = int(os.environ.get("REL_CLIENTS", "8"))
RESTART_WAIT = float(os.environ.get("REL_RESTART_WAIT", "30"))
LOCAL_USERS = ["u%d" % i for i in range(4)]
REMOTE_USERS = ["r%d@%s" % (i, REMOTE) for i in range(2)]


class Load:
    """The shared state of the clients and the killer."""

    def __init__(self, rcpt_pool, total, step):
        self.lock = threading.Condition()
        self.pool = rcpt_pool
        self.total = total
        self.step = step
        self.next = 0            # next message number to send
        self.gate = 2 * step     # clients wait before taking a number at or above this
        self.rcpts = {}          # marker -> recipients
        self.outcome = {}        # marker -> Outcome
        self.started = {}        # marker -> time its transaction began
        self.kill_times = []
        self.rand = random.Random(1069)

    def take(self):
        with self.lock:
            while self.next >= self.gate and self.next < self.total:
                self.lock.wait(0.5)
            if self.next >= self.total:
                return None
            n = self.next
            self.next += 1
            marker = "M%06d" % n
            k = self.rand.choice((1, 1, 2, 3))
            self.rcpts[marker] = sorted(self.rand.sample(self.pool, k))
            self.started[marker] = time.time()
            return marker

    def done(self, marker, outcome):
        with self.lock:
            self.outcome[marker] = outcome
            self.lock.notify_all()

    def count(self, outcome):
        with self.lock:
            return sum(1 for o in self.outcome.values() if o == outcome)

    def acked(self):
        with self.lock:
            return {m for m, o in self.outcome.items() if o == Outcome.OK}


class CrashTest(unittest.TestCase):
    def test_sigkill_during_load_loses_nothing(self):
        remote = outgoing_built()
        sink = Sink().start() if remote else None
        settings = {"MaxSmtpSessions": "50"}
        if remote:
            settings.update({"SmartHost": sink.host, "RemoteSmtpPort": str(sink.port),
                             "OutQueueTime": "5", "RoutingMode": "1"})
        else:
            print("\nremote recipients left out: the outgoing delivery is not built yet")
        tv = Torvane(users={u: "" for u in LOCAL_USERS}, settings=settings, pop3=False)
        pool = ["%s@%s" % (u, LOCAL) for u in LOCAL_USERS] + (REMOTE_USERS if remote else [])
        load = Load(pool, MESSAGES, max(1, MESSAGES // (KILLS + 1)))
        deliveries = Deliveries(os.path.join(tv.dir, "users"), sink)
        failures = []
        in_flight = set()        # markers not yet delivered everywhere when a kill came
        restart_waits = []
        clients = []
        try:
            tv.start()

            def client():
                c = Client(tv.smtp_port)
                clients.append(c)
                try:
                    while True:
                        marker = load.take()
                        if marker is None:
                            return
                        rc = load.rcpts[marker]
                        data = make_message(marker, rc, body_bytes=load.rand.choice((200, 2000, 20000)))
                        # Not taken yet (the server is restarting): the same message again.
                        for _ in range(200):
                            outcome, _, _, _ = c.send(SENDER, rc, data)
                            if outcome != Outcome.DOWN:
                                break
                            time.sleep(0.05)
                        load.done(marker, outcome)
                finally:
                    c.close()

            def missing(markers, got):
                return sorted((m, r) for m in markers for r in load.rcpts[m] if got[r][m] == 0)

            threads = [threading.Thread(target=client, daemon=True) for _ in range(CLIENTS)]
            for t in threads:
                t.start()
            rnd = random.Random(4242)
            for k in range(KILLS):
                # A random moment inside the next stretch of the load.
                target = (k + 1) * load.step + rnd.randrange(load.step // 2 + 1)
                with load.lock:
                    load.gate = target + load.step
                    load.lock.notify_all()
                    while load.next < min(target, MESSAGES - 1) and any(t.is_alive() for t in threads):
                        load.lock.wait(0.2)
                time.sleep(rnd.uniform(0.0, 0.3))
                got, _ = deliveries.scan()
                with load.lock:
                    acked_now = {m for m, o in load.outcome.items() if o == Outcome.OK}
                tv.kill()
                # Taken after the kill: a message begun between the scan and the kill is in flight.
                with load.lock:
                    started = set(load.started)
                load.kill_times.append(time.time())
                # Everything started and not yet delivered everywhere may be in flight.
                in_flight |= {m for m in started if missing([m], got)}
                answered_at_kill = len(load.acked())
                tv.start()
                t0 = time.time()
                ok = tv.wait_for(lambda: not missing(acked_now, deliveries.scan()[0]), timeout=RESTART_WAIT, step=0.2)
                restart_waits.append(round(time.time() - t0, 2))
                if not ok:
                    failures.append("after kill %d: answered 250 but not delivered: %s"
                                    % (k + 1, missing(acked_now, deliveries.scan()[0])))
                # The restarted server takes mail again: new "250" replies arrive.
                def taking_mail():
                    # A new "250", or nothing left to answer before the next stretch opens.
                    with load.lock:
                        answered = sum(1 for o in load.outcome.values() if o == Outcome.OK)
                        idle = load.next >= min(load.gate, MESSAGES) and len(load.outcome) == load.next
                    return answered > answered_at_kill or idle

                if not tv.wait_for(taking_mail, timeout=RESTART_WAIT, step=0.1):
                    failures.append("after kill %d: no message answered 250 within %ds of the restart "
                                    "(refusals so far: %d)" % (k + 1, RESTART_WAIT, load.count(Outcome.REFUSED)))
            with load.lock:
                load.gate = MESSAGES
                load.lock.notify_all()
            for t in threads:
                t.join(300)
            acked = load.acked()
            ok = tv.wait_for(lambda: not missing(acked, deliveries.scan()[0]) and
                             not queue_files(tv, "in", "out", "our"), timeout=120, step=0.5)
            got, torn = deliveries.scan()
            lost = missing(acked, got)
            if lost:
                failures.append("at the end: answered 250 but not delivered: %d copies: %s" % (len(lost), lost))
            if not ok:
                failures.append("queue files left: %s" % queue_files(tv, "in", "out", "our"))
            dups = collections.Counter()
            dup_where = collections.Counter()
            dup_outside = []
            dup_local = []
            arrivals = collections.defaultdict(list)  # (marker, recipient) -> times at the sink
            for rcpt, whole, _, when in (sink.transactions(with_times=True) if sink else []):
                for r in rcpt:
                    for m in whole:
                        arrivals[(m, r)].extend([when] * whole[m])

            def kill_between(m, r):
                # The sink writes a transaction down about when it answers; a second allowed.
                times = sorted(arrivals[(m, r)])
                return any(times[0] <= k + 1.0 and k <= times[-1] for k in load.kill_times)
            refused_arrived = []
            unanswered_arrived = set()
            for m, rc in load.rcpts.items():
                for r in rc:
                    n = got[r][m]
                    if n and load.outcome.get(m) == Outcome.LOST:
                        unanswered_arrived.add(m)
                    if n > 1:
                        dups[m] += n - 1
                        is_remote = r.endswith("@" + REMOTE)
                        dup_where["remote" if is_remote else "local"] += n - 1
                        if is_remote:
                            if m not in in_flight or not kill_between(m, r):
                                dup_outside.append((m, r, n))
                        elif load.outcome.get(m) != Outcome.LOST:
                            dup_local.append((m, r, n))
                    if n and load.outcome.get(m) == Outcome.REFUSED:
                        refused_arrived.append((m, r))
            unknown = [r for r in got if r not in pool]
            if dup_outside:
                failures.append("copies sent twice though no kill cut off the sink's answer: %s" % dup_outside)
            if dup_local:
                failures.append("second copies in a mailbox of messages answered 250: %s" % dup_local)
            if refused_arrived:
                failures.append("refused but delivered: %s" % refused_arrived)
            refused = sorted(m for m, o in load.outcome.items() if o == Outcome.REFUSED)
            if refused:
                failures.append("refused (no message may be; codes %s): %s" % (sorted({code for c in clients for code in c.codes}), refused))
            if sum(torn.values()):
                failures.append("cut-off copies a reader would see: %s" % dict(torn))
            if unknown:
                failures.append("mail for addresses nobody sent to: %s" % unknown)
            copies = sum(sum(c.values()) for c in got.values())
            measured("crash", kills=len(load.kill_times), messages=len(load.outcome),
                     answered_250=len(acked), lost_in_flight=load.count(Outcome.LOST),
                     refused=load.count(Outcome.REFUSED), not_sent=load.count(Outcome.DOWN),
                     recipients_expected=sum(len(load.rcpts[m]) for m in acked),
                     unanswered_but_delivered=len(unanswered_arrived),
                     copies_delivered=copies, duplicates=sum(dups.values()),
                     duplicates_local=dup_where["local"], duplicates_remote=dup_where["remote"],
                     duplicated_messages=len(dups), in_flight_at_kills=len(in_flight),
                     torn_copies=sum(torn.values()), remote=remote,
                     restart_wait_s=restart_waits)
            self.assertGreaterEqual(len(load.kill_times), 10)
            self.assertEqual(len(load.outcome), MESSAGES)
            self.assertEqual(failures, [])
        finally:
            tv.__exit__(None, None, None)
            if sink:
                sink.cleanup()


if __name__ == "__main__":
    unittest.main()
