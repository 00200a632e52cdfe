# Loss, duplication and reordering cases of scripts/multihost-test, sourced
# by it after cases.sh, with the same helpers and LAN.  A receiver on h1
# gets payloads of 1 to 10 packets from ten senders on h3 (one per packet
# count; odd counts over the group, even ones to the receiver's own port)
# while nftables in the hosts' namespaces, or a vde_switch wire with
# wirefilter, loses, repeats and reorders what travels between them.
#
# Knobs (environment, for scripts/loss-test; the defaults are CTest's):
#   KESP_LOSS_PAYLOADS  payloads in a run, a multiple of 10 (default 300)
#   KESP_LOSS_PERCENT   random loss per datagram or frame (default 10)
#   KESP_LOSS_FLOOR     least share delivered, percent (default per case)
#   KESP_LOSS_RATE      payloads per second of each sender (default 10)
#   KESP_REPEAT_LAST    the senders' --repeat-last (default 0)
#   KESP_FRAG_TIME, KESP_FRAG_MEM  the fragments case's reassembly settings
#   KESP_SLICE_SIZE     the senders' --slice-size (default 40000)
# shellcheck shell=bash

loss_payloads=${KESP_LOSS_PAYLOADS:-300}
loss_percent=${KESP_LOSS_PERCENT:-10}
# Each sender's send cache keeps its last 5 payloads, which must span the
# 160 ms a receiver keeps asking for a stalled payload: at 25 a second they
# span 200 ms.  A sender that falls behind catches up in a burst, which
# shortens that span; CTest's runs share a loaded machine and go slower.
loss_rate=${KESP_LOSS_RATE:-10}
loss_check="$root/tests/multihost/loss_check.py"
repeat_last=${KESP_REPEAT_LAST:-0}
slice_size=${KESP_SLICE_SIZE:-40000}
repeat_label=""
[ "$repeat_last" -gt 0 ] && repeat_label=", last packets sent $((repeat_last + 1)) times"

# permille PERCENT: the integer per-mille value nft's numgen compares with.
permille() { awk -v p="$1" 'BEGIN { printf "%d", p * 10 + 0.5 }'; }

# lan_mtu MTU: every link of the LAN carries frames of MTU bytes.  At 65535
# a 40000-byte packet travels as one frame, so a frame is a datagram.
lan_mtu() {
  local i
  for i in 1 2 3; do
    ip link set "veth$i" mtu "$1"
    ip -n "h$i" link set eth0 mtu "$1"
  done
}

# impair HOST [drop-in PERCENT] [dup-out PERCENT]: on HOST's eth0, drop a
# random share of the UDP frames that arrive (a datagram, or one fragment
# of one), and send a random share of those that leave twice.  Drops happen
# on arrival: a drop on the way out would fail the sender's send instead.
impair() {
  local host=$1 drop=0 dup=0
  shift
  if ! command -v nft >/dev/null; then
    echo "multihost-test: nft is needed for the loss cases (scripts/bootstrap nftables)" >&2
    return 1
  fi
  while [ $# -gt 0 ]; do
    case "$1" in
      drop-in) drop=$(permille "$2") ;;
      dup-out) dup=$(permille "$2") ;;
    esac
    shift 2
  done
  on "$host" nft -f - <<EOF
table netdev kesp_impair {
  chain arrive {
    type filter hook ingress device "eth0" priority 0;
    ip protocol udp numgen random mod 1000 < $drop counter drop
  }
  chain leave {
    type filter hook egress device "eth0" priority 0;
    ip protocol udp numgen random mod 1000 < $dup counter dup to "eth0"
  }
}
EOF
}

# clear_impairments: the LAN as cases.sh expects it again.
clear_impairments() {
  local host
  for host in h1 h2 h3; do on "$host" nft delete table netdev kesp_impair 2>/dev/null || true; done
  lan_mtu 1500
}

# impaired_frames HOST: what HOST's rules dropped and repeated.
impaired_frames() {
  on "$1" nft list table netdev kesp_impair 2>/dev/null |
    awk '/counter/ { for (i = 1; i < NF; i++) if ($i == "packets") n[++k] = $(i + 1) }
         END { printf "%s dropped %d, repeated %d", host, n[1], n[2] }' host="$1"
}

# udp_overflows HOST: datagrams HOST's kernel dropped for a full socket
# buffer, and fragment reassemblies it failed or gave up.
udp_overflows() {
  on "$1" cat /proc/net/snmp | awk '
    $1 == "Ip:" && !ip_names { for (i = 2; i <= NF; i++) ip_name[i] = $i; ip_names = 1; next }
    $1 == "Ip:" { for (i = 2; i <= NF; i++) ip[ip_name[i]] = $i }
    $1 == "Udp:" && !udp_names { for (i = 2; i <= NF; i++) udp_name[i] = $i; udp_names = 1; next }
    $1 == "Udp:" { for (i = 2; i <= NF; i++) udp[udp_name[i]] = $i }
    END { printf "%s: socket buffer overflows %d, reassembly failures %d (timeouts among them %d)",
          host, udp["RcvbufErrors"], ip["ReasmFails"], ip["ReasmTimeout"] }' host="$1"
}

# start_checked_receiver NAME HOST [ARG...]: kesp-receive on HOST, its
# records (one text line each) checked as they arrive by loss_check.py,
# whose tally goes to $work/NAME.tally; diagnostics and counters to
# $work/NAME.err.
start_checked_receiver() {
  local name=$1 host=$2
  shift 2
  local stats=()
  # Receivers built before the counters existed have no --stats.
  "$receive" --help | grep -q -- --stats && stats=(--stats)
  rm -f "$work/$name.fifo" "$work/$name.tally"
  mkfifo "$work/$name.fifo"
  python3 "$loss_check" tally "$work/$name.tally" <"$work/$name.fifo" &
  pids[$name-tally]=$!
  ip netns exec "$host" "$receive" --format text --quiet "${stats[@]}" --duration 3600 "$@" \
    >"$work/$name.fifo" 2>"$work/$name.err" &
  pids[$name]=$!
}

# packets_size K: a record size whose payload travels in exactly K packets.
packets_size() { echo $((40000 * ($1 - 1) + 20000)); }

# send_ten NAME HOST TO [VIA_ODD VIA_EVEN]: ten kesp-send on HOST, the k-th
# sending loss_payloads / 10 records of k packets to the receiver TO, all at
# once; waits for them all.
send_ten() {
  local name=$1 host=$2 to=$3 via_odd=${4:-group} via_even=${5:-unicast} k via
  local each=$((loss_payloads / 10)) limit=$((loss_payloads / 10 / loss_rate + 60))
  # Only when set, so that senders built before the option still run.
  local slicing=()
  [ "$slice_size" != 40000 ] && slicing=(--slice-size "$slice_size")
  for k in 1 2 3 4 5 6 7 8 9 10; do
    via=$via_even
    [ $((k % 2)) -eq 1 ] && via=$via_odd
    ip netns exec "$host" timeout "$limit" "$send" --count "$each" --size "$(packets_size "$k")" \
      --rate "$loss_rate" --to "$to" --via "$via" --wait-receivers 10 --linger 1.5 --quiet \
      --repeat-last "$repeat_last" "${slicing[@]}" 2>"$work/$name-$k.err" &
    pids[$name-$k]=$!
  done
  for k in 1 2 3 4 5 6 7 8 9 10; do
    wait_process "$name-$k" "$limit"
    [ "$stopped_status" -eq 0 ] || fail "sender of $k packets exited $stopped_status: $(tail -2 "$work/$name-$k.err")"
  done
}

# finish_checked NAME LABEL FLOOR [ARG...]: stops the receiver NAME, then
# prints its figures and checks them (no record twice, none damaged, every
# payload delivered or counted as expired or never seen, at least FLOOR
# percent delivered); the ARGs go to loss_check.py report.
finish_checked() {
  local name=$1 label=$2 floor=$3
  shift 3
  # Time for the last retransmissions.
  sleep 0.5
  stop_process "$name"
  [ "$stopped_status" -eq 0 ] || fail "$name exited $stopped_status: $(tail -3 "$work/$name.err")"
  wait_process "$name-tally" 10
  if python3 "$loss_check" report --label "$label" --floor "$floor" \
      --tally "$work/$name.tally" --stats "$work/$name.err" "$@" \
      --senders "$work"/"$name"-send-*.err >"$work/report.log" 2>&1; then
    pass
  else
    fail "$label"
  fi
  sed 's/^/   /' "$work/report.log"
}

# The three hosts lose loss_percent of the datagrams they receive (the
# senders' packets, the receiver's requests and heartbeats, the answers):
# every payload of which a packet arrives is delivered once, byte-exact.
case_loss() {
  lan_mtu 65535
  local host
  for host in h1 h2 h3; do impair "$host" drop-in "$loss_percent"; done
  start_checked_receiver r1 h1
  send_ten r1-send h3 10.77.0.1
  finish_checked r1 "loss $loss_percent% per datagram, both directions$repeat_label" \
    "${KESP_LOSS_FLOOR:-96}" --loss "$loss_percent" --repeats "$repeat_last"
  echo "   $(impaired_frames h1); $(impaired_frames h3)"
  echo "   $(udp_overflows h1); $(udp_overflows h3)"
  clear_impairments
}

# Every host sends 20 % of its datagrams twice and loses 5 %: repeated
# packets, repeated requests and the repeated answers to them (which come
# after their payload was delivered) never deliver a record twice.
case_duplication() {
  lan_mtu 65535
  local host
  for host in h1 h2 h3; do impair "$host" drop-in 5 dup-out 20; done
  start_checked_receiver r1 h1
  send_ten r1-send h3 10.77.0.1
  finish_checked r1 "duplication 20% and loss 5% per datagram" "${KESP_LOSS_FLOOR:-97}" --loss 5
  echo "   $(impaired_frames h1); $(impaired_frames h3)"
  echo "   $(udp_overflows h1); $(udp_overflows h3)"
  clear_impairments
}

# The LAN's 1500-byte frames with loss_percent of the frames lost on
# arrival: a 40000-byte packet is 28 fragments, lost when any one is, and
# incomplete fragment queues fill the kernel's reassembly memory.  Measured
# only (no floor) unless KESP_LOSS_FLOOR is given.  KESP_FRAG_TIME (seconds
# a fragment queue is kept, the kernel's default 30) and KESP_FRAG_MEM
# (bytes all queues may hold, default 4 MiB) set the hosts' reassembly.
case_fragments() {
  local host time=${KESP_FRAG_TIME:-30} memory=${KESP_FRAG_MEM:-4194304}
  for host in h1 h2 h3; do
    on "$host" sysctl -qw net.ipv4.ipfrag_time="$time" net.ipv4.ipfrag_high_thresh="$memory"
    impair "$host" drop-in "$loss_percent"
  done
  start_checked_receiver r1 h1
  send_ten r1-send h3 10.77.0.1
  finish_checked r1 "MTU 1500, loss $loss_percent% per frame, ipfrag_time $time s, ipfrag_high_thresh $memory" \
    "${KESP_LOSS_FLOOR:-0}" --loss "$loss_percent" --per-frame
  echo "   $(impaired_frames h1); $(impaired_frames h3)"
  echo "   $(udp_overflows h1); $(udp_overflows h3)"
  for host in h1 h2 h3; do
    on "$host" sysctl -qw net.ipv4.ipfrag_time=30 net.ipv4.ipfrag_high_thresh=4194304
  done
  clear_impairments
}

# frames_through HOST: frames HOST's tap0 handed to the wire and took from it.
frames_through() {
  on "$1" ip -s link show tap0 | awk '/RX:/ { getline; rx = $2 } /TX:/ { getline; tx = $2 }
    END { printf "%s sent %d frames, received %d", host, tx, rx }' host="$1"
}

# A receiver on v1 and senders on v3, joined by nothing but a vde wire
# whose wirefilter delays each frame by 1 to 9 ms at random, lets frames
# overtake each other and repeats 10 % of them in each direction: reordered
# and repeated packets never deliver a record twice, nor a damaged one.
# The user-space wire itself loses many frames of the bursts a payload
# makes (see RELIABILITY.md), so the share delivered is measured only.
case_reorder() {
  if ! command -v vde_switch >/dev/null || ! command -v wirefilter >/dev/null; then
    fail "vde_switch and wirefilter are needed (scripts/bootstrap vde2)"
    return
  fi
  [ -c /dev/net/tun ] || { fail "/dev/net/tun is missing"; return; }
  local host i pidfile
  for i in 1 3; do
    host=v$i
    ip netns add "$host"
    hosts+=("$host")
    ip -n "$host" link set lo up
    # The switch and the wire talk over unix datagram sockets, whose queue
    # holds 10 frames by default: far too few for one 28-frame packet.
    on "$host" sysctl -qw net.unix.max_dgram_qlen=4096
    # The switch makes its tap in the namespace it runs in.
    ip netns exec "$host" vde_switch --sock "$work/$host.sw" --tap tap0 --daemon \
      --pidfile "$work/$host.sw.pid"
    ip -n "$host" addr add "10.78.0.$i/24" dev tap0
    ip -n "$host" link set tap0 up
    ip -n "$host" route add 224.0.0.0/4 dev tap0
  done
  # In v1 too, so that the cleanup finds it with the switches.
  ip netns exec v1 wirefilter --vde-plug "$work/v1.sw:$work/v3.sw" --delay 5+4U --nofifo \
    --dup 10 --daemon --pidfile "$work/wire.pid"
  start_checked_receiver r1 v1
  send_ten r1-send v3 10.78.0.1
  finish_checked r1 "reordering (delay 1-9 ms, frames overtake) and duplication 10% per frame" \
    "${KESP_LOSS_FLOOR:-0}" --per-frame
  echo "   $(frames_through v3); $(frames_through v1)"
  for pidfile in "$work/wire.pid" "$work/v1.sw.pid" "$work/v3.sw.pid"; do
    if [ -s "$pidfile" ]; then kill -TERM "$(cat "$pidfile")" 2>/dev/null || true; fi
  done
}
