#!/usr/bin/python3
"""Starts torvane on loopback with its console on a free port and one secondary domain loaded,
and runs plugins.test.js against it with the path of a sample plug-in. Exit code 0 when it
passed."""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "integration", "lib"))
import tvharness  # noqa: E402

PASSWORD = "Console-Pw1"


def main():
    plugin = os.path.join(os.path.abspath(tvharness.BUILD), "plugins", "mailext_store.so")
    if not os.path.exists(plugin):
        print("the sample plug-in %s is not built" % plugin)
        return 1
    port = tvharness.free_port()
    tv = tvharness.Torvane(users={"root": PASSWORD}, settings={"ConsolePort": port, "LocalNode": "mail.example.test"})
    tv.write_config()
    with open(tv.config, "a", newline="") as f:
        f.write("[VirtualDomains]\r\nNumDomains=1\r\nNumActualDomains=1\r\nDomain1=Sales;sales.test\r\n")
    os.makedirs(os.path.join(tv.dir, "users", "vsd0001"))
    with open(os.path.join(tv.dir, "Win0001.Vsd"), "w", newline="") as f:
        f.write("[Torvane]\r\nUserDirectory=%s/users/vsd0001/\r\n[Users]\r\nroot=f;root@mail.example.test\r\n" % tv.dir)
    with tv:
        if not tvharness.wait_port(port):
            print("console did not start:\n" + tv.log())
            return 1
        env = dict(os.environ, TV_URL="http://127.0.0.1:%d/" % port, TV_PASSWORD=PASSWORD, TV_PLUGIN=plugin,
                   TV_CONFIG=tv.config)
        return subprocess.run(["node", os.path.join(HERE, "plugins.test.js")], env=env, timeout=300).returncode


if __name__ == "__main__":
    sys.exit(main())
