#!/usr/bin/env python3
"""Checks the Wireshark dissector (kesp.lua) with tshark.

Writes a capture of packets built here field by field (heartbeats, records of
one and of several packets, a retransmission request and a table of
malformed packets), reads it with tshark and the dissector, and checks every
decoded field against what was written.

  kesp_dissector_test.py DISSECTOR.lua [PARSER]

PARSER is kesp-parse-refusals: given, the capture also holds random mutations
of valid packets, and for each of them (and the malformed table) the check
that refuses it, or the fields that are read, must be the library parser's.

Exits 77 (skipped) when tshark is missing outside CI; in CI (CI=true) a
missing tshark fails the test.
"""

import json
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile

SKIP = 77

# --- packets, field by field ------------------------------------------------


def ip_bytes(text):
    return bytes(int(part) for part in text.split("."))


def header(msg_type, total, uuid, domain, ip, port, version=1):
    return (bytes([0xAB, 0xBA, version, msg_type]) + struct.pack(">H", total) +
            uuid.encode() + bytes([len(domain)]) + domain + ip_bytes(ip) +
            struct.pack(">H", port))


def normal_packet(uuid, pack_id, pack_num, data, ip="10.77.0.3", port=18901,
                  domain=b"default", extension=b"", version=1):
    total = 59 + len(domain) + len(extension) + len(data)
    return (header(0, total, uuid, domain, ip, port, version) +
            struct.pack(">HHH", pack_id, pack_num, len(extension)) + extension +
            struct.pack(">H", len(data)) + data + b"\x16\x00")


def request_packet(uuid, ids, ip="10.77.0.2", port=18900, domain=b"default",
                   extension=b""):
    total = 54 + len(domain) + 2 * len(ids) + len(extension)
    return (header(1, total, uuid, domain, ip, port) + bytes([len(ids)]) +
            b"".join(struct.pack(">H", i) for i in ids) +
            struct.pack(">H", len(extension)) + extension + b"\x16\x00")


# --- messages, field by field ----------------------------------------------


def zero_padded(text, size):
    raw = text.encode()
    return raw + b"\0" * (size - len(raw))


def heartbeat(port, ip, uuid, source_id, stopping, module_key):
    return (b"\x01\x01\x00" + b"\x02\x02" + struct.pack("<H", port) +
            b"\x03\x10" + zero_padded(ip, 16) + b"\x04\x25" + zero_padded(uuid, 37) +
            b"\x05\x1a" + zero_padded(source_id, 26) + b"\x06\x01" +
            bytes([1 if stopping else 0]) + b"\x07\x08" + struct.pack("<Q", module_key))


def log_content(uuid, content):
    return (b"\x01\x01\x01" + b"\x04\x25" + zero_padded(uuid, 37) + b"\x08" +
            struct.pack("<I", len(content)) + content)


def module_name_hash(name):
    s = list(name.encode())
    n = len(s)
    if n == 0:
        return 0
    if n == 1:
        return s[0] + 0xDEADBEAF
    if n == 2:
        return s[0] * 0x5A5A5A5A
    mask = 0xFFFFFFFF
    high = s[n - 1]
    for i in range(n - 2, -1, -1):
        high = ((high * s[i]) & mask) ^ high ^ 0xDEADBEAF
    low = ((s[1] * s[0]) & mask) ^ s[0] ^ 0x5A5A5A5A
    for i in range(2, n):
        low = ((low * s[i]) & mask) ^ low ^ 0x5A5A5A5A
    return (high << 32) | low


# --- capture file ----------------------------------------------------------


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def udp_frame(src, sport, dst, dport, payload):
    """An Ethernet frame with IPv4 and UDP around `payload` (no UDP checksum)."""
    udp = struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0x4000, 64, 17, 0,
                     ip_bytes(src), ip_bytes(dst))
    ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
    ether = b"\x01\x00\x5e\x00\x00\x58" + b"\x02\x00\x00\x00\x00\x01" + b"\x08\x00"
    return ether + ip + udp


def write_pcap(path, frames, cut=None):
    """Writes `frames`; frame number N in `cut` (1-based) keeps only so many bytes."""
    cut = cut or {}
    with open(path, "wb") as out:
        out.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 262144, 1))
        for number, frame in enumerate(frames, start=1):
            kept = frame[:cut.get(number, len(frame))]
            out.write(struct.pack("<IIII", 1767000000 + number, 0, len(kept), len(frame)))
            out.write(kept)


# --- reading tshark's output -----------------------------------------------


def flatten(tree, into=None):
    """Every field of a JSON layer tree: name -> list of values, in order."""
    into = {} if into is None else into
    for key, value in tree.items():
        values = value if isinstance(value, list) else [value]
        for v in values:
            if isinstance(v, dict):
                into.setdefault(key, []).append(None)
                flatten(v, into)
            else:
                into.setdefault(key, []).append(v)
    return into


def hex_of(raw):
    return ":".join("%02x" % b for b in raw)


class Checker:
    def __init__(self):
        self.failures = []

    def equal(self, what, got, want):
        if got != want:
            self.failures.append("%s: got %r, want %r" % (what, got, want))

    def true(self, what, condition):
        if not condition:
            self.failures.append(what)


def frames_payload(frame):
    """The UDP payload of a frame made by udp_frame."""
    return frame[14 + 20 + 8:]


def printable_hex(text):
    """Hex of a string field as tshark shows it, or None when escaped."""
    if text is None or "\\" in text or "\ufffd" in text or not text.isprintable():
        return None
    return text.encode().hex() or "-"


def compare_with_parser(fields, verdict, c):
    """The dissector's view of one datagram against the parser's line."""
    kind = verdict[0]
    if kind == "refused":
        c.equal("refusal", first(fields, "kesp.refusal"), verdict[1])
        return
    c.equal("refusal", first(fields, "kesp.refusal"), None)
    c.equal("kind", first(fields, "kesp.type"), "0" if kind == "normal" else "1")
    uuid, domain, ip, port = verdict[1:5]
    for name, want in (("kesp.uuid", uuid), ("kesp.domain", domain)):
        # Wireshark shows a text up to its first zero byte.
        got = printable_hex(first(fields, name))
        if got is not None and (want == "-" or 0 not in bytes.fromhex(want)):
            c.equal(name, got, want)
    c.equal("ip", first(fields, "kesp.ip"), ip)
    c.equal("port", first(fields, "kesp.port"), port)
    if kind == "normal":
        c.equal("pack_id", first(fields, "kesp.pack_id"), verdict[5])
        c.equal("pack_num", first(fields, "kesp.pack_num"), verdict[6])
        data = first(fields, "kesp.data")
        c.equal("data", data.replace(":", "") if data else "-", verdict[7])
    else:
        ids = fields.get("kesp.request.id") or []
        c.equal("ids", ",".join(i for i in ids if i is not None) or "-", verdict[5])


def first(fields, name):
    values = fields.get(name)
    return values[0] if values else None


def main():
    if len(sys.argv) not in (2, 3):
        print("usage: kesp_dissector_test.py DISSECTOR.lua [PARSER]", file=sys.stderr)
        return 2
    dissector = os.path.abspath(sys.argv[1])
    parser = sys.argv[2] if len(sys.argv) == 3 else None
    tshark = shutil.which("tshark")
    if tshark is None:
        if os.environ.get("CI") == "true":
            print("FAIL: tshark is not installed (scripts/bootstrap installs it)")
            return 1
        print("SKIP: tshark is not installed; scripts/bootstrap installs it")
        return SKIP

    receiver_uuid = "6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab"
    sender = ("10.77.0.3", 18901)
    receiver = ("10.77.0.2", 18900)
    group = ("224.0.0.88", 18888)
    frames = []   # Ethernet frames, in capture order
    expect = []   # per frame: a function(fields, check)

    def add(src, dst, payload, check):
        frames.append(udp_frame(src[0], src[1], dst[0], dst[1], payload))
        expect.append(check)

    # Heartbeats, as the receiver's transport sends them: one packet each.
    net_key = module_name_hash("net")
    for stopping, key, module in ((False, net_key, "net"), (True, 0, "default"),
                                  (False, (1 << 64) - 1, "(empty module name: every module)"),
                                  # Known keys of the hash, named by the preference.
                                  (False, 0x5FC7EF6FF0FF03E8, "abc"), (False, 0xDEADBF10, "a"),
                                  (False, 0x223C3C3C1A, "ab"),
                                  (False, 0x0123456789ABCDEF,
                                   "(hash of a module name not in the preference list)")):
        hb = heartbeat(18900, receiver[0], receiver_uuid, "10.77.0.3:4242", stopping, key)

        def check_heartbeat(fields, c, stopping=stopping, key=key, module=module, size=len(hb)):
            c.equal("heartbeat type", first(fields, "kesp.msg.type"), "0")
            c.equal("heartbeat port", first(fields, "kesp.hb.port"), "18900")
            c.equal("heartbeat ip", first(fields, "kesp.hb.ip"), receiver[0])
            c.equal("heartbeat uuid", first(fields, "kesp.msg.uuid"), receiver_uuid)
            c.equal("heartbeat source id", first(fields, "kesp.hb.source_id"), "10.77.0.3:4242")
            c.equal("heartbeat stopping", first(fields, "kesp.hb.stopping"),
                    "1" if stopping else "0")
            c.equal("heartbeat module key", first(fields, "kesp.hb.module_key"), "0x%016x" % key)
            c.equal("heartbeat module", first(fields, "kesp.hb.module"), module)
            c.equal("heartbeat data_len", first(fields, "kesp.data_len"), str(size))
            c.equal("info", fields["info"],
                    "%s, from %s:%d, len %d" % ("Stopping heartbeat" if stopping else "Heartbeat",
                                                receiver[0], receiver[1], 59 + 7 + size))

        add(receiver, group,
            normal_packet("0a0b0c0d-0000-4000-8000-00000000000%d" % len(frames), 0, 1, hb,
                          ip=receiver[0], port=receiver[1]),
            check_heartbeat)

    # A one-packet record, with text that is not ASCII.
    text = "caf\u00e9 \u2603 and a tab\there".encode()
    record_uuid = "11111111-2222-4333-8444-555555555555"

    def check_record(fields, c):
        c.equal("record type", first(fields, "kesp.msg.type"), "1")
        c.equal("record uuid", first(fields, "kesp.msg.uuid"), receiver_uuid)
        c.equal("record text", first(fields, "kesp.log.content"), text.decode())
        c.equal("record content length", first(fields, "kesp.msg.content_len"), str(len(text)))
        c.equal("packet uuid", first(fields, "kesp.uuid"), record_uuid)
        c.equal("domain", first(fields, "kesp.domain"), "default")
        c.equal("sender ip", first(fields, "kesp.ip"), sender[0])
        c.equal("sender port", first(fields, "kesp.port"), str(sender[1]))
        c.equal("pack_id", first(fields, "kesp.pack_id"), "0")
        c.equal("pack_num", first(fields, "kesp.pack_num"), "1")
        c.equal("extend_len", first(fields, "kesp.extend_len"), "0")
        c.equal("end byte", first(fields, "kesp.end"), "0x16")
        c.equal("closing byte", first(fields, "kesp.closing"), "0x00")
        c.equal("info", fields["info"],
                "Log record for %s, from %s:%d, len %d" %
                (receiver_uuid, sender[0], sender[1], 59 + 7 + 47 + len(text)))

    record_datagram = normal_packet(record_uuid, 0, 1, log_content(receiver_uuid, text))
    add(sender, receiver, record_datagram, check_record)

    # A record of three 40000-byte slices and a short one, sent out of order
    # with a duplicate; one slice carries a three-byte extension.
    big = bytes(0x21 + (i * 7 + i // 256) % 94 for i in range(125000))
    big_payload = log_content(receiver_uuid, big)
    slices = [big_payload[i:i + 40000] for i in range(0, len(big_payload), 40000)]
    big_uuid = "99999999-8888-4777-8666-555544443333"
    order = [2, 0, 2, 3, 1]   # pack_id 2 twice; pack_id 1 completes it
    complete_frame = len(frames) + len(order)   # 1-based number of the last one
    first_frame = len(frames) + 1
    frame_of = {}
    for k, pack_id in enumerate(order):
        number = len(frames) + 1
        ext = b"\x01\x02\x03" if pack_id == 3 else b""

        def check_slice(fields, c, pack_id=pack_id, k=k, number=number, ext=ext):
            c.equal("slice pack_id", first(fields, "kesp.pack_id"), str(pack_id))
            c.equal("slice pack_num", first(fields, "kesp.pack_num"), str(len(slices)))
            c.equal("slice data_len", first(fields, "kesp.data_len"), str(len(slices[pack_id])))
            c.equal("slice data", first(fields, "kesp.data"), hex_of(slices[pack_id]))
            if pack_id == 3:
                c.equal("extension", first(fields, "kesp.extension"), "01:02:03")
            if k == 2:
                c.equal("duplicate of", first(fields, "kesp.duplicate_of"), str(first_frame))
                c.true("duplicate flagged", "kesp.duplicate" in fields)
            if number == complete_frame:
                c.equal("reassembled payload", first(fields, "kesp.payload"), hex_of(big_payload))
                c.equal("reassembled length", first(fields, "kesp.reassembled.length"),
                        str(len(big_payload)))
                c.equal("fragments", fields.get("kesp.fragment"),
                        [str(frame_of[i]) for i in range(len(slices))])
                c.equal("record text", first(fields, "kesp.log.content"), big.decode())
                c.equal("record content length", first(fields, "kesp.msg.content_len"),
                        str(len(big)))
                c.equal("record uuid", first(fields, "kesp.msg.uuid"), receiver_uuid)
                c.true("info names the record: %s" % fields["info"],
                       fields["info"].startswith("Packet 1/4 of %s [Log record for %s]"
                                                 % (big_uuid, receiver_uuid)))
            else:
                c.equal("reassembled in", first(fields, "kesp.reassembled_in"),
                        str(complete_frame))
                c.true("no payload before completion", "kesp.payload" not in fields)
                c.equal("info", fields["info"], "Packet %d/4 of %s%s, from %s:%d, len %d" %
                        (pack_id, big_uuid, " [repeat]" if k == 2 else "", sender[0],
                         sender[1], 59 + 7 + len(ext) + len(slices[pack_id])))

        frame_of[pack_id] = number
        add(sender, receiver,
            normal_packet(big_uuid, pack_id, len(slices), slices[pack_id], extension=ext),
            check_slice)

    # A request for two of them, and the sender's answer for one, which comes
    # after the payload was complete; the request links to every frame that
    # carries a packet it names.
    answer_frame = len(frames) + 2

    def check_request(fields, c):
        c.equal("request count", first(fields, "kesp.request.count"), "2")
        c.equal("request ids", [v for v in fields.get("kesp.request.id") or [] if v], ["1", "3"])
        c.equal("request links", fields.get("kesp.request.frame"),
                [str(frame_of[1]), str(answer_frame), str(frame_of[3])])
        c.equal("request uuid", first(fields, "kesp.uuid"), big_uuid)
        c.equal("info", fields["info"], "Request for ids 1,3 of %s, from %s:%d, len %d" %
                (big_uuid, receiver[0], receiver[1], 54 + 7 + 4))

    add(receiver, sender, request_packet(big_uuid, [1, 3]), check_request)

    def check_answer(fields, c):
        c.equal("answer reassembled in", first(fields, "kesp.reassembled_in"),
                str(complete_frame))
        c.true("answer flagged as after completion", "kesp.after_complete" in fields)
        c.true("answer not decoded again", "kesp.msg" not in fields)
        c.equal("info", fields["info"], "Packet 1/4 of %s [payload already complete], "
                "from %s:%d, len %d" % (big_uuid, sender[0], sender[1], 59 + 7 + 40000))

    add(sender, receiver, normal_packet(big_uuid, 1, len(slices), slices[1]), check_answer)

    # A packet on a port outside the registered ones: the heuristic takes it.
    def check_heuristic(fields, c):
        c.equal("heuristic record text", first(fields, "kesp.log.content"), "elsewhere")

    add(("10.77.0.3", 40001), ("10.77.0.2", 40002),
        normal_packet("22222222-2222-4222-8222-222222222222", 0, 1,
                      log_content(receiver_uuid, b"elsewhere")), check_heuristic)

    # And a datagram there that is not one: left alone.
    def check_not_taken(fields, c):
        c.true("foreign datagram not dissected", not fields)

    add(("10.77.0.3", 40001), ("10.77.0.2", 40002), b"\xab\xba\x01\x00\xff\xff" + b"x" * 60,
        check_not_taken)

    # A record cut short by the capture's snapshot length is not judged.
    cut = {len(frames) + 1: 14 + 20 + 8 + 70}

    def check_cut(fields, c):
        c.true("cut capture flagged", "kesp.capture_cut" in fields)
        c.true("cut capture not refused", "kesp.refusal" not in fields)

    add(sender, receiver, record_datagram, check_cut)

    # Malformed packets: each refused by the check the library's parser
    # makes, with the value its message shows.
    good = normal_packet("33333333-3333-4333-8333-333333333333", 0, 1, b"abc")
    good_request = request_packet("33333333-3333-4333-8333-333333333333", [7])

    def with_byte(packet, at, value):
        return packet[:at] + bytes([value]) + packet[at + 1:]

    def with_u16(packet, at, value):
        return packet[:at] + struct.pack(">H", value) + packet[at + 2:]

    def bare_normal(total, fill):
        """A normal packet of `total` bytes, empty domain, body `fill`."""
        body = fill + b"\0" * (total - 43 - 2 - len(fill))
        return header(0, total, "4" * 36, b"", "1.2.3.4", 5)[:43] + body + b"\x16\x00"

    malformed = [
        # (datagram, check, message)
        (b"\xab\xba\x01", "too_short", "ParseData total_data_len is less 3"),
        (with_byte(good, 0, 0xAC), "bad_header", "ParseData header is wrong 172 186"),
        (with_byte(good, 1, 0x00), "bad_header", "ParseData header is wrong 171 0"),
        (with_byte(good, 2, 2), "bad_version", "ParseData version_id is wrong  2"),
        (with_byte(good, 3, 2), "bad_msg_type", "ParseData msg_type 2 error"),
        # Total length below the smallest normal packet.
        (with_u16(good, 4, 58), "bad_total_length",
         "ParseNormalData data_total_len 58 wrong. buffer_total_len %d" % len(good)),
        # Total length beyond the datagram: the datagram was cut short.
        (good[:-1], "bad_total_length",
         "ParseNormalData data_total_len %d wrong. buffer_total_len %d" % (len(good),
                                                                            len(good) - 1)),
        (with_byte(good, len(good) - 2, 0x00), "bad_end_byte",
         "ParseNormalData end check 0 is not 0x16"),
        # Domain name length beyond the total length.
        (with_byte(good, 42, 200), "domain_too_long",
         "ParseNormalData domain_name_len too long 200"),
        # A domain name one byte too long, and one that just fits but leaves
        # no room for the fields after it.
        (with_byte(good, 42, len(good) - 42), "domain_too_long",
         "ParseNormalData domain_name_len too long %d" % (len(good) - 42)),
        (with_byte(good, 42, len(good) - 43), "extension_too_long",
         "ParseNormalData extend_len too long 0"),
        # Extension length running into data_len.
        (with_u16(good, 43 + 7 + 10, 7), "extension_too_long",
         "ParseNormalData extend_len too long 7"),
        # The fixed fields after a long domain run past the total: value 0.
        (bare_normal(59, b"")[:42] + bytes([8]) + bare_normal(59, b"")[43:], "extension_too_long",
         "ParseNormalData extend_len too long 0"),
        # data_len running over the end byte into the closing byte.
        (with_u16(good, 43 + 7 + 12, 5), "data_too_long", "ParseNormalData data_len too long 5"),
        (with_u16(good_request, 4, 53), "bad_total_length",
         "ParseRequestData data_total_len 53 error"),
        (with_byte(good_request, len(good_request) - 2, 0x17), "bad_end_byte",
         "ParseRequestData check data is not 0x16.data_total_len %d" % len(good_request)),
        (with_byte(good_request, 42, 255), "domain_too_long",
         "ParseRequestData domain_name_len too long 255"),
        (with_byte(good_request, 42, len(good_request) - 43), "data_too_long",
         "ParseRequestData pack_num too long 0"),
        # Count of ids running into extend_len.
        (with_byte(good_request, 43 + 7 + 6, 3), "data_too_long",
         "ParseRequestData pack_num too long 3"),
        (with_u16(good_request, 43 + 7 + 7 + 2, 2), "extension_too_long",
         "ParseRequestData extend_len too long 2"),
    ]
    # The smallest packets of each kind are read, not refused: 59 bytes of
    # normal data with no domain name and no data, a 54-byte request for none.
    smallest = [normal_packet("7" * 36, 0, 1, b"", domain=b""),
                request_packet("7" * 36, [], domain=b"")]
    first_smallest = len(frames) + 1
    for datagram in smallest:
        def check_smallest(fields, c, size=len(datagram)):
            c.equal("smallest packet read", first(fields, "kesp.refusal"), None)
            c.equal("smallest packet length", first(fields, "kesp.total_len"), str(size))

        add(sender, group, datagram, check_smallest)

    first_malformed = len(frames) + 1
    for datagram, check, message in malformed:
        def check_refused(fields, c, check=check, message=message):
            c.equal("refusal", first(fields, "kesp.refusal"), check)
            c.true("expert kesp.refused.%s (%s)" % (check, sorted(fields)),
                   "kesp.refused." + check in fields)
            c.true("refusal message %r in %r" % (message, fields.get("_ws.expert.message")),
                   message in (fields.get("_ws.expert.message") or []))
            c.true("no message decoded", "kesp.msg" not in fields)

        add(sender, group, datagram, check_refused)

    # Every truncated prefix of a valid record and request is refused, never
    # a Lua error.
    # (An empty datagram reaches no dissector.)
    prefixes = [good[:n] for n in range(1, len(good))] + \
               [good_request[:n] for n in range(1, len(good_request))]
    first_prefix = len(frames) + 1
    for datagram in prefixes:
        add(sender, group, datagram, lambda fields, c: c.true("prefix refused",
                                                               "kesp.refusal" in fields))

    # Random mutations of valid packets, for the comparison with the parser:
    # bytes changed (often where a check looks), cut short, or lengthened.
    compared = [(first_smallest + i, d) for i, d in enumerate(smallest)]
    compared += [(first_malformed + i, d) for i, (d, _, _) in enumerate(malformed)]
    compared += [(first_prefix + i, d) for i, d in enumerate(prefixes)]
    if parser is not None:
        rng = random.Random(18)
        bases = [good, good_request, frames_payload(frames[0]), record_datagram,
                 normal_packet("5" * 36, 1, 3, b"xyz", extension=b"\x00\x16"),
                 request_packet("6" * 36, list(range(9)), domain=b"")]
        for _ in range(600):
            datagram = bytearray(rng.choice(bases))
            for _ in range(rng.randint(1, 3)):
                op = rng.random()
                if op < 0.5:
                    watched = [0, 1, 2, 3, 4, 5, 42, 49, 50, 56, 57, 60, 61, 62, 63,
                               len(datagram) - 2, len(datagram) - 1]
                    at = rng.choice(watched + [rng.randrange(len(datagram))])
                    if at < len(datagram):
                        datagram[at] = rng.choice([0, 1, 2, 0x16, 0xAB, 0xBA, 0xFF,
                                                   datagram[at] ^ 1, rng.randrange(256),
                                                   (len(datagram) - 43 + rng.randint(-1, 1))
                                                   % 256])
                elif op < 0.75:
                    del datagram[rng.randint(1, len(datagram)):]
                else:
                    datagram += bytes(rng.randrange(256) for _ in range(rng.randint(1, 8)))
            number = len(frames) + 1
            compared.append((number, bytes(datagram)))
            add(sender, group, bytes(datagram), lambda fields, c: None)

    work = tempfile.mkdtemp(prefix="kesp-dissector-")
    try:
        capture = os.path.join(work, "kesp.pcap")
        write_pcap(capture, frames, cut)
        if os.environ.get("KESP_DISSECTOR_KEEP"):
            shutil.copy(capture, os.environ["KESP_DISSECTOR_KEEP"])
        # Two passes, so that earlier packets link to the frame that completes
        # their payload.
        result = subprocess.run(
            [tshark, "-n", "-2", "-X", "lua_script:" + dissector, "-o",
             "kesp.module_names:net,abc,a,ab", "-r", capture, "-T", "json",
             "--no-duplicate-keys"],
            capture_output=True, timeout=120)
        if result.returncode != 0:
            print("FAIL: tshark exited %d: %s" % (result.returncode, result.stderr.decode()))
            return 1
        packets = json.loads(result.stdout)
        infos = subprocess.run(
            [tshark, "-n", "-2", "-X", "lua_script:" + dissector, "-o",
             "kesp.module_names:net,abc,a,ab", "-r", capture, "-T", "fields", "-e",
             "_ws.col.Info"], capture_output=True, timeout=120).stdout.decode().split("\n")
    finally:
        shutil.rmtree(work)

    c = Checker()
    c.equal("frames read", len(packets), len(frames))
    if parser is not None:
        framed = b"".join(struct.pack("<I", len(d)) + d for _, d in compared)
        parsed = subprocess.run([parser], input=framed, capture_output=True, timeout=60)
        c.equal("parser exit status", parsed.returncode, 0)
        verdicts = parsed.stdout.decode().split("\n")
        c.equal("parser verdicts", len(verdicts) - 1, len(compared))
        if len(verdicts) - 1 != len(compared):
            verdicts = []
        for (number, datagram), verdict in zip(compared, verdicts):
            layers = packets[number - 1]["_source"]["layers"]
            fields = flatten(layers.get("kesp", {}))
            before = len(c.failures)
            compare_with_parser(fields, verdict.split(" "), c)
            for i in range(before, len(c.failures)):
                c.failures[i] = "frame %d (%s): %s" % (number, datagram.hex(), c.failures[i])
    stderr = result.stderr.decode()
    c.true("no Lua error on stderr: %s" % stderr, "Lua" not in stderr)
    for number, (packet, check) in enumerate(zip(packets, expect), start=1):
        layers = packet["_source"]["layers"]
        c.true("frame %d: no Lua error" % number, "_ws.lua.error" not in json.dumps(layers))
        fields = flatten(layers["kesp"]) if "kesp" in layers else {}
        if fields:
            c.true("frame %d: no dissector fault" % number, "kesp.internal_error" not in fields)
            fields["info"] = infos[number - 1]
        before = len(c.failures)
        check(fields, c)
        for i in range(before, len(c.failures)):
            c.failures[i] = "frame %d: %s" % (number, c.failures[i])

    if c.failures:
        print("FAIL: %d checks failed" % len(c.failures))
        for failure in c.failures:
            print("  " + failure[:600])
        return 1
    print("ok: %d frames (%d malformed, %d truncated prefixes) decoded as written; "
          "%s" % (len(frames), len(malformed), len(prefixes),
                  "%d datagrams refused or read as the library's parser does" % len(compared)
                  if parser else "not compared with the library's parser"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
