// A bounded memory of the uuids seen lately, for refusing their packets.
#ifndef KESP_RECEIVER_SINK_RAW_SOCKET_DATA_CACHE_RECENT_UUIDS_H_
#define KESP_RECEIVER_SINK_RAW_SOCKET_DATA_CACHE_RECENT_UUIDS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qelto {
namespace kesp {

// Remembers each uuid (or other short text) added for `window` from the time it was added.  At
// most `capacity` uuids are held: past that, the oldest is let go early,
// which only a flood of more than `capacity` uuids within one window brings
// about.  A uuid is held by a 64-bit hash of its text; a new uuid is taken
// for a remembered one only when the hashes of two different texts meet,
// which takes about 2^32 uuids.
//
// Its memory is allocated whole on the first Add (32 bytes per uuid of
// capacity, zero pages mapped from the system, touched as it fills), never per
// entry: entries made during a
// flood would otherwise lie scattered over the heap and keep its pages
// resident after the flood.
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

  // The 64-bit hash a uuid is held by (never 0).  A caller that looks one
  // uuid up in several memories computes it once and uses the second forms
  // below, which take it in place of the text.
  static uint64_t KeyOf(std::string_view uuid);

  // Remembers `uuid` from `now` on; a uuid held already keeps its time.
  void Add(const std::string& uuid, TimePoint now) { Add(KeyOf(uuid), now); }
  void Add(uint64_t key, TimePoint now);
  // Whether `uuid` was added less than the window before `now` (and not let
  // go for room since).  Lets go of the entries whose window has passed.
  bool Contains(const std::string& uuid, TimePoint now) { return Contains(KeyOf(uuid), now); }
  bool Contains(uint64_t key, TimePoint now);
  // Lets go of the entries whose window has passed.
  void Prune(TimePoint now);

  size_t size() const { return count_; }
  // Uuids let go before their window passed, to make room.
  uint64_t let_go_early() const { return let_go_early_; }

 private:
  struct Entry {
    uint64_t key;
    int64_t added_ns;  // since the clock's epoch
  };
  // Unmaps a block of `bytes` (see Zeroed in the .cpp).
  struct Free {
    size_t bytes;
    void operator()(void* block) const;
  };
  // The slot of `key` in the table, or of the empty slot where it would go.
  size_t Find(uint64_t key) const;
  void Insert(uint64_t key);
  void Erase(uint64_t key);
  void PopOldest();

  const std::chrono::nanoseconds window_;
  const size_t capacity_;
  // The entries in the order they came, a ring of capacity_ slots.
  std::unique_ptr<Entry[], Free> order_;
  size_t oldest_ = 0;
  size_t count_ = 0;
  // Open addressing with linear probing over a power of two of at least
  // twice the capacity; 0 marks an empty slot (a key of 0 is stored as 1).
  std::unique_ptr<uint64_t[], Free> table_;
  size_t mask_ = 0;
  uint64_t let_go_early_ = 0;
};

}  // namespace kesp
}  // namespace qelto

#endif  // KESP_RECEIVER_SINK_RAW_SOCKET_DATA_CACHE_RECENT_UUIDS_H_
