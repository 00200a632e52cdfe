// Writes the seed corpus of every fuzz target into DIR/<target>/:
//
//   kesp_fuzz_corpus DIR
//
// The seeds are real packets and messages made by the library's own
// builders and encoders, a few of them cut or altered in one field so that
// each refusal has an example, and operation sequences for receive_path
// that walk the cache through its states.  The output is the same on every
// run: no identifier is random.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "receive_path_ops.h"
#include "sink/messages/heartbeat_message.h"
#include "sink/messages/log_content_message.h"
#include "sink/raw_socket/data_spiliter.h"
#include "sink/raw_socket/protocol/raw_socket_format.h"
#include "sink/raw_socket/protocol/raw_socket_protocol.h"

namespace qelto {
namespace kesp {
namespace fuzz {
namespace {

namespace fs = std::filesystem;
namespace wire = raw_socket_format;

// Writes the seeds of one fuzz target as files in its own directory and counts them for the
// summary that main prints.
class SeedWriter {
 public:
  // create_directories makes missing parents too and accepts a directory that already exists, so
  // the generator can be run again over an old corpus.
  explicit SeedWriter(fs::path dir) : dir_(std::move(dir)) { fs::create_directories(dir_); }

  // Binary mode and an explicit size keep null bytes and line ends as they are. An existing seed
  // of the same name is replaced, but files under other names stay in the directory.
  void Write(const std::string& name, const std::string& bytes) {
    std::ofstream out(dir_ / name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A file that could not be opened leaves the stream in a failed state, so this one test after
    // the write covers that case as well.
    if (!out) {
      std::fprintf(stderr, "kesp_fuzz_corpus: cannot write %s\n", (dir_ / name).c_str());
      std::exit(1);
    }
    ++written_;
  }

  size_t written() const { return written_; }

 private:
  fs::path dir_;
  size_t written_ = 0;
};

// The length is passed explicitly because packets contain null bytes, at which a plain C string
// conversion would stop.
std::string Bytes(const RawData& raw) { return std::string(raw.data.get(), raw.len); }

// The first argument is fixed and n picks the payload, so a rerun yields the same uuids. Sequences
// that mean the same payload must repeat the same n, and unrelated payloads need different ones.
std::string SeedUuid(uint64_t n) { return UuidFromBits(0x5EED, n); }

// A built normal packet of one slice.
std::string NormalPacket(const std::string& uuid, const std::string& domain, uint16_t pack_id,
                         uint16_t pack_num, const std::string& slice, uint8_t version = 1) {
  auto packet = std::make_shared<RawSocketNormalData>();
  packet->version_id = version;
  packet->uuid = uuid;
  packet->domain_name = domain;
  packet->ip = "192.168.1.5";
  packet->port = 18901;
  packet->pack_id = pack_id;
  packet->pack_num = pack_num;
  // The packet wants a writable pointer, so the slice is copied. The copy has to live until
  // BuildNormalData has moved the bytes into the packet's own buffer, which is what Bytes reads
  // afterwards.
  std::string copy = slice;
  // An empty slice is passed as a null pointer with length 0, as the normal_smallest seed needs.
  packet->data = copy.empty() ? nullptr : &copy[0];
  packet->data_len = static_cast<uint16_t>(copy.size());
  RawSocketProtocol protocol;
  // If the builder refuses a packet, the whole run ends with status 1, so that a corpus with a
  // seed missing is not reported as complete.
  if (!protocol.BuildNormalData(packet)) std::exit(1);
  return Bytes(*packet->raw_data);
}

// Works like NormalPacket for requests: the ids go in unchanged and in the given order, and a
// refusal by the builder ends the run.
std::string RequestPacket(const std::string& uuid, const std::vector<uint16_t>& ids) {
  auto request = std::make_shared<RawSocketRequestData>();
  request->uuid = uuid;
  request->domain_name = kFuzzDomain;
  request->ip = "10.0.0.1";
  request->port = 18955;
  request->pack_ids = ids;
  RawSocketProtocol protocol;
  if (!protocol.BuildRequestData(request)) std::exit(1);
  return Bytes(*request->raw_data);
}

// Overwrites a 16-bit field with the high byte first: 300 is 0x012C and becomes 0x01, 0x2C. Bits
// above the sixteenth are dropped, and both at and at + 1 must lie inside the string.
void PutU16(std::string& bytes, size_t at, size_t value) {
  bytes[at] = static_cast<char>((value >> 8) & 0xFF);
  bytes[at + 1] = static_cast<char>(value & 0xFF);
}

// `packet` with `extension` inserted at `at`, where the extend_len field
// that precedes it says how long it is, and the total length fixed up.
std::string WithExtension(std::string packet, size_t extend_len_at, const std::string& extension) {
  // The total length has to be written last, since it is taken from the packet after the
  // insertion. Three extension bytes thus raise both the size and the field by 3.
  PutU16(packet, extend_len_at, extension.size());
  packet.insert(extend_len_at + wire::kExtendLenSize, extension);
  PutU16(packet, wire::kTotalLenOffset, packet.size());
  return packet;
}

// Starts with well-formed packets of different shapes, goes on to copies of one packet that are
// damaged in one place each, and ends with the same for requests. Offsets behind the domain are
// computed as the fixed size, minus the fixed bytes that follow, plus n for the domain.
void WritePacketSeeds(SeedWriter& out) {
  const auto& known = KnownPayloads();
  const std::string domain = kFuzzDomain;
  const size_t n = domain.size();
  out.Write("normal_one_packet", known[0].packets[0]);
  out.Write("normal_first_of_three", known[1].packets[0]);
  out.Write("normal_last_short", known[1].packets[2]);
  out.Write("normal_full_slice", known[3].packets[0]);
  out.Write("normal_smallest", NormalPacket(SeedUuid(1), "", 0, 1, ""));
  // 255 is the most that the one-byte domain length can express.
  out.Write("normal_long_domain", NormalPacket(SeedUuid(2), std::string(255, 'd'), 3, 4, "xyz"));
  out.Write("normal_version_0", NormalPacket(SeedUuid(3), domain, 0, 1, "v0", 0));
  out.Write("normal_pack_num_0", NormalPacket(SeedUuid(4), domain, 0, 0, "none"));
  // With a count of 2 the ids would be 0 and 1, so 9 lies outside. The builder has to accept this
  // mismatch, or the generator would stop here.
  out.Write("normal_pack_id_past_pack_num", NormalPacket(SeedUuid(5), domain, 9, 2, "extra"));

  // The base for the altered seeds below. Its slice is 11 bytes long, and the data_len values 12
  // and 13 further down are counted from that.
  const std::string normal = NormalPacket(SeedUuid(6), domain, 1, 2, "slice bytes");
  out.Write("normal_with_extension",
            WithExtension(normal, wire::kNormalFixedSize - 6 + n, std::string("\x01\x16\x00", 3)));
  // The total length field is left alone, so the datagram is five bytes longer than it says.
  out.Write("normal_with_tail", normal + "tail!");
  // The opposite case: the last byte is gone while the total length still counts it.
  std::string cut = normal.substr(0, normal.size() - 1);
  out.Write("normal_truncated", cut);
  std::string end_zero = normal;
  // The packet finishes with the end byte and then the closing byte, so size - 2 is the end byte.
  end_zero[end_zero.size() - 2] = '\0';
  out.Write("normal_end_byte_0", end_zero);
  // data_len one more than the slice takes the end byte into the slice; two
  // more reaches the closing byte.
  const size_t data_len_at = wire::kNormalFixedSize - 4 + n;
  std::string into_end_byte = normal;
  PutU16(into_end_byte, data_len_at, 12);
  out.Write("normal_data_len_into_end_byte", into_end_byte);
  std::string long_data = normal;
  PutU16(long_data, data_len_at, 13);
  out.Write("normal_data_len_too_long", long_data);
  // The greatest total length, with the slice into the end byte: a record
  // one byte too long to be built again.
  std::string longest =
      NormalPacket(SeedUuid(10), domain, 0, 1,
                   std::string(wire::kMaxPacketSize - wire::kNormalFixedSize - n, 'L'));
  PutU16(longest, data_len_at, wire::kMaxPacketSize - wire::kNormalFixedSize - n + 1);
  out.Write("normal_longest", longest);
  std::string long_extension = normal;
  // Only 15 bytes follow this field: 2 of data_len, 11 of slice and 2 at the end. An extension of
  // 40 therefore runs past the packet.
  PutU16(long_extension, wire::kNormalFixedSize - 6 + n, 40);
  out.Write("normal_extend_len_too_long", long_extension);
  std::string long_domain = normal;
  // Only the length byte changes. The domain and everything behind it stay in place, so a parser
  // that believes the byte looks for the later fields at wrong offsets.
  long_domain[wire::kDomainLenOffset] = static_cast<char>(200);
  out.Write("normal_domain_len_too_long", long_domain);
  std::string version_2 = normal;
  version_2[wire::kVersionOffset] = 2;
  out.Write("header_version_2", version_2);
  std::string type_2 = normal;
  type_2[wire::kMsgTypeOffset] = 2;
  out.Write("header_msg_type_2", type_2);
  std::string wrong_header = normal;
  wrong_header[1] = static_cast<char>(0xAB);
  out.Write("header_wrong", wrong_header);
  // Too short to contain a full common header, so a parser must check the length before it reads
  // header fields.
  out.Write("header_only_5_bytes", normal.substr(0, 5));
  out.Write("empty", "");

  out.Write("request_no_ids", RequestPacket(SeedUuid(7), {}));
  const std::string request = RequestPacket(SeedUuid(8), {0, 3, 65535});
  out.Write("request_three_ids", request);
  // 255 ids are the most a one-byte count can announce. The values run in steps of three from 0 to
  // 762.
  std::vector<uint16_t> many(255);
  for (size_t i = 0; i < many.size(); ++i) many[i] = static_cast<uint16_t>(i * 3);
  out.Write("request_255_ids", RequestPacket(SeedUuid(9), many));
  out.Write("request_with_extension",
            WithExtension(request, wire::kRequestFixedSize - 4 + n + 6, "ext"));
  std::string count_too_big = request;
  // The count byte comes directly after the header and the domain. It now claims 100 ids, which is
  // 200 bytes, while the packet still carries three.
  count_too_big[wire::kCommonHeaderSize + n] = 100;
  out.Write("request_count_too_big", count_too_big);
  // Four fixed bytes follow the ids, so removing three leaves just the first byte of extend_len.
  out.Write("request_truncated", request.substr(0, request.size() - 3));
}

// std::string::copy writes no terminator, so the limit of sizeof - 1 leaves the last byte of uuid_
// as the constructor set it. The content is passed with its length and may hold null bytes.
std::string LogContent(const std::string& uuid, const std::string& content) {
  LogContentMessage message;
  uuid.copy(message.uuid_, sizeof(message.uuid_) - 1);
  message.SetContent(content.data(), static_cast<uint32_t>(content.size()));
  return message.Encode();
}

// All fields but the stopping flag and the module key are fixed, so two heartbeats made here
// differ only where those arguments do.
std::string Heartbeat(bool stopping, uint64_t module_key) {
  HeartbeatMessage message;
  message.port_ = 18907;
  std::string("192.168.10.20").copy(message.ip_, sizeof(message.ip_));
  SeedUuid(20).copy(message.uuid_, sizeof(message.uuid_) - 1);
  std::string("source-42").copy(message.id_, sizeof(message.id_));
  message.is_stopping_ = stopping;
  message.module_key_ = module_key;
  return message.Encode();
}

// The cuts and splices rely on the encoded order of a log content message: type in bytes 0 to 2,
// uuid in bytes 3 to 41, content from byte 42. A change to that encoding moves every offset used
// here.
void WriteMessageSeeds(SeedWriter& out) {
  const std::string uuid = SeedUuid(21);
  const std::string abc = LogContent(uuid, "abc");
  out.Write("log_content_abc", abc);
  out.Write("log_content_empty", LogContent(uuid, ""));
  out.Write("log_content_tag_bytes", LogContent(uuid, std::string("\x01\x04\x08\x00\x01", 5)));
  out.Write("log_content_text", LogContent(uuid, "2026-12-22 16:02:50 I app started, pid 4242"));
  // Fields in reverse order: content, uuid, type.
  out.Write("log_content_reordered", abc.substr(42) + abc.substr(3, 39) + abc.substr(0, 3));
  // Takes the 22 bytes behind the heartbeat's type field and puts them between the type and the
  // uuid, giving a log message that also carries fields of the other kind.
  out.Write("log_content_heartbeat_fields",
            abc.substr(0, 3) + Heartbeat(false, 0).substr(3, 22) + abc.substr(3));
  // The length argument is required: the first byte is null, and without it the string would come
  // out empty.
  out.Write("log_content_unknown_tags",
            std::string("\x00\x02zz\x09\x01q", 7) + abc + std::string("\xff\x00", 2));
  out.Write("log_content_content_cut", abc.substr(0, abc.size() - 1));
  // Byte 20 is inside the uuid field, which therefore ends before its declared length.
  out.Write("log_content_uuid_cut", abc.substr(0, 20));
  // Stops three bytes into the content field, before its length is complete, whereas the
  // content_cut seed has the whole length but lacks the last content byte.
  out.Write("log_content_length_cut", abc.substr(0, 45));
  out.Write("heartbeat", Heartbeat(false, 0));
  out.Write("heartbeat_stopping", Heartbeat(true, 0x1234567890abcdefull));
  out.Write("heartbeat_module_all_ones", Heartbeat(false, ~0ull));
  out.Write("heartbeat_with_content", Heartbeat(false, 7) + abc.substr(42));
  out.Write("heartbeat_cut", Heartbeat(false, 0).substr(0, 100));
  out.Write("type_only_2", std::string("\x01\x01\x02", 3));
}

// Each seed is a recorded list of operations, not a packet: deliver a packet, move the clock,
// tick, report. Nothing is run here. Because time passes only through such operations, the
// sequences can stop exactly on a time limit.
void WriteReceivePathSeeds(SeedWriter& out) {
  const auto& known = KnownPayloads();
  for (size_t p = 0; p < known.size(); ++p) {
    OpWriter ops;
    for (size_t i = 0; i < known[p].packets.size(); ++i) {
      ops.AddGenuine(static_cast<uint8_t>(p), static_cast<uint16_t>(i));
      // Long payloads get a clock step and a tick after every 16th packet, at i = 15, 31 and so
      // on. Payloads with fewer than 16 packets are sent without a pause.
      if (i % 16 == 15) ops.AdvanceMs(5).Tick();
    }
    out.Write("in_order_payload_" + std::to_string(p), ops.bytes());
  }
  out.Write("out_of_order", OpWriter().AddAll(1, {2, 0, 1}).AddAll(4, {1, 2, 0}).bytes());
  // Covers repeats of a single-packet payload and of one packet from a payload of three that has
  // already been completed.
  out.Write("repeat_after_delivery",
            OpWriter().AddGenuine(0, 0).AddGenuine(0, 0).AddAll(1, {0, 1, 2, 1}).Tick().bytes());
  out.Write("repeat_while_collecting", OpWriter().AddAll(2, {0, 0, 1, 1, 2}).Stall(45, 5).bytes());
  out.Write("stall_request_complete", OpWriter()
                                          .AddAll(2, {0, 1, 2, 3, 4, 5, 6, 7, 8})
                                          .Stall(60, 5)
                                          .AddGenuine(2, 9)
                                          .Tick()
                                          .bytes());
  // Packet 2 is the one that was missing, but it comes only after the stall, when the first two
  // should have been given up.
  out.Write("expire_then_late_packet",
            OpWriter().AddAll(1, {0, 1}).Stall(165, 5).AddGenuine(1, 2).Report().bytes());
  // The first report comes at 39 ms + 255 us = 39.255 ms, just short of the limit. The next three
  // steps add 255 + 255 + 235 = 745 us, so the second report falls on exactly 40 ms.
  out.Write("boundary_40ms", OpWriter()
                                 .AddGenuine(4, 0)
                                 .AdvanceMs(39)
                                 .AdvanceUs(255)
                                 .Report()
                                 .AdvanceUs(255)
                                 .AdvanceUs(255)
                                 .AdvanceUs(235)
                                 .Report()
                                 .bytes());
  // One tick at 159 ms and one at 160 ms, the last millisecond before the limit and the limit
  // itself.
  out.Write("boundary_160ms",
            OpWriter().AddGenuine(4, 1).AdvanceMs(159).Tick().AdvanceMs(1).Tick().bytes());
  // The clock goes well past 160 ms with no tick, so the report meets a payload that is overdue
  // but has not been expired by one.
  out.Write("report_without_expiry", OpWriter().AddGenuine(1, 1).AdvanceMs(200).Report().bytes());
  // Only id 299 arrives, which leaves 0 to 298 missing: 299 ids, more than the 255 that the count
  // byte of a single request can announce.
  out.Write("lost_more_than_255", OpWriter().AddGenuine(5, 299).Stall(45, 45).bytes());
  // Ids 3 and 7 leave gaps on both sides of the lowest one received: 0 to 2 below it and 4 to 6
  // above it. The report comes 1 ms after the 40 ms limit.
  out.Write("lowest_packet_not_0", OpWriter().AddAll(2, {7, 3}).AdvanceMs(41).Report().bytes());
  // Two payloads of different age share the cache. At the tick at 45 ms payload 2 has been silent
  // for 45 ms, but payload 1 for only 25. Payload 1 is then completed, and at 195 ms only payload
  // 2 is left to expire.
  out.Write("interleaved", OpWriter()
                               .AddGenuine(1, 0)
                               .AddGenuine(2, 0)
                               .AdvanceMs(20)
                               .AddGenuine(1, 1)
                               .Tick()
                               .AdvanceMs(25)
                               .Tick()
                               .AddGenuine(1, 2)
                               .AdvanceMs(150)
                               .Tick()
                               .bytes());

  // Offsets into a genuine packet with the domain "default" (n = 7).
  const uint16_t uuid_at = wire::kUuidOffset + 5;
  const uint16_t domain_at = wire::kDomainOffset;
  // Behind the 7 domain bytes come pack_id and pack_num, two bytes each with the high byte first,
  // so the low byte of pack_num is at offset 3.
  const uint16_t pack_num_low = wire::kCommonHeaderSize + 7 + 3;
  // The last argument is combined by exclusive or: 3 ^ 2 gives 1, 0x20 switches the case of an
  // ASCII letter, and 0 changes nothing. The genuine packets follow, to show what the altered ones
  // left behind.
  out.Write("mutated_fields", OpWriter()
                                  .AddMutated(1, 0, pack_num_low, 0x02)  // pack_num 3 -> 1
                                  .AddMutated(1, 1, uuid_at, 0x01)       // another payload
                                  .AddMutated(1, 1, domain_at, 0x20)     // another domain
                                  .AddMutated(1, 2, 0, 0)                // unchanged
                                  .AddAll(1, {0, 1, 2})
                                  .Stall(170, 10)
                                  .bytes());

  // Payload 0, then over a thousand other deliveries, then its packet again:
  // a replay within the window, refused however many came between.
  const std::string domain = kFuzzDomain;
  OpWriter flood;
  flood.AddGenuine(0, 0);
  // Flood(15) stands for 128 payloads and Flood(14) for 120, so the two steps give 7 * 128 + 120 =
  // 1016.
  for (int i = 0; i < 7; ++i) flood.Flood(15);  // 7 x 128 flood payloads
  flood.Flood(14);                              // and 120: 1016
  for (uint8_t p = 1; p < known.size(); ++p) {
    for (size_t i = 0; i < known[p].packets.size(); ++i) {
      flood.AddGenuine(p, static_cast<uint16_t>(i));
    }
  }
  // Tops the other deliveries up to 1023. With six known payloads, five follow payload 0 and the
  // loop adds two: 1016 + 5 + 2. The subtraction is unsigned, so more than eight known payloads
  // would wrap it to a huge count.
  for (uint64_t i = 0; i < 1023 - 1016 - (known.size() - 1); ++i) {
    flood.AddRaw(NormalPacket(SeedUuid(40 + i), domain, 0, 1, "one"));
  }
  // The first replay comes after 1023 other payloads. One more new payload makes it 1024, and then
  // payload 0 is tried twice again.
  flood.AddGenuine(0, 0).AddRaw(NormalPacket(SeedUuid(50), domain, 0, 1, "one more"));
  flood.AddGenuine(0, 0).AddGenuine(0, 0);
  out.Write("flood_then_replay", flood.bytes());

  OpWriter eleven;
  // Eleven payloads of two packets each get only their first half, so all of them are still
  // incomplete when the stall begins.
  for (uint64_t i = 0; i < 11; ++i) {
    eleven.AddRaw(NormalPacket(SeedUuid(100 + i), domain, 0, 2, "first half"));
  }
  // After the stall the oldest payload receives both halves, second one first, while the newest
  // receives only the half it lacked.
  eleven.Stall(160, 160).AddRaw(NormalPacket(SeedUuid(100), domain, 1, 2, "second half"));
  eleven.AddRaw(NormalPacket(SeedUuid(100), domain, 0, 2, "first half"));
  eleven.AddRaw(NormalPacket(SeedUuid(110), domain, 1, 2, "refused"));
  out.Write("eleven_expiries", eleven.bytes());

  // Forged patterns of a hostile host.  Many pack_ids under one uuid that
  // claims the largest count: stored within the limits, reported no further
  // than the budget pays.
  OpWriter many_ids;
  // The ids are multiples of 7 up to 2093, so each stored packet leaves six ids missing before the
  // next.
  for (uint16_t id = 0; id < 300; ++id) {
    many_ids.AddRaw(
        NormalPacket(SeedUuid(200), domain, static_cast<uint16_t>(id * 7), 65535, "forged slice"));
  }
  // Id 1 is not a multiple of 7, so this is a new packet falling into a gap and not a repeat.
  many_ids.Stall(45, 5).AddRaw(NormalPacket(SeedUuid(200), domain, 1, 65535, "more"));
  out.Write("many_ids_one_uuid", many_ids.Stall(170, 10).bytes());
  // One-packet payloads claiming pack_num 65535, in a burst, then ticks.
  OpWriter huge;
  // Each payload claims 65535 packets but sends one. The burst carries only 64 * 500 = 32000 slice
  // bytes, so work or memory sized by the claimed count would stand out.
  for (uint64_t i = 0; i < 64; ++i) {
    huge.AddRaw(NormalPacket(SeedUuid(300 + i), domain, 0, 65535, std::string(500, 'h')));
  }
  out.Write("huge_pack_num_burst", huge.Stall(60, 5).bytes());
  // A flood of first packets of two-packet payloads, a real payload among
  // them, and the second packets of a few.
  OpWriter firsts;
  // Payload 2 sends its first four packets in the middle of the flood and the other six after a
  // stall, so it has to survive among 400 unfinished neighbours. Uuid 401 is the one made at i =
  // 1, and its second packet completes it.
  for (uint64_t i = 0; i < 400; ++i) {
    firsts.AddRaw(NormalPacket(SeedUuid(400 + i), domain, 0, 2, "first"));
    if (i == 200) firsts.AddAll(2, {0, 1, 2, 3});
  }
  firsts.AddRaw(NormalPacket(SeedUuid(401), domain, 1, 2, "second")).Stall(45, 5);
  firsts.AddAll(2, {4, 5, 6, 7, 8, 9});
  out.Write("first_packet_flood", firsts.Stall(170, 5).bytes());
  // Counts that cannot hold their ids, and a count that changes.
  out.Write("invalid_counts", OpWriter()
                                  .AddRaw(NormalPacket(SeedUuid(500), domain, 2, 2, "at count"))
                                  .AddRaw(NormalPacket(SeedUuid(501), domain, 0, 0, "count 0"))
                                  .AddRaw(NormalPacket(SeedUuid(502), domain, 0, 3, "three"))
                                  .AddRaw(NormalPacket(SeedUuid(502), domain, 1, 4, "four"))
                                  .AddRaw(NormalPacket(SeedUuid(502), domain, 1, 3, "three"))
                                  .AddRaw(NormalPacket(SeedUuid(502), domain, 2, 3, "three"))
                                  .Tick()
                                  .bytes());

  // Payloads addressed to another receiver (their first slice starts with
  // the harness's mark): one of several packets, held in part before its
  // first packet comes and refused after; one of a single packet.
  const std::string other =
      "\xEE"
      "for another receiver";
  // In the first payload packet 1 is held before packet 0 brings the mark. The mark is a literal
  // of its own because the f of the following text is a hex digit and would be read as part of the
  // escape.
  out.Write("not_for_us", OpWriter()
                              .AddRaw(NormalPacket(SeedUuid(600), domain, 1, 3, "second"))
                              .AddRaw(NormalPacket(SeedUuid(600), domain, 0, 3, other))
                              .AddRaw(NormalPacket(SeedUuid(600), domain, 2, 3, "third"))
                              .AddRaw(NormalPacket(SeedUuid(601), domain, 0, 1, other))
                              .Stall(50, 5)
                              .bytes());

  // Mixes input that differs in kind: a foreign domain, a request, a zero count, an id beyond its
  // count followed by a valid one under the same uuid, a count that drops from 3 to 2, and text
  // that is no packet.
  out.Write("raw_mixed", OpWriter()
                             .AddRaw(NormalPacket(SeedUuid(30), "other", 0, 1, "foreign"))
                             .AddRaw(RequestPacket(SeedUuid(31), {1, 2}))
                             .AddRaw(NormalPacket(SeedUuid(32), domain, 0, 0, "pack_num 0"))
                             .AddRaw(NormalPacket(SeedUuid(33), domain, 5, 1, "beyond"))
                             .AddRaw(NormalPacket(SeedUuid(33), domain, 0, 1, "then 0"))
                             .AddRaw(NormalPacket(SeedUuid(34), domain, 1, 3, "b"))
                             .AddRaw(NormalPacket(SeedUuid(34), domain, 0, 2, "a"))
                             .AddRaw("not a packet")
                             .Stall(50, 5)
                             .bytes());
}

}  // namespace
}  // namespace fuzz
}  // namespace kesp
}  // namespace qelto

// Status 2 means wrong usage, whereas a seed that cannot be built or written exits with 1.
int main(int argc, char** argv) {
  using namespace qelto::kesp::fuzz;
  if (argc != 2) {
    std::fprintf(stderr, "usage: kesp_fuzz_corpus DIR\n");
    return 2;
  }
  const fs::path root = argv[1];
  // The directory names must match those the fuzz targets read. Each writer creates its directory
  // first, so DIR itself need not exist.
  SeedWriter packets(root / "packet_parser");
  WritePacketSeeds(packets);
  SeedWriter messages(root / "message_decoder");
  WriteMessageSeeds(messages);
  SeedWriter receive(root / "receive_path");
  WriteReceivePathSeeds(receive);
  std::printf("wrote %zu packet_parser, %zu message_decoder, %zu receive_path seeds\n",
              packets.written(), messages.written(), receive.written());
  return 0;
}
