# Shared by the tools' script tests: enters a fresh private network
# namespace (scripts/netns-run) before anything opens a socket, and gives
# pass/fail counting and bounded waits.  Source it with the test's own
# arguments: `. lib.sh "$@"`.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
if [ -z "${KESP_TOOL_TEST_NETNS:-}" ]; then
  exec "$root/scripts/netns-run" env KESP_TOOL_TEST_NETNS=1 bash "$0" "$@"
fi
# A namespace fresh from netns-run holds the loopback interface alone.
if [ "$(awk -F: 'NR > 2 { gsub(/ /, "", $1); print $1 }' /proc/net/dev)" != "lo" ]; then
  echo "$(basename "$0"): not in a private network namespace; refusing to run" >&2
  exit 1
fi
receive=$1
send=$2
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
passes=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { passes=$((passes + 1)); }

# expect_exit STATUS STDERR_PATTERN COMMAND...: runs COMMAND (bounded by a
# timeout) and checks its exit status and that stderr holds the pattern.
expect_exit() {
  local want=$1 pattern=$2
  shift 2
  local got
  timeout 20 "$@" >"$work/out" 2>"$work/err"
  got=$?
  if [ "$got" -ne "$want" ]; then
    fail "$* exited $got, expected $want; stderr: $(head -c 300 "$work/err")"
  elif [ -n "$pattern" ] && ! grep -qF -- "$pattern" "$work/err"; then
    fail "$* did not say '$pattern' on stderr; it said: $(head -c 300 "$work/err")"
  else
    pass
  fi
}

# wait_for FILE TEXT SECONDS: true once FILE holds TEXT, polling every 50 ms.
wait_for() {
  local file=$1 text=$2 tenths=$(($3 * 20)) i
  for ((i = 0; i < tenths; i++)); do
    grep -qF -- "$text" "$file" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

# send_records N [ARGS]: N generated records to the receivers, quietly.
send_records() {
  local n=$1
  shift
  timeout 30 "$send" --quiet --count "$n" --wait-receivers 10 --linger 0.3 "$@" \
    2>>"$work/send.log" || fail "kesp-send --count $n failed: $(tail -c 300 "$work/send.log")"
}

# elapsed_ms SINCE_NS: milliseconds since a `date +%s%N` reading.
elapsed_ms() { echo $((($(date +%s%N) - $1) / 1000000)); }
