/*
 * Stores sent packets by uuid in a map, while a list of uuids decides which payload leaves first.
 * Adding and looking up take the same mutex.
 */
#include "sink/raw_socket/data_cache/data_sender_cache.h"

#include <algorithm>

namespace qelto {
namespace kesp {

// With no room at all, every AddData would evict from an empty list.
DataSenderCache::DataSenderCache(int max_cache_num) : max_cache_num_(std::max(max_cache_num, 1)) {}

bool DataSenderCache::AddData(const std::vector<std::shared_ptr<RawSocketNormalData>>& datas) {
  if (datas.empty() || datas.front() == nullptr) return false;
  const std::string& uuid = datas.front()->uuid;
  std::lock_guard<std::mutex> lock(mutex_);
  // The list is measured, not the map, as a repeated uuid fills two places. With room for 2,
  // adding A, A, B drops A's packets and leaves A, B listed; A's later eviction erases nothing.
  if (uuids_.size() >= static_cast<size_t>(max_cache_num_)) {
    send_datas_.erase(uuids_.front());
    uuids_.pop_front();
  }
  send_datas_[uuid] = datas;
  uuids_.push_back(uuid);
  return true;
}

std::shared_ptr<RawSocketNormalData> DataSenderCache::GetData(const std::string& uuid,
                                                              int pack_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto entry = send_datas_.find(uuid);
  if (entry == send_datas_.end()) return nullptr;
  const auto& packets = entry->second;
  if (pack_id < 0 || static_cast<size_t>(pack_id) >= packets.size()) return nullptr;
  // The returned copy shares ownership, so the packet outlives an eviction.
  return packets[static_cast<size_t>(pack_id)];
}

}  // namespace kesp
}  // namespace qelto
