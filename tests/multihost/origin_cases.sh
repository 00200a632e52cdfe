# The origin case of scripts/multihost-test, sourced by it after
# loss_cases.sh (whose lan_mtu it uses), with the same helpers and LAN.
# shellcheck shell=bash

# kesp-send on h1 (to the receiver's port) and on h2 (over the group, on a
# link that loses every fifth of its data packets on the way to the bridge,
# a payload's first packet spared so that the receiver learns of each
# one), kesp-receive --format json on h3: every record arrives once,
# and says where it came from: its own host as sender and source, first
# and last packet times in order and within the run, the packets its size
# takes, repaired for some of h2's records and none of h1's.
origin_records=24
case_origin() {
  # A 40000-byte packet in one frame, so that a dropped frame is one packet.
  lan_mtu 65535
  # Offsets in a data packet's UDP datagram: the 8-byte UDP header, then 56
  # bytes of common header (with the 7-byte domain "default"; its type, 0
  # for data, at byte 3), then the 2-byte packet index.  Dropped where h2's frames enter the bridge: the
  # sender's sends succeed, requests and answers to the receiver's port
  # pass.  Every fifth rather than a random share, so that each run loses
  # packets (7 of the 36 that may go) and none runs without a repair.
  nft -f - <<EOF
table netdev kesp_origin {
  chain from_h2 {
    type filter hook ingress device "veth2" priority 0;
    ip daddr 224.0.0.88 udp dport 18888 @th,88,8 == 0 @th,512,16 != 0 numgen inc mod 5 == 4 counter drop
  }
}
EOF
  local host sizes=(100 60000 100000 140000)
  for host in h1 h2; do
    python3 - "$host" "$origin_records" "${sizes[@]}" >"$work/origin_$host" <<'PY'
import sys
host, count, sizes = sys.argv[1], int(sys.argv[2]), [int(s) for s in sys.argv[3:]]
for i in range(count):
    size = sizes[i % len(sizes)]
    head = "from %s %d size %d " % (host, i, size)
    sys.stdout.write(head + "x" * (size - len(head)) + "\n")
PY
  done
  local start_us end_us
  start_us=$(date +%s%6N)
  start_receiver origin h3 --count $((2 * origin_records)) --duration 40 --stats
  ip netns exec h1 timeout 60 "$send" --to 10.77.0.3 --via unicast --rate 20 --wait-receivers 10 \
    --linger 1 --quiet <"$work/origin_h1" 2>"$work/origin-h1.err" &
  pids[origin-h1]=$!
  ip netns exec h2 timeout 60 "$send" --to 10.77.0.3 --via group --rate 20 --wait-receivers 10 \
    --linger 1 --quiet <"$work/origin_h2" 2>"$work/origin-h2.err" &
  pids[origin-h2]=$!
  for host in h1 h2; do
    wait_process "origin-$host" 60
    [ "$stopped_status" -eq 0 ] ||
      fail "sender on $host exited $stopped_status: $(tail -2 "$work/origin-$host.err")"
  done
  # It stops by itself after the last record (--count).
  wait_process origin 10
  [ "$stopped_status" -eq 0 ] || fail "receiver exited $stopped_status: $(tail -3 "$work/origin.err")"
  end_us=$(date +%s%6N)
  local dropped
  dropped=$(nft list table netdev kesp_origin | awk '/counter/ { for (i = 1; i < NF; i++) if ($i == "packets") print $(i + 1) }')
  echo "   h2's link dropped $dropped data packets; the receiver $(awk '$1 ~ /^(requests_sent|payloads_expired|datagrams_overflowed)$/ { printf "%s %s ", $1, $2 }' "$work/origin.err")"
  echo "   $(tail -1 "$work/origin-h2.err")"
  nft delete table netdev kesp_origin
  lan_mtu 1500
  # h1's sender hears h2's lossy records too, and takes none of them: it
  # asks for none of their packets.
  if ! grep -q "requests sent 0$" "$work/origin-h1.err"; then
    fail "the sender on h1 asked for packets of records: $(tail -1 "$work/origin-h1.err")"
    return
  fi
  if python3 "$root/tests/multihost/check_records.py" origin "$work/origin.out" "$start_us" \
      "$end_us" h1=10.77.0.1="$work/origin_h1" h2=10.77.0.2="$work/origin_h2" --lossy h2 \
      >"$work/check.log" 2>&1; then
    pass
  else
    fail "$(cat "$work/check.log")"
  fi
  sed 's/^/   /' "$work/check.log"
}
