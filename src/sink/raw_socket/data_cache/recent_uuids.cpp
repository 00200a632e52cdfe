#include "sink/raw_socket/data_cache/recent_uuids.h"

#include <functional>

namespace qelto {
namespace kesp {

RecentUuids::RecentUuids(std::chrono::nanoseconds window, size_t capacity)
    : window_(window), capacity_(capacity > 0 ? capacity : 1) {}

uint64_t RecentUuids::Key(const std::string& uuid) {
  return static_cast<uint64_t>(std::hash<std::string>()(uuid));
}

void RecentUuids::Add(const std::string& uuid, TimePoint now) {
  Prune(now);
  const uint64_t key = Key(uuid);
  if (!keys_.insert(key).second) return;
  if (order_.size() >= capacity_) {
    PopOldest();
    ++let_go_early_;
  }
  order_.push_back(Entry{key, now});
}

bool RecentUuids::Contains(const std::string& uuid, TimePoint now) {
  Prune(now);
  return !keys_.empty() && keys_.count(Key(uuid)) != 0;
}

void RecentUuids::Prune(TimePoint now) {
  while (!order_.empty() && now - order_.front().added >= window_) PopOldest();
}

void RecentUuids::PopOldest() {
  keys_.erase(order_.front().key);
  order_.pop_front();
}

}  // namespace kesp
}  // namespace qelto
