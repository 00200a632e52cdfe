// The receive path as the transport runs it, without sockets: datagrams are
// parsed, filtered by domain and stored in a DataRecverCache, completed
// payloads are concatenated, and the maintenance steps run on a clock that
// the input steps.  Beside the cache the harness keeps its own account of
// what it fed in, and after every operation checks that
//   - no payload is delivered twice within kRememberWindow, packets that
//     cannot belong to their payload (a pack_id at or above its pack_num, a
//     pack_num other than the payload's, a claimed size over the record
//     limit) are refused, and a delivery is exactly the
//     packets stored for it, in pack_id order, byte for byte; a payload of
//     genuine packets arrives as the bytes its sender split;
//   - a payload is delivered as soon as, and only when, it is complete;
//   - nothing outlives its expiry: after RemoveTimeoutDatas no payload idle
//     for kTimeoutDelay is held or reported, its late packets are refused,
//     and every packet the cache let go of has been released;
//   - GetLostDatas reports exactly the payloads idle for kRequestDelay (those
//     of one packet at most kMaxUnprovenReports at a time), with
//     the lowest ids they lack (as many as the request budget pays for, at
//     most kMaxReportedIds) and the address of their lowest stored packet.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "receive_path_ops.h"
#include "sink/raw_socket/data_cache/data_recver_cache.h"
#include "sink/raw_socket/protocol/raw_socket_format.h"
#include "sink/raw_socket/protocol/raw_socket_protocol.h"

namespace qelto {
namespace kesp {
namespace fuzz {
namespace {

using Clock = std::chrono::steady_clock;
using Packet = RawSocketNormalData;

// The harness holds back a packet that would make more payloads pending,
// which keeps the cache far from any limit of its own on pending payloads.
constexpr size_t kMaxHeld = 1024;
constexpr size_t kMaxOps = 4096;
// Flood payloads per input.
constexpr uint32_t kMaxFlood = 2048;
// A budget the harness never fills (it holds at most kMaxHeld payloads of
// at most kMaxOps packets), and the default record limit.
constexpr DataRecverCacheLimits kLimits{uint64_t{1} << 31, uint64_t{64} << 20};
constexpr int kNotGenuine = -1;

bool SameRecord(const std::shared_ptr<Packet>& a, const std::weak_ptr<Packet>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

// One packet the cache should hold.
struct HeldPacket {
  std::weak_ptr<Packet> record;
  std::string slice;                  // the bytes it pointed at when stored
  int genuine_payload = kNotGenuine;  // index into KnownPayloads()
};

// One payload the cache should hold.
struct HeldPayload {
  std::map<uint16_t, HeldPacket> packets;
  uint16_t pack_num = 0;
  Clock::time_point updated;
};

class ReceivePathHarness {
 public:
  ReceivePathHarness() = default;
  ReceivePathHarness(const ReceivePathHarness&) = delete;
  ReceivePathHarness& operator=(const ReceivePathHarness&) = delete;

  void Run(InputReader& input);

 private:
  void AddKnown(InputReader& input, bool mutate);
  void Flood(uint8_t count);
  // What ComRawSocket does with a datagram from either connection, up to the
  // hand-over of a completed payload.
  void Receive(const std::string& bytes, int genuine_payload, uint16_t genuine_pack);
  void Store(const std::shared_ptr<Packet>& packet, int genuine_payload);
  void CheckDelivery(const std::string& uuid, const HeldPayload& held,
                     const std::vector<std::shared_ptr<Packet>>& delivered);
  void Expire();
  void Report(bool just_expired);
  void CheckReleased();
  bool TimedOut(const std::string& uuid) const;
  bool Delivered(const std::string& uuid) const;

  Clock::time_point now_{};
  DataRecverCache cache_{[this] { return now_; }, kLimits};
  RawSocketProtocol protocol_;

  // What the cache should hold and remember, kept from what was fed to it.
  std::map<std::string, HeldPayload> held_;
  // When each uuid was last delivered or expired: refused for the window.
  std::map<std::string, Clock::time_point> delivered_;
  std::map<std::string, Clock::time_point> timed_out_;
  std::set<std::string> ever_expired_;
  // Packets the cache no longer needs: each must be gone by the end of the
  // operation, when the harness holds none either.
  std::vector<std::weak_ptr<Packet>> released_;
  uint32_t flooded_ = 0;
};

void ReceivePathHarness::Run(InputReader& input) {
  for (size_t ops = 0; ops < kMaxOps && !input.Exhausted(); ++ops) {
    const auto op = static_cast<Op>(input.U8() % static_cast<uint8_t>(Op::kOpCount));
    switch (op) {
      case Op::kAddGenuine:
        AddKnown(input, false);
        break;
      case Op::kAddMutated:
        AddKnown(input, true);
        break;
      case Op::kAddRaw: {
        const std::string bytes = input.Bytes(input.U16());
        Receive(bytes, kNotGenuine, 0);
        break;
      }
      case Op::kAdvanceMs:
        now_ += std::chrono::milliseconds(input.U8());
        break;
      case Op::kAdvanceUs:
        now_ += std::chrono::microseconds(input.U8());
        break;
      case Op::kTick:
        Expire();
        Report(true);
        break;
      case Op::kReport:
        Report(false);
        break;
      case Op::kExpire:
        Expire();
        break;
      case Op::kFlood:
        Flood(input.U8());
        break;
      case Op::kOpCount:
        break;
    }
    CheckReleased();
  }
}

void ReceivePathHarness::AddKnown(InputReader& input, bool mutate) {
  const auto& payloads = KnownPayloads();
  const size_t index = input.U8() % payloads.size();
  const KnownPayload& payload = payloads[index];
  const auto pack = static_cast<uint16_t>(input.U16() % payload.packets.size());
  const std::string& packet = payload.packets[pack];
  if (!mutate) {
    Receive(packet, static_cast<int>(index), pack);
    return;
  }
  std::string bytes = packet;
  const size_t offset = input.U16() % bytes.size();
  const uint8_t mask = input.U8();
  bytes[offset] = static_cast<char>(bytes[offset] ^ mask);
  Receive(bytes, mask == 0 ? static_cast<int>(index) : kNotGenuine, pack);
}

void ReceivePathHarness::Flood(uint8_t count) {
  // Parsed once per process and copied for each use, sharing the datagram:
  // a flood is about the cache's memory, not the parser, and must stay cheap.
  static std::vector<std::shared_ptr<const Packet>> parsed;
  for (uint32_t i = 0; i < 8u * (count % 16u + 1u) && flooded_ < kMaxFlood; ++i, ++flooded_) {
    if (parsed.size() <= flooded_) {
      parsed.push_back(std::dynamic_pointer_cast<Packet>(
          protocol_.ParseData(MakeDatagram(FloodPacket(flooded_)))));
      KESP_FUZZ_CHECK(parsed.back() != nullptr, "flood packet {} refused", flooded_);
    }
    Store(std::make_shared<Packet>(*parsed[flooded_]), kNotGenuine);
  }
}

void ReceivePathHarness::Receive(const std::string& bytes, int genuine_payload,
                                 uint16_t genuine_pack) {
  const auto datagram = MakeDatagram(bytes);
  const std::shared_ptr<RawSocketData> record = protocol_.ParseData(datagram);
  KESP_FUZZ_CHECK(record || genuine_payload == kNotGenuine, "a genuine packet is refused");
  // Other domains are dropped and requests go to the send cache.
  if (!record || record->domain_name != kFuzzDomain ||
      record->msg_type != raw_socket_format::kNormalDataType) {
    return;
  }
  const auto packet = std::dynamic_pointer_cast<Packet>(record);
  KESP_FUZZ_CHECK(packet != nullptr, "normal data parsed into another record");
  if (genuine_payload != kNotGenuine) {
    const KnownPayload& known = KnownPayloads()[static_cast<size_t>(genuine_payload)];
    KESP_FUZZ_CHECK(packet->uuid == known.uuid && packet->pack_id == genuine_pack &&
                        packet->pack_num == known.packets.size(),
                    "genuine packet {} of {} parses as {} of {}", genuine_pack,
                    known.packets.size(), packet->pack_id, packet->pack_num);
  }
  Store(packet, genuine_payload);
}

void ReceivePathHarness::Store(const std::shared_ptr<Packet>& packet, int genuine_payload) {
  const std::string uuid = packet->uuid;
  if (held_.size() >= kMaxHeld && held_.count(uuid) == 0) return;
  const size_t logged = LogRecordCount();
  AddOutcome outcome;
  const std::vector<std::shared_ptr<Packet>> delivered =
      cache_.AddDataAndTakeCompleted(packet, outcome);
  KESP_FUZZ_CHECK(LogRecordCount() == logged, "the cache logged while storing");
  KESP_FUZZ_CHECK(outcome.evicted == 0 && outcome.refusal != AddRefusal::kNoRoom,
                  "payload {}: the budget filled up", uuid);

  if (Delivered(uuid) || TimedOut(uuid)) {
    const char* state = Delivered(uuid) ? "delivered" : "expired";
    KESP_FUZZ_CHECK(delivered.empty(), "payload {} delivered again after it was {}", uuid, state);
    KESP_FUZZ_CHECK(outcome.refusal == AddRefusal::kLate, "payload {}: a late packet not refused",
                    uuid);
    released_.push_back(packet);
    return;
  }
  const auto pending = held_.find(uuid);
  // What the record's slices add up to at least, from this packet.
  const uint64_t claimed =
      packet->pack_num == 0 ? 0
                            : static_cast<uint64_t>(packet->pack_num - 1) * packet->data_len +
                                  (packet->pack_id + 1 == packet->pack_num ? packet->data_len : 1);
  const char* invalid = nullptr;
  if (packet->pack_id >= packet->pack_num) {
    invalid = "a pack_id at or above pack_num";
  } else if (pending != held_.end() && pending->second.pack_num != packet->pack_num) {
    invalid = "another pack_num";
  }
  const bool too_large =
      invalid == nullptr && pending == held_.end() && claimed > kLimits.max_record_bytes;
  if (invalid != nullptr || too_large) {
    KESP_FUZZ_CHECK(delivered.empty() && outcome.refusal == (too_large ? AddRefusal::kTooLarge
                                                                       : AddRefusal::kInvalid),
                    "payload {}: packet with {} not refused", uuid,
                    too_large ? "a claimed size over the limit" : invalid);
    released_.push_back(packet);
    return;
  }
  KESP_FUZZ_CHECK(!outcome.refused, "payload {}: packet {} of {} refused", uuid, packet->pack_id,
                  packet->pack_num);

  HeldPayload& held = held_[uuid];
  held.pack_num = packet->pack_num;
  held.updated = now_;
  auto slot = held.packets.find(packet->pack_id);
  if (slot != held.packets.end()) released_.push_back(slot->second.record);
  held.packets[packet->pack_id] =
      HeldPacket{packet, std::string(packet->data, packet->data_len), genuine_payload};

  // Every stored id is below pack_num, so all are there when they are
  // pack_num many.
  const bool complete = held.packets.size() == held.pack_num;
  if (!complete) {
    KESP_FUZZ_CHECK(delivered.empty(), "incomplete payload {} delivered", uuid);
    return;
  }
  KESP_FUZZ_CHECK(!delivered.empty(), "complete payload {} of {} packets not delivered", uuid,
                  packet->pack_num);
  CheckDelivery(uuid, held, delivered);
  for (const auto& sent : delivered) released_.push_back(sent);
  delivered_[uuid] = now_;
  held_.erase(uuid);
}

void ReceivePathHarness::CheckDelivery(const std::string& uuid, const HeldPayload& held,
                                       const std::vector<std::shared_ptr<Packet>>& delivered) {
  KESP_FUZZ_CHECK(delivered.size() == held.packets.size(), "payload {}: {} packets, {} stored",
                  uuid, delivered.size(), held.packets.size());
  // Concatenated as ComRawSocket::HandleRecvedNormalData does.
  std::string payload;
  std::string stored;
  const int genuine = held.packets.begin()->second.genuine_payload;
  bool all_genuine = genuine != kNotGenuine;
  auto next = delivered.begin();
  for (const auto& entry : held.packets) {
    const std::shared_ptr<Packet>& packet = *next++;
    KESP_FUZZ_CHECK(packet && SameRecord(packet, entry.second.record),
                    "payload {}: packet {} is not the one stored", uuid, entry.first);
    KESP_FUZZ_CHECK(packet->uuid == uuid && packet->pack_id == entry.first,
                    "payload {}: packet out of order", uuid);
    const RawData& datagram = *packet->raw_data;
    KESP_FUZZ_CHECK(packet->data >= datagram.data.get() &&
                        packet->data + packet->data_len <= datagram.data.get() + datagram.len,
                    "payload {}: slice of packet {} outside its datagram", uuid, entry.first);
    payload.append(packet->data, packet->data_len);
    stored += entry.second.slice;
    all_genuine = all_genuine && entry.second.genuine_payload == genuine;
  }
  KESP_FUZZ_CHECK(payload == stored, "payload {} changed while held", uuid);
  if (all_genuine) {
    const KnownPayload& known = KnownPayloads()[static_cast<size_t>(genuine)];
    KESP_FUZZ_CHECK(payload == known.bytes, "payload {} delivered as {} bytes, sent as {}", uuid,
                    payload.size(), known.bytes.size());
  }
}

void ReceivePathHarness::Expire() {
  std::vector<std::string> expired;
  for (const auto& entry : held_) {
    if (now_ - entry.second.updated >= DataRecverCache::kTimeoutDelay) {
      expired.push_back(entry.first);
    }
  }
  const size_t logged = LogRecordCount();
  cache_.RemoveTimeoutDatas();
  KESP_FUZZ_CHECK(LogRecordCount() == logged, "the cache logged while expiring");
  for (const std::string& uuid : expired) {
    KESP_FUZZ_CHECK(cache_.GetDatas(uuid).empty(), "payload {} held after its expiry", uuid);
    timed_out_[uuid] = now_;
    ever_expired_.insert(uuid);
    for (const auto& entry : held_[uuid].packets) released_.push_back(entry.second.record);
    held_.erase(uuid);
  }
}

void ReceivePathHarness::Report(bool just_expired) {
  const size_t logged = LogRecordCount();
  const std::map<std::string, LostPackInfo> report = cache_.GetLostDatas();
  KESP_FUZZ_CHECK(LogRecordCount() == logged, "the cache logged while reporting");

  for (const auto& entry : report) {
    const std::string& uuid = entry.first;
    const LostPackInfo& info = entry.second;
    const auto held = held_.find(uuid);
    if (held == held_.end()) {
      KESP_FUZZ_CHECK(ever_expired_.count(uuid) == 0, "payload {} reported after its expiry", uuid);
      KESP_FUZZ_CHECK(!Delivered(uuid), "payload {} reported after delivery", uuid);
      KESP_FUZZ_CHECK(false, "payload {} reported but never stored", uuid);
    }
    const auto idle = now_ - held->second.updated;
    KESP_FUZZ_CHECK(idle >= DataRecverCache::kRequestDelay, "payload {} reported {} ns idle", uuid,
                    idle.count());
    KESP_FUZZ_CHECK(!just_expired || idle < DataRecverCache::kTimeoutDelay,
                    "payload {} reported {} ns idle, after expiry", uuid, idle.count());

    const auto lowest = held->second.packets.begin()->second.record.lock();
    KESP_FUZZ_CHECK(lowest != nullptr, "payload {}: stored packet released", uuid);
    KESP_FUZZ_CHECK(lowest->pack_num == held->second.pack_num, "payload {}: pack_num changed",
                    uuid);
    KESP_FUZZ_CHECK(info.uuid == uuid && info.domain_name == lowest->domain_name &&
                        info.ip == lowest->ip && info.port == lowest->port,
                    "payload {}: report names {} {}:{}", uuid, info.domain_name, info.ip,
                    info.port);
    // Every stored id is below pack_num.  The lowest missing ones, as many
    // as the budget pays for within the cap, found without walking a
    // claimed count of 65535 on every report.
    const size_t missing = lowest->pack_num - held->second.packets.size();
    KESP_FUZZ_CHECK(info.missing == missing, "payload {}: {} missing, {} expected", uuid,
                    info.missing, missing);
    const size_t wanted = std::min<size_t>(
        {missing, DataRecverCache::kMaxReportedIds,
         static_cast<size_t>(info.request_budget / raw_socket_format::kRequestIdSize)});
    std::vector<uint16_t> lost;
    for (uint32_t id = 0; id < lowest->pack_num && lost.size() < wanted; ++id) {
      if (held->second.packets.count(static_cast<uint16_t>(id)) == 0) {
        lost.push_back(static_cast<uint16_t>(id));
      }
    }
    KESP_FUZZ_CHECK(info.lost_pack_ids == lost, "payload {}: {} ids reported lost, {} expected",
                    uuid, info.lost_pack_ids.size(), lost.size());
  }
  // Payloads of one packet from senders that never answered (all of them
  // here: the harness sends no requests) are reported a few at a time.
  size_t unproven = 0;
  for (const auto& entry : held_) {
    if (now_ - entry.second.updated < DataRecverCache::kRequestDelay) continue;
    const bool one_packet = entry.second.packets.size() == 1 && entry.second.pack_num > 1;
    if (one_packet) {
      unproven += report.count(entry.first);
      continue;
    }
    KESP_FUZZ_CHECK(report.count(entry.first) != 0, "stalled payload {} not reported", entry.first);
  }
  KESP_FUZZ_CHECK(unproven <= DataRecverCache::kMaxUnprovenReports,
                  "{} payloads of one packet reported at once", unproven);
}

void ReceivePathHarness::CheckReleased() {
  for (const auto& packet : released_) {
    KESP_FUZZ_CHECK(packet.expired(), "a packet the cache let go of is still alive");
  }
  released_.clear();
}

bool ReceivePathHarness::Delivered(const std::string& uuid) const {
  const auto entry = delivered_.find(uuid);
  return entry != delivered_.end() && now_ - entry->second < DataRecverCache::kRememberWindow;
}

bool ReceivePathHarness::TimedOut(const std::string& uuid) const {
  const auto entry = timed_out_.find(uuid);
  return entry != timed_out_.end() && now_ - entry->second < DataRecverCache::kRememberWindow;
}

}  // namespace
}  // namespace fuzz
}  // namespace kesp
}  // namespace qelto

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qelto::kesp::fuzz;
  InstallQuietLogging();
  InputReader input(data, size);
  ReceivePathHarness harness;
  harness.Run(input);
  return 0;
}
