#!/usr/bin/env bash
# Mail from real clients (Python smtplib, Debian's Postfix as a relaying client) lands in mailboxes;
# mailboxes that cannot be written, carbon copies, long addresses and UIDLs of identical messages.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
export TORVANE_BUILD="${TORVANE_BUILD:-$here/../../build}"
timeout 300 /usr/bin/python3 "$here/delivery/test_delivery.py"
timeout 300 /usr/bin/python3 "$here/delivery/test_mailboxes.py"
timeout 300 bash "$here/delivery/postfix-client.sh"
