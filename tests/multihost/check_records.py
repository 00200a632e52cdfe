#!/usr/bin/env python3
"""Checks what kesp-receive printed (--format json) in the multi-host tests.

  check_records.py exact OUT EXPECTED
      the records in OUT are exactly the lines of EXPECTED, in any order
  check_records.py restart TOTAL BEFORE AFTER OTHER
      generated records "record I/TOTAL ...": OTHER (a receiver that ran
      throughout) got each of them once; BEFORE (stopped midway) and AFTER
      (its successor) got disjoint runs, BEFORE's all earlier than AFTER's,
      and each got some
"""
import base64
import collections
import json
import re
import sys


def records(path):
    out = []
    with open(path, "rb") as f:
        for line in f.read().split(b"\n")[:-1]:
            obj = json.loads(line.decode("utf-8"))
            if "text" in obj:
                out.append(obj["text"].encode("utf-8"))
            else:
                out.append(base64.b64decode(obj["base64"]))
    return out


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
    else:
        sys.exit("unknown check " + command)


if __name__ == "__main__":
    main()
