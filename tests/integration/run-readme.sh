#!/usr/bin/env bash
# README.md's set-up commands as a new user types them: there are exactly two (the first builds
# and starts the server on its embedded default configuration, the second runs every test), and
# each, with the benchmark command, works as root on a machine without sudo and as a user with
# sudo: root never calls sudo, a user calls it for what needs root. The commands run against
# recording stand-ins (id, sudo, apt-get, cmake, the built program and the scripts), so nothing
# is installed, built or started. Usage: bash tests/integration/run-readme.sh
set -euo pipefail
TOP="$(cd "$(dirname "$0")/../.." && pwd)"
WORK=$(mktemp -d /tmp/tv-readme-XXXXXX)
trap 'rm -rf "$WORK"' EXIT

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

# The commands: the indented lines of the set-up section, and the benchmark command in backticks.
mapfile -t setup < <(awk '/^## /{on = ($0 ~ /^## Set-up/)} on && /^    [^ ]/{sub(/^    /, ""); print}' "$TOP/README.md")
[ "${#setup[@]}" = 2 ] && pass "README has two set-up commands" || fail "README has ${#setup[@]} set-up commands"
[[ "${setup[0]:-}" == *"./build/torvane --config data/torvane.ini"* && "${setup[0]}" == *"-DTORVANE_TESTS=OFF"* ]] &&
  pass "the first builds and starts the server on its default configuration" || fail "first command: ${setup[0]:-}"
[[ "${setup[1]:-}" == *"tests/run-all.sh"* ]] && pass "the second runs every test" || fail "second command: ${setup[1]:-}"
bench=$(grep -o '`[^`]*bench/run\.sh[^`]*`' "$TOP/README.md" | head -n 1 | tr -d '`')
[ -n "$bench" ] && pass "README names the benchmark command" || fail "no benchmark command in README"

# Stand-ins. `id -u` answers $FAKE_UID; sudo is there only when $WITH_SUDO is set; every other
# tool writes its name, whether it was started through sudo, and its arguments to calls.txt.
mkdir -p "$WORK/bin"
cat >"$WORK/bin/record" <<'EOF'
#!/bin/sh
echo "$(basename "$0") sudo=${VIA_SUDO:-no} $*" >>"$CALLS"
EOF
chmod +x "$WORK/bin/record"
for tool in apt-get cmake nproc; do ln -s record "$WORK/bin/$tool"; done
cat >"$WORK/bin/id" <<'EOF'
#!/bin/sh
[ "$1" = -u ] && { echo "$FAKE_UID"; exit 0; }
exec /usr/bin/id "$@"
EOF
cat >"$WORK/sudo" <<'EOF'
#!/bin/sh
echo "sudo $*" >>"$CALLS"
VIA_SUDO=yes FAKE_UID=0 exec "$@"
EOF
chmod +x "$WORK/bin/id" "$WORK/sudo"

# A checkout of stand-ins: the built program and the two scripts record how they were started.
run_case() {
  local label=$1 uid=$2 with_sudo=$3 cmd=$4
  local tree="$WORK/tree-$label"
  rm -rf "$tree"
  mkdir -p "$tree/build" "$tree/tests" "$tree/bench" "$tree/sbin"
  printf '#!/bin/sh\necho "torvane sudo=${VIA_SUDO:-no} $*" >>"$CALLS"\n' >"$tree/build/torvane"
  printf 'echo "run-all sudo=${VIA_SUDO:-no} uid=$(id -u)" >>"$CALLS"\n' >"$tree/tests/run-all.sh"
  printf 'echo "bench sudo=${VIA_SUDO:-no} uid=$(id -u)" >>"$CALLS"\n' >"$tree/bench/run.sh"
  chmod +x "$tree/build/torvane"
  [ "$with_sudo" = yes ] && cp "$WORK/sudo" "$tree/sbin/sudo"
  : >"$tree/calls.txt"
  # Only the stand-ins and the shell's basics are on the path: no sudo unless given.
  local path="$WORK/bin:$tree/sbin"
  for t in bash sh basename cat; do ln -sf "$(command -v $t)" "$WORK/bin/$t"; done
  (cd "$tree" && env -i PATH="$path" CALLS="$tree/calls.txt" FAKE_UID="$uid" bash -c "$cmd") \
    >"$tree/out.txt" 2>&1 || echo "exit $?" >>"$tree/calls.txt"
  cat "$tree/calls.txt"
}

check() {
  local label=$1 calls=$2 want=$3
  if printf '%s\n' "$calls" | grep -qE "$want"; then pass "$label"; else fail "$label: $(printf '%s' "$calls" | tr '\n' '|')"; fi
}
refuse() {
  local label=$1 calls=$2 unwanted=$3
  if printf '%s\n' "$calls" | grep -qE "$unwanted"; then fail "$label: $(printf '%s' "$calls" | tr '\n' '|')"; else pass "$label"; fi
}

i=0
for cmd in "${setup[@]}" "$bench"; do
  i=$((i + 1))
  [ -n "$cmd" ] || continue
  root=$(run_case "root$i" 0 no "$cmd")
  refuse "command $i as root without sudo: no sudo, no failure" "$root" "^sudo |^exit "
  user=$(run_case "user$i" 1000 yes "$cmd")
  refuse "command $i as a user with sudo: no failure" "$user" "^exit "
  case $i in
    1)
      check "command 1 as root: packages installed as root" "$root" "^apt-get sudo=no install -y build-essential"
      check "command 1 as root: the server started" "$root" "^torvane sudo=no --config data/torvane.ini"
      check "command 1 as a user: packages installed through sudo" "$user" "^apt-get sudo=yes install -y build-essential"
      check "command 1 as a user: built as the user" "$user" "^cmake sudo=no --build build"
      check "command 1 as a user: the server runs as the user" "$user" "^torvane sudo=no --config data/torvane.ini"
      ;;
    2)
      check "command 2 as root: the tests run" "$root" "^run-all sudo=no uid=0"
      check "command 2 as a user: the tests run as root through sudo" "$user" "^run-all sudo=yes uid=0"
      ;;
    3)
      check "benchmark as root: runs" "$root" "^bench sudo=no uid=0"
      check "benchmark as a user: runs as root through sudo" "$user" "^bench sudo=yes uid=0"
      ;;
  esac
done

if [ "$failures" -ne 0 ]; then
  echo "run-readme: $failures failure(s)"
  exit 1
fi
echo "run-readme: all passed"
