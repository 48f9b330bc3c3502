"""A mail delivery agent for the client tests: writes standard input, byte for byte, to the next
free numbered file (0001.eml, 0002.eml, ...) of the directory given as the argument."""
import os
import sys

directory = sys.argv[1]
data = sys.stdin.buffer.read()
n = 1
while True:
    path = os.path.join(directory, "%04d.eml" % n)
    try:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        break
    except FileExistsError:
        n += 1
with os.fdopen(fd, "wb") as f:
    f.write(data)
