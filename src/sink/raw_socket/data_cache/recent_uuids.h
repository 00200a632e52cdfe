// A bounded memory of the uuids seen lately, for refusing their packets.
#ifndef KESP_RECEIVER_SINK_RAW_SOCKET_DATA_CACHE_RECENT_UUIDS_H_
#define KESP_RECEIVER_SINK_RAW_SOCKET_DATA_CACHE_RECENT_UUIDS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_set>

namespace qelto {
namespace kesp {

// Remembers each uuid added for `window` from the time it was added.  At
// most `capacity` uuids are held: past that, the oldest is let go early,
// which only a flood of more than `capacity` uuids within one window brings
// about.  A uuid is held by a 64-bit hash of its text (about 56 bytes an
// entry in all); a uuid that is new is taken for a remembered one only when
// the hashes of two different texts meet, which takes about 2^32 uuids.
//
// Not thread-safe: its owner serialises the calls.  Times must not go
// backwards from one call to the next (entries are let go in the order
// they came).
class RecentUuids {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  RecentUuids(std::chrono::nanoseconds window, size_t capacity);
  RecentUuids(const RecentUuids&) = delete;
  RecentUuids& operator=(const RecentUuids&) = delete;

  // Remembers `uuid` from `now` on; a uuid held already keeps its time.
  void Add(const std::string& uuid, TimePoint now);
  // Whether `uuid` was added less than the window before `now` (and not let
  // go for room since).  Lets go of the entries whose window has passed.
  bool Contains(const std::string& uuid, TimePoint now);
  // Lets go of the entries whose window has passed.
  void Prune(TimePoint now);

  size_t size() const { return order_.size(); }
  // Uuids let go before their window passed, to make room.
  uint64_t let_go_early() const { return let_go_early_; }

 private:
  struct Entry {
    uint64_t key;
    TimePoint added;
  };
  static uint64_t Key(const std::string& uuid);
  void PopOldest();

  const std::chrono::nanoseconds window_;
  const size_t capacity_;
  std::deque<Entry> order_;  // oldest first
  std::unordered_set<uint64_t> keys_;
  uint64_t let_go_early_ = 0;
};

}  // namespace kesp
}  // namespace qelto

#endif  // KESP_RECEIVER_SINK_RAW_SOCKET_DATA_CACHE_RECENT_UUIDS_H_
