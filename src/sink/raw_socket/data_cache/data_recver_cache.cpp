#include "sink/raw_socket/data_cache/data_recver_cache.h"

#include <algorithm>
#include <utility>

#include "common/kesp_log.h"

namespace qelto {
namespace kesp {
namespace {

using PacketMap = std::map<uint16_t, std::shared_ptr<RawSocketNormalData>>;

// True when every pack_id below `pack_num` is held.  The keys are distinct
// and ordered, so the first pack_num of them must be exactly 0..pack_num-1;
// a short map fails at once, which keeps the common case of a payload still
// filling up at O(1) per packet.
bool HoldsAllBelow(const PacketMap& packets, uint32_t pack_num) {
  if (packets.size() < pack_num) return false;
  auto it = packets.begin();
  for (uint32_t pack_id = 0; pack_id < pack_num; ++pack_id, ++it) {
    if (it->first != pack_id) return false;
  }
  return true;
}

std::vector<std::shared_ptr<RawSocketNormalData>> InPackIdOrder(const PacketMap& packets) {
  std::vector<std::shared_ptr<RawSocketNormalData>> ordered;
  ordered.reserve(packets.size());
  for (const auto& entry : packets) ordered.push_back(entry.second);
  return ordered;
}

}  // namespace

DataRecverCache::DataRecverCache(Clock now) : now_(std::move(now)) {}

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
  // A payload of one packet that nothing pending shares its uuid with is
  // complete as it comes: it is handed back without passing through the
  // maps, with the outcome storing it would have had.
  if (data != nullptr && data->pack_num == 1 && data->pack_id == 0 &&
      !IsRefusedLocked(data->uuid) && update_times_.find(data->uuid) == update_times_.end()) {
    RememberDeliveredLocked(data->uuid);
    return {data};
  }
  if (StoreLocked(data, outcome) != AddResult::kComplete) return {};
  // Taking the payload out under the same lock that completed it is what
  // makes the completion go to one caller only; remembering the uuid keeps
  // a late duplicate packet from starting the payload over.
  auto entry = cache_datas_.find(data->uuid);
  std::vector<std::shared_ptr<RawSocketNormalData>> packets = InPackIdOrder(entry->second);
  EraseLocked(data->uuid);
  RememberDeliveredLocked(data->uuid);
  return packets;
}

std::vector<std::shared_ptr<RawSocketNormalData>> DataRecverCache::GetDatas(
    const std::string& uuid) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto entry = cache_datas_.find(uuid);
  if (entry == cache_datas_.end()) return {};
  return InPackIdOrder(entry->second);
}

void DataRecverCache::RemoveData(const std::string& uuid) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (update_times_.count(uuid) != 0) EraseLocked(uuid);
}

void DataRecverCache::Discard(const std::string& uuid) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (update_times_.count(uuid) != 0) EraseLocked(uuid);
  RememberDeliveredLocked(uuid);
}

size_t DataRecverCache::RemoveTimeoutDatas() {
  const auto now = now_();
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> expired;
  for (const auto& entry : update_times_) {
    if (now - entry.second.updated >= kTimeoutDelay) expired.push_back(entry.first);
  }
  for (std::string& uuid : expired) {
    if (timeout_uuids_.size() >= kMaxTimeoutUuids) timeout_uuids_.pop_front();
    EraseLocked(uuid);
    timeout_uuids_.push_back(std::move(uuid));
  }
  return expired.size();
}

std::map<std::string, LostPackInfo> DataRecverCache::GetLostDatas() {
  std::map<std::string, LostPackInfo> report;
  const auto now = now_();
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& time : update_times_) {
    const std::string& uuid = time.first;
    const Progress& progress = time.second;
    if (now - progress.updated < kRequestDelay) continue;
    auto entry = cache_datas_.find(uuid);
    if (entry == cache_datas_.end()) {
      KESP_LOG_ERROR("cache_datas_ can not find uuid %s", uuid);
      continue;
    }
    const PacketMap& packets = entry->second;
    if (packets.empty()) {
      KESP_LOG_ERROR("uuid %s in cache_datas_ is null", uuid);
      continue;
    }
    // The lowest stored packet stands for the payload even when pack_id 0
    // is among the missing.
    const RawSocketNormalData& reference = *packets.begin()->second;
    LostPackInfo& info = report[uuid];
    info.uuid = uuid;
    info.domain_name = reference.domain_name;
    info.ip = reference.ip;
    info.port = reference.port;
    if (reference.raw_data != nullptr) info.source = reference.raw_data->source;
    // One ordered walk beside the ids instead of a look-up per id.
    auto held = packets.begin();
    for (uint32_t pack_id = 0; pack_id < reference.pack_num; ++pack_id) {
      while (held != packets.end() && held->first < pack_id) ++held;
      if (held == packets.end() || held->first != pack_id) {
        info.lost_pack_ids.push_back(static_cast<uint16_t>(pack_id));
      }
    }
    const uint64_t allowed = progress.received_bytes * kRequestBytesPerReceivedByte;
    info.request_budget =
        allowed > progress.requested_bytes ? allowed - progress.requested_bytes : 0;
  }
  return report;
}

void DataRecverCache::AddRequestedBytes(const std::string& uuid, uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto entry = update_times_.find(uuid);
  if (entry != update_times_.end()) entry->second.requested_bytes += bytes;
}

size_t DataRecverCache::PendingPayloads() {
  std::lock_guard<std::mutex> lock(mutex_);
  return update_times_.size();
}

DataRecverCache::AddResult DataRecverCache::StoreLocked(
    const std::shared_ptr<RawSocketNormalData>& data, AddOutcome& outcome) {
  if (data == nullptr || IsRefusedLocked(data->uuid)) {
    outcome.refused = true;
    return AddResult::kRefused;
  }
  auto progress = update_times_.find(data->uuid);
  if (progress == update_times_.end()) {
    outcome.evicted = MakeRoomLocked();
    progress = update_times_.emplace(data->uuid, Progress()).first;
    progress->second.place = update_order_.insert(update_order_.end(), &progress->first);
  } else {
    update_order_.splice(update_order_.end(), update_order_, progress->second.place);
  }
  progress->second.updated = now_();
  if (data->raw_data != nullptr && data->raw_data->len > 0) {
    progress->second.received_bytes += static_cast<uint64_t>(data->raw_data->len);
  }
  PacketMap& packets = cache_datas_[data->uuid];
  std::shared_ptr<RawSocketNormalData>& slot = packets[data->pack_id];
  outcome.repeated = slot != nullptr;
  slot = data;
  // Completeness is judged by the count the newest packet carries.
  return HoldsAllBelow(packets, data->pack_num) ? AddResult::kComplete : AddResult::kIncomplete;
}

void DataRecverCache::EraseLocked(const std::string& uuid) {
  cache_datas_.erase(uuid);
  auto progress = update_times_.find(uuid);
  update_order_.erase(progress->second.place);
  update_times_.erase(progress);
}

size_t DataRecverCache::MakeRoomLocked() {
  size_t evicted = 0;
  while (update_times_.size() >= kMaxPendingPayloads) {
    // A copy: erasing frees the key the order points at.
    const std::string oldest = *update_order_.front();
    EraseLocked(oldest);
    ++evicted;
  }
  return evicted;
}

bool DataRecverCache::IsRefusedLocked(const std::string& uuid) const {
  return delivered_uuids_.count(uuid) != 0 ||
         std::find(timeout_uuids_.begin(), timeout_uuids_.end(), uuid) != timeout_uuids_.end();
}

void DataRecverCache::RememberDeliveredLocked(const std::string& uuid) {
  if (!delivered_uuids_.insert(uuid).second) return;
  if (delivered_ring_.size() < kMaxDeliveredUuids) {
    delivered_ring_.push_back(uuid);
    return;
  }
  // Full: the slot at delivered_next_ holds the oldest uuid, which is let go.
  delivered_uuids_.erase(delivered_ring_[delivered_next_]);
  delivered_ring_[delivered_next_] = uuid;
  delivered_next_ = (delivered_next_ + 1) % kMaxDeliveredUuids;
}

}  // namespace kesp
}  // namespace qelto
