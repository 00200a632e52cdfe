#!/usr/bin/env bash
# Exit statuses, messages and signal handling of kesp-receive and kesp-send.
# Usage: cli_test.sh KESP_RECEIVE KESP_SEND
# Runs itself inside a fresh private network namespace (scripts/netns-run),
# so its receivers and senders reach nothing outside it.
set -uo pipefail
. "$(dirname "$0")/lib.sh" "$@"

# Bad options: usage on stderr, status 2.  Each entry is one command line.
bad_receive=(
  "--format xml"
  "--count 0"
  "--count -3"
  "--count 12x"
  "--duration 0"
  "--duration never"
  "--id"
  "--format framed --rotate-size 1k"
  "--rotate-keep 3"
  "--output x --rotate-size 0"
  "--output x --rotate-size 12q"
  "--output x --rotate-keep many"
  "--stats-interval 0"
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

# --help documents every option, on stdout, with status 0; --version gives
# the name and a version.
for tool in "$receive" "$send"; do
  expect_exit 0 "" "$tool" --help
  grep -q -- "--format\|--drop-percent" "$work/out" || fail "$tool --help says too little"
  expect_exit 0 "" "$tool" --version
  grep -qE "^kesp-(receive|send) [0-9]+\.[0-9]+\.[0-9]+$" "$work/out" ||
    fail "$tool --version said: $(cat "$work/out")"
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

# Output failures, one receiver each: how the output fails, the exit status
# and what stderr must say.  Each runs until its records were tried.
#   /dev/full  write error: reported, counted, non-zero status
#   closed     a pipe whose reader is gone: a clean stop, no error
output_cases=(
  "full|1|cannot write to standard output: No space left on device"
  "closed|0|stopped after 0 record(s), 3 dropped unwritten"
)
for entry in "${output_cases[@]}"; do
  IFS='|' read -r kind want pattern <<<"$entry"
  if [ "$kind" = full ]; then
    "$receive" --format raw --count 3 --duration 20 --stats >/dev/full 2>"$work/recv.err" &
  else
    # The reader exits at once, before any record comes.
    { "$receive" --count 3 --duration 20 --stats 2>"$work/recv.err"; echo $? >"$work/status"; } | true &
  fi
  job=$!
  pids+=("$job")
  send_records 3
  wait "$job"
  status=$?
  [ "$kind" = closed ] && status=$(cat "$work/status")
  if [ "$status" -ne "$want" ]; then
    fail "output $kind: exit $status, expected $want: $(cat "$work/recv.err")"
  elif ! grep -qF -- "$pattern" "$work/recv.err"; then
    fail "output $kind: stderr lacks '$pattern': $(cat "$work/recv.err")"
  else
    pass
  fi
done
grep -qx "records_lost_to_write_errors 0" "$work/recv.err" || fail "closed pipe counted as error"

# SIGTERM ends a receiver whose stdout nobody reads within about a second,
# dropping (and counting) what the output did not take.
mkfifo "$work/blocked"
exec 8<>"$work/blocked"  # holds the pipe open and never reads it
"$receive" --stats >"$work/blocked" 2>"$work/recv.err" &
receiver=$!
pids+=("$receiver")
send_records 300 --size 1000
start=$(date +%s%N)
kill -TERM "$receiver"
wait "$receiver"
status=$?
took=$(elapsed_ms "$start")
exec 8<&-
[ "$status" -eq 0 ] || fail "blocked output: SIGTERM gave exit $status: $(cat "$work/recv.err")"
[ "$took" -lt 2000 ] || fail "blocked output: SIGTERM took $took ms"
echo "cli_test: SIGTERM with blocked output took $took ms"
grep -qE "^records_dropped [1-9]" "$work/recv.err" ||
  fail "blocked output: nothing counted as dropped: $(cat "$work/recv.err")"
grep -qF "dropped unwritten" "$work/recv.err" || fail "blocked output: drops not reported"

# --output appends; SIGHUP reopens the file after it was moved away (what
# logrotate does) and does not end the receiver.
echo "kept line" >"$work/out.log"
"$receive" --output "$work/out.log" >"$work/recv.out" 2>"$work/recv.err" &
receiver=$!
pids+=("$receiver")
send_records 2
wait_for "$work/out.log" "record 2/2" 5 || fail "--output: records not in the file"
mv "$work/out.log" "$work/out.log.1"
kill -HUP "$receiver"
sleep 0.3  # the reopen happens within 100 ms
kill -0 "$receiver" 2>/dev/null || fail "SIGHUP ended the receiver"
send_records 1
wait_for "$work/out.log" "record 1/1" 5 || fail "SIGHUP: the new file did not get the record"
kill -TERM "$receiver"
wait "$receiver" || fail "--output: exit $?"
[ "$(head -n 1 "$work/out.log.1")" = "kept line" ] || fail "--output did not append"
[ "$(grep -c "record [12]/2" "$work/out.log.1")" -eq 2 ] || fail "SIGHUP: old file lost records"
[ -s "$work/recv.out" ] && fail "--output still wrote to stdout"
# The time, then the sender (this namespace's loopback address and the
# sender's port), then the record.
grep -qE '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]{15}Z 127\.0\.0\.1:[0-9]+ record 1/1 ' "$work/out.log" ||
  fail "text line without its time and sender: $(cat "$work/out.log")"

# --rotate-size: no file past the size, no record split, the newest kept.
mkdir "$work/rot"
"$receive" --output "$work/rot/log" --rotate-size 4k --rotate-keep 3 --count 120 --duration 20 \
  2>"$work/recv.err" &
receiver=$!
pids+=("$receiver")
send_records 120 --size 100
wait "$receiver" || fail "--rotate-size: exit $?: $(cat "$work/recv.err")"
files=$(ls "$work/rot" | sort | tr '\n' ' ')
[ "$files" = "log log.1 log.2 log.3 " ] || fail "--rotate-size left: $files"
for file in "$work"/rot/*; do
  [ "$(stat -c %s "$file")" -le 4096 ] || fail "$file is larger than 4k"
  grep -qvE '^[0-9T:.Z-]+ [0-9.]+:[0-9]+ record [0-9]+/120 [a-z0-9]+$' "$file" && fail "$file holds a split record"
done
grep -qF "record 120/120" "$work/rot/log" || fail "--rotate-size: the newest file lacks the last record"

# --stats-interval: the counters' changes while it runs.
expect_exit 0 "" "$receive" --stats-interval 0.4 --duration 1.3
grep -qE "last 0\.4 s: .*datagrams_received \+[1-9]" "$work/err" ||
  fail "--stats-interval printed: $(cat "$work/err")"

# Payloads that expire incomplete are reported while the receiver runs: a
# sender that withholds packets and exits at once answers no request.
"$receive" >/dev/null 2>"$work/recv.err" &
receiver=$!
pids+=("$receiver")
timeout 30 "$send" --quiet --count 1 --size 200000 --drop-percent 50 --linger 0 \
  --wait-receivers 10 2>>"$work/send.log" || fail "lossy sender failed"
wait_for "$work/recv.err" "1 payload(s) expired incomplete" 5 ||
  fail "expiry not reported: $(cat "$work/recv.err")"
kill -TERM "$receiver"
wait "$receiver"

echo "cli_test: $passes passed, $failures failed"
[ "$failures" -eq 0 ]
