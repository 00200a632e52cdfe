#!/usr/bin/env python3
"""Checks what kesp-receive printed (--format json) in the multi-host tests.

  check_records.py exact OUT EXPECTED
      the records in OUT are exactly the lines of EXPECTED, in any order
  check_records.py restart TOTAL BEFORE AFTER OTHER
      generated records "record I/TOTAL ...": OTHER (a receiver that ran
      throughout) got each of them once; BEFORE (stopped midway) and AFTER
      (its successor) got disjoint runs, BEFORE's all earlier than AFTER's,
      and each got some
  check_records.py origin OUT START_US END_US NAME=IP=RECORDS... --lossy NAME
      the records in OUT are exactly the lines of the RECORDS files, once
      each, and each says where it came from: sender and source IP those of
      its file's host, one sender port per host, first <= last packet time
      within START_US..END_US (microseconds since 1970), the packets its
      length takes (records of len % 40000 well below 40000), a uuid of its
      own; repaired for none of the records of any host but NAME, and for
      some of NAME's (only those of several packets)
"""
import base64
import collections
import datetime
import json
import os
import re
import sys

SLICE = 40000


def objects(path):
    with open(path, "rb") as f:
        return [json.loads(line.decode("utf-8")) for line in f.read().split(b"\n")[:-1]]


def content(obj):
    if "text" in obj:
        return obj["text"].encode("utf-8")
    return base64.b64decode(obj["base64"])


def records(path):
    return [content(obj) for obj in objects(path)]


def micros(stamp):
    when = datetime.datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%S.%fZ")
    when = when.replace(tzinfo=datetime.timezone.utc)
    return round(when.timestamp() * 1e6)


def origin(out, start_us, end_us, *hosts_and_flags):
    args = list(hosts_and_flags)
    lossy = args[args.index("--lossy") + 1]
    hosts = {}  # record bytes -> (host name, host ip)
    for entry in args[:args.index("--lossy")]:
        name, ip, path = entry.split("=", 2)
        with open(path, "rb") as f:
            for line in f.read().split(b"\n")[:-1]:
                hosts[line] = (name, ip)
    start_us, end_us = int(start_us), int(end_us)
    problems = []
    seen = collections.Counter()
    uuids = collections.Counter()
    sender_ports = collections.defaultdict(set)
    shown = {}  # host name -> "sender S, source S" of its first record
    repaired = collections.Counter()
    for obj in objects(out):
        record = content(obj)
        seen[record] += 1
        if record not in hosts:
            problems.append("unexpected record %r" % record[:40])
            continue
        name, ip = hosts[record]
        label = "%s's record of %d bytes" % (name, len(record))
        sender_ip, _, sender_port = (obj.get("sender") or "").partition(":")
        source_ip = (obj.get("source") or "").partition(":")[0]
        if sender_ip != ip or source_ip != ip:
            problems.append("%s: sender %s, source %s" % (label, obj.get("sender"),
                                                           obj.get("source")))
        sender_ports[name].add(sender_port)
        shown.setdefault(name, "%s: sender %s, source %s" % (name, obj.get("sender"),
                                                              obj.get("source")))
        first, last = micros(obj["first_time"]), micros(obj["time"])
        if not start_us <= first <= last <= end_us:
            problems.append("%s: first %s, last %s, not in order within the run"
                            % (label, obj["first_time"], obj["time"]))
        if obj["packets"] != len(record) // SLICE + 1:
            problems.append("%s: %d packets" % (label, obj["packets"]))
        uuids[obj["uuid"]] += 1
        if obj["repaired"]:
            repaired[name] += 1
            if name != lossy or obj["packets"] < 2:
                problems.append("%s: repaired, of %d packets" % (label, obj["packets"]))
    missing = [r for r in hosts if seen[r] == 0]
    twice = [r for r in seen if seen[r] > 1]
    # Under a sanitizer (KESP_LOSS_FLOOR=0) answers may come after the
    # receiver gave a payload up: the lossy host's records may then be
    # missing, and none of them repaired; every other check holds.
    lenient = os.environ.get("KESP_LOSS_FLOOR") == "0"
    given_up = [r for r in missing if lenient and hosts[r][0] == lossy]
    if given_up:
        print("%d of %s's records given up (instrumented build)" % (len(given_up), lossy))
        missing = [r for r in missing if r not in given_up]
    if missing or twice:
        problems.append("%d records missing, %d more than once" % (len(missing), len(twice)))
    if any(len(u) != 36 or n > 1 for u, n in uuids.items()):
        problems.append("uuids not 36 characters each, or shared")
    for name, ports in sorted(sender_ports.items()):
        if len(ports) != 1:
            problems.append("%s's records name sender ports %s" % (name, sorted(ports)))
    if repaired[lossy] == 0 and not given_up:
        problems.append("no record of %s was repaired" % lossy)
    print("%d records from %d hosts (%s); repaired: %s"
          % (sum(seen.values()), len(sender_ports), "; ".join(shown[n] for n in sorted(shown)),
             ", ".join("%s %d" % (n, repaired[n]) for n in sorted(sender_ports))))
    if problems:
        sys.exit("; ".join(problems[:8]))


def indices(path, total):
    pattern = re.compile(rb"^record (\d+)/%d " % total)
    found = []
    for record in records(path):
        match = pattern.match(record)
        if not match:
            sys.exit("%s: unexpected record %r" % (path, record[:60]))
        found.append(int(match.group(1)))
    return found


def describe(counter):
    return ", ".join("%r x%d" % (k[:50], v) for k, v in sorted(counter.items())[:5])


def exact(out, expected):
    with open(expected, "rb") as f:
        want = collections.Counter(f.read().split(b"\n")[:-1])
    got = collections.Counter(records(out))
    if got != want:
        missing = want - got
        extra = got - want
        sys.exit("missing: [%s]; unexpected: [%s]" % (describe(missing), describe(extra)))


def restart(total, before, after, other):
    total = int(total)
    got_other = indices(other, total)
    if sorted(got_other) != list(range(1, total + 1)):
        sys.exit("%s got %d records, not each of 1..%d once" % (other, len(got_other), total))
    got_before = indices(before, total)
    got_after = indices(after, total)
    if not got_before or not got_after:
        sys.exit("before the restart %d records, after it %d" % (len(got_before),
                                                                 len(got_after)))
    if len(set(got_before + got_after)) != len(got_before) + len(got_after):
        sys.exit("a record reached both the stopped receiver and its successor")
    if max(got_before) >= min(got_after):
        sys.exit("records before the restart (up to %d) overlap those after it (from %d)"
                 % (max(got_before), min(got_after)))


def main():
    command = sys.argv[1]
    if command == "exact":
        exact(*sys.argv[2:4])
    elif command == "restart":
        restart(*sys.argv[2:6])
    elif command == "origin":
        origin(*sys.argv[2:])
    else:
        sys.exit("unknown check " + command)


if __name__ == "__main__":
    main()
