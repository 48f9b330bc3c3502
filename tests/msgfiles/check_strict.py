#!/usr/bin/python3
# Parses message files written by test_msgfiles with Python's email package, policy=strict,
# and checks the headers the server generates: every header parses without defects, Date and
# the date of each Received line are valid RFC 5322 dates, Message-Id is one msg-id, addresses
# have a domain. A queue file's envelope (up to its first empty line) is skipped when the file's
# first line is an envelope "From:" line. An argument "N:path" is a notice (no Received line). Exit status 0 when every file passes.
import email.policy
import email.utils
import re
import sys
from email.parser import BytesParser

RECEIVED = re.compile(
    r"^(from \S+ by \S+|by localhost from \S+)\s+\((?:[^()]*)\); (?P<date>.+)$", re.S)


def check(path, want_received):
    raw = open(path, "rb").read()
    if raw.startswith(b"From: ") and b"\r\n\r\n" in raw:
        head, rest = raw.split(b"\r\n\r\n", 1)
        if all(l.startswith((b"From: ", b"To: ", b"to: ")) for l in head.split(b"\r\n")):
            raw = rest
    msg = BytesParser(policy=email.policy.strict).parsebytes(raw)
    problems = []
    for key in msg.keys():
        for value in msg.get_all(key):
            if getattr(value, "defects", ()):
                problems.append("%s: %r has defects %r" % (key, str(value), value.defects))
    date = msg["Date"]
    if date is None or date.datetime is None or date.datetime.tzinfo is None:
        problems.append("Date missing or without a zone: %r" % (date,))
    received = msg.get_all("Received") or []
    if want_received and not received:
        problems.append("no Received line")
    for r in received:
        m = RECEIVED.match(" ".join(str(r).split()))
        if not m:
            problems.append("Received line of another form: %r" % str(r))
            continue
        when = email.utils.parsedate_to_datetime(m.group("date"))
        if when.tzinfo is None:
            problems.append("Received date without a zone: %r" % m.group("date"))
    mid = msg["Message-Id"]
    if mid is not None:
        if not re.fullmatch(r"<[^<>@\s]+@[^<>@\s]+>", str(mid)):
            problems.append("Message-Id not one msg-id: %r" % str(mid))
    for key in ("From", "To", "Cc"):
        h = msg[key]
        if h is None:
            continue
        for a in h.addresses:
            if not a.domain:
                problems.append("%s address without a domain: %r" % (key, a))
    if msg["Subject"] is None:
        problems.append("no Subject")
    for p in problems:
        print("%s: %s" % (path, p))
    return not problems


ok = True
for arg in sys.argv[1:]:
    # "N:" before a path: a notice, which starts directly with its headers (no Received line).
    if arg.startswith("N:"):
        ok = check(arg[2:], False) and ok
    else:
        ok = check(arg, True) and ok
sys.exit(0 if ok else 1)
