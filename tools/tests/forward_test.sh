#!/usr/bin/env bash
# kesp-receive --forward against a real rsyslog (Debian's rsyslogd, started
# here inside the private namespace and writing to a file): every record
# arrives over UDP and over TCP, also across a restart of rsyslog in the
# middle of a stream, and what a full queue drops is counted.
# Usage: forward_test.sh KESP_RECEIVE KESP_SEND
set -uo pipefail
. "$(dirname "$0")/lib.sh" "$@"
rsyslogd=$(command -v rsyslogd || echo /usr/sbin/rsyslogd)
if [ ! -x "$rsyslogd" ]; then
  echo "forward_test: rsyslogd is missing (scripts/bootstrap installs rsyslog)" >&2
  exit 1
fi

mkdir "$work/rs"
cat >"$work/rs/rsyslog.conf" <<CONF
global(workDirectory="$work/rs" maxMessageSize="64k")
module(load="imudp")
module(load="imtcp")
template(name="plain" type="string" string="%app-name% %msg% |%hostname%|%structured-data%\n")
ruleset(name="kesp") {
  action(type="omfile" file="$work/rs/out.log" template="plain")
}
input(type="imudp" port="10515" ruleset="kesp")
input(type="imtcp" port="10514" ruleset="kesp")
CONF
rsyslog_pid=""
start_rsyslog() {
  "$rsyslogd" -n -f "$work/rs/rsyslog.conf" -i "$work/rs/pid" >>"$work/rs/rsyslogd.log" 2>&1 &
  rsyslog_pid=$!
  pids+=("$rsyslog_pid")
  local i
  for ((i = 0; i < 100; i++)); do
    ss -ltn 2>/dev/null | grep -q ":10514 " && return 0
    sleep 0.05
  done
  fail "rsyslogd did not listen: $(cat "$work/rs/rsyslogd.log")"
}
stop_rsyslog() {
  kill -TERM "$rsyslog_pid" 2>/dev/null
  wait "$rsyslog_pid" 2>/dev/null
}
# count_records N: how many distinct "record I/N" lines out.log holds.
count_records() {
  grep -oE "^kesp record [0-9]+/$1 " "$work/rs/out.log" 2>/dev/null | sort -u | wc -l
}
# stat NAME: a counter from the receiver's --stats.
stat() { awk -v name="$1" '$1 == name { print $2 }' "$work/recv.err"; }

start_rsyslog

# Over UDP: every record, as an RFC 5424 message rsyslog parses (its
# APP-NAME is "kesp").
"$receive" --forward syslog+udp://127.0.0.1:10515 --stats >"$work/recv.out" 2>"$work/recv.err" &
receiver=$!
pids+=("$receiver")
send_records 200 --size 150 --rate 2000
for ((i = 0; i < 100 && $(count_records 200) < 200; i++)); do sleep 0.05; done
kill -TERM "$receiver"
wait "$receiver" || fail "udp: receiver exited $?"
[ "$(count_records 200)" -eq 200 ] || fail "udp: rsyslog got $(count_records 200) of 200"
[ -s "$work/recv.out" ] && fail "--forward alone wrote to stdout"
[ "$(stat forward_sent)" = 200 ] || fail "udp: forward_sent $(stat forward_sent)"
# As rsyslog parsed them: the sender as HOSTNAME, and the origin as
# structured data with a payload uuid of each record's own.
origin='\|127\.0\.0\.1\|\[kesp@32473 uuid="[0-9a-f-]{36}" source="127\.0\.0\.1:[0-9]+" packets="1" repaired="false"\]$'
with_origin=$(grep -E "^kesp record [0-9]+/200 " "$work/rs/out.log" | grep -cE "$origin")
uuids=$(grep -E "^kesp record [0-9]+/200 " "$work/rs/out.log" | grep -oE 'uuid="[^"]*"' | sort -u | wc -l)
[ "$with_origin" -ge 200 ] && [ "$uuids" -eq 200 ] ||
  fail "udp: $with_origin lines with the origin, $uuids uuids: $(grep -m1 "record" "$work/rs/out.log")"

# Over TCP with rsyslog restarted in the middle: nothing lost.
n=3000
"$receive" --forward syslog+tcp://127.0.0.1:10514 --stats >/dev/null 2>"$work/recv.err" &
receiver=$!
pids+=("$receiver")
timeout 60 "$send" --quiet --count $n --size 150 --rate 1500 --wait-receivers 10 --linger 0.3 \
  2>>"$work/send.log" &
sender=$!
pids+=("$sender")
for ((i = 0; i < 200 && $(count_records $n) < 500; i++)); do sleep 0.02; done
stop_rsyslog
sleep 0.3
start_rsyslog
wait "$sender" || fail "tcp: sender exited $?"
for ((i = 0; i < 200 && $(count_records $n) < n; i++)); do sleep 0.05; done
kill -TERM "$receiver"
wait "$receiver" || fail "tcp: receiver exited $?"
got=$(count_records $n)
lines=$(grep -cE "^kesp record [0-9]+/$n " "$work/rs/out.log")
echo "forward_test: tcp across a restart: $got of $n records, $((lines - got)) twice," \
  "$(stat forward_connects) connections, $(stat forward_resent) resent"
[ "$got" -eq "$n" ] || fail "tcp: rsyslog got $got of $n across its restart"
[ "$(stat forward_dropped)" = 0 ] || fail "tcp: dropped $(stat forward_dropped)"
[ "$(stat forward_connects)" -ge 2 ] || fail "tcp: no reconnection: $(cat "$work/recv.err")"

# No server and a small queue: what does not fit is dropped, and every
# record is counted somewhere.
stop_rsyslog
"$receive" --forward syslog+tcp://127.0.0.1:10514 --forward-queue 4k --stats >/dev/null \
  2>"$work/recv.err" &
receiver=$!
pids+=("$receiver")
send_records 100 --size 200
kill -TERM "$receiver"
wait "$receiver" || fail "queue bound: receiver exited $?"
dropped=$(stat forward_dropped)
at_stop=$(stat forward_dropped_at_stop)
delivered=$(stat records_delivered)
[ "$dropped" -gt 0 ] || fail "queue bound: nothing dropped: $(cat "$work/recv.err")"
[ $((dropped + at_stop + $(stat forward_sent))) -eq "$delivered" ] ||
  fail "queue bound: $dropped dropped + $at_stop at stop + sent != $delivered delivered"
grep -qF "cannot connect to syslog+tcp://127.0.0.1:10514" "$work/recv.err" ||
  fail "queue bound: the refused connection was not reported"

echo "forward_test: $failures failed"
[ "$failures" -eq 0 ]
