#!/usr/bin/env python3
"""Oracle of the loss cases of scripts/multihost-test.

The senders send generated records "record I/N " + filler (kesp-send
--count N --size S), one sender per packet count, so a record's length tells
its sender and I tells the record.  Each record must arrive byte-exact and at
most once.

  loss_check.py tally OUT
      reads kesp-receive --format text lines (time, sender, record) from
      stdin as they come and,
      at end of input, writes the tally (per record length: distinct records,
      repeats, damaged lines) to OUT as JSON
  loss_check.py report --label TEXT --floor PERCENT --tally FILE
                       [--stats RECEIVER_ERR] [--loss PERCENT [--per-frame]]
                       --senders SENDER_ERR...
      prints the figures and exits 1 when a record came twice or damaged,
      when less than PERCENT of the payloads sent were delivered, or when the
      receiver's own counters disagree with what it printed.  With a floor
      of 0 only the integrity of the records is checked.  A sender's
      file is named ...-K.err for its K packets per payload.
"""
import argparse
import json
import math
import re
import sys

FILLER = b"abcdefghijklmnopqrstuvwxyz0123456789"
PREFIX = re.compile(rb"^record (\d+)/(\d+) ")
# The receive time and the sender that start every text line.
TIME = re.compile(rb"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (\d+\.\d+\.\d+\.\d+:\d+|-) ")
SLICE = 40000
# UDP payload bytes per 1500-byte frame (IP header 20 bytes; the UDP header
# rides in the first fragment).
FRAME_PAYLOAD = 1480


def filler(size, cache={}):
    if size not in cache:
        cache[size] = (FILLER * (size // len(FILLER) + 1))[:size]
    return cache[size]


def tally(out):
    seen = {}
    repeats = {}
    damaged = 0
    examples = []
    for line in sys.stdin.buffer:
        record = line[:-1] if line.endswith(b"\n") else line
        stamp = TIME.match(record)
        if stamp:
            record = record[stamp.end():]
        match = PREFIX.match(record) if stamp else None
        size = len(record)
        if not match or record[match.end():] != filler(size)[match.end():]:
            damaged += 1
            if len(examples) < 3:
                examples.append(record[:60].decode("ascii", "replace"))
            continue
        key = str(size)
        index = int(match.group(1))
        records = seen.setdefault(key, set())
        if index in records:
            repeats[key] = repeats.get(key, 0) + 1
        records.add(index)
    with open(out, "w") as f:
        json.dump({"distinct": {k: len(v) for k, v in seen.items()}, "repeats": repeats,
                   "damaged": damaged, "damaged_examples": examples}, f)


def packets_of(k):
    """Datagram sizes of a payload of k packets as kesp-send makes it."""
    record = SLICE * (k - 1) + 20000
    # Packet header and log content fields add well under 200 bytes.
    return [SLICE + 100] * (k - 1) + [record - SLICE * (k - 1) + 100]


def whole_loss(k, loss, per_frame, repeats=0):
    """Chance that every packet of a k-packet payload is lost on the way,
    its last packet sent 1 + repeats times."""
    chance = 1.0
    sizes = packets_of(k)
    for i, size in enumerate(sizes):
        frames = math.ceil((size + 8) / FRAME_PAYLOAD) if per_frame else 1
        copies = 1 + repeats if i == len(sizes) - 1 else 1
        chance *= (1.0 - (1.0 - loss) ** frames) ** copies
    return chance


def counters(path):
    found = {}
    with open(path, errors="replace") as f:
        for line in f:
            parts = line.split()
            if len(parts) == 2 and parts[1].isdigit() and re.match(r"^[a-z_]+$", parts[0]):
                found[parts[0]] = int(parts[1])
    return found


def report(args):
    with open(args.tally) as f:
        got = json.load(f)
    sent = {}
    unsent = 0
    requests_received = 0
    packets_resent = 0
    for path in args.senders:
        k = int(re.search(r"-(\d+)\.err$", path).group(1))
        with open(path, errors="replace") as f:
            text = f.read()
        match = re.search(r"payloads (\d+)", text)
        if not match:
            print("%s: no summary: %s" % (path, text.strip()[-200:]))
            return 1
        sent[k] = int(match.group(1))
        unsent += int(re.search(r"\((\d+) with no receiver\)", text).group(1))
        answers = re.search(r"requests received (\d+), packets resent (\d+)", text)
        if answers:
            requests_received += int(answers.group(1))
            packets_resent += int(answers.group(2))

    loss = args.loss / 100.0
    total = sum(sent.values())
    delivered = 0
    expected_lost = 0.0
    variance = 0.0
    rows = []
    for k in sorted(sent):
        size = str(SLICE * (k - 1) + 20000)
        n = got["distinct"].get(size, 0)
        delivered += n
        p = whole_loss(k, loss, args.per_frame, args.repeats)
        expected_lost += sent[k] * p
        variance += sent[k] * p * (1 - p)
        rows.append("%d:%d/%d" % (k, n, sent[k]))
    repeats = sum(got["repeats"].values())
    share = 100.0 * delivered / total if total else 0.0
    print("%s: %d payloads sent (%d records skipped while the sender heard no receiver), "
          "%d delivered (%.2f %%), %d twice, %d damaged" %
          (args.label, total, unsent, delivered, share, repeats, got["damaged"]))
    print("  delivered by packets per payload: " + " ".join(rows))
    print("  all packets of a payload lost, expected: %.1f payloads (%.2f %%)" %
          (expected_lost, 100.0 * expected_lost / total if total else 0.0))
    print("  senders: %d retransmission requests received, "
          "%d packets resent" % (requests_received, packets_resent))

    ok = True
    stats = counters(args.stats) if args.stats else {}
    if "payloads_completed" in stats:
        expired = stats.get("payloads_expired", 0) + stats.get("payloads_evicted", 0)
        unseen = total - delivered - expired
        print("  receiver: %d completed, %d expired, %d evicted, %d repeated packets, "
              "%d late packets, %d requests sent; never seen: %d" %
              (stats["payloads_completed"], stats.get("payloads_expired", 0),
               stats.get("payloads_evicted", 0), stats.get("duplicate_packets", 0),
               stats.get("late_packets", 0), stats.get("requests_sent", 0), unseen))
        printed = delivered + repeats
        if stats.get("records_delivered", printed) != printed:
            print("FAIL: the receiver counted %d records, printed %d" %
                  (stats["records_delivered"], printed))
            ok = False
        # What neither arrived whole nor expired must be what never reached
        # the receiver at all.  A run with no floor only checks integrity.
        if (args.floor > 0 and not args.per_frame and
                unseen > expected_lost + 4 * math.sqrt(variance) + 3):
            print("FAIL: %d payloads vanished, %.1f expected to be lost whole" %
                  (unseen, expected_lost))
            ok = False
    if repeats or got["damaged"]:
        print("FAIL: records twice or damaged %s" % got.get("damaged_examples", []))
        ok = False
    if share < args.floor:
        print("FAIL: %.2f %% delivered, below the floor of %.2f %%" % (share, args.floor))
        ok = False
    return 0 if ok else 1


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "tally":
        tally(sys.argv[2])
        return 0
    parser = argparse.ArgumentParser()
    parser.add_argument("command", choices=["report"])
    parser.add_argument("--label", required=True)
    parser.add_argument("--floor", type=float, required=True)
    parser.add_argument("--tally", required=True)
    parser.add_argument("--stats")
    parser.add_argument("--loss", type=float, default=0.0)
    parser.add_argument("--per-frame", action="store_true")
    parser.add_argument("--repeats", type=int, default=0,
                        help="extra copies of each payload's last packet (kesp-send --repeat-last)")
    parser.add_argument("--senders", nargs="+", required=True)
    return report(parser.parse_args())


if __name__ == "__main__":
    sys.exit(main())
