#!/usr/bin/python3
"""A tiny UDP name server for the resolver's tests: it gives the replies that a real server
does not (server failures, silence, truncation, forged and hostile replies). It binds
127.0.0.1 on a free port, prints the port on its first line and answers until killed.

Started with the argument "servfail" it answers SERVFAIL to everything, with "silent" it never
answers. Otherwise the first label of the question name (the second when the first is "mx" or
"mx0", an exchanger of the domain) chooses the behaviour:
  servfail  SERVFAIL               silent    no reply at all
  refused   REFUSED                tc        truncation flag, no records
  referral  no answer, NS only     fwd       an answer whose name points forward
  spoof     three forged replies (wrong id, QR clear, other question), then the real one
  junkshort a datagram too short for a header, then the real reply
  junkbody  a datagram of another id whose answer count runs past its end, then the real reply
  junktail  a whole reply of another id with stray bytes after it, then the real reply
  poison    MX with its exchanger's address, plus addresses of names nobody asked for
  zero      MX whose exchanger has the address 0.0.0.0 (and so does its own A reply)
  cnameloop answer for a CNAME loop to the name itself
  cnameonly only a CNAME to "target.<name>" (which gets the default answer)
anything else: an MX 10 "mx.<name>" with the exchanger's address 192.0.2.99 in the additional
section, and A 192.0.2.99 for names that start with "mx.".
"""
import socket
import struct
import sys


def encode(name):
    out = b""
    for label in name.split("."):
        if label:
            out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def header(qid, flags, qd, an, ns, ar):
    return struct.pack(">HHHHHH", qid, flags, qd, an, ns, ar)


def rr(name, rtype, ttl, rdata):
    return encode(name) + struct.pack(">HHIH", rtype, 1, ttl, len(rdata)) + rdata


def a(name, addr, ttl=3600):
    return rr(name, 1, ttl, socket.inet_aton(addr))


def mx(name, pref, host, ttl=3600):
    return rr(name, 15, ttl, struct.pack(">H", pref) + encode(host))


def parse_question(data):
    qid, flags, qd = struct.unpack(">HHH", data[:6])
    pos, labels = 12, []
    while data[pos]:
        n = data[pos]
        labels.append(data[pos + 1:pos + 1 + n].decode("ascii", "replace"))
        pos += n + 1
    qtype, qclass = struct.unpack(">HH", data[pos + 1:pos + 5])
    return qid, ".".join(labels), qtype, data[12:pos + 5]


def replies(data, mode):
    qid, name, qtype, question = parse_question(data)
    labels = name.lower().split(".")
    first = labels[1] if len(labels) > 1 and labels[0] in ("mx", "mx0") else labels[0]
    ok = 0x8180  # response, recursion desired and available
    if mode == "servfail":
        first = "servfail"
    elif mode == "silent":
        first = "silent"

    def reply(flags, answers=(), authority=(), additional=(), q=question, rid=qid):
        return (header(rid, flags, 1, len(answers), len(authority), len(additional)) + q +
                b"".join(answers) + b"".join(authority) + b"".join(additional))

    if first == "silent":
        return []
    if first == "servfail":
        return [reply(ok | 2)]
    if first == "refused":
        return [reply(ok | 5)]
    if first == "tc":
        return [reply(ok | 0x0200)]
    if first == "referral":
        return [reply(0x8000, authority=[rr(name, 2, 3600, encode("ns.elsewhere.test"))])]
    if first == "fwd":
        # The answer's owner is a pointer to an offset after itself.
        body = header(qid, ok, 1, 1, 0, 0) + question
        target = len(body) + 2 + 10 + 4
        return [body + struct.pack(">HHHIH", 0xC000 | target, 1, 1, 3600, 4) +
                socket.inet_aton("192.0.2.66") + encode("x")]
    if first == "cnameloop":
        return [reply(ok, answers=[rr(name, 5, 3600, encode(name))])]
    if first == "cnameonly":
        return [reply(ok, answers=[rr(name, 5, 3600, encode("target." + name))])]
    if first == "zero":
        if labels[0] == "zero" and qtype == 15:
            return [reply(ok, answers=[mx(name, 10, "mx0." + name)],
                          additional=[a("mx0." + name, "0.0.0.0")])]
        return [reply(ok, answers=[a(name, "0.0.0.0")])]
    if first == "poison":
        return [reply(ok, answers=[mx(name, 10, "mx." + name), a("victim1.test", "198.51.100.1")],
                      additional=[a("mx." + name, "192.0.2.98"), a("victim2.test", "198.51.100.2")])]
    real = []
    if labels[0] in ("mx", "mx0"):
        real = [reply(ok, answers=[a(name, "192.0.2.99")])]
    else:
        real = [reply(ok, answers=[mx(name, 10, "mx." + name)],
                      additional=[a("mx." + name, "192.0.2.99")])]
    if first == "spoof":
        forged_answer = [mx(name, 10, "evil.test")]
        other_q = encode("other." + name) + question[-4:]
        return [reply(ok, answers=forged_answer, rid=(qid + 1) & 0xFFFF),
                reply(ok & ~0x8000, answers=forged_answer),
                reply(ok, answers=[mx("other." + name, 10, "evil.test")], q=other_q)] + real
    other_id = (qid + 1) & 0xFFFF
    if first == "junkshort":
        return [b"\x00\x01\x02\x03\x04"] + real
    if first == "junkbody":
        return [header(other_id, ok, 1, 3, 0, 0) + question] + real
    if first == "junktail":
        return [reply(ok, answers=[mx(name, 10, "evil.test")], rid=other_id) + b"\xff\xff\xff"] + real
    return real


def main():
    mode = sys.argv[1] if len(sys.argv) > 1 else "names"
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    print(sock.getsockname()[1], flush=True)
    while True:
        data, peer = sock.recvfrom(4096)
        try:
            for out in replies(data, mode):
                sock.sendto(out, peer)
        except Exception as e:  # a test sent something odd: say so and go on
            print("responder:", e, file=sys.stderr, flush=True)


if __name__ == "__main__":
    main()
