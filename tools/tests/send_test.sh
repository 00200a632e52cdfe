#!/usr/bin/env bash
# kesp-send: its refusals (files, --host-ip), --quiet, --list, and the
# choice of receivers by the source and module their heartbeats ask for.
# Usage: send_test.sh KESP_RECEIVE KESP_SEND
# Runs itself inside a fresh private network namespace (scripts/netns-run).
set -uo pipefail
. "$(dirname "$0")/lib.sh" "$@"

# Refusals before anything is sent: status 1 and the reason.
mkdir "$work/dir"
truncate -s $((64 * 1024 * 1024 + 1)) "$work/huge"
refusals=(
  "cannot read $work/dir: it is a directory|--file $work/dir"
  "cannot read $work/missing: No such file or directory|--file $work/missing"
  "cannot read /proc/self/mem: Input/output error|--file /proc/self/mem"
  "cannot read $work/huge: it holds 67108865 bytes, more than the 67108864|--file $work/huge"
  "--host-ip 10.9.9.9 is not the address of an interface of this host|--host-ip 10.9.9.9 --count 1"
)
for entry in "${refusals[@]}"; do
  IFS='|' read -r pattern args <<<"$entry"
  # shellcheck disable=SC2086  # the arguments are split on purpose
  expect_exit 1 "$pattern" "$send" --wait-receivers 0.2 $args
done
bad_send=("--source-id 1.2.3.4" "--source-id 1.2.3:4" "--source-id 1.2.3.4:x" "--module")
for args in "${bad_send[@]}"; do
  # shellcheck disable=SC2086
  expect_exit 2 "usage: kesp-send" "$send" $args
done

# Three receivers asking for different sources and modules.
#   app      the source 10.1.1.1:100, the module "app"
#   default  any source ("0.0.0.0:0"), the module "default"
#   any      any source, any module (the empty module name)
declare -A receiver_args=(
  [app]="--id 10.1.1.1:100 --module app"
  [default]=""
  [any]="--module="
)
for name in app default any; do
  # shellcheck disable=SC2086
  "$receive" --quiet ${receiver_args[$name]} >"$work/$name.out" 2>"$work/$name.err" &
  pids+=("$!")
  eval "pid_$name=$!"
done

# --list ends once every receiver had the time to be heard, long before
# --wait-receivers.
start=$(date +%s%N)
expect_exit 0 "" "$send" --list --min-receivers 3 --wait-receivers 20
took=$(elapsed_ms "$start")
[ "$(wc -l <"$work/out")" -eq 3 ] || fail "--list printed: $(cat "$work/out")"
[ "$took" -lt 8000 ] || fail "--list took $took ms of its 20 s"

# Which receivers get a record sent with these options.
filter_cases=(
  "|app default any"
  "--source-id 10.1.1.1:100 --module app|app any"
  "--source-id 10.1.1.1:200 --module app|any"
  "--source-id 10.9.9.9:1 --module default|default any"
  "--module app|app any"
  "--source-id 10.9.9.9:1|default any"
)
index=0
for entry in "${filter_cases[@]}"; do
  IFS='|' read -r args wanted <<<"$entry"
  index=$((index + 1))
  expected=$(wc -w <<<"$wanted")
  # shellcheck disable=SC2086
  echo "case $index" | timeout 30 "$send" --quiet --wait-receivers 10 --linger 0.3 \
    --min-receivers "$expected" $args 2>>"$work/send.log" ||
    fail "sending case $index failed: $(tail -c 300 "$work/send.log")"
done
# The records go out in order, so the last one's arrival means all came.
wait_for "$work/any.out" "case $index" 10 || fail "the last record never reached 'any'"
for name in app default any; do kill -TERM "$(eval echo "\$pid_$name")"; done
wait
index=0
for entry in "${filter_cases[@]}"; do
  IFS='|' read -r args wanted <<<"$entry"
  index=$((index + 1))
  for name in app default any; do
    got=no
    grep -qE " case $index$" "$work/$name.out" && got=yes
    want=no
    [[ " $wanted " == *" $name "* ]] && want=yes
    if [ "$got" = "$want" ]; then
      pass
    else
      fail "'$args': receiver $name got the record: $got, expected $want"
    fi
  done
done

# --quiet: the summary alone, even while junk on the group makes the
# library complain about every datagram.
"$receive" --quiet --duration 20 >/dev/null 2>&1 &
pids+=("$!")
timeout 30 "$send" --quiet --count 20 --rate 20 --wait-receivers 10 --linger 0.2 \
  >/dev/null 2>"$work/quiet.err" &
sender=$!
pids+=("$sender")
python3 - <<'JUNK'
import socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for _ in range(60):
    s.sendto(b"not a packet", ("224.0.0.88", 18888))
    time.sleep(0.02)
JUNK
wait "$sender" || fail "--quiet sender exited $?"
[ "$(wc -l <"$work/quiet.err")" -eq 1 ] && grep -q "^kesp-send: receivers seen" "$work/quiet.err" ||
  fail "--quiet said: $(head -c 600 "$work/quiet.err")"

echo "send_test: $passes passed, $failures failed"
[ "$failures" -eq 0 ]
