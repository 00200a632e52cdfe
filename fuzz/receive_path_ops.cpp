/*
 * Makes deterministic packets and encodes the operation sequences that refer to them. Known
 * payloads are filled with computed bytes, cut by DataSpiliter, turned into datagrams by
 * RawSocketProtocol and kept for the life of the process. OpWriter appends each opcode and then
 * its operands to out_, and returns itself so that calls chain; the operand order must match the
 * layouts listed at Op.
 */
#include "receive_path_ops.h"

#include <cstdlib>
#include <memory>

#include "sink/raw_socket/data_spiliter.h"
#include "sink/raw_socket/protocol/raw_socket_protocol.h"

namespace qelto {
namespace kesp {
namespace fuzz {
namespace {

struct PayloadShape {
  int size;
  int slice;
};

// One packet; packets of 4, 4 and 2 bytes; ten packets; three packets of
// the transport's own slice size, the last of one byte; three equal
// packets; and 300 packets, more than one retransmission request can name.
constexpr PayloadShape kShapes[] = {{1, 40000},     {10, 4}, {100, 10},
                                    {80001, 40000}, {21, 7}, {600, 2}};

KnownPayload Build(size_t index, const PayloadShape& shape) {
  KnownPayload payload;
  payload.uuid = UuidFromBits(0xF022 + index, index);
  payload.bytes.resize(static_cast<size_t>(shape.size));
  for (size_t i = 0; i < payload.bytes.size(); ++i) {
    payload.bytes[i] = static_cast<char>((i * 131 + index * 29 + 7) & 0xFF);
  }
  DataSpiliter spiliter(shape.slice);
  RawSocketProtocol protocol;
  for (const auto& packet : spiliter.SpilitData(&payload.bytes[0], shape.size)) {
    packet->uuid = payload.uuid;
    packet->domain_name = kFuzzDomain;
    packet->ip = "10.0.0." + std::to_string(7 + index);
    packet->port = static_cast<uint16_t>(18900 + index);
    if (!protocol.BuildNormalData(packet)) std::abort();
    payload.packets.emplace_back(packet->raw_data->data.get(), packet->raw_data->len);
  }
  if (payload.packets.empty()) std::abort();
  return payload;
}

}  // namespace

std::string FloodPacket(uint32_t n) {
  auto packet = std::make_shared<RawSocketNormalData>();
  packet->uuid = UuidFromBits(0xF100D, n);
  packet->domain_name = kFuzzDomain;
  packet->ip = "10.0.1.1";
  packet->port = 18999;
  packet->pack_num = 1;
  std::string slice = "flood " + std::to_string(n);
  // Points into slice, which must stay alive and unchanged until BuildNormalData has run.
  packet->data = &slice[0];
  packet->data_len = static_cast<uint16_t>(slice.size());
  if (!RawSocketProtocol().BuildNormalData(packet)) std::abort();
  return std::string(packet->raw_data->data.get(), packet->raw_data->len);
}

const std::vector<KnownPayload>& KnownPayloads() {
  static const std::vector<KnownPayload> payloads = [] {
    std::vector<KnownPayload> built;
    for (size_t i = 0; i < sizeof(kShapes) / sizeof(kShapes[0]); ++i) {
      built.push_back(Build(i, kShapes[i]));
    }
    return built;
  }();
  return payloads;
}

OpWriter& OpWriter::AddGenuine(uint8_t payload, uint16_t pack) {
  Put(Op::kAddGenuine);
  U8(payload);
  U16(pack);
  return *this;
}

OpWriter& OpWriter::AddMutated(uint8_t payload, uint16_t pack, uint16_t offset, uint8_t mask) {
  Put(Op::kAddMutated);
  U8(payload);
  U16(pack);
  U16(offset);
  U8(mask);
  return *this;
}

OpWriter& OpWriter::AddRaw(const std::string& datagram) {
  // The length operand has 16 bits, so a 70000-byte datagram is cut to 65535 bytes; length and
  // bytes must agree, or a reader would take leftover data for opcodes.
  const size_t len = datagram.size() < 0xFFFF ? datagram.size() : 0xFFFF;
  Put(Op::kAddRaw);
  U16(static_cast<uint16_t>(len));
  out_.append(datagram, 0, len);
  return *this;
}

OpWriter& OpWriter::AdvanceMs(uint8_t ms) {
  Put(Op::kAdvanceMs);
  U8(ms);
  return *this;
}

OpWriter& OpWriter::AdvanceUs(uint8_t us) {
  Put(Op::kAdvanceUs);
  U8(us);
  return *this;
}

OpWriter& OpWriter::Tick() {
  Put(Op::kTick);
  return *this;
}

OpWriter& OpWriter::Report() {
  Put(Op::kReport);
  return *this;
}

OpWriter& OpWriter::Expire() {
  Put(Op::kExpire);
  return *this;
}

OpWriter& OpWriter::Flood(uint8_t count) {
  Put(Op::kFlood);
  U8(count);
  return *this;
}

OpWriter& OpWriter::AddAll(uint8_t payload, const std::vector<uint16_t>& packs) {
  for (uint16_t pack : packs) AddGenuine(payload, pack);
  return *this;
}

// tick_ms must be 1 to 255: zero would never shorten ms, and a step is written as one byte.
// Stall(50, 20) writes steps of 20, 20 and 10, each with its tick, which uses three of the 64
// maintenance operations an input may run.
OpWriter& OpWriter::Stall(unsigned ms, unsigned tick_ms) {
  while (ms > 0) {
    const unsigned step = ms < tick_ms ? ms : tick_ms;
    AdvanceMs(static_cast<uint8_t>(step));
    Tick();
    ms -= step;
  }
  return *this;
}

}  // namespace fuzz
}  // namespace kesp
}  // namespace qelto
