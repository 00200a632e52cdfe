// One datagram of every kind the packet parser refuses, with the message it
// logs and the reason it gives: shared by the tests that send bad input to
// a running receiver and by the flood measurement.  Header only.
#ifndef KESP_RECEIVER_TESTS_SINK_RAW_SOCKET_MALFORMED_DATAGRAMS_H_
#define KESP_RECEIVER_TESTS_SINK_RAW_SOCKET_MALFORMED_DATAGRAMS_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sink/raw_socket/protocol/raw_socket_format.h"
#include "sink/raw_socket/protocol/raw_socket_protocol.h"

namespace qelto {
namespace kesp {
namespace testing {

struct MalformedDatagram {
  const char* what;
  // Sent as they stand; they may hold zero bytes, so the length must come from size().
  std::string bytes;
  std::string message;  // the parser's one message for it
  ParseRefusal refusal;
};

namespace malformed_detail {

namespace wire = raw_socket_format;

constexpr char kUuid[] = "0f8e2d4c-1a3b-4c5d-9e7f-123456789abc";
constexpr char kDomain[] = "default";
// Leaves out the terminating zero, giving 7.
constexpr size_t kDomainSize = sizeof(kDomain) - 1;

// Offsets in the packets below, whose domain name is kDomain.
constexpr size_t kBodyOffset = wire::kCommonHeaderSize + kDomainSize;
// In a data packet the body is the pack id, the pack count, the extension length and then the
// slice length; each offset builds on the one before.
constexpr size_t kNormalExtendLenOffset = kBodyOffset + wire::kPackIdSize + wire::kPackNumSize;
constexpr size_t kNormalDataLenOffset = kNormalExtendLenOffset + wire::kExtendLenSize;
// A request's body opens with its one-byte count of ids, followed by the ids at two bytes each and
// then the extension length.
constexpr size_t kRequestCountOffset = kBodyOffset;

// Copies the built packet out, so the result outlives the record. The record must have been built
// first, since raw_data is read without a check.
inline std::string PacketBytes(const RawSocketData& record) {
  return std::string(record.raw_data->data.get(), static_cast<size_t>(record.raw_data->len));
}

// Packet 0 of 2 carrying `slice`, naming 127.0.0.1:9 for requests.
inline std::string NormalPacket(std::string slice) {
  auto record = std::make_shared<RawSocketNormalData>();
  record->uuid = kUuid;
  record->domain_name = kDomain;
  record->ip = "127.0.0.1";
  record->port = 9;
  record->pack_num = 2;
  // Points into the by-value parameter, which stays alive until the packet has been built and
  // copied out.
  record->data = &slice[0];
  // The cast keeps 16 bits, so a slice must stay below 65536 bytes.
  record->data_len = static_cast<uint16_t>(slice.size());
  RawSocketProtocol().BuildNormalData(record);
  return PacketBytes(*record);
}

// A request for packets 1 and 2 of kUuid.
inline std::string RequestPacket() {
  auto record = std::make_shared<RawSocketRequestData>();
  record->uuid = kUuid;
  record->domain_name = kDomain;
  record->ip = "127.0.0.1";
  record->port = 9;
  // The table below finds the extension length by skipping exactly two ids, so changing their
  // number means changing that offset too.
  record->pack_ids = {1, 2};
  RawSocketProtocol().BuildRequestData(record);
  return PacketBytes(*record);
}

// Works on a copy, so one valid packet can serve many entries. An offset outside the packet throws
// std::out_of_range instead of writing past it.
inline std::string SetByte(std::string bytes, size_t at, int value) {
  bytes.at(at) = static_cast<char>(value);
  return bytes;
}

// Writes the high byte first, as the packet's length fields are laid out: 1000 becomes 0x03 0xE8.
// Bits above the low 16 are dropped.
inline std::string SetU16(std::string bytes, size_t at, size_t value) {
  bytes.at(at) = static_cast<char>((value >> 8) & 0xFF);
  bytes.at(at + 1) = static_cast<char>(value & 0xFF);
  return bytes;
}

}  // namespace malformed_detail

// Every entry is refused by one check; together they reach each check of
// both packet kinds, plus empty, short and truncated datagrams.
inline std::vector<MalformedDatagram> MalformedDatagrams() {
  namespace d = malformed_detail;
  // The valid packets that the entries below damage. In both, the end byte is the last but one,
  // hence the offsets n - 2 and r - 2.
  const std::string normal = d::NormalPacket("hello");
  const std::string request = d::RequestPacket();
  const size_t n = normal.size();   // 71
  const size_t r = request.size();  // 65
  // These prefixes and the texts joined to them must match the parser's messages exactly, down to
  // the two spaces before the version number.
  const std::string parse = "RawSocketProtocol::ParseData ";
  const std::string pn = "RawSocketProtocol::ParseNormalData ";
  const std::string pr = "RawSocketProtocol::ParseRequestData ";
  const auto num = [](size_t value) { return std::to_string(value); };
  // Apart from the empty one, each entry damages a valid packet in one place, so that the checks
  // ahead of the intended one still pass. Lengths are picked to overrun: 1000 exceeds both
  // packets, and 200 ids would need 400 bytes of a 65-byte request. The total of 58 comes from 71
  // less 7 for the domain name and 5 for the slice, which leaves 59, less one. The wrong magic
  // byte 0xAC appears in its message as 172.
  return {
      {"empty", "", parse + "total_data_len is less 0", ParseRefusal::kTooShort},
      {"shorter than a total length", normal.substr(0, 5), parse + "total_data_len is less 5",
       ParseRefusal::kTooShort},
      {"wrong magic byte", d::SetByte(normal, 0, 0xAC), parse + "header is wrong 172 186",
       ParseRefusal::kBadHeader},
      {"unknown version", d::SetByte(normal, 2, 2), parse + "version_id is wrong  2",
       ParseRefusal::kBadVersion},
      {"unknown kind", d::SetByte(normal, 3, 2), parse + "msg_type 2 error",
       ParseRefusal::kBadMsgType},
      // Data packets.
      {"data packet cut short", normal.substr(0, n - 1),
       pn + "data_total_len " + num(n) + " wrong. buffer_total_len " + num(n - 1),
       ParseRefusal::kBadTotalLength},
      {"data packet too small for its kind", d::SetU16(normal, 4, 58),
       pn + "data_total_len 58 wrong. buffer_total_len " + num(n), ParseRefusal::kBadTotalLength},
      {"data packet without its end byte", d::SetByte(normal, n - 2, 0),
       pn + "end check 0 is not 0x16", ParseRefusal::kBadEndByte},
      {"data packet whose domain name runs past it", d::SetByte(normal, 42, 200),
       pn + "domain_name_len too long 200", ParseRefusal::kDomainTooLong},
      {"data packet whose extension runs past it",
       d::SetU16(normal, d::kNormalExtendLenOffset, 1000), pn + "extend_len too long 1000",
       ParseRefusal::kExtensionTooLong},
      {"data packet whose slice runs past it", d::SetU16(normal, d::kNormalDataLenOffset, 1000),
       pn + "data_len too long 1000", ParseRefusal::kDataTooLong},
      // Requests.
      {"request cut short", request.substr(0, r - 1), pr + "data_total_len " + num(r) + " error",
       ParseRefusal::kBadTotalLength},
      {"request without its end byte", d::SetByte(request, r - 2, 0),
       pr + "check data is not 0x16.data_total_len " + num(r), ParseRefusal::kBadEndByte},
      {"request whose domain name runs past it", d::SetByte(request, 42, 200),
       pr + "domain_name_len too long 200", ParseRefusal::kDomainTooLong},
      {"request whose ids run past it", d::SetByte(request, d::kRequestCountOffset, 200),
       pr + "pack_num too long 200", ParseRefusal::kDataTooLong},
      {"request whose extension runs past it",
       d::SetU16(request, d::kRequestCountOffset + 1 + 2 * 2, 1000),
       pr + "extend_len too long 1000", ParseRefusal::kExtensionTooLong},
  };
}

}  // namespace testing
}  // namespace kesp
}  // namespace qelto

#endif  // KESP_RECEIVER_TESTS_SINK_RAW_SOCKET_MALFORMED_DATAGRAMS_H_
