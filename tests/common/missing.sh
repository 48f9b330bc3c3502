#!/usr/bin/env bash
# Stands in for a test that cannot run here: `missing.sh NAME REASON` fails, unless skipping was
# asked for with TORVANE_ALLOW_SKIPS=1; the skip is then written to the file TORVANE_SKIP_LOG names.
name="$1"; why="$2"
if [ "${TORVANE_ALLOW_SKIPS:-0}" = "0" ]; then
  echo "$name: FAIL: $why (TORVANE_ALLOW_SKIPS=1 skips instead)" >&2
  exit 1
fi
[ -z "${TORVANE_SKIP_LOG:-}" ] || echo "$name: $why" >> "$TORVANE_SKIP_LOG"
echo "$name: skipped: $why"
