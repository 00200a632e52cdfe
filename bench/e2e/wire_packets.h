// Packets written byte by byte from the wire format, with nothing of the
// library's builders, encoders or parsers: what an independent peer puts on
// the wire.  The blaster sends them, the raw baselines read their stamps,
// and the allocation benchmark feeds them to the receive path.
//
//   WireRecord record = BuildWireRecord(receiver_uuid, 150, "127.0.0.1", 40000);
//   StampWireRecord(index, seq, MonotonicNs(), &record);  // per send
//   for (const std::string& packet : record.packets) send(packet);
//
// Header-only and free of the library's internals.
#ifndef KESP_RECEIVER_BENCH_E2E_WIRE_PACKETS_H_
#define KESP_RECEIVER_BENCH_E2E_WIRE_PACKETS_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "support/record_stamp.h"

namespace qelto {
namespace kesp {
namespace bench {
namespace wire {

// Packet header.
constexpr uint8_t kMagic0 = 0xAB;
constexpr uint8_t kMagic1 = 0xBA;
constexpr uint8_t kVersion = 1;
constexpr uint8_t kNormalData = 0;
constexpr size_t kUuidOffset = 6;
constexpr size_t kUuidSize = 36;
constexpr size_t kDomainLenOffset = 42;
constexpr size_t kDomainOffset = 43;
// After the domain name: ip (4), port (2), pack_id (2), pack_num (2),
// extend_len (2), data_len (2), then the slice, the end byte and a zero.
constexpr size_t kFixedAfterDomain = 14;
constexpr size_t kTrailerSize = 2;
constexpr uint8_t kEndByte = 0x16;
constexpr size_t kMaxSlice = 40000;

// Log content payload: tag 1 (type 1), tag 4 (37-byte uuid), tag 8
// (4-byte little-endian length, then the content).
constexpr uint8_t kTagType = 1;
constexpr uint8_t kTagUuid = 4;
constexpr uint8_t kTagContent = 8;
constexpr uint8_t kTagPort = 2;
constexpr uint8_t kTagIp = 3;
constexpr uint8_t kTagStopping = 6;
constexpr uint8_t kLogContentType = 1;
constexpr uint8_t kHeartbeatType = 0;
constexpr size_t kUuidFieldSize = 37;
constexpr size_t kContentHeaderSize = 47;

constexpr char kDomain[] = "default";

// Offset of the slice inside a packet of domain `domain_len`.
constexpr size_t SliceOffset(size_t domain_len) {
  return kDomainOffset + domain_len + kFixedAfterDomain;
}

inline void PutBe16(uint16_t value, std::string* out, size_t at) {
  (*out)[at] = static_cast<char>(value >> 8);
  (*out)[at + 1] = static_cast<char>(value & 0xFF);
}

inline uint16_t GetBe16(const unsigned char* at) {
  return static_cast<uint16_t>((at[0] << 8) | at[1]);
}

// The four numbers of a dotted address; 0 for a number that cannot be read.
inline void PutIp(const std::string& ip, std::string* out, size_t at) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  std::sscanf(ip.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
  (*out)[at] = static_cast<char>(a);
  (*out)[at + 1] = static_cast<char>(b);
  (*out)[at + 2] = static_cast<char>(c);
  (*out)[at + 3] = static_cast<char>(d);
}

// The log content payload of `content` for `receiver_uuid`.
inline std::string LogContentPayload(const std::string& receiver_uuid, const std::string& content) {
  std::string payload(kContentHeaderSize, '\0');
  payload[0] = static_cast<char>(kTagType);
  payload[1] = 1;
  payload[2] = static_cast<char>(kLogContentType);
  payload[3] = static_cast<char>(kTagUuid);
  payload[4] = static_cast<char>(kUuidFieldSize);
  payload.replace(5, receiver_uuid.size() < kUuidSize ? receiver_uuid.size() : kUuidSize,
                  receiver_uuid, 0, kUuidSize);
  payload[42] = static_cast<char>(kTagContent);
  const uint32_t len = static_cast<uint32_t>(content.size());
  for (int i = 0; i < 4; ++i) payload[43 + i] = static_cast<char>((len >> (8 * i)) & 0xFF);
  payload += content;
  return payload;
}

// The normal-data packets of `payload`, cut into slices of kMaxSlice bytes,
// all under `payload_uuid` (36 characters), naming `ip`:`port` as where
// requests for them go.
inline std::vector<std::string> NormalPackets(const std::string& payload,
                                              const std::string& payload_uuid,
                                              const std::string& ip, uint16_t port) {
  const size_t n = sizeof(kDomain) - 1;
  const size_t count = (payload.size() + kMaxSlice - 1) / kMaxSlice;
  std::vector<std::string> packets;
  for (size_t id = 0; id < count; ++id) {
    const size_t begin = id * kMaxSlice;
    const size_t slice = payload.size() - begin < kMaxSlice ? payload.size() - begin : kMaxSlice;
    const size_t total = SliceOffset(n) + slice + kTrailerSize;
    std::string packet(total, '\0');
    packet[0] = static_cast<char>(kMagic0);
    packet[1] = static_cast<char>(kMagic1);
    packet[2] = static_cast<char>(kVersion);
    packet[3] = static_cast<char>(kNormalData);
    PutBe16(static_cast<uint16_t>(total), &packet, 4);
    packet.replace(kUuidOffset, kUuidSize, payload_uuid, 0, kUuidSize);
    packet[kDomainLenOffset] = static_cast<char>(n);
    packet.replace(kDomainOffset, n, kDomain);
    size_t at = kDomainOffset + n;
    PutIp(ip, &packet, at);
    PutBe16(port, &packet, at + 4);
    PutBe16(static_cast<uint16_t>(id), &packet, at + 6);
    PutBe16(static_cast<uint16_t>(count), &packet, at + 8);
    PutBe16(0, &packet, at + 10);  // no extension
    PutBe16(static_cast<uint16_t>(slice), &packet, at + 12);
    packet.replace(SliceOffset(n), slice, payload, begin, slice);
    packet[total - 2] = static_cast<char>(kEndByte);
    packet[total - 1] = '\0';
    packets.push_back(std::move(packet));
  }
  return packets;
}

// The packets of one log record, built once and re-stamped per send.
struct WireRecord {
  std::vector<std::string> packets;
  // Where the content (and so its stamp) starts in packets[0].
  size_t stamp_offset = 0;
  // Distinguishes the payload uuids of concurrent blasters.
  uint32_t sender_index = 0;
};

// A record of `content_size` bytes (at least kStampSize) for
// `receiver_uuid`, its content a stamp then filler.
inline WireRecord BuildWireRecord(const std::string& receiver_uuid, size_t content_size,
                                  const std::string& ip, uint16_t port, uint32_t sender_index = 0) {
  WireRecord record;
  std::string content(content_size < kStampSize ? kStampSize : content_size, 'x');
  record.packets = NormalPackets(LogContentPayload(receiver_uuid, content),
                                 "00000000-0000-4000-8000-000000000000", ip, port);
  record.stamp_offset = SliceOffset(sizeof(kDomain) - 1) + kContentHeaderSize;
  record.sender_index = sender_index;
  return record;
}

// Gives every packet of the record the payload uuid numbered
// `payload_index` (its first 8 digits the sender's index, its last 12 the
// index) and writes `seq` and `send_ns` (0: not timed) into its stamp.
inline void StampWireRecord(uint64_t payload_index, uint64_t seq, uint64_t send_ns,
                            WireRecord* record) {
  static const char kHex[] = "0123456789abcdef";
  char sender[8];
  char index[12];
  for (int i = 0; i < 8; ++i) sender[7 - i] = kHex[(record->sender_index >> (4 * i)) & 0xF];
  for (int i = 0; i < 12; ++i) index[11 - i] = kHex[(payload_index >> (4 * i)) & 0xF];
  for (std::string& packet : record->packets) {
    packet.replace(kUuidOffset, 8, sender, 8);
    packet.replace(kUuidOffset + 24, 12, index, 12);
  }
  WriteStamp(seq, send_ns, &record->packets[0][record->stamp_offset]);
}

// What a receiver's heartbeat announces.
struct Heartbeat {
  std::string uuid;
  std::string ip;
  uint16_t port = 0;
  bool stopping = false;
};

// Reads a heartbeat from one datagram: a one-packet normal-data packet
// whose payload is a heartbeat message.  False for anything else.
inline bool ParseHeartbeat(const unsigned char* data, size_t len, Heartbeat* out) {
  if (len < SliceOffset(0) + kTrailerSize || data[0] != kMagic0 || data[1] != kMagic1 ||
      data[3] != kNormalData) {
    return false;
  }
  const size_t total = GetBe16(data + 4);
  if (total > len) return false;
  const size_t n = data[kDomainLenOffset];
  const size_t after = kDomainOffset + n;
  if (after + kFixedAfterDomain + kTrailerSize > total) return false;
  if (GetBe16(data + after + 8) != 1) return false;  // more than one packet
  const size_t extend = GetBe16(data + after + 10);
  if (after + kFixedAfterDomain + extend + kTrailerSize > total) return false;
  const size_t slice = GetBe16(data + after + 12 + extend);
  const size_t begin = after + kFixedAfterDomain + extend;
  if (begin + slice + kTrailerSize > total) return false;
  const unsigned char* p = data + begin;
  const unsigned char* end = p + slice;
  bool is_heartbeat = false;
  while (p + 2 <= end) {
    const uint8_t tag = p[0];
    if (tag == kTagContent) return false;
    const size_t field = p[1];
    const unsigned char* value = p + 2;
    if (value + field > end) return false;
    if (tag == kTagType) {
      is_heartbeat = field >= 1 && value[0] == kHeartbeatType;
    } else if (tag == kTagPort && field >= 2) {
      out->port = static_cast<uint16_t>(value[0] | (value[1] << 8));
    } else if (tag == kTagIp) {
      out->ip.assign(reinterpret_cast<const char*>(value), field);
      out->ip.resize(out->ip.find('\0') == std::string::npos ? out->ip.size() : out->ip.find('\0'));
    } else if (tag == kTagUuid && field >= kUuidSize) {
      out->uuid.assign(reinterpret_cast<const char*>(value), kUuidSize);
    } else if (tag == kTagStopping && field >= 1) {
      out->stopping = value[0] != 0;
    }
    p = value + field;
  }
  return is_heartbeat && out->uuid.size() == kUuidSize && out->port != 0;
}

}  // namespace wire
}  // namespace bench
}  // namespace kesp
}  // namespace qelto

#endif  // KESP_RECEIVER_BENCH_E2E_WIRE_PACKETS_H_
