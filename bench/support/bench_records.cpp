/*
 * Builds the datagrams of one log record once, then rewrites a few bytes in place so that each
 * send looks like a new record. The building half runs the library's real chain: encode the
 * message, split it, wrap each slice in a packet, and keep the raw buffers. The stamping half
 * touches only the end of the payload uuid and the first 16 content bytes. It writes into the
 * shared buffers themselves, so a datagram must be sent or copied before the record is stamped
 * again.
 */
#include "support/bench_records.h"

#include <algorithm>
#include <cstring>

#include "sink/messages/log_content_message.h"
#include "sink/messages/net_sink_message_format.h"
#include "sink/raw_socket/data_spiliter.h"
#include "sink/raw_socket/protocol/raw_socket_format.h"
#include "sink/raw_socket/protocol/raw_socket_protocol.h"

namespace qelto {
namespace kesp {
namespace bench {
namespace {

constexpr char kDomainName[] = "default";
constexpr int kSliceSize = 40000;
// The payload uuid's last group: 12 hexadecimal digits.
constexpr size_t kUuidTailOffset = 24;
constexpr size_t kUuidTailSize = 12;

}  // namespace

RecordPackets BuildRecord(const std::string& receiver_uuid, size_t content_size,
                          const std::string& ip, uint16_t port) {
  RecordPackets record;
  // Stamping writes kStampSize bytes at the content's start, so shorter content is refused with an
  // empty record.
  if (content_size < kStampSize) return record;
  LogContentMessage message;
  // At most sizeof - 1 bytes are copied, which leaves the last byte of uuid_ as the constructor
  // set it.
  std::memcpy(message.uuid_, receiver_uuid.data(),
              std::min(receiver_uuid.size(), sizeof(message.uuid_) - 1));
  std::string content(content_size, 'x');
  message.SetContent(content.data(), static_cast<uint32_t>(content.size()));
  std::string payload = message.Encode();

  DataSpiliter spiliter(kSliceSize);
  RawSocketProtocol protocol;
  auto packets = spiliter.SpilitData(&payload[0], static_cast<int>(payload.size()));
  for (const auto& packet : packets) {
    packet->domain_name = kDomainName;
    packet->ip = ip;
    packet->port = port;
    // One failed packet discards those already built, so a caller gets a full record or an empty
    // one.
    if (!protocol.BuildNormalData(packet)) return RecordPackets{};
    record.datagrams.push_back(packet->raw_data);
  }
  if (packets.empty()) return record;
  record.base_uuid = packets[0]->uuid;
  // After the build, data points into raw_data, so the difference is the slice's offset in the
  // datagram. The message's fixed part comes next, then the content.
  record.content_offset = static_cast<size_t>(packets[0]->data - packets[0]->raw_data->data.get()) +
                          net_sink_message_format::kLogContentFixedSize;
  return record;
}

void StampRecord(uint64_t payload_index, uint64_t seq, uint64_t send_ns, RecordPackets* record) {
  static const char kDigits[] = "0123456789abcdef";
  char tail[kUuidTailSize];
  // Digits are filled from the right: index 0x1f puts f in tail[11], 1 in tail[10] and zeros
  // before them.
  for (size_t i = 0; i < kUuidTailSize; ++i) {
    tail[kUuidTailSize - 1 - i] = kDigits[(payload_index >> (4 * i)) & 0xF];
  }
  // Every packet gets the same tail, because reassembly groups packets by uuid.
  for (const auto& datagram : record->datagrams) {
    std::memcpy(datagram->data.get() + raw_socket_format::kUuidOffset + kUuidTailOffset, tail,
                kUuidTailSize);
  }
  // Needs at least one datagram, so an empty record must not be stamped.
  WriteStamp(seq, send_ns, record->datagrams[0]->data.get() + record->content_offset);
}

}  // namespace bench
}  // namespace kesp
}  // namespace qelto
