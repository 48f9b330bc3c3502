"""Reads a digest message (headers and body, no envelope) with Python's email package and checks
what a digest reader relies on: the subject, the topics, the articles between 30-hyphen lines,
each article parseable as a message of its own. Usage: check_digest.py FILE SUBJECT TOPICS"""
import email
import email.policy
import sys

path, subject, topics = sys.argv[1], sys.argv[2], int(sys.argv[3])
with open(path, "rb") as f:
    msg = email.message_from_binary_file(f, policy=email.policy.default)
faults = []
if msg["Subject"] != subject:
    faults.append("subject %r" % msg["Subject"])
if msg.defects:
    faults.append("defects %r" % msg.defects)
body = msg.get_content().replace("\r\n", "\n")
head, _, rest = body.partition("\n" + "-" * 70 + "\n")
listed = [l for l in head.split("\n") if l.startswith("     '")]
if len(listed) != topics:
    faults.append("topics %r" % listed)
parts = rest.split("\n" + "-" * 30 + "\n")
articles = [p for p in parts[:-1]]
if len(articles) != topics:
    faults.append("%d articles" % len(articles))
for a in articles:
    art = email.message_from_string(a.lstrip("\n"))
    if art["From"] is None or art["Subject"] is None or art.defects:
        faults.append("article %r" % a[:80])
if "End of " not in parts[-1]:
    faults.append("no end line")
if faults:
    print("\n".join(faults))
    sys.exit(1)
