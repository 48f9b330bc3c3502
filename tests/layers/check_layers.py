#!/usr/bin/env python3
"""The allowed dependencies between the folders of the source tree, and a check of every quoted
#include against them. A folder may include its own headers and those of the folders its row
names; anything else, or a source file in a folder the table does not know, is reported with its
file and line, and the check exits 1. Usage: check_layers.py [ROOT] (default: the checkout)."""
import os
import re
import sys

GROUND = "platform platform/ui tallow server/core"

# folder: the folders it may include, from the ground up. The spine alone includes every
# subsystem; the console knows none of them.
DEPS = """
platform:
platform/ui:        platform
tallow:             platform
server/core:        platform platform/ui tallow
server/net:         GROUND
server/users:       GROUND
server/msgfiles:    GROUND server/users
server/mx:          GROUND server/net
server/smtp:        GROUND server/net server/msgfiles server/users
server/router:      GROUND server/msgfiles server/users plugins
server/pop3:        GROUND server/net server/msgfiles server/users server/router
server/outgoing:    GROUND server/net server/msgfiles server/users server/mx server/smtp
server/lists:       GROUND server/net server/msgfiles server/users
server/responder:   GROUND server/net server/msgfiles server/users server/lists
server/finger:      GROUND server/net server/msgfiles server/users
server/cmdports:    GROUND server/net server/users
server/bulk:        GROUND server/msgfiles server/users server/lists
console:            platform platform/ui server/core
server/spine:       GROUND console server/net server/msgfiles server/users server/mx server/smtp
                    server/router server/pop3 server/outgoing server/lists server/responder
                    server/finger server/cmdports server/bulk
injector:           GROUND server/msgfiles server/users
installer:          platform tallow
plugins:
"""

CHECKED = ("platform", "tallow", "server", "console", "injector", "installer", "plugins")
SOURCES = (".c", ".cpp", ".h", ".S")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def parse_table(text):
    table = {}
    current = None
    for raw in text.strip().splitlines():
        if ":" in raw and not raw.startswith(" "):
            current, rest = raw.split(":", 1)
            current = current.strip()
            table[current] = set()
        else:
            rest = raw
        for word in rest.split():
            table[current].update(GROUND.split() if word == "GROUND" else [word])
    return table


def check(root):
    table = parse_table(DEPS)
    faults = []
    for top in CHECKED:
        for folder, _, files in os.walk(os.path.join(root, top)):
            rel = os.path.relpath(folder, root).replace(os.sep, "/")
            for name in sorted(files):
                if not name.endswith(SOURCES):
                    continue
                if rel not in table:
                    faults.append(f"{rel}/{name}: folder {rel} is not in the table of layers")
                    continue
                with open(os.path.join(folder, name), encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m or "/" not in m.group(1):
                            continue  # a header beside the file
                        target = os.path.dirname(m.group(1))
                        if target != rel and target not in table[rel]:
                            faults.append(f"{rel}/{name}:{number}: {rel} may not include {m.group(1)}")
    return faults


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
    faults = check(os.path.abspath(root))
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} include(s) against the layers")
        return 1
    print("layers: every include is allowed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
