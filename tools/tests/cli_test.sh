#!/usr/bin/env bash
# Exit statuses, messages and signal handling of kesp-receive and kesp-send.
# Usage: cli_test.sh KESP_RECEIVE KESP_SEND
# Runs itself inside a fresh private network namespace (scripts/netns-run),
# so its receivers and senders reach nothing outside it.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
if [ -z "${KESP_TOOL_TEST_NETNS:-}" ]; then
  exec "$root/scripts/netns-run" env KESP_TOOL_TEST_NETNS=1 bash "$0" "$@"
fi
# A namespace fresh from netns-run holds the loopback interface alone.
if [ "$(awk -F: 'NR > 2 { gsub(/ /, "", $1); print $1 }' /proc/net/dev)" != "lo" ]; then
  echo "cli_test: not in a private network namespace; refusing to run" >&2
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

# Bad options: usage on stderr, status 2.  Each entry is one command line.
bad_receive=(
  "--format xml"
  "--count 0"
  "--count -3"
  "--count 12x"
  "--duration 0"
  "--duration never"
  "--id"
  "--no-such-option"
  "stray-argument"
)
for args in "${bad_receive[@]}"; do
  # shellcheck disable=SC2086  # the entry is split into its words on purpose
  expect_exit 2 "usage: kesp-receive" "$receive" $args
done
bad_send=(
  "--via carrier-pigeon"
  "--drop-percent 101"
  "--drop-percent -1"
  "--count 0"
  "--size 1e3"
  "--rate 0"
  "--host-ip 300.1.1.1"
  "--min-receivers 0"
  "--to"
  "--file a --count 3"
  "stray-argument"
)
for args in "${bad_send[@]}"; do
  # shellcheck disable=SC2086
  expect_exit 2 "usage: kesp-send" "$send" $args
done

# --help documents every option, on stdout, with status 0.
for tool in "$receive" "$send"; do
  expect_exit 0 "" "$tool" --help
  grep -q -- "--format\|--drop-percent" "$work/out" || fail "$tool --help says too little"
done

# Failed starts: the library's reason, status 1.
expect_exit 1 "designated host ip: [10.9.9.9] do not exist in this host." \
  "$receive" --host-ip 10.9.9.9
expect_exit 1 "invalid pid: [10.1.2.3]" "$receive" --id 10.1.2.3
expect_exit 1 "input id do not contain valid ip: [1.2.3.256]" "$receive" --id 1.2.3.256:7
# Even --quiet leaves the reason of a failed start.
expect_exit 1 "cannot start the receiver: input id do not contain valid ip: [x]" \
  "$receive" --quiet --id x:1

# A sender with nobody to send to gives up after --wait-receivers.
expect_exit 1 "no receiver within" "$send" --count 1 --wait-receivers 0.5 --linger 0
expect_exit 1 "cannot read $work/missing" "$send" --file "$work/missing"

# --duration ends the receiver by itself, after about that long.
start=$(date +%s%N)
expect_exit 0 "stopped after 0 record(s)" "$receive" --duration 1
elapsed_ms=$((($(date +%s%N) - start) / 1000000))
if [ "$elapsed_ms" -lt 900 ] || [ "$elapsed_ms" -gt 5000 ]; then
  fail "--duration 1 took $elapsed_ms ms"
fi

# --quiet: nothing on stderr from a receiver that runs and stops.
expect_exit 0 "" "$receive" --quiet --duration 0.3
[ -s "$work/err" ] && fail "--quiet receiver said: $(cat "$work/err")"

# --stats: the counters at exit, even with --quiet, one "name value" line
# each; a receiver hears its own heartbeats, so nothing it received is
# refused or dropped.
expect_exit 0 "" "$receive" --quiet --stats --duration 1.3
for line in "datagrams_overflowed 0" "datagrams_refused 0" "records_delivered 0"; do
  grep -qx -- "$line" "$work/err" || fail "--stats did not print '$line': $(head -c 300 "$work/err")"
done
grep -qE '^datagrams_received [1-9][0-9]*$' "$work/err" || fail "--stats: no datagram received"
grep -qvE '^[a-z_]+ [0-9]+$' "$work/err" && fail "--stats printed other lines: $(cat "$work/err")"

# SIGTERM and SIGINT stop the receiver cleanly: status 0, and its final
# heartbeat reaches a sender at once (a vanished receiver would only be
# forgotten after 3 s of silence).
mkfifo "$work/feed"
for signal in TERM INT; do
  "$send" --wait-receivers 10 <"$work/feed" >"$work/send.out" 2>"$work/send.err" &
  sender=$!
  pids+=("$sender")
  exec 7>"$work/feed"  # holds the sender's stdin open
  "$receive" >"$work/recv.out" 2>"$work/recv.err" &
  receiver=$!
  pids+=("$receiver")
  if ! wait_for "$work/send.err" "receiver joined" 10; then
    fail "SIG$signal: the sender never heard the receiver"
  fi
  echo "hello before SIG$signal" >&7
  wait_for "$work/recv.out" "hello before SIG$signal" 5 || fail "SIG$signal: record not printed"
  kill -"$signal" "$receiver"
  if wait_for "$work/send.err" "receiver left (stopping)" 2; then
    pass
  else
    fail "SIG$signal: no stopping heartbeat reached the sender; it said: $(cat "$work/send.err")"
  fi
  wait "$receiver"
  status=$?
  [ "$status" -eq 0 ] || fail "SIG$signal: receiver exited $status"
  grep -qF "stopped by signal after 1 record(s)" "$work/recv.err" ||
    fail "SIG$signal: receiver's last words: $(cat "$work/recv.err")"
  exec 7>&-
  wait "$sender" || fail "SIG$signal: sender exited $?"
done

echo "cli_test: $passes passed, $failures failed"
[ "$failures" -eq 0 ]
