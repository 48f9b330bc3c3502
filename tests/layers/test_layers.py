#!/usr/bin/env python3
"""The layering check itself: a small tree with one include per case, checked by check_layers.py.
Each wrong include must be reported with its file and line, and allowed ones must pass."""
import os
import subprocess
import sys
import tempfile

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_layers.py")

CASES = [
    # (file, its include, allowed)
    ("server/core/log.cpp", "server/users/users.h", False),     # the ground floor reaching up
    ("console/console_http.cpp", "server/spine/mainwnd.h", False),  # the console knows no subsystem
    ("server/net/net_io.cpp", "server/smtp/smtp.h", False),      # a subsystem reaching up
    ("server/nowhere/x.cpp", "server/core/log.h", False),        # a folder the table does not know
    ("server/smtp/smtp_session.cpp", "server/msgfiles/queuefile.h", True),
    ("server/spine/spine.cpp", "server/pop3/pop3.h", True),
    ("console/console_http.cpp", "server/core/log.h", True),
    ("server/router/router_scan.cpp", "router_internal.h", True),  # beside the file
]


def run(tree):
    return subprocess.run([sys.executable, CHECK, tree], capture_output=True, text=True)


def main():
    failures = 0
    for path, include, allowed in CASES:
        with tempfile.TemporaryDirectory() as tree:
            full = os.path.join(tree, path)
            os.makedirs(os.path.dirname(full))
            with open(full, "w") as f:
                f.write(f'// case\n#include <string>\n#include "{include}"\n')
            result = run(tree)
            ok = (result.returncode == 0) if allowed else (result.returncode == 1 and path in result.stdout)
            if not allowed and ok and "nowhere" not in path:
                ok = f"{path}:3:" in result.stdout
            print(("ok   " if ok else "FAIL ") + f"{path} -> {include}: exit {result.returncode}")
            if not ok:
                print(result.stdout)
                failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
