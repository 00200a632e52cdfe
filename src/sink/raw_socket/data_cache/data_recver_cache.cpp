#include "sink/raw_socket/data_cache/data_recver_cache.h"

#include <algorithm>
#include <utility>

#include "common/kesp_log.h"
#include "sink/raw_socket/protocol/raw_socket_format.h"

namespace qelto {
namespace kesp {
namespace {

std::vector<std::shared_ptr<RawSocketNormalData>> InPackIdOrder(
    const std::map<uint16_t, std::shared_ptr<RawSocketNormalData>>& packets) {
  std::vector<std::shared_ptr<RawSocketNormalData>> ordered;
  ordered.reserve(packets.size());
  for (const auto& entry : packets) ordered.push_back(entry.second);
  return ordered;
}

// The host a payload's packets came from, for fairness between senders: the
// datagram's source address where the socket told it, which a forger cannot
// vary as freely as the address the packets name; that one otherwise.
std::string SourceOf(const RawSocketNormalData& packet) {
  if (packet.raw_data != nullptr && packet.raw_data->source.ip != 0) {
    return std::to_string(packet.raw_data->source.ip);
  }
  return packet.ip + ":" + std::to_string(packet.port);
}

// How many eviction candidates, oldest first, are weighed against each
// other by their sender's share of the budget.
constexpr size_t kFairnessCandidates = 8;

}  // namespace

DataRecverCache::DataRecverCache(Clock now, Limits limits)
    : now_(std::move(now)), limits_(limits) {}

uint64_t DataRecverCache::PinnedBytes(const RawSocketNormalData& packet) {
  const RawData* datagram = packet.raw_data.get();
  const uint64_t buffer = datagram != nullptr ? static_cast<uint64_t>(datagram->size) : 0;
  return buffer + kPacketOverheadBytes;
}

void DataRecverCache::AddData(std::shared_ptr<RawSocketNormalData> data, bool& is_complete) {
  AddOutcome outcome;
  std::lock_guard<std::mutex> lock(mutex_);
  is_complete = StoreLocked(data, outcome) == AddResult::kComplete;
}

std::vector<std::shared_ptr<RawSocketNormalData>> DataRecverCache::AddDataAndTakeCompleted(
    const std::shared_ptr<RawSocketNormalData>& data) {
  AddOutcome outcome;
  return AddDataAndTakeCompleted(data, outcome);
}

std::vector<std::shared_ptr<RawSocketNormalData>> DataRecverCache::AddDataAndTakeCompleted(
    const std::shared_ptr<RawSocketNormalData>& data, AddOutcome& outcome) {
  outcome = AddOutcome();
  std::lock_guard<std::mutex> lock(mutex_);
  if (data != nullptr) {
    switch (TakeWholeLocked(*data, outcome)) {
      case WholeResult::kTaken:
        return {data};
      case WholeResult::kRefused:
        return {};
      case WholeResult::kNotWhole:
        break;
    }
  }
  if (StoreLocked(data, outcome) != AddResult::kComplete) return {};
  // Taking the payload out under the same lock that completed it is what
  // makes the completion go to one caller only; remembering the uuid keeps
  // a late duplicate packet from starting the payload over.
  Payload& payload = payloads_.find(data->uuid)->second;
  std::vector<std::shared_ptr<RawSocketNormalData>> packets = InPackIdOrder(payload.packets);
  // Packets that were not received (built in a test) leave the epoch.
  if (payload.first_arrival <= payload.last_arrival) {
    outcome.first_arrival = payload.first_arrival;
    outcome.last_arrival = payload.last_arrival;
  }
  outcome.repaired = payload.requested_bytes > 0;
  delivered_.Add(data->uuid, payload.updated);
  EraseLocked(payload);
  return packets;
}

bool DataRecverCache::TakeWholePacket(const RawSocketNormalData& data, AddOutcome& outcome) {
  outcome = AddOutcome();
  std::lock_guard<std::mutex> lock(mutex_);
  return TakeWholeLocked(data, outcome) == WholeResult::kTaken;
}

DataRecverCache::WholeResult DataRecverCache::TakeWholeLocked(const RawSocketNormalData& data,
                                                              AddOutcome& outcome) {
  // A payload of one packet that nothing pending shares its uuid with is
  // complete as it comes: it is handed back without passing through the
  // maps, with the outcome storing it would have had.
  if (data.pack_num != 1 || data.pack_id != 0 || payloads_.find(data.uuid) != payloads_.end()) {
    return WholeResult::kNotWhole;
  }
  const auto now = now_();
  const uint64_t key = RecentUuids::KeyOf(data.uuid);
  if (delivered_.Contains(key, now) || dropped_.Contains(key, now)) {
    outcome.refusal = AddRefusal::kLate;
    outcome.refused = true;
    return WholeResult::kRefused;
  }
  if (data.data_len > limits_.max_record_bytes) {
    outcome.refusal = AddRefusal::kTooLarge;
    outcome.refused = true;
    return WholeResult::kRefused;
  }
  delivered_.Add(key, now);
  return WholeResult::kTaken;
}

std::vector<std::shared_ptr<RawSocketNormalData>> DataRecverCache::GetDatas(
    const std::string& uuid) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto entry = payloads_.find(uuid);
  if (entry == payloads_.end()) return {};
  return InPackIdOrder(entry->second.packets);
}

void DataRecverCache::RemoveData(const std::string& uuid) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto entry = payloads_.find(uuid);
  if (entry != payloads_.end()) EraseLocked(entry->second);
}

void DataRecverCache::Discard(const std::string& uuid) {
  const auto now = now_();
  std::lock_guard<std::mutex> lock(mutex_);
  auto entry = payloads_.find(uuid);
  if (entry != payloads_.end()) EraseLocked(entry->second);
  // Among the dropped, not the delivered: a flood of payloads for others
  // must not push this receiver's own deliveries out of memory.
  dropped_.Add(uuid, now);
}

size_t DataRecverCache::RemoveTimeoutDatas() {
  const auto now = now_();
  std::lock_guard<std::mutex> lock(mutex_);
  size_t expired = 0;
  // Each order is by update time, so the expired payloads are at its front.
  for (UpdateOrder& order : order_) {
    while (!order.empty() && now - order.front()->updated >= kTimeoutDelay) {
      Payload& payload = *order.front();
      dropped_.Add(*payload.uuid, now);
      EraseLocked(payload);
      ++expired;
    }
  }
  delivered_.Prune(now);
  dropped_.Prune(now);
  return expired;
}

std::map<std::string, LostPackInfo> DataRecverCache::GetLostDatas(size_t* over_budget) {
  std::map<std::string, LostPackInfo> report;
  size_t left_out = 0;
  size_t unproven = 0;
  std::map<std::string, size_t> unproven_by_sender;
  const auto now = now_();
  std::lock_guard<std::mutex> lock(mutex_);
  for (const UpdateOrder& order : order_) {
    // Only unproven senders' payloads are in the first order; a flood makes
    // it long, and of it only the oldest few are looked at.
    size_t scanned = 0;
    for (const Payload* stalled : order) {
      if (now - stalled->updated < kRequestDelay) break;  // the rest are younger
      if (&order == &order_[kOnePacket] && ++scanned > kMaxUnprovenScan) break;
      const std::string& uuid = *stalled->uuid;
      const PacketMap& packets = stalled->packets;
      if (packets.empty()) {
        KESP_LOG_ERROR("uuid %s in cache_datas_ is null", uuid);
        continue;
      }
      const uint64_t allowed = stalled->received_bytes * kRequestBytesPerReceivedByte;
      const uint64_t budget =
          allowed > stalled->requested_bytes ? allowed - stalled->requested_bytes : 0;
      // The lowest stored packet stands for the payload even when pack_id 0
      // is among the missing.
      const RawSocketNormalData& reference = *packets.begin()->second;
      // A payload that can pay for no further request is not reported:
      // under a flood of forged first packets those are most of the
      // stalled ones, and each tick would copy them out under the lock.
      if (stalled->missing > 0 && budget < raw_socket_format::kRequestFixedSize +
                                               reference.domain_name.size() +
                                               raw_socket_format::kRequestIdSize) {
        ++left_out;
        continue;
      }
      if (stalled->evidence == kOnePacket && stalled->missing > 0) {
        size_t& of_sender = unproven_by_sender[stalled->source];
        if (unproven == kMaxUnprovenReports || of_sender == kMaxUnprovenReportsPerSender) continue;
        ++unproven;
        ++of_sender;
      }
      LostPackInfo& info = report[uuid];
      info.uuid = uuid;
      info.domain_name = reference.domain_name;
      info.ip = reference.ip;
      info.port = reference.port;
      if (reference.raw_data != nullptr) info.source = reference.raw_data->source;
      info.missing = stalled->missing;
      info.request_budget = budget;
      // No more ids than the budget pays for: the ids are built here under
      // the lock, so their number must not follow a claimed pack_num.
      const uint64_t affordable = info.request_budget / raw_socket_format::kRequestIdSize;
      size_t wanted = std::min<size_t>(stalled->missing, kMaxReportedIds);
      if (affordable < wanted) {
        wanted = static_cast<size_t>(affordable);
        info.over_budget = true;
      }
      info.lost_pack_ids.reserve(wanted);
      // The gaps between the stored ids, lowest first.
      uint32_t next = 0;
      for (auto held = packets.begin(); info.lost_pack_ids.size() < wanted; ++held) {
        const uint32_t end = held == packets.end() ? stalled->pack_num : held->first;
        for (; next < end && info.lost_pack_ids.size() < wanted; ++next) {
          info.lost_pack_ids.push_back(static_cast<uint16_t>(next));
        }
        if (held == packets.end()) break;
        next = static_cast<uint32_t>(held->first) + 1;
      }
    }
  }
  if (over_budget != nullptr) *over_budget = left_out;
  return report;
}

void DataRecverCache::AddRequestedBytes(const std::string& uuid, uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto entry = payloads_.find(uuid);
  if (entry != payloads_.end()) entry->second.requested_bytes += bytes;
}

size_t DataRecverCache::PendingPayloads() {
  std::lock_guard<std::mutex> lock(mutex_);
  return payloads_.size();
}

uint64_t DataRecverCache::PendingBytes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_bytes_;
}

bool DataRecverCache::IsRefusedLocked(const std::string& uuid,
                                      std::chrono::steady_clock::time_point now) {
  const uint64_t key = RecentUuids::KeyOf(uuid);
  return delivered_.Contains(key, now) || dropped_.Contains(key, now);
}

AddRefusal DataRecverCache::CheckLocked(const RawSocketNormalData& data, const Payload* payload) {
  if (data.pack_id >= data.pack_num) return AddRefusal::kInvalid;
  if (payload != nullptr) {
    return data.pack_num == payload->pack_num ? AddRefusal::kNone : AddRefusal::kInvalid;
  }
  // Every slice but the last is as long as any other, so a packet that is
  // not the last says the record holds at least pack_num - 1 slices of its
  // length, and the last one that it holds pack_num - 1 slices of at least
  // its own.
  const uint64_t claimed = static_cast<uint64_t>(data.pack_num - 1) * data.data_len +
                           (data.pack_id + 1 == data.pack_num ? data.data_len : 1);
  if (claimed > limits_.max_record_bytes || claimed > limits_.max_pending_bytes) {
    return AddRefusal::kTooLarge;
  }
  return AddRefusal::kNone;
}

DataRecverCache::AddResult DataRecverCache::StoreLocked(
    const std::shared_ptr<RawSocketNormalData>& data, AddOutcome& outcome) {
  const auto refuse = [&outcome](AddRefusal why) {
    outcome.refusal = why;
    outcome.refused = true;
    return AddResult::kRefused;
  };
  if (data == nullptr) return refuse(AddRefusal::kInvalid);
  const auto now = now_();
  if (IsRefusedLocked(data->uuid, now)) return refuse(AddRefusal::kLate);
  auto found = payloads_.find(data->uuid);
  Payload* payload = found != payloads_.end() ? &found->second : nullptr;
  const AddRefusal check = CheckLocked(*data, payload);
  if (check != AddRefusal::kNone) return refuse(check);

  const std::shared_ptr<RawSocketNormalData>* stored = nullptr;
  if (payload != nullptr) {
    auto slot = payload->packets.find(data->pack_id);
    if (slot != payload->packets.end()) stored = &slot->second;
  }
  const uint64_t pinned = PinnedBytes(*data) + (payload == nullptr ? kPayloadOverheadBytes : 0);
  const uint64_t freed = stored != nullptr ? PinnedBytes(**stored) : 0;
  const uint64_t record_bytes = (payload != nullptr ? payload->record_bytes : 0) + data->data_len -
                                (stored != nullptr ? (*stored)->data_len : 0);
  if (record_bytes > limits_.max_record_bytes) return refuse(AddRefusal::kTooLarge);
  // The evidence the payload has once this packet is in.
  // A new payload of a sender that answered lately counts as progressing.
  std::string source;
  Evidence evidence = kOnePacket;
  if (payload == nullptr) {
    source = SourceOf(*data);
    if (answering_senders_.Contains(source, now)) evidence = kProgressing;
  } else {
    evidence = payload->evidence;
    if (stored == nullptr) {
      evidence = std::max(evidence, payload->requested_bytes > 0 ? kAnswered : kProgressing);
    }
  }
  if (pinned > freed && !MakeRoomLocked(pinned - freed, evidence, payload, outcome.evicted)) {
    return refuse(AddRefusal::kNoRoom);
  }

  if (payload == nullptr) {
    auto inserted = payloads_.emplace(data->uuid, Payload()).first;
    payload = &inserted->second;
    payload->uuid = &inserted->first;
    payload->pack_num = data->pack_num;
    payload->missing = data->pack_num;
    payload->source = std::move(source);
    payload->place = order_[kOnePacket].insert(order_[kOnePacket].end(), payload);
  }
  payload->updated = now;
  if (evidence == kAnswered && payload->evidence != kAnswered) {
    answering_senders_.Add(payload->source, now);
  }
  Touch(*payload, evidence);
  if (data->raw_data != nullptr) {
    if (data->raw_data->len > 0) {
      payload->received_bytes += static_cast<uint64_t>(data->raw_data->len);
    }
    payload->first_arrival = std::min(payload->first_arrival, data->raw_data->arrival);
    payload->last_arrival = std::max(payload->last_arrival, data->raw_data->arrival);
  }
  payload->record_bytes = record_bytes;
  PinLocked(*payload, static_cast<int64_t>(pinned) - static_cast<int64_t>(freed));
  std::shared_ptr<RawSocketNormalData>& slot = payload->packets[data->pack_id];
  outcome.repeated = slot != nullptr;
  if (!outcome.repeated) --payload->missing;
  slot = data;
  return payload->missing == 0 ? AddResult::kComplete : AddResult::kIncomplete;
}

void DataRecverCache::Touch(Payload& payload, Evidence evidence) {
  UpdateOrder& to = order_[evidence];
  to.splice(to.end(), order_[payload.evidence], payload.place);
  payload.evidence = evidence;
}

void DataRecverCache::PinLocked(Payload& payload, int64_t bytes) {
  payload.pinned_bytes = static_cast<uint64_t>(static_cast<int64_t>(payload.pinned_bytes) + bytes);
  pending_bytes_ = static_cast<uint64_t>(static_cast<int64_t>(pending_bytes_) + bytes);
  uint64_t& source = source_bytes_[payload.source];
  source = static_cast<uint64_t>(static_cast<int64_t>(source) + bytes);
  if (source == 0) source_bytes_.erase(payload.source);
}

void DataRecverCache::EraseLocked(Payload& payload) {
  PinLocked(payload, -static_cast<int64_t>(payload.pinned_bytes));
  order_[payload.evidence].erase(payload.place);
  // A copy: erasing frees the key the payload points at.
  const std::string uuid = *payload.uuid;
  payloads_.erase(uuid);
}

bool DataRecverCache::MakeRoomLocked(uint64_t bytes, Evidence evidence, const Payload* keep,
                                     size_t& evicted) {
  if (bytes > limits_.max_pending_bytes) return false;
  const auto now = now_();
  while (pending_bytes_ + bytes > limits_.max_pending_bytes) {
    Payload* victim = nullptr;
    for (int level = kOnePacket; level <= evidence && victim == nullptr; ++level) {
      // Among the oldest few, the one whose sender holds the most: a sender
      // that floods the cache pushes out its own payloads first.
      uint64_t heaviest = 0;
      size_t weighed = 0;
      for (Payload* candidate : order_[level]) {
        if (candidate == keep) continue;
        const uint64_t share = source_bytes_[candidate->source];
        if (victim == nullptr || share > heaviest) {
          victim = candidate;
          heaviest = share;
        }
        if (++weighed == kFairnessCandidates) break;
      }
    }
    if (victim == nullptr) return false;
    dropped_.Add(*victim->uuid, now);
    EraseLocked(*victim);
    ++evicted;
  }
  return true;
}

}  // namespace kesp
}  // namespace qelto
