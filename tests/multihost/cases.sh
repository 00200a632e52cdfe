# The cases of scripts/multihost-test, sourced by it: each runs on the LAN it
# built (hosts h1 10.77.0.1, h2 10.77.0.2 and 10.77.0.22, h3 10.77.0.3) with
# its helpers (start_receiver, stop_process, wait_process, send_from,
# wait_for, expect_records, pass, fail) and $work for files.
# shellcheck shell=bash

# Receivers on h1 and h2, a sender on h3: each receiver gets exactly the
# records addressed to it, over the group and over unicast, the large one
# (8 packets, some withheld on the way) included.
case_two_receivers() {
  start_receiver r1 h1
  start_receiver r2 h2
  printf 'for h1: record %d\n' 1 2 3 >"$work/to_h1"
  printf 'for h2: record %d\n' 1 2 3 4 >"$work/to_h2"
  printf 'for everyone: record %d\n' 1 2 >"$work/to_all"
  python3 -c 'import sys; sys.stdout.write("large for h2 " + "0123456789" * 30000)' \
    >"$work/large"

  send_from h3 s1 --to 10.77.0.1 --linger 0.5 <"$work/to_h1" || fail "send to h1: $(cat "$work/s1.err")"
  send_from h3 s2 --to 10.77.0.2 --via unicast --linger 0.5 <"$work/to_h2" ||
    fail "send to h2: $(cat "$work/s2.err")"
  send_from h3 s3 --min-receivers 2 --linger 0.5 <"$work/to_all" ||
    fail "send to all: $(cat "$work/s3.err")"
  send_from h3 s4 --to 10.77.0.2 --drop-percent 30 --file "$work/large" ||
    fail "send large: $(cat "$work/s4.err")"
  # The sender withheld packets and answered the requests for them.
  if grep -Eq '\([1-9][0-9]* withheld\).*packets resent [1-9]' "$work/s4.err"; then
    pass
  else
    fail "no recovery shown: $(tail -1 "$work/s4.err")"
  fi

  for name in r1 r2; do
    stop_process "$name"
    [ "$stopped_status" -eq 0 ] || fail "$name exited $stopped_status"
  done
  cat "$work/to_h1" "$work/to_all" >"$work/want_r1"
  { cat "$work/to_h2" "$work/to_all" "$work/large"; echo; } >"$work/want_r2"
  expect_records r1 "$work/want_r1"
  expect_records r2 "$work/want_r2"
}

# A receiver that stops is forgotten at once by a running sender (its final
# heartbeat), and the one started after it on the same host is found anew
# and gets the records from then on; a receiver elsewhere misses nothing.
case_restart() {
  start_receiver r1 h1
  start_receiver r2 h2
  ip netns exec h3 timeout 60 "$send" --count 40 --size 60 --rate 10 --min-receivers 2 --linger 0.5 \
    2>"$work/stream.err" &
  pids[stream]=$!
  wait_for "$work/r1.out" '"text":"record 5/40 ' 10 || fail "r1 never got record 5"
  stop_process r1
  [ "$stopped_status" -eq 0 ] || fail "r1 exited $stopped_status"
  if wait_for "$work/stream.err" "receiver left (stopping)" 2; then
    pass
  else
    fail "the sender did not hear r1 stop: $(cat "$work/stream.err")"
  fi
  start_receiver r1b h1
  wait_process stream 15
  [ "$stopped_status" -eq 0 ] || fail "the sender exited $stopped_status"
  grep -q "receivers seen 3," "$work/stream.err" ||
    fail "sender's summary: $(tail -1 "$work/stream.err")"
  for name in r1b r2; do
    stop_process "$name"
    [ "$stopped_status" -eq 0 ] || fail "$name exited $stopped_status"
  done
  if python3 "$root/tests/multihost/check_records.py" restart 40 \
      "$work/r1.out" "$work/r1b.out" "$work/r2.out" >"$work/check.log" 2>&1; then
    pass
  else
    fail "$(cat "$work/check.log")"
  fi
}

# --host-ip picks which of the host's addresses a receiver announces (and a
# sender's unicast records go there); an address of another host is refused.
case_host_ip() {
  if on h2 timeout 10 "$receive" --host-ip 10.77.0.1 2>"$work/refused.err"; then
    fail "a receiver on h2 started with h1's address"
  elif grep -qF "designated host ip: [10.77.0.1] do not exist in this host." \
      "$work/refused.err"; then
    pass
  else
    fail "refusal said: $(cat "$work/refused.err")"
  fi

  start_receiver chosen h2
  start_receiver designated h2 --host-ip 10.77.0.22
  send_from h3 list --list --min-receivers 2 --wait-receivers 2.5 >"$work/list.out" ||
    fail "listing: $(cat "$work/list.err")"
  # Without --host-ip the first address of the interface is announced.
  for address in 10.77.0.2 10.77.0.22; do
    if grep -q " $address:189[0-9][0-9] " "$work/list.out"; then
      pass
    else
      fail "no receiver announced $address: $(cat "$work/list.out")"
    fi
  done

  printf 'to the designated address %d\n' 1 2 3 >"$work/to_designated"
  printf 'to the chosen address %d\n' 1 2 >"$work/to_chosen"
  send_from h3 s1 --to 10.77.0.22 --via unicast --linger 0.5 <"$work/to_designated" ||
    fail "send to 10.77.0.22: $(cat "$work/s1.err")"
  send_from h3 s2 --to 10.77.0.2 --via unicast --linger 0.5 <"$work/to_chosen" ||
    fail "send to 10.77.0.2: $(cat "$work/s2.err")"
  for name in chosen designated; do
    stop_process "$name"
    [ "$stopped_status" -eq 0 ] || fail "$name exited $stopped_status"
  done
  expect_records designated "$work/to_designated"
  expect_records chosen "$work/to_chosen"
}
