-- Wireshark dissector for the packets of kesp_receiver's raw-socket
-- transport and the log messages they carry (Wireshark 4.0 or later).
--
-- Load it for one run:   tshark -X lua_script:kesp.lua -r capture.pcap
-- or for good: copy it into the personal Lua plugins folder
-- (~/.local/lib/wireshark/plugins/).
--
-- A packet is dissected on UDP port 18888 (the multicast group), on the
-- receivers' ports 18900-18999 and, through a heuristic, on any other UDP port
-- when its first six bytes look like a packet.  Every check the library's
-- parser makes is made here in the same order, with the same values; a packet
-- that fails one is shown up to that point and flagged with expert info named
-- after the check (kesp.refused.<check>).  Payloads cut into several packets
-- are put back together by their uuid, as a receiver does, and decoded as the
-- heartbeat or log content message they hold.  Wireshark's Lua interface has
-- no datagram reassembly of its own, so the packets' slices are kept here,
-- on the first pass over a capture.

local kesp = Proto("kesp", "KESP log transport")

-- Packet format (all numbers big-endian; n is the domain name's length).
local HEADER_BYTE0 = 0xAB
local HEADER_BYTE1 = 0xBA
local MAX_VERSION = 1
local NORMAL_DATA = 0
local REQUEST_DATA = 1
local END_BYTE = 0x16
local MIN_DATAGRAM = 6 -- enough for the total length
local TOTAL_LEN_OFFSET = 4
local UUID_OFFSET = 6
local UUID_SIZE = 36
local DOMAIN_LEN_OFFSET = 42
local DOMAIN_OFFSET = 43
local NORMAL_FIXED = 59 -- smallest normal packet: 59 + n + e + d
local REQUEST_FIXED = 54 -- smallest request: 54 + n + 2k + e

-- Message format (little-endian numbers).  Tags 1 to 7 hold values of a fixed
-- size, read whatever their length byte says; tag 8 has a four-byte length;
-- any other tag is skipped by its one-byte length.
local TAG_TYPE, TAG_PORT, TAG_IP, TAG_UUID = 1, 2, 3, 4
local TAG_ID, TAG_STOPPING, TAG_MODULE_KEY, TAG_CONTENT = 5, 6, 7, 8
local TYPE_HEARTBEAT, TYPE_LOG_CONTENT = 0, 1
local FIXED_SIZE = { [TAG_TYPE] = 1, [TAG_PORT] = 2, [TAG_IP] = 16, [TAG_UUID] = 37,
                     [TAG_ID] = 26, [TAG_STOPPING] = 1, [TAG_MODULE_KEY] = 8 }
local TAG_NAMES = { [TAG_TYPE] = "message type", [TAG_PORT] = "port", [TAG_IP] = "host address",
                    [TAG_UUID] = "receiver UUID", [TAG_ID] = "source id",
                    [TAG_STOPPING] = "stopping flag", [TAG_MODULE_KEY] = "module key",
                    [TAG_CONTENT] = "content" }

local ports = { group = 18888, first = 18900, last = 18999 }

local f = {
  magic = ProtoField.uint16("kesp.magic", "Header bytes", base.HEX),
  version = ProtoField.uint8("kesp.version", "Version"),
  type = ProtoField.uint8("kesp.type", "Packet type", base.DEC,
                          { [NORMAL_DATA] = "normal data", [REQUEST_DATA] = "request" }),
  total_len = ProtoField.uint16("kesp.total_len", "Total length"),
  uuid = ProtoField.string("kesp.uuid", "Payload UUID"),
  domain_len = ProtoField.uint8("kesp.domain_len", "Domain name length"),
  domain = ProtoField.string("kesp.domain", "Domain name"),
  ip = ProtoField.ipv4("kesp.ip", "Sender address"),
  port = ProtoField.uint16("kesp.port", "Sender port"),
  pack_id = ProtoField.uint16("kesp.pack_id", "pack_id"),
  pack_num = ProtoField.uint16("kesp.pack_num", "pack_num"),
  extend_len = ProtoField.uint16("kesp.extend_len", "Extension length"),
  extension = ProtoField.bytes("kesp.extension", "Extension"),
  data_len = ProtoField.uint16("kesp.data_len", "data_len"),
  data = ProtoField.bytes("kesp.data", "Data"),
  end_byte = ProtoField.uint8("kesp.end", "End byte", base.HEX),
  closing = ProtoField.uint8("kesp.closing", "Closing byte", base.HEX),
  trailing = ProtoField.bytes("kesp.trailing", "Bytes beyond the total length"),
  refusal = ProtoField.string("kesp.refusal", "Refused by check"),

  request_count = ProtoField.uint8("kesp.request.count", "Requested packets"),
  request_id = ProtoField.uint16("kesp.request.id", "Requested pack_id"),
  request_frame = ProtoField.framenum("kesp.request.frame", "Requested packet in frame"),

  fragments = ProtoField.none("kesp.fragments", "Packets of the payload"),
  fragment = ProtoField.framenum("kesp.fragment", "Packet in frame"),
  fragment_count = ProtoField.uint16("kesp.fragment.count", "Packet count"),
  reassembled_in = ProtoField.framenum("kesp.reassembled_in", "Reassembled in frame"),
  reassembled_len = ProtoField.uint32("kesp.reassembled.length", "Reassembled payload length"),
  held = ProtoField.uint16("kesp.reassembly.held", "Packets held so far"),
  duplicate_of = ProtoField.framenum("kesp.duplicate_of", "Repeats the packet of frame"),
  payload = ProtoField.bytes("kesp.payload", "Payload"),

  msg = ProtoField.none("kesp.msg", "Message"),
  msg_tag = ProtoField.uint8("kesp.msg.tag", "Tag"),
  msg_field_len = ProtoField.uint8("kesp.msg.field_len", "Length byte"),
  msg_content_len = ProtoField.uint32("kesp.msg.content_len", "Content length"),
  msg_type = ProtoField.uint8("kesp.msg.type", "Message type", base.DEC,
                              { [TYPE_HEARTBEAT] = "heartbeat",
                                [TYPE_LOG_CONTENT] = "log content" }),
  msg_uuid = ProtoField.string("kesp.msg.uuid", "Receiver UUID"),
  msg_unknown = ProtoField.bytes("kesp.msg.unknown", "Unknown field, skipped"),
  hb_port = ProtoField.uint16("kesp.hb.port", "Receiver port"),
  hb_ip = ProtoField.string("kesp.hb.ip", "Receiver host address"),
  hb_source_id = ProtoField.string("kesp.hb.source_id", "Source id asked for"),
  hb_stopping = ProtoField.bool("kesp.hb.stopping", "Stopping"),
  hb_module_key = ProtoField.uint64("kesp.hb.module_key", "Module key", base.HEX),
  hb_module = ProtoField.string("kesp.hb.module", "Module"),
  log_content = ProtoField.string("kesp.log.content", "Log content"),
}
kesp.fields = f

-- One expert field per check of the parser, named as the library names the
-- refusal; the text the packet shows is the library's own error message.
local function new_expert(abbrev, text, group, severity)
  return ProtoExpert.new("kesp." .. abbrev, text, expert.group[group], expert.severity[severity])
end
local function refusal_expert(check, text)
  return new_expert("refused." .. check, text, "MALFORMED", "ERROR")
end
local e = {
  too_short = refusal_expert("too_short", "Datagram too short to hold a total length"),
  bad_header = refusal_expert("bad_header", "Header bytes are not 0xAB 0xBA"),
  bad_version = refusal_expert("bad_version", "Unknown version"),
  bad_msg_type = refusal_expert("bad_msg_type", "Neither normal data nor a request"),
  bad_total_length = refusal_expert("bad_total_length",
                                    "Total length too small for its kind or beyond the datagram"),
  bad_end_byte = refusal_expert("bad_end_byte", "No end byte 0x16 before the closing byte"),
  domain_too_long = refusal_expert("domain_too_long", "Domain name runs past the total length"),
  extension_too_long = refusal_expert("extension_too_long",
                                      "Fields before the extension, or the extension, "
                                      .. "run past the total length"),
  data_too_long = refusal_expert("data_too_long", "Data (normal) or requested ids (request) "
                                 .. "run past the total length"),
  msg_truncated = new_expert("msg.truncated", "Message field runs past the end of the payload",
                             "MALFORMED", "ERROR"),
  msg_bad_type = new_expert("msg.bad_type", "Message type is neither heartbeat nor log content",
                            "MALFORMED", "ERROR"),
  msg_skip_cut = new_expert("msg.skip_cut", "Skipped field cut off by the end of the payload",
                            "PROTOCOL", "NOTE"),
  other_domain = new_expert("other_domain", "Domain is not \"default\": receivers drop it",
                            "PROTOCOL", "NOTE"),
  pack_id_out_of_range = new_expert("pack_id_out_of_range", "pack_id is not below pack_num",
                                    "PROTOCOL", "WARN"),
  duplicate = new_expert("duplicate", "Packet repeats one already held", "SEQUENCE", "NOTE"),
  after_complete = new_expert("after_complete",
                              "Packet of a payload already complete: receivers refuse it",
                              "SEQUENCE", "NOTE"),
  capture_cut = new_expert("capture_cut", "Datagram cut short by the capture's snapshot length",
                           "UNDECODED", "WARN"),
  internal = new_expert("internal_error", "Dissector fault", "MALFORMED", "ERROR"),
}
kesp.experts = e

kesp.prefs.module_names = Pref.string("Module names", "kesp_receiver",
                                      "Comma-separated module names whose keys heartbeats "
                                      .. "show by name")

-- Module key of a name: two 32-bit halves over the name's bytes, the high
-- one from the last byte towards the first, the low one from the first two
-- towards the last.  Lua 5.2 numbers are doubles, so products are formed from
-- 16-bit halves to stay exact.
local TWO32 = 4294967296
local function mul32(a, b)
  local a_lo, a_hi = a % 65536, math.floor(a / 65536)
  local b_lo, b_hi = b % 65536, math.floor(b / 65536)
  return (a_lo * b_lo + ((a_hi * b_lo + a_lo * b_hi) % 65536) * 65536) % TWO32
end

-- The key as its high and low 32-bit halves.
local function module_name_hash(name)
  local n = #name
  local s = { name:byte(1, n) }
  if n == 0 then return 0, 0 end
  if n == 1 then return 0, s[1] + 0xDEADBEAF end
  if n == 2 then
    local product = s[1] * 0x5A5A5A5A
    return math.floor(product / TWO32), product % TWO32
  end
  local high = s[n]
  for i = n - 1, 1, -1 do high = bit32.bxor(mul32(high, s[i]), high, 0xDEADBEAF) end
  local low = bit32.bxor(mul32(s[2], s[1]), s[1], 0x5A5A5A5A)
  for i = 3, n do low = bit32.bxor(mul32(low, s[i]), low, 0x5A5A5A5A) end
  return high, low
end

local function module_of_key(key)
  local high, low = key:higher(), key:lower()
  if high == 0 and low == 0 then return "default" end
  if high == 0xFFFFFFFF and low == 0xFFFFFFFF then return "(empty module name: every module)" end
  for name in string.gmatch(kesp.prefs.module_names, "[^,%s]+") do
    local h, l = module_name_hash(name)
    if h == high and l == low then return name end
  end
  return "(hash of a module name not in the preference list)"
end

-- Reassembly state, made on the first pass over a capture and read on every
-- later one: payloads by uuid, and what was learnt about each frame.
local payloads, frames

local function reset_state()
  payloads = {}
  frames = {}
end
kesp.init = reset_state
reset_state()

-- `raw` as valid UTF-8: each byte that does not belong to a well-formed
-- sequence becomes U+FFFD.  (TvbRange:string(ENC_UTF_8) of Wireshark 4.0
-- cuts its result to the range's length, which can split that character.)
local REPLACEMENT = "\239\191\189"
local function utf8_text(raw)
  if not raw:find("[\128-\255]") then return raw end
  local out, i, n = {}, 1, #raw
  while i <= n do
    local b = raw:byte(i)
    local size, lo, hi = 0, 0x80, 0xBF
    if b < 0x80 then size = 1
    elseif b >= 0xC2 and b <= 0xDF then size = 2
    elseif b >= 0xE0 and b <= 0xEF then
      size = 3
      if b == 0xE0 then lo = 0xA0 elseif b == 0xED then hi = 0x9F end
    elseif b >= 0xF0 and b <= 0xF4 then
      size = 4
      if b == 0xF0 then lo = 0x90 elseif b == 0xF4 then hi = 0x8F end
    end
    local ok = size > 0 and i + size - 1 <= n
    for k = 1, size - 1 do
      if not ok then break end
      local c = raw:byte(i + k)
      if k == 1 then ok = c >= lo and c <= hi else ok = c >= 0x80 and c <= 0xBF end
    end
    if ok then
      out[#out + 1] = raw:sub(i, i + size - 1)
      i = i + size
    else
      out[#out + 1] = REPLACEMENT
      i = i + 1
    end
  end
  return table.concat(out)
end

-- Text of a zero-padded field: its bytes up to the first zero.
local function field_text(range)
  local raw = range:raw()
  local zero = raw:find("\0", 1, true)
  return utf8_text(zero and raw:sub(1, zero - 1) or raw)
end

-- Flags the packet as refused by `check`, with the library's message.
local function refuse(tree, pinfo, check, message)
  tree:add(f.refusal, check):set_generated()
  tree:add_proto_expert_info(e[check], message)
  pinfo.cols.info:set("Refused: " .. check .. " (" .. message .. ")")
end

--------------------------------------------------------------------------
-- Messages

-- Walks the fields of the payload `range` into `tree` and returns a summary
-- {kind = "heartbeat" | "log", uuid, stopping, valid}.  The first field's type
-- decides which decoder's rules apply: a heartbeat decoder reads tags 1 to 7
-- at their fixed sizes; a log content decoder reads tags 1 and 4 so and skips
-- the others by their length byte.  A payload that opens with another field
-- is what a receiver decodes as log content.
local function dissect_message(range, pinfo, tree)
  local len = range:len()
  local sub = tree:add(f.msg, range)
  local summary = { kind = "log", valid = true }
  if len >= 3 and range(0, 1):uint() == TAG_TYPE and range(2, 1):uint() == TYPE_HEARTBEAT then
    summary.kind = "heartbeat"
  end
  local wanted_type = summary.kind == "heartbeat" and TYPE_HEARTBEAT or TYPE_LOG_CONTENT
  local fixed_tags = summary.kind == "heartbeat" and FIXED_SIZE
                     or { [TAG_TYPE] = 1, [TAG_UUID] = 37 }

  local pos = 0
  while pos < len do
    local tag = range(pos, 1):uint()
    local remaining = len - pos
    if fixed_tags[tag] then
      local size = fixed_tags[tag]
      if remaining < 2 + size then
        sub:add(f.msg_tag, range(pos, 1)):append_text(" (" .. TAG_NAMES[tag] .. ")")
        sub:add_tvb_expert_info(e.msg_truncated, range(pos, remaining),
                                string.format("%s field needs %d bytes, %d left", TAG_NAMES[tag],
                                              2 + size, remaining))
        summary.valid = false
        break
      end
      local value = range(pos + 2, size)
      local item
      if tag == TAG_TYPE then
        item = sub:add(f.msg_type, value)
        if value:uint() ~= wanted_type then
          sub:add_tvb_expert_info(e.msg_bad_type, value,
                                  string.format("type %d in a %s message", value:uint(),
                                                summary.kind == "heartbeat" and "heartbeat"
                                                or "log content"))
          summary.valid = false
        end
      elseif tag == TAG_PORT then
        item = sub:add_le(f.hb_port, value)
      elseif tag == TAG_IP then
        item = sub:add(f.hb_ip, value, field_text(value))
      elseif tag == TAG_UUID then
        summary.uuid = field_text(value)
        item = sub:add(f.msg_uuid, value, summary.uuid)
      elseif tag == TAG_ID then
        item = sub:add(f.hb_source_id, value, field_text(value))
      elseif tag == TAG_STOPPING then
        summary.stopping = value:uint() ~= 0
        item = sub:add(f.hb_stopping, value, summary.stopping)
      elseif tag == TAG_MODULE_KEY then
        local key = value:le_uint64()
        item = sub:add_le(f.hb_module_key, value)
        item:add(f.hb_module, value, module_of_key(key)):set_generated()
      end
      item:add(f.msg_tag, range(pos, 1))
      item:add(f.msg_field_len, range(pos + 1, 1))
      if not summary.valid then break end
      pos = pos + 2 + size
    elseif tag == TAG_CONTENT then
      if remaining < 5 then
        sub:add(f.msg_tag, range(pos, 1)):append_text(" (content)")
        sub:add_tvb_expert_info(e.msg_truncated, range(pos, remaining),
                                string.format("content field needs 5 bytes, %d left", remaining))
        summary.valid = false
        break
      end
      local content_len = range(pos + 1, 4):le_uint()
      if content_len > remaining - 5 then
        sub:add(f.msg_tag, range(pos, 1)):append_text(" (content)")
        sub:add_le(f.msg_content_len, range(pos + 1, 4))
        sub:add_tvb_expert_info(e.msg_truncated, range(pos, remaining),
                                string.format("content of %d bytes, %d left", content_len,
                                              remaining - 5))
        summary.valid = false
        break
      end
      local content = content_len > 0 and range(pos + 5, content_len) or range(pos + 1, 4)
      local item
      if summary.kind == "log" then
        local text = content_len > 0 and utf8_text(content:raw()) or ""
        item = sub:add(f.log_content, content, text)
        summary.content_len = content_len
      else
        -- A heartbeat decoder steps over a content field by its length.
        item = sub:add(f.msg_unknown, content)
        item:append_text(" (content field in a heartbeat)")
      end
      item:add(f.msg_tag, range(pos, 1))
      item:add_le(f.msg_content_len, range(pos + 1, 4))
      pos = pos + 5 + content_len
    else
      local size = remaining >= 2 and 2 + range(pos + 1, 1):uint() or remaining
      local item = sub:add(f.msg_unknown, range(pos, math.min(size, remaining)))
      item:add(f.msg_tag, range(pos, 1))
      if remaining >= 2 then item:add(f.msg_field_len, range(pos + 1, 1)) end
      if size > remaining then
        item:add_proto_expert_info(e.msg_skip_cut,
                                   string.format("field of %d bytes, %d left", size, remaining))
      end
      pos = pos + size
    end
  end

  if summary.kind == "heartbeat" then
    sub:set_text(summary.stopping and "Stopping heartbeat" or "Heartbeat")
  else
    sub:set_text("Log content message")
  end
  if not summary.valid then sub:append_text(" [refused by the message decoder]") end
  return summary
end

-- Info text of a decoded message.
local function message_info(summary)
  if summary.kind == "heartbeat" then
    return summary.stopping and "Stopping heartbeat" or "Heartbeat"
  end
  return "Log record for " .. (summary.uuid ~= nil and summary.uuid ~= "" and summary.uuid
                               or "no receiver")
end

--------------------------------------------------------------------------
-- Reassembly

-- Records a packet of a multi-packet payload on the first pass.  As in a
-- receiver, a repeated pack_id replaces the packet held for it, the newest
-- packet's pack_num says when the payload is complete, and a packet of a
-- payload already complete is refused.
local function learn_packet(pinfo, uuid, pack_id, pack_num, slice)
  local payload = payloads[uuid]
  if payload == nil then
    payload = { pieces = {}, piece_frame = {}, frames_by_id = {}, held = 0 }
    payloads[uuid] = payload
  end
  local fact = {}
  frames[pinfo.number] = fact
  local seen = payload.frames_by_id[pack_id]
  if seen == nil then
    seen = {}
    payload.frames_by_id[pack_id] = seen
  end
  seen[#seen + 1] = pinfo.number

  if payload.complete_in ~= nil then
    fact.after_complete = payload.complete_in
    return
  end
  if pack_id >= pack_num then return end
  if payload.piece_frame[pack_id] ~= nil then
    fact.duplicate_of = payload.piece_frame[pack_id]
  else
    payload.held = payload.held + 1
  end
  payload.pieces[pack_id] = slice
  payload.piece_frame[pack_id] = pinfo.number
  fact.held = payload.held
  -- Each id counted in `held` was stored once; fewer than pack_num of them
  -- cannot cover 0 .. pack_num - 1.
  if payload.held < pack_num then return end
  for id = 0, pack_num - 1 do
    if payload.pieces[id] == nil then return end
  end
  local parts, used = {}, {}
  for id = 0, pack_num - 1 do
    parts[#parts + 1] = payload.pieces[id]
    used[#used + 1] = payload.piece_frame[id]
  end
  payload.data = table.concat(parts)
  payload.used_frames = used
  payload.complete_in = pinfo.number
  payload.pieces = {} -- the joined copy is all that is needed from here on
  -- A one-packet payload is decoded from its own packet.
  if pack_num == 1 then payload.data = nil end
end

-- Shows what is known of the payload of a multi-packet packet; returns the
-- decoded message's summary when this frame completed the payload.
local function show_reassembly(tvb, pinfo, tree, uuid, uuid_text, pack_id)
  local payload = payloads[uuid]
  local fact = frames[pinfo.number]
  if payload == nil or fact == nil then return nil end
  if fact.after_complete ~= nil then
    tree:add(f.reassembled_in, fact.after_complete):set_generated()
    tree:add_proto_expert_info(e.after_complete,
                               string.format("payload %s was complete in frame %d", uuid_text,
                                             fact.after_complete))
    return nil
  end
  if fact.duplicate_of ~= nil then
    tree:add(f.duplicate_of, fact.duplicate_of):set_generated()
    tree:add_proto_expert_info(e.duplicate,
                               string.format("pack_id %d repeats frame %d", pack_id,
                                             fact.duplicate_of))
  end
  if payload.complete_in == nil then
    if fact.held ~= nil then tree:add(f.held, fact.held):set_generated() end
    return nil
  end
  if payload.complete_in ~= pinfo.number then
    tree:add(f.reassembled_in, payload.complete_in):set_generated()
    return nil
  end

  local whole = ByteArray.new(payload.data, true):tvb("Reassembled KESP payload")
  local list = tree:add(f.fragments, whole())
  list:set_text(string.format("%d packets (%d bytes)", #payload.used_frames, #payload.data))
  list:set_generated()
  for id, frame in ipairs(payload.used_frames) do
    list:add(f.fragment, frame):append_text(string.format(" (pack_id %d)", id - 1))
  end
  list:add(f.fragment_count, #payload.used_frames):set_generated()
  list:add(f.reassembled_len, #payload.data):set_generated()
  tree:add(f.payload, whole()):set_generated()
  return dissect_message(whole(), pinfo, tree)
end

--------------------------------------------------------------------------
-- Packets

-- Reads the common header after the checks that precede it; returns the
-- offset after the domain name, or nil when the packet was refused.
local function dissect_domain(tvb, pinfo, tree, total, parser)
  tree:add(f.uuid, tvb(UUID_OFFSET, UUID_SIZE))
  tree:add(f.domain_len, tvb(DOMAIN_LEN_OFFSET, 1))
  local n = tvb(DOMAIN_LEN_OFFSET, 1):uint()
  if n > total - DOMAIN_OFFSET then
    refuse(tree, pinfo, "domain_too_long",
           string.format("%s domain_name_len too long %d", parser, n))
    return nil
  end
  if n > 0 then
    tree:add(f.domain, tvb(DOMAIN_OFFSET, n))
  else
    tree:add(f.domain, tvb(DOMAIN_OFFSET, 0), "")
  end
  if n ~= 7 or tvb(DOMAIN_OFFSET, n):raw() ~= "default" then
    local text = utf8_text(tvb(DOMAIN_OFFSET, n):raw())
    tree:add_proto_expert_info(e.other_domain, string.format("domain \"%s\"", text))
  end
  return DOMAIN_OFFSET + n
end

-- The sender's address, when the six bytes after the domain name lie inside
-- the packet; nil otherwise.
local function dissect_address(tvb, tree, pos, total)
  if total - pos < 6 then return nil end
  tree:add(f.ip, tvb(pos, 4))
  tree:add(f.port, tvb(pos + 4, 2))
  return tostring(tvb(pos, 4):ipv4()) .. ":" .. tvb(pos + 4, 2):uint()
end

-- A two-byte length at `pos`, shown; nil when it does not lie inside the
-- packet.
local function read_length(tvb, tree, field, pos, total)
  if total - pos < 2 then return nil end
  tree:add(field, tvb(pos, 2))
  return tvb(pos, 2):uint()
end

local function add_trailer(tvb, tree, total)
  tree:add(f.end_byte, tvb(total - 2, 1))
  tree:add(f.closing, tvb(total - 1, 1))
  if tvb:len() > total then tree:add(f.trailing, tvb(total)) end
end

local function dissect_normal(tvb, pinfo, tree)
  local L = tvb:len()
  local total = tvb(TOTAL_LEN_OFFSET, 2):uint()
  if total < NORMAL_FIXED or total > L then
    refuse(tree, pinfo, "bad_total_length",
           string.format("ParseNormalData data_total_len %d wrong. buffer_total_len %d", total, L))
    return
  end
  local end_byte = tvb(total - 2, 1):uint()
  if end_byte ~= END_BYTE then
    refuse(tree, pinfo, "bad_end_byte",
           string.format("ParseNormalData end check %d is not 0x16", end_byte))
    return
  end
  local pos = dissect_domain(tvb, pinfo, tree, total, "ParseNormalData")
  if pos == nil then return end

  -- The address, pack_id, pack_num and extend_len must all lie inside the
  -- packet, and the extension must leave room for data_len.
  local from = dissect_address(tvb, tree, pos, total)
  local extend_len = 0
  if total - pos >= 12 then
    tree:add(f.pack_id, tvb(pos + 6, 2))
    tree:add(f.pack_num, tvb(pos + 8, 2))
    tree:add(f.extend_len, tvb(pos + 10, 2))
    extend_len = tvb(pos + 10, 2):uint()
  end
  if total - pos < 12 or extend_len >= total - (pos + 12) then
    refuse(tree, pinfo, "extension_too_long",
           string.format("ParseNormalData extend_len too long %d", extend_len))
    return
  end
  local pack_id = tvb(pos + 6, 2):uint()
  local pack_num = tvb(pos + 8, 2):uint()
  pos = pos + 12
  if extend_len > 0 then tree:add(f.extension, tvb(pos, extend_len)) end
  pos = pos + extend_len
  local data_len = read_length(tvb, tree, f.data_len, pos, total)
  if data_len == nil or data_len >= total - (pos + 2) then
    refuse(tree, pinfo, "data_too_long",
           string.format("ParseNormalData data_len too long %d", data_len or 0))
    return
  end
  pos = pos + 2
  local slice = tvb(pos, data_len)
  tree:add(f.data, slice)
  add_trailer(tvb, tree, total)

  local uuid = tvb(UUID_OFFSET, UUID_SIZE):raw()
  local uuid_text = utf8_text(uuid)
  local where = string.format(", from %s, len %d", from, total)
  if pack_id >= pack_num then
    tree:add_proto_expert_info(e.pack_id_out_of_range,
                               string.format("pack_id %d, pack_num %d", pack_id, pack_num))
  end
  if not pinfo.visited then
    learn_packet(pinfo, uuid, pack_id, pack_num, data_len > 0 and slice:raw() or "")
  end
  if pack_num == 1 and pack_id == 0 and (frames[pinfo.number] or {}).after_complete == nil then
    -- A payload of one packet: the slice is the message.
    local summary = dissect_message(slice, pinfo, tree)
    pinfo.cols.info:set(message_info(summary) .. where)
    return
  end
  local info = string.format("Packet %d/%d of %s", pack_id, pack_num, uuid_text)
  local summary = show_reassembly(tvb, pinfo, tree, uuid, uuid_text, pack_id)
  local fact = frames[pinfo.number] or {}
  if summary ~= nil then info = info .. " [" .. message_info(summary) .. "]" end
  if fact.duplicate_of ~= nil then info = info .. " [repeat]" end
  if fact.after_complete ~= nil then info = info .. " [payload already complete]" end
  pinfo.cols.info:set(info .. where)
end

local function dissect_request(tvb, pinfo, tree)
  local L = tvb:len()
  local total = tvb(TOTAL_LEN_OFFSET, 2):uint()
  if total < REQUEST_FIXED or total > L then
    refuse(tree, pinfo, "bad_total_length",
           string.format("ParseRequestData data_total_len %d error", total))
    return
  end
  if tvb(total - 2, 1):uint() ~= END_BYTE then
    refuse(tree, pinfo, "bad_end_byte",
           string.format("ParseRequestData check data is not 0x16.data_total_len %d", total))
    return
  end
  local pos = dissect_domain(tvb, pinfo, tree, total, "ParseRequestData")
  if pos == nil then return end

  -- The address and the count must lie inside the packet, and the ids must
  -- leave room for extend_len.
  local from = dissect_address(tvb, tree, pos, total)
  local count = 0
  if total - pos >= 7 then
    tree:add(f.request_count, tvb(pos + 6, 1))
    count = tvb(pos + 6, 1):uint()
  end
  if total - pos < 7 or 2 * count >= total - (pos + 7) then
    refuse(tree, pinfo, "data_too_long",
           string.format("ParseRequestData pack_num too long %d", count))
    return
  end
  pos = pos + 7
  local uuid = tvb(UUID_OFFSET, UUID_SIZE):raw()
  local payload = payloads[uuid]
  local ids = {}
  for i = 0, count - 1 do
    local id_range = tvb(pos + 2 * i, 2)
    local id = id_range:uint()
    ids[#ids + 1] = tostring(id)
    local item = tree:add(f.request_id, id_range)
    -- Links to every frame seen with that packet: on the first pass the ones
    -- before this request, once the capture has been read all of them.
    local seen = payload ~= nil and payload.frames_by_id[id] or nil
    for _, frame in ipairs(seen or {}) do
      item:add(f.request_frame, frame):set_generated()
    end
  end
  pos = pos + 2 * count
  local extend_len = read_length(tvb, tree, f.extend_len, pos, total)
  if extend_len == nil or extend_len >= total - (pos + 2) then
    refuse(tree, pinfo, "extension_too_long",
           string.format("ParseRequestData extend_len too long %d", extend_len or 0))
    return
  end
  pos = pos + 2
  if extend_len > 0 then tree:add(f.extension, tvb(pos, extend_len)) end
  add_trailer(tvb, tree, total)
  pinfo.cols.info:set(string.format("Request for ids %s of %s, from %s, len %d",
                                    count > 0 and table.concat(ids, ",") or "none",
                                    utf8_text(uuid), from, total))
end

local function dissect_packet(tvb, pinfo, tree)
  local L = tvb:len()
  if L < tvb:reported_len() then
    -- The checks would judge bytes the capture does not hold.
    tree:add_proto_expert_info(e.capture_cut, string.format("%d of %d bytes captured", L,
                                                            tvb:reported_len()))
    pinfo.cols.info:set(string.format("Cut short by the capture: %d of %d bytes", L,
                                      tvb:reported_len()))
    return
  end
  if L < MIN_DATAGRAM then
    refuse(tree, pinfo, "too_short", string.format("ParseData total_data_len is less %d", L))
    return
  end
  local b0, b1 = tvb(0, 1):uint(), tvb(1, 1):uint()
  tree:add(f.magic, tvb(0, 2))
  if b0 ~= HEADER_BYTE0 or b1 ~= HEADER_BYTE1 then
    refuse(tree, pinfo, "bad_header", string.format("ParseData header is wrong %d %d", b0, b1))
    return
  end
  tree:add(f.version, tvb(2, 1))
  local version = tvb(2, 1):uint()
  if version > MAX_VERSION then
    refuse(tree, pinfo, "bad_version", string.format("ParseData version_id is wrong  %d", version))
    return
  end
  tree:add(f.type, tvb(3, 1))
  tree:add(f.total_len, tvb(TOTAL_LEN_OFFSET, 2))
  local msg_type = tvb(3, 1):uint()
  if msg_type == NORMAL_DATA then
    dissect_normal(tvb, pinfo, tree)
  elseif msg_type == REQUEST_DATA then
    dissect_request(tvb, pinfo, tree)
  else
    refuse(tree, pinfo, "bad_msg_type", string.format("ParseData msg_type %d error", msg_type))
  end
end

function kesp.dissector(tvb, pinfo, tree)
  pinfo.cols.protocol = "KESP"
  pinfo.cols.info:set("")
  local root = tree:add(kesp, tvb())
  -- Every read above is bounded by the checks, so this only catches a fault
  -- of this script; it is shown rather than left as a Lua error.
  local ok, err = pcall(dissect_packet, tvb, pinfo, root)
  if not ok then root:add_proto_expert_info(e.internal, tostring(err)) end
  return tvb:len()
end

-- Other ports: a datagram is taken when its first bytes are consistent with a
-- packet: header bytes, a known version and kind, and a total length that
-- fits the datagram and is large enough for its kind.
local function heuristic(tvb, pinfo, tree)
  local L = tvb:len()
  if L < REQUEST_FIXED then return false end
  if tvb(0, 1):uint() ~= HEADER_BYTE0 or tvb(1, 1):uint() ~= HEADER_BYTE1 then return false end
  if tvb(2, 1):uint() > MAX_VERSION then return false end
  local msg_type = tvb(3, 1):uint()
  local total = tvb(TOTAL_LEN_OFFSET, 2):uint()
  local least = msg_type == NORMAL_DATA and NORMAL_FIXED or REQUEST_FIXED
  if msg_type > REQUEST_DATA or total < least or total > L then return false end
  kesp.dissector(tvb, pinfo, tree)
  return true
end

local udp_port = DissectorTable.get("udp.port")
udp_port:add(ports.group, kesp)
udp_port:add(string.format("%d-%d", ports.first, ports.last), kesp)
kesp:register_heuristic("udp", heuristic)
