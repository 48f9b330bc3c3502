#!/usr/bin/env bash
# Keeps the benchmark scripts working: the short form of bench/run.sh (small counts) builds an
# optimised torvane, runs every load against it and its peers (postfix, dovecot) on loopback and
# prints the table. Figures are never judged; only a build failure, a crash or a missing figure
# fails. Bounded in time.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
cd "$here/../.."
# Inside the 1200 s that tests/run-all.sh gives each integration script, the optimised build
# included.
timeout 1100 bash bench/run.sh --short
