#!/usr/bin/env python3
"""The dissector reads the library's own traffic: kesp-receive and kesp-send
talk inside a private network namespace while tcpdump records it, and tshark
with kesp.lua must show the heartbeats (with the receiver's identity), the
records (one of several packets, some withheld and asked for again), the
requests and the stopping heartbeat, with no packet refused.

  kesp_capture_test.py KESP_RECEIVE KESP_SEND DISSECTOR.lua

Runs itself inside a fresh private network namespace (scripts/netns-run).
Exits 77 (skipped) when tshark or tcpdump is missing outside CI; in CI
(CI=true) that fails the test.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import tool_harness  # noqa: E402

SKIP = 77
SOURCE_ID = "10.1.2.3:4242"
MODULE = "net"




def flatten(tree, into):
    """Every field of a JSON layer tree: name -> list of values, in order."""
    for key, value in tree.items():
        for v in value if isinstance(value, list) else [value]:
            if isinstance(v, dict):
                flatten(v, into)
            else:
                into.setdefault(key, []).append(v)
    return into


def capture_exchange(receive, send, work, records):
    """Runs a receiver and a sender of `records` under tcpdump; the pcap's path."""
    capture = os.path.join(work, "exchange.pcap")
    tcpdump_err = open(os.path.join(work, "tcpdump.err"), "w+")
    tcpdump = subprocess.Popen(["tcpdump", "-i", "lo", "-s", "0", "-U", "--immediate-mode",
                                "-w", capture, "udp"], stdout=subprocess.DEVNULL,
                               stderr=tcpdump_err)
    try:
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            tcpdump_err.seek(0)
            if "listening on" in tcpdump_err.read():
                break
            time.sleep(0.05)
        else:
            sys.exit("kesp_capture_test: tcpdump did not start")
        paths = []
        for index, record in enumerate(records):
            paths.append(os.path.join(work, "record%d" % index))
            with open(paths[-1], "wb") as f:
                f.write(record)
        tool_harness.run_receiver_and_sender(
            [receive, "--id", SOURCE_ID, "--module", MODULE, "--count", str(len(records)),
             "--duration", "30", "--format", "raw"],
            [send, "--wait-receivers", "10", "--linger", "0.5", "--drop-percent", "50"]
            + [arg for path in paths for arg in ("--file", path)])
    finally:
        tcpdump.send_signal(signal.SIGINT)
        tcpdump.wait(timeout=10)
    return capture


def main():
    if len(sys.argv) != 4:
        print("usage: kesp_capture_test.py KESP_RECEIVE KESP_SEND DISSECTOR.lua", file=sys.stderr)
        return 2
    missing = [tool for tool in ("tshark", "tcpdump") if shutil.which(tool) is None]
    if missing:
        if os.environ.get("CI") == "true":
            print("FAIL: %s not installed (scripts/bootstrap installs them)"
                  % " and ".join(missing))
            return 1
        print("SKIP: %s not installed; scripts/bootstrap installs them" % " and ".join(missing))
        return SKIP
    tool_harness.enter_private_network("KESP_CAPTURE_TEST_NETNS", "kesp_capture_test")
    receive, send, dissector = (os.path.abspath(arg) for arg in sys.argv[1:4])

    short = b"a short record"
    large = b"".join(b"line %06d of a record that travels as several packets\n" % i
                     for i in range(3000))   # 168000 bytes: 5 packets
    work = tempfile.mkdtemp(prefix="kesp-capture-")
    try:
        capture = capture_exchange(receive, send, work, [short, large])
        result = subprocess.run(
            ["tshark", "-n", "-2", "-X", "lua_script:" + dissector, "-o",
             "kesp.module_names:" + MODULE, "-r", capture, "-T", "json",
             "--no-duplicate-keys"], capture_output=True, timeout=120)
    finally:
        shutil.rmtree(work)
    if result.returncode != 0:
        print("FAIL: tshark exited %d: %s" % (result.returncode, result.stderr.decode()))
        return 1

    failures = []

    def check(condition, message):
        if not condition:
            failures.append(message)

    heartbeats, stopping, records, reassembled, requests = [], [], [], [], []
    for packet in json.loads(result.stdout):
        layers = packet["_source"]["layers"]
        number = layers["frame"]["frame.number"]
        text = json.dumps(layers)
        check("_ws.lua.error" not in text, "frame %s: Lua error" % number)
        check("kesp" in layers, "frame %s: not dissected as KESP" % number)
        fields = flatten(layers.get("kesp", {}), {})
        for bad in ("kesp.refusal", "kesp.internal_error", "kesp.msg.truncated",
                    "kesp.msg.bad_type", "_ws.malformed"):
            check(bad not in fields, "frame %s: %s" % (number, bad))
        kind = fields.get("kesp.msg.type", [None])[0]
        if kind == "0":
            (stopping if fields["kesp.hb.stopping"][0] == "1" else heartbeats).append(fields)
        elif kind == "1":
            records.append(fields)
            if "kesp.payload" in fields:
                reassembled.append(fields)
        if "kesp.request.count" in fields:
            requests.append(fields)

    check(len(heartbeats) >= 1, "no heartbeat")
    check(len(stopping) == 1, "%d stopping heartbeats" % len(stopping))
    receiver_uuids = set()
    for hb in heartbeats + stopping:
        receiver_uuids.add(hb["kesp.msg.uuid"][0])
        check(hb["kesp.hb.source_id"] == [SOURCE_ID], "source id %s" % hb["kesp.hb.source_id"])
        check(hb["kesp.hb.module"] == [MODULE], "module %s" % hb["kesp.hb.module"])
        # The heartbeat announces the port its packets come from.
        check(hb["kesp.hb.port"] == hb["kesp.port"], "announced port %s, packet's port %s"
              % (hb["kesp.hb.port"], hb["kesp.port"]))
    check(len(receiver_uuids) == 1, "receiver uuids %s" % receiver_uuids)
    contents = sorted(r["kesp.log.content"][0].encode() for r in records)
    check(contents == sorted([short, large]), "records decoded: %s"
          % [c[:40] for c in contents])
    check(all(r["kesp.msg.uuid"][0] in receiver_uuids for r in records),
          "a record for another receiver")
    check(len(reassembled) == 1 and len(reassembled[0]["kesp.fragment"]) == 5,
          "the large record reassembled from 5 packets")
    check(len(requests) >= 1, "no retransmission request")
    for request in requests:
        check(len(request.get("kesp.request.frame", [])) >= len(request["kesp.request.id"]),
              "a request without links to the packets it names")

    for failure in failures:
        print("FAIL:", failure)
    print("kesp_capture_test: %d heartbeats, %d records, %d requests; %d failures"
          % (len(heartbeats) + len(stopping), len(records), len(requests), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
