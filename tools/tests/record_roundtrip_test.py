#!/usr/bin/env python3
"""Records of arbitrary bytes go from kesp-send to kesp-receive and come back
exactly from each output format: json (parsed with the json module), text
(unescaped), raw, and framed (decoded here, and read back by
kesp-receive --read into json).

Usage: record_roundtrip_test.py KESP_RECEIVE KESP_SEND json|text|raw|framed
Runs itself inside a fresh private network namespace (scripts/netns-run).
"""
import base64
import json
import os
import random
import re
import struct
import subprocess
import time
import sys
import tempfile

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import tool_harness  # noqa: E402


def enter_private_network():
    tool_harness.enter_private_network("KESP_TOOL_TEST_NETNS", "record_roundtrip_test")


def sample_records():
    rng = random.Random(20240501)
    records = [
        b"",
        b"plain text",
        bytes(range(256)),                       # every byte value: not UTF-8
        b"\xff\xfe invalid UTF-8",
        "café ☃ 😀 \u2028 done".encode("utf-8"),
        b"line one\nline two\ttab\r\\backslash\x00nul\x1b[0m",
        b'quotes " and \\" in json',
        "\u0085 a C1 control".encode("utf-8"),
    ]
    records += [bytes(rng.randrange(256) for _ in range(rng.randrange(1, 3000)))
                for _ in range(6)]
    # Several packets' worth, once valid UTF-8 and once not.
    records.append(("ünïcødé " * 12000).encode("utf-8"))
    records.append(bytes(rng.randrange(256) for _ in range(130000)))
    return records


def unescape_text(line):
    out = bytearray()
    i = 0
    simple = {"n": b"\n", "t": b"\t", "r": b"\r", "\\": b"\\"}
    raw = line.encode("utf-8")
    while i < len(raw):
        c = raw[i:i + 1]
        if c != b"\\":
            out += c
            i += 1
            continue
        nxt = chr(raw[i + 1])
        if nxt in simple:
            out += simple[nxt]
            i += 2
        elif nxt == "x":
            out.append(int(raw[i + 2:i + 4], 16))
            i += 4
        else:
            raise ValueError("unknown escape in %r" % line)
    return bytes(out)


def exchange(receive, send, fmt, records, workdir):
    """Sends the records one per file and returns what the receiver printed."""
    paths = []
    for index, record in enumerate(records):
        path = os.path.join(workdir, "record%02d" % index)
        with open(path, "wb") as f:
            f.write(record)
        paths.append(path)
    return tool_harness.run_receiver_and_sender(
        [receive, "--format", fmt, "--count", str(len(records)), "--duration", "30"],
        [send, "--wait-receivers", "10", "--linger", "0.5"]
        + [arg for path in paths for arg in ("--file", path)])


TIME_PATTERN = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z$")
SENDER_PATTERN = re.compile(r"^\d+\.\d+\.\d+\.\d+:\d+$")


def parse_json_lines(out, failures, origin=True):
    """origin: the lines come from the network and must say where from."""
    got = []
    # Split on newline bytes only: a record may hold U+2028 or U+0085,
    # which str.splitlines() would take for line ends.
    for line in out.split(b"\n")[:-1]:
        obj = json.loads(line.decode("utf-8"))
        check(TIME_PATTERN.match(obj["time"]) is not None, "bad time %r" % obj["time"], failures)
        check(("text" in obj) != ("base64" in obj), "need exactly one of text/base64", failures)
        if origin:
            check(SENDER_PATTERN.match(obj.get("sender") or "") is not None
                  and SENDER_PATTERN.match(obj.get("source") or "") is not None
                  and len(obj.get("uuid", "")) == 36 and obj.get("packets", 0) >= 1
                  and TIME_PATTERN.match(obj.get("first_time", "")) is not None
                  and obj["first_time"] <= obj["time"] and obj.get("repaired") in (True, False),
                  "no origin, or a wrong one, in %r" % line[:300], failures)
        else:
            check("sender" not in obj, "an origin from frames: %r" % line[:300], failures)
        if "text" in obj:
            data = obj["text"].encode("utf-8")
        else:
            data = base64.b64decode(obj["base64"], validate=True)
            try:
                data.decode("utf-8")
                failures.append("valid UTF-8 sent as base64: %r" % data[:40])
            except UnicodeDecodeError:
                pass
        check(obj["len"] == len(data), "len %d for %d bytes" % (obj["len"], len(data)), failures)
        got.append(data)
    return got


def parse_frames(out, failures):
    """Frames: 4-byte length, 8-byte microseconds since 1970, both big-endian."""
    got = []
    pos = 0
    now_us = time.time() * 1e6
    while pos < len(out):
        if len(out) - pos < 12:
            failures.append("frame header cut short at %d" % pos)
            break
        length, micros = struct.unpack(">IQ", out[pos:pos + 12])
        check(abs(micros - now_us) < 600e6, "frame time %d is not now" % micros, failures)
        got.append(out[pos + 12:pos + 12 + length])
        pos += 12 + length
    check(pos == len(out), "frames run past the output", failures)
    return got


def check(condition, message, failures):
    if not condition:
        failures.append(message)


def main():
    enter_private_network()
    receive, send, fmt = sys.argv[1:4]
    failures = []
    passes = 0
    with tempfile.TemporaryDirectory() as workdir:
        if fmt == "raw":
            # One record, so its bytes are the whole output.
            records = [bytes(random.Random(7).randrange(256) for _ in range(90000))]
        else:
            records = sample_records()
        out = exchange(receive, send, fmt, records, workdir)

    got = []
    if fmt == "json":
        got = parse_json_lines(out, failures)
    elif fmt == "text":
        text = out.decode("utf-8")
        check(text.endswith("\n"), "text output does not end with a newline", failures)
        for line in text.split("\n")[:-1]:
            check(all(ord(c) >= 0x20 and ord(c) != 0x7f for c in line),
                  "control character in a text line", failures)
            stamp, sender, record = line.split(" ", 2)
            check(TIME_PATTERN.match(stamp) is not None, "no time on %r" % line[:60], failures)
            check(SENDER_PATTERN.match(sender) is not None, "no sender on %r" % line[:60],
                  failures)
            got.append(unescape_text(record))
    elif fmt == "framed":
        got = parse_frames(out, failures)
        # And kesp-receive reads its own frames back, here into JSON.
        with tempfile.NamedTemporaryFile() as framed:
            framed.write(out)
            framed.flush()
            back = subprocess.run([receive, "--read", framed.name, "--format", "json"],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
        check(back.returncode == 0, "--read failed: %r" % back.stderr[:300], failures)
        check(parse_json_lines(back.stdout, failures, origin=False) == got,
              "--read gave other records",
              failures)
    else:
        got = [out]

    check(len(got) == len(records), "%d records out, %d in" % (len(got), len(records)),
          failures)
    # The order of arrival is the network's business; the bytes are ours.
    check(sorted(got) == sorted(records), "records differ from what was sent", failures)
    passes = 1 if not failures else 0
    for failure in failures:
        print("FAIL:", failure, file=sys.stderr)
    print("record_roundtrip_test %s: %d passed, %d failed" % (fmt, passes, len(failures)))
    return 0 if not failures else 1


if __name__ == "__main__":
    sys.exit(main())
