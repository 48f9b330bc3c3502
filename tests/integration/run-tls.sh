#!/usr/bin/env bash
# TLS and authenticated submission against real clients on loopback: Python's smtplib and
# poplib, swaks, openssl s_client and curl against torvane's STARTTLS, STLS, SMTPS and POP3S
# (tests/integration/tls/test_tls_server.py), and outgoing delivery over TLS to Python's aiosmtpd
# (test_tls_outgoing.py). Each test class starts its own torvane on free ports. Bounded in time.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
: "${TORVANE_BUILD:?set TORVANE_BUILD to the build directory}"
export TORVANE_BUILD
for tool in swaks openssl curl; do
  command -v "$tool" >/dev/null || { echo "run-tls: $tool is not installed (tests/scripts/packages.txt)" >&2; exit 1; }
done
cd "$here/tls"
modules=(test_tls_server)
[ -f test_tls_outgoing.py ] && modules+=(test_tls_outgoing)
timeout 900 /usr/bin/python3 -W ignore::ResourceWarning -m unittest -v "${modules[@]}"
echo "run-tls: ok"
