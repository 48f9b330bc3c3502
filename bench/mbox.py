"""Mailbox files for the benchmarks.

MboxCounter(path).count() returns how many messages the mbox file holds so far, reading only what
was appended since the last call: a message is counted at its "From " separator line (at the start
of the file or after a line end). Both servers quote body lines that begin with "From ".

write_pop_mailbox(path, count, size, leading_blank) writes `count` messages of about `size` bytes
each, CR LF lines, in the layout torvane's router writes (an empty line, the separator, the
message, a closing empty line); with leading_blank False the file opens directly with the first
separator, as a classic mbox reader (dovecot) requires, and is otherwise the same bytes. Returns
the number of bytes written.
"""
import collections
import os
import re

SEPARATOR = b"\nFrom "


class MboxCounter:
    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.messages = 0
        self.tail = b"\n"  # what precedes the next byte; the file start counts as a line start

    def count(self):
        try:
            size = os.stat(self.path).st_size
        except FileNotFoundError:
            return self.messages
        if size < self.offset:  # replaced or truncated: start over
            self.offset, self.messages, self.tail = 0, 0, b"\n"
        if size == self.offset:
            return self.messages
        with open(self.path, "rb") as f:
            f.seek(self.offset)
            data = f.read(size - self.offset)
        self.offset += len(data)
        chunk = self.tail + data
        self.messages += chunk.count(SEPARATOR)
        self.tail = chunk[-(len(SEPARATOR) - 1):]
        return self.messages


def message_bytes(i, size):
    """Message number i: headers and a body of 76-character lines, about `size` bytes, CR LF."""
    head = ("Received: from client.example.test ([127.0.0.1]) by mail.example.test;\r\n"
            "    Tue, 22 Dec 2026 03:49:28 +0000\r\n"
            "From: Alice <alice@example.test>\r\n"
            "To: bob@mail.example.test\r\n"
            "Subject: benchmark message %d\r\n"
            "Message-ID: <bench.%d@example.test>\r\n"
            "Date: Tue, 22 Dec 2026 03:49:28 +0000\r\n"
            "\r\n" % (i, i)).encode()
    line = b"%07d " % i + b"abcdefghijklmnopqrstuvwxyz0123456789" * 2 + b"\r\n"
    body_lines = max(1, (size - len(head)) // len(line))
    return head + line * body_lines


def write_pop_mailbox(path, count, size, leading_blank=True):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    total = 0
    with open(path, "wb") as f:
        for i in range(count):
            part = b"\r\n" if (i or leading_blank) else b""
            part += b"From alice@example.test Tue, 22 Dec 2026 03:49:28 +0000\r\n"
            part += message_bytes(i, size) + b"\r\n"
            f.write(part)
            total += len(part)
        f.flush()
        os.fsync(f.fileno())
    return total


MESSAGE_ID = re.compile(rb"^Message-Id: *(<[^>\r\n]*>)", re.M | re.I)


def message_ids(data):
    """A Counter of the Message-Id header values in `data` (a mailbox, or messages one after another)."""
    return collections.Counter(MESSAGE_ID.findall(data))


def check_ids(ids, count, where):
    """None when `ids` holds `count` distinct ids, each once; otherwise what is wrong."""
    twice = sum(n - 1 for n in ids.values() if n > 1)
    if len(ids) != count or twice:
        return "%s: %d distinct message ids of %d sent, %d copies beyond one" % (where, len(ids), count, twice)
    return None


def stored_bytes(count, size):
    """The bytes of the message texts write_pop_mailbox stores (what RETR hands out, unstuffed)."""
    return sum(len(message_bytes(i, size)) for i in range(count))
