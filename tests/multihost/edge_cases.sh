# Cases of scripts/multihost-test at the network edge, sourced by it after
# cases.sh, with the same helpers and LAN.
# shellcheck shell=bash

# A device network beside the LAN: bridge br1 (10.88.0.0/24) with h4 on it,
# and h2 on both, its default route and multicast route on the LAN side.
add_device_network() {
  hosts+=(h4)
  ip link add br1 type bridge
  ip link set br1 type bridge mcast_snooping 0
  ip link set br1 up
  ip netns add h4
  ip link add veth4 type veth peer name eth0 netns h4
  ip link set veth4 master br1 up
  ip -n h4 link set lo up
  ip -n h4 addr add 10.88.0.4/24 dev eth0
  ip -n h4 link set eth0 up
  ip -n h4 route add 224.0.0.0/4 dev eth0
  ip link add veth2b type veth peer name eth1 netns h2
  ip link set veth2b master br1 up
  ip -n h2 addr add 10.88.0.2/24 dev eth1
  ip -n h2 link set eth1 up
  ip -n h2 route add default via 10.77.0.3 dev eth0
}

# A receiver on h2 told to use its device-side address speaks and listens
# on the device network, whatever h2's routes say: the sender there sees it
# and every record arrives; one on the LAN side sees no receiver.
case_two_networks() {
  add_device_network
  start_receiver device h2 --host-ip 10.88.0.2
  printf 'over the group %d\n' 1 2 3 >"$work/group_records"
  printf 'to its port %d\n' 1 2 >"$work/unicast_records"
  send_from h4 s1 --wait-receivers 5 --linger 0.5 <"$work/group_records" ||
    fail "device side, group: $(cat "$work/s1.err")"
  send_from h4 s2 --via unicast --wait-receivers 5 --linger 0.5 <"$work/unicast_records" ||
    fail "device side, unicast: $(cat "$work/s2.err")"
  if send_from h3 lan --list --wait-receivers 2.5 >"$work/lan.out"; then
    fail "a LAN-side sender saw the receiver: $(cat "$work/lan.out")"
  elif grep -qF "no receiver within" "$work/lan.err"; then
    pass
  else
    fail "LAN side said: $(cat "$work/lan.err")"
  fi
  stop_process device
  [ "$stopped_status" -eq 0 ] || fail "receiver exited $stopped_status"
  cat "$work/group_records" "$work/unicast_records" >"$work/want_device"
  expect_records device "$work/want_device"
}

# The LAN's 1500-byte frames, a share of them lost on arrival, the kernel's
# own reassembly settings: senders that cut payloads into 1400-byte slices
# send no fragments, so a lost frame is one lost packet that the receiver
# asks for again, and the records arrive (with 40000-byte slices most of
# them are lost: see case_fragments).  KESP_LOSS_PERCENT (default 1 here)
# and KESP_LOSS_FLOOR (default 99) as in loss_cases.sh.
case_sliced() {
  local host percent=${KESP_LOSS_PERCENT:-1}
  for host in h1 h2 h3; do
    on "$host" sysctl -qw net.ipv4.ipfrag_time=30 net.ipv4.ipfrag_high_thresh=4194304
    impair "$host" drop-in "$percent"
  done
  local saved=$slice_size
  slice_size=${KESP_SLICE_SIZE:-1400}
  start_checked_receiver r1 h1
  send_ten r1-send h3 10.77.0.1
  finish_checked r1 "MTU 1500, loss $percent% per frame, slices of $slice_size bytes" \
    "${KESP_LOSS_FLOOR:-99}" --loss "$percent"
  echo "   $(impaired_frames h1); $(impaired_frames h3)"
  # The receiver said once at its start that 40000-byte packets would come
  # as fragments, with what to do about it.
  local warnings
  warnings=$(grep -c "arrive as IP fragments" "$work/r1.err" || true)
  if [ "$warnings" -eq 1 ]; then pass; else fail "$warnings fragment warnings: $(head -3 "$work/r1.err")"; fi
  slice_size=$saved
  clear_impairments
}
