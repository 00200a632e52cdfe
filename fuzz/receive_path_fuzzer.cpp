// The receive path as the transport runs it, without sockets or threads:
// datagrams go into a ComRawSocket's receive callbacks as its connections'
// delivery threads would hand them on (normal data on the group connection,
// anything else on the single one), and its maintenance tick runs on a
// clock that the input steps.  Beside the transport the harness keeps its
// own account of what it fed in, and after every operation checks that
//   - no payload is delivered twice within kRememberWindow, packets that
//     cannot belong to their payload (a pack_id at or above its pack_num, a
//     pack_num other than the payload's, a claimed size over the record
//     limit) are refused and counted, and a delivery is exactly the
//     slices stored for it, in pack_id order, byte for byte; a payload of
//     genuine packets arrives as the bytes its sender split;
//   - a payload is delivered as soon as, and only when, it is complete;
//   - nothing outlives its expiry: after a tick no payload idle for
//     kTimeoutDelay is held or reported, its late packets are refused, the
//     expiries are counted, and every datagram the transport let go of has
//     been released; the cache holds as many payloads as the harness, and
//     no byte once it holds none;
//   - the receive cache reports exactly the payloads idle for kRequestDelay
//     (those of one packet at most kMaxUnprovenReports at a time), with
//     the lowest ids they lack (as many as the request budget pays for, at
//     most kMaxReportedIds) and the address of their lowest stored packet.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "fuzz_support.h"
#include "receive_path_ops.h"
#include "sink/raw_socket/com_raw_socket.h"
#include "sink/raw_socket/data_cache/data_recver_cache.h"
#include "sink/raw_socket/protocol/raw_socket_format.h"
#include "sink/raw_socket/protocol/raw_socket_protocol.h"

namespace qelto {
namespace kesp {

// The fuzz binary's own form of the peer the transport's tests use (the two
// are never linked together): it gives the transport a clock the harness
// steps and reaches its receive cache.
class ComRawSocketTestPeer {
 public:
  explicit ComRawSocketTestPeer(ComRawSocket& transport) : transport_(transport) {}

  // Only before any datagram.
  void UseClock(ComRawSocket::Clock now) {
    transport_.clock_ = now;
    transport_.data_recver_cache_ =
        std::make_shared<DataRecverCache>(std::move(now), transport_.data_recver_cache_->limits());
  }
  DataRecverCache& cache() { return *transport_.data_recver_cache_; }

 private:
  ComRawSocket& transport_;
};

namespace fuzz {
namespace {

using Clock = std::chrono::steady_clock;
using Packet = RawSocketNormalData;
using Counter = ComRawSocketCounters::Counter;

// The harness holds back a packet that would make more payloads pending,
// which keeps the cache far from any limit of its own on pending payloads.
constexpr size_t kMaxHeld = 1024;
// Operations per input: the seeds need fewer than 500, and the few inputs
// that ran to the former 1024 cost most of the fuzzing time.
constexpr size_t kMaxOps = 512;
// Ticks, reports and expiries per input: the cost of one grows with what is
// pending (up to kMaxHeld payloads, each reporting up to
// DataRecverCache::kMaxReportedIds ids), and hundreds of them on the same
// few stalled payloads find nothing that a few dozen do not.  The seeds
// need at most about 45.
constexpr size_t kMaxMaintenance = 64;
// Flood payloads per input: enough to pass the 1024 payloads that once
// flushed the memory of delivered uuids, and no more (each is a whole
// delivery through the transport).
constexpr uint32_t kMaxFlood = 1100;
// A budget the harness never fills (it holds at most kMaxHeld payloads of
// at most kMaxOps packets), and the default record limit.
constexpr DataRecverCacheLimits kLimits{uint64_t{1} << 31, uint64_t{64} << 20};
constexpr int kNotGenuine = -1;
// Where the transport's own single connection would be; it opens none.
constexpr char kOwnIp[] = "10.0.9.9";
constexpr uint16_t kOwnPort = 18950;

GroupConnectionParam FuzzGroupParam() {
  GroupConnectionParam param;
  param.type = kUdpMulticast;
  param.ip = "224.0.0.88";
  param.port = 18888;
  return param;
}

SingleConnectionParam FuzzSingleParam() {
  SingleConnectionParam param;
  param.ip = kOwnIp;
  param.port = kOwnPort;
  return param;
}

// Payloads whose first slice starts with this byte are addressed to another
// receiver (the transport's not-for-us filter); no known payload's does.
constexpr char kNotForUsMark = '\xEE';
bool IsNotForUs(char first) { return first == kNotForUsMark; }

size_t SliceHash(std::string_view bytes) { return std::hash<std::string_view>()(bytes); }

// One packet the cache should hold.
struct HeldPacket {
  std::weak_ptr<RawData> datagram;  // null for a flood packet
  // The bytes it carried, as their length and hash: a copy of each
  // 40000-byte slice would cost more than the transport's own work.
  size_t slice_len = 0;
  size_t slice_hash = 0;
  int genuine_payload = kNotGenuine;  // index into KnownPayloads()
};

// One payload the cache should hold.
struct HeldPayload {
  std::map<uint16_t, HeldPacket> packets;
  uint16_t pack_num = 0;
  Clock::time_point updated;
};

// What the transport did with one packet, read off its counters.
struct Outcome {
  AddRefusal refusal = AddRefusal::kNone;
  bool repeated = false;
  uint64_t evicted = 0;
  // Payloads handed to the callback.
  std::vector<std::string> delivered;
};

class ReceivePathHarness {
 public:
  ReceivePathHarness();
  ReceivePathHarness(const ReceivePathHarness&) = delete;
  ReceivePathHarness& operator=(const ReceivePathHarness&) = delete;

  void Run(InputReader& input);

 private:
  void AddKnown(InputReader& input, bool mutate);
  void Flood(uint8_t count);
  // Hands a datagram to the transport as its connections would.
  void Receive(const std::shared_ptr<RawData>& datagram, int genuine_payload,
               uint16_t genuine_pack);
  // Hands a parsed packet to the transport's normal-data handler and checks
  // what it did against the account.
  void Store(const std::shared_ptr<Packet>& packet, const std::shared_ptr<RawData>& datagram,
             int genuine_payload);
  // Runs `feed`, which gives the transport one packet, and reads what it
  // did off the counters and the callback.
  template <typename Feed>
  Outcome Handle(const Feed& feed);
  void CheckDelivery(const std::string& uuid, const HeldPayload& held,
                     const std::string& delivered);
  // The payloads the account says are past their expiry, let go.
  void Expire(uint64_t dropped);
  void Tick();
  void Report(bool just_expired);
  void CheckReleased();
  bool TimedOut(const std::string& uuid) const;
  bool Delivered(const std::string& uuid) const;
  uint64_t Count(Counter counter) const { return counters_->Get(counter); }

  Clock::time_point now_{};
  const std::shared_ptr<ComRawSocketCounters> counters_ = std::make_shared<ComRawSocketCounters>();
  std::vector<std::string> delivered_now_;
  ComRawSocket transport_;
  ComRawSocketTestPeer peer_{transport_};
  RawSocketProtocol protocol_;

  // What the cache should hold and remember, kept from what was fed to it.
  // Hashed rather than ordered: under libFuzzer every comparison of two
  // uuids is traced, and ordered maps compare a uuid many times per lookup.
  std::unordered_map<std::string, HeldPayload> held_;
  // When each uuid was last delivered or expired: refused for the window.
  std::unordered_map<std::string, Clock::time_point> delivered_;
  std::unordered_map<std::string, Clock::time_point> timed_out_;
  std::unordered_set<std::string> ever_expired_;
  // Datagrams the transport no longer needs: each must be gone by the end
  // of the operation, when the harness holds none either.
  std::vector<std::weak_ptr<RawData>> released_;
  uint32_t flooded_ = 0;
  uint64_t payloads_for_others_ = 0;
};

ReceivePathHarness::ReceivePathHarness()
    : transport_(
          FuzzGroupParam(), FuzzSingleParam(),
          [this](char* data, unsigned len) { delivered_now_.emplace_back(data, len); }, kFuzzDomain,
          counters_, kLimits) {
  // Time starts well after the clock's epoch, so that nothing is measured
  // as idle from zero.
  now_ = Clock::time_point(std::chrono::hours(1000));
  peer_.UseClock([this] { return now_; });
  transport_.SetNotForUsFilter(
      [](const char* data, size_t len) { return len > 0 && IsNotForUs(data[0]); });
}

void ReceivePathHarness::Run(InputReader& input) {
  size_t maintenance_ops = 0;
  for (size_t ops = 0; ops < kMaxOps && !input.Exhausted(); ++ops) {
    const auto op = static_cast<Op>(input.U8() % static_cast<uint8_t>(Op::kOpCount));
    const bool maintenance = op == Op::kTick || op == Op::kReport || op == Op::kExpire;
    if (maintenance && ++maintenance_ops > kMaxMaintenance) continue;
    switch (op) {
      case Op::kAddGenuine:
        AddKnown(input, false);
        break;
      case Op::kAddMutated:
        AddKnown(input, true);
        break;
      case Op::kAddRaw: {
        const std::string bytes = input.Bytes(input.U16());
        Receive(MakeDatagram(bytes), kNotGenuine, 0);
        break;
      }
      case Op::kAdvanceMs:
        now_ += std::chrono::milliseconds(input.U8());
        break;
      case Op::kAdvanceUs:
        now_ += std::chrono::microseconds(input.U8());
        break;
      case Op::kTick:
        Tick();
        break;
      case Op::kReport:
        Report(false);
        break;
      case Op::kExpire:
        Expire(peer_.cache().RemoveTimeoutDatas());
        break;
      case Op::kFlood:
        Flood(input.U8());
        break;
      case Op::kOpCount:
        break;
    }
    CheckReleased();
    KESP_FUZZ_CHECK(peer_.cache().PendingPayloads() == held_.size(),
                    "the cache holds {} payloads, {} expected", peer_.cache().PendingPayloads(),
                    held_.size());
    KESP_FUZZ_CHECK(!held_.empty() || peer_.cache().PendingBytes() == 0,
                    "the cache pins {} bytes for no payload", peer_.cache().PendingBytes());
  }
}

void ReceivePathHarness::AddKnown(InputReader& input, bool mutate) {
  const auto& payloads = KnownPayloads();
  const size_t index = input.U8() % payloads.size();
  const KnownPayload& payload = payloads[index];
  const auto pack = static_cast<uint16_t>(input.U16() % payload.packets.size());
  const std::string& packet = payload.packets[pack];
  if (!mutate) {
    Receive(MakeDatagram(packet), static_cast<int>(index), pack);
    return;
  }
  const std::shared_ptr<RawData> datagram = MakeDatagram(packet);
  const size_t offset = input.U16() % packet.size();
  const uint8_t mask = input.U8();
  datagram->data[offset] = static_cast<char>(datagram->data[offset] ^ mask);
  Receive(datagram, mask == 0 ? static_cast<int>(index) : kNotGenuine, pack);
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
    Store(std::make_shared<Packet>(*parsed[flooded_]), nullptr, kNotGenuine);
  }
}

void ReceivePathHarness::Receive(const std::shared_ptr<RawData>& datagram, int genuine_payload,
                                 uint16_t genuine_pack) {
  // The harness's own reading of the datagram, which the transport then
  // parses again as it comes (parsing leaves a datagram as it is, and one of
  // exactly its length is never moved): the record goes with this call, so
  // that only the transport keeps the datagram afterwards.
  const std::shared_ptr<RawSocketData> record = protocol_.ParseData(datagram);
  KESP_FUZZ_CHECK(record || genuine_payload == kNotGenuine, "a genuine packet is refused");
  const auto packet = std::dynamic_pointer_cast<Packet>(record);
  // A genuine packet comes from the address it names, so that its payload
  // may be asked for; any other from none.
  if (packet != nullptr && genuine_payload != kNotGenuine) {
    datagram->source.ip = Ipv4FromText(packet->ip);
    datagram->source.port = packet->port;
  }
  const bool normal = record && record->domain_name == kFuzzDomain &&
                      record->msg_type == raw_socket_format::kNormalDataType;
  if (!normal) {
    // Refused, of another domain, or a request: none reaches the cache, and
    // a request for packets this side never sent is answered with nothing.
    const uint64_t resent = Count(ComRawSocketCounters::kPacketsResent);
    transport_.SingleDataRecvCallback(datagram);
    KESP_FUZZ_CHECK(Count(ComRawSocketCounters::kPacketsResent) == resent,
                    "a packet sent back that was never sent");
    KESP_FUZZ_CHECK(delivered_now_.empty(), "a datagram other than normal data delivered");
    released_.push_back(datagram);
    return;
  }
  KESP_FUZZ_CHECK(packet != nullptr, "normal data parsed into another record");
  if (genuine_payload != kNotGenuine) {
    const KnownPayload& known = KnownPayloads()[static_cast<size_t>(genuine_payload)];
    KESP_FUZZ_CHECK(packet->uuid == known.uuid && packet->pack_id == genuine_pack &&
                        packet->pack_num == known.packets.size(),
                    "genuine packet {} of {} parses as {} of {}", genuine_pack,
                    known.packets.size(), packet->pack_id, packet->pack_num);
  }
  Store(packet, datagram, genuine_payload);
}

template <typename Feed>
Outcome ReceivePathHarness::Handle(const Feed& feed) {
  constexpr std::pair<Counter, AddRefusal> kRefusals[] = {
      {ComRawSocketCounters::kLatePackets, AddRefusal::kLate},
      {ComRawSocketCounters::kInvalidPackets, AddRefusal::kInvalid},
      {ComRawSocketCounters::kOversizedPackets, AddRefusal::kTooLarge},
      {ComRawSocketCounters::kPacketsOverBudget, AddRefusal::kNoRoom},
  };
  uint64_t before[sizeof(kRefusals) / sizeof(kRefusals[0])];
  for (size_t i = 0; i < sizeof(kRefusals) / sizeof(kRefusals[0]); ++i) {
    before[i] = Count(kRefusals[i].first);
  }
  const uint64_t repeated = Count(ComRawSocketCounters::kDuplicatePackets);
  const uint64_t evicted = Count(ComRawSocketCounters::kPayloadsEvicted);
  const uint64_t delivered = Count(ComRawSocketCounters::kPayloadsDelivered);
  const size_t logged = LogRecordCount();

  feed();

  KESP_FUZZ_CHECK(LogRecordCount() == logged, "the transport logged while storing");
  Outcome outcome;
  size_t refusals = 0;
  for (size_t i = 0; i < sizeof(kRefusals) / sizeof(kRefusals[0]); ++i) {
    const uint64_t added = Count(kRefusals[i].first) - before[i];
    KESP_FUZZ_CHECK(added <= 1, "one packet refused {} times", added);
    if (added == 1) {
      outcome.refusal = kRefusals[i].second;
      ++refusals;
    }
  }
  KESP_FUZZ_CHECK(refusals <= 1, "one packet refused for {} reasons", refusals);
  outcome.repeated = Count(ComRawSocketCounters::kDuplicatePackets) != repeated;
  outcome.evicted = Count(ComRawSocketCounters::kPayloadsEvicted) - evicted;
  outcome.delivered.swap(delivered_now_);
  KESP_FUZZ_CHECK(
      Count(ComRawSocketCounters::kPayloadsDelivered) - delivered == outcome.delivered.size(),
      "{} payloads handed on, {} counted", outcome.delivered.size(),
      Count(ComRawSocketCounters::kPayloadsDelivered) - delivered);
  return outcome;
}

void ReceivePathHarness::Store(const std::shared_ptr<Packet>& packet,
                               const std::shared_ptr<RawData>& datagram, int genuine_payload) {
  const std::string uuid = packet->uuid;
  if (held_.size() >= kMaxHeld && held_.count(uuid) == 0) return;
  const std::string_view slice(packet->data, packet->data_len);
  const uint16_t pack_id = packet->pack_id;
  const uint16_t pack_num = packet->pack_num;
  // The transport parses the datagram itself; a flood packet goes to the
  // normal-data handler as parsed.
  const Outcome outcome = Handle([&] {
    if (datagram != nullptr) {
      transport_.GroupDataRecvCallback(datagram);
    } else {
      transport_.HandleRecvedNormalData(packet);
    }
  });
  KESP_FUZZ_CHECK(outcome.delivered.size() <= 1, "one packet completed {} payloads",
                  outcome.delivered.size());
  KESP_FUZZ_CHECK(outcome.evicted == 0 && outcome.refusal != AddRefusal::kNoRoom,
                  "payload {}: the budget filled up", uuid);
  if (datagram != nullptr) released_.push_back(datagram);

  // A first packet addressed to another receiver goes before anything else:
  // one of a single packet is dropped as it comes; one of several drops
  // what is held of its payload and makes it refused like an expired one.
  if (pack_id == 0 && !slice.empty() && IsNotForUs(slice[0])) {
    KESP_FUZZ_CHECK(outcome.delivered.empty() && outcome.refusal == AddRefusal::kNone,
                    "payload {}: a packet for another receiver stored", uuid);
    const uint64_t for_others = Count(ComRawSocketCounters::kPayloadsForOthers);
    KESP_FUZZ_CHECK(for_others == payloads_for_others_ + (pack_num > 1 ? 1 : 0),
                    "payload {}: {} payloads for others counted, {} expected", uuid, for_others,
                    payloads_for_others_ + (pack_num > 1 ? 1 : 0));
    payloads_for_others_ = for_others;
    if (pack_num <= 1) return;
    const auto discarded = held_.find(uuid);
    if (discarded != held_.end()) {
      for (const auto& entry : discarded->second.packets) {
        released_.push_back(entry.second.datagram);
      }
      held_.erase(discarded);
    }
    timed_out_[uuid] = now_;
    ever_expired_.insert(uuid);
    return;
  }

  if (Delivered(uuid) || TimedOut(uuid)) {
    const char* state = Delivered(uuid) ? "delivered" : "expired";
    KESP_FUZZ_CHECK(outcome.delivered.empty(), "payload {} delivered again after it was {}", uuid,
                    state);
    KESP_FUZZ_CHECK(outcome.refusal == AddRefusal::kLate, "payload {}: a late packet not refused",
                    uuid);
    return;
  }
  const auto pending = held_.find(uuid);
  // What the record's slices add up to at least, from this packet.
  const uint64_t claimed = pack_num == 0 ? 0
                                         : static_cast<uint64_t>(pack_num - 1) * slice.size() +
                                               (pack_id + 1 == pack_num ? slice.size() : 1);
  const char* invalid = nullptr;
  if (pack_id >= pack_num) {
    invalid = "a pack_id at or above pack_num";
  } else if (pending != held_.end() && pending->second.pack_num != pack_num) {
    invalid = "another pack_num";
  }
  const bool too_large =
      invalid == nullptr && pending == held_.end() && claimed > kLimits.max_record_bytes;
  if (invalid != nullptr || too_large) {
    KESP_FUZZ_CHECK(
        outcome.delivered.empty() &&
            outcome.refusal == (too_large ? AddRefusal::kTooLarge : AddRefusal::kInvalid),
        "payload {}: packet with {} not refused", uuid,
        too_large ? "a claimed size over the limit" : invalid);
    return;
  }
  KESP_FUZZ_CHECK(outcome.refusal == AddRefusal::kNone, "payload {}: packet {} of {} refused", uuid,
                  pack_id, pack_num);

  HeldPayload& held = held_[uuid];
  held.pack_num = pack_num;
  held.updated = now_;
  auto slot = held.packets.find(pack_id);
  KESP_FUZZ_CHECK(outcome.repeated == (slot != held.packets.end()),
                  "payload {}: packet {} {} as a repeat", uuid, pack_id,
                  outcome.repeated ? "counted" : "not counted");
  // The transport holds the packet until its payload leaves: the datagram
  // it came in is released then.
  if (datagram != nullptr) released_.pop_back();
  if (slot != held.packets.end() && !slot->second.datagram.expired()) {
    released_.push_back(slot->second.datagram);
  }
  held.packets[pack_id] = HeldPacket{datagram, slice.size(), SliceHash(slice), genuine_payload};

  // Every stored id is below pack_num, so all are there when they are
  // pack_num many.
  const bool complete = held.packets.size() == held.pack_num;
  if (!complete) {
    KESP_FUZZ_CHECK(outcome.delivered.empty(), "incomplete payload {} delivered", uuid);
    return;
  }
  KESP_FUZZ_CHECK(!outcome.delivered.empty(), "complete payload {} of {} packets not delivered",
                  uuid, pack_num);
  CheckDelivery(uuid, held, outcome.delivered.front());
  for (const auto& entry : held.packets) released_.push_back(entry.second.datagram);
  delivered_[uuid] = now_;
  held_.erase(uuid);
}

void ReceivePathHarness::CheckDelivery(const std::string& uuid, const HeldPayload& held,
                                       const std::string& delivered) {
  const int genuine = held.packets.begin()->second.genuine_payload;
  bool all_genuine = genuine != kNotGenuine;
  size_t offset = 0;
  for (const auto& entry : held.packets) {
    const HeldPacket& packet = entry.second;
    KESP_FUZZ_CHECK(offset + packet.slice_len <= delivered.size() &&
                        SliceHash(std::string_view(delivered).substr(offset, packet.slice_len)) ==
                            packet.slice_hash,
                    "payload {}: packet {} is not delivered as stored, at {} of {} bytes", uuid,
                    entry.first, offset, delivered.size());
    offset += packet.slice_len;
    all_genuine = all_genuine && packet.genuine_payload == genuine;
  }
  KESP_FUZZ_CHECK(offset == delivered.size(), "payload {} delivered as {} bytes, {} stored", uuid,
                  delivered.size(), offset);
  if (all_genuine) {
    const KnownPayload& known = KnownPayloads()[static_cast<size_t>(genuine)];
    // By hash too: libFuzzer's comparison hook walks every equal byte.
    KESP_FUZZ_CHECK(
        delivered.size() == known.bytes.size() && SliceHash(delivered) == SliceHash(known.bytes),
        "payload {} delivered as {} bytes, sent as {}", uuid, delivered.size(), known.bytes.size());
  }
}

void ReceivePathHarness::Expire(uint64_t dropped) {
  std::vector<std::string> expired;
  for (const auto& entry : held_) {
    if (now_ - entry.second.updated >= DataRecverCache::kTimeoutDelay) {
      expired.push_back(entry.first);
    }
  }
  KESP_FUZZ_CHECK(dropped == expired.size(), "{} payloads expired, {} expected", dropped,
                  expired.size());
  for (const std::string& uuid : expired) {
    KESP_FUZZ_CHECK(peer_.cache().GetDatas(uuid).empty(), "payload {} held after its expiry", uuid);
    timed_out_[uuid] = now_;
    ever_expired_.insert(uuid);
    for (const auto& entry : held_[uuid].packets) released_.push_back(entry.second.datagram);
    held_.erase(uuid);
  }
}

void ReceivePathHarness::Tick() {
  const uint64_t expired = Count(ComRawSocketCounters::kPayloadsExpired);
  const uint64_t requests = Count(ComRawSocketCounters::kRequestsSent);
  transport_.OnTimterIntervalCallback();
  // No connection is open: every request the tick made failed to go out.
  KESP_FUZZ_CHECK(Count(ComRawSocketCounters::kRequestsSent) == requests,
                  "a request sent without a connection");
  KESP_FUZZ_CHECK(delivered_now_.empty(), "a tick delivered a payload");
  Expire(Count(ComRawSocketCounters::kPayloadsExpired) - expired);
  Report(true);
}

void ReceivePathHarness::Report(bool just_expired) {
  const size_t logged = LogRecordCount();
  size_t over_budget = 0;
  const std::map<std::string, LostPackInfo> report = peer_.cache().GetLostDatas(&over_budget);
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

    const std::vector<std::shared_ptr<Packet>> stored = peer_.cache().GetDatas(uuid);
    KESP_FUZZ_CHECK(stored.size() == held->second.packets.size(),
                    "payload {}: {} packets held, {} stored", uuid, stored.size(),
                    held->second.packets.size());
    const std::shared_ptr<Packet>& lowest = stored.front();
    KESP_FUZZ_CHECK(lowest->pack_id == held->second.packets.begin()->first &&
                        lowest->pack_num == held->second.pack_num,
                    "payload {}: lowest packet {} of {}", uuid, lowest->pack_id, lowest->pack_num);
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
    // The reported ids, walked beside the held ones: each is the next id
    // not held, so that they are the lowest missing ones, ascending.
    const std::vector<uint16_t>& lost = info.lost_pack_ids;
    KESP_FUZZ_CHECK(lost.size() == wanted, "payload {}: {} ids reported lost, {} expected", uuid,
                    lost.size(), wanted);
    auto next_held = held->second.packets.begin();
    uint32_t expected = 0;
    for (const uint16_t id : lost) {
      while (next_held != held->second.packets.end() && next_held->first == expected) {
        ++next_held;
        ++expected;
      }
      KESP_FUZZ_CHECK(id == expected && id < lowest->pack_num,
                      "payload {}: id {} reported lost, {} expected", uuid, id, expected);
      ++expected;
    }
  }
  // Payloads of one packet from senders that never answered (all of them
  // here: no request goes out) are reported a few at a time.  Any other
  // stalled payload is reported unless its request budget is spent: every
  // tick charges it the requests it could not send, and the cache says how
  // many it left out for that.
  size_t unproven = 0;
  size_t unreported = 0;
  for (const auto& entry : held_) {
    if (now_ - entry.second.updated < DataRecverCache::kRequestDelay) continue;
    const bool one_packet = entry.second.packets.size() == 1 && entry.second.pack_num > 1;
    if (one_packet) {
      unproven += report.count(entry.first);
      continue;
    }
    unreported += report.count(entry.first) == 0 ? 1 : 0;
  }
  KESP_FUZZ_CHECK(unproven <= DataRecverCache::kMaxUnprovenReports,
                  "{} payloads of one packet reported at once", unproven);
  KESP_FUZZ_CHECK(unreported <= over_budget,
                  "{} stalled payloads not reported, {} left out for their request budget",
                  unreported, over_budget);
}

void ReceivePathHarness::CheckReleased() {
  for (const auto& datagram : released_) {
    KESP_FUZZ_CHECK(datagram.expired(), "a datagram the transport let go of is still alive");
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
