#include "sink/raw_socket/data_cache/recent_uuids.h"

#include <sys/mman.h>

#include <functional>
#include <new>

namespace qelto {
namespace kesp {

RecentUuids::RecentUuids(std::chrono::nanoseconds window, size_t capacity)
    : window_(window),
      capacity_(capacity > 0 ? capacity : 1),
      order_(nullptr, Free{0}),
      table_(nullptr, Free{0}) {}

namespace {

int64_t Ns(RecentUuids::TimePoint at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

// Zeroed memory for `count` objects of `size` bytes, mapped from the system
// directly: its pages stay untouched until they are written (an allocator's
// calloc may clear the whole block first, as the sanitizers' does), and
// they go back whole when the block is freed.
void* Zeroed(size_t count, size_t size) {
  void* block =
      mmap(nullptr, count * size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) throw std::bad_alloc();
  return block;
}

}  // namespace

void RecentUuids::Free::operator()(void* block) const {
  if (block != nullptr) munmap(block, bytes);
}

uint64_t RecentUuids::KeyOf(std::string_view uuid) {
  const auto key = static_cast<uint64_t>(std::hash<std::string_view>()(uuid));
  return key != 0 ? key : 1;
}

size_t RecentUuids::Find(uint64_t key) const {
  // The low bits of std::hash are well mixed, but a key read as a number
  // of its own keeps the probe sequence apart from the ring's order.
  size_t slot = static_cast<size_t>(key * 0x9E3779B97F4A7C15ull >> 20) & mask_;
  while (table_[slot] != 0 && table_[slot] != key) slot = (slot + 1) & mask_;
  return slot;
}

void RecentUuids::Insert(uint64_t key) { table_[Find(key)] = key; }

void RecentUuids::Erase(uint64_t key) {
  size_t hole = Find(key);
  if (table_[hole] == 0) return;
  table_[hole] = 0;
  // Backward shift: every key after the hole up to the next empty slot that
  // could have sat in the hole moves into it, so that no probe stops early.
  for (size_t next = (hole + 1) & mask_; table_[next] != 0; next = (next + 1) & mask_) {
    const uint64_t moved = table_[next];
    const size_t home = static_cast<size_t>(moved * 0x9E3779B97F4A7C15ull >> 20) & mask_;
    // Whether `home` lies cyclically in (hole, next]: then the key stays.
    const bool stays = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
    if (stays) continue;
    table_[hole] = moved;
    table_[next] = 0;
    hole = next;
  }
}

void RecentUuids::Add(uint64_t key, TimePoint now) {
  if (!table_) {
    size_t slots = 2;
    while (slots < 2 * capacity_) slots *= 2;
    table_ = std::unique_ptr<uint64_t[], Free>(
        static_cast<uint64_t*>(Zeroed(slots, sizeof(uint64_t))), Free{slots * sizeof(uint64_t)});
    mask_ = slots - 1;
    order_ = std::unique_ptr<Entry[], Free>(static_cast<Entry*>(Zeroed(capacity_, sizeof(Entry))),
                                            Free{capacity_ * sizeof(Entry)});
  }
  Prune(now);
  if (table_[Find(key)] == key) return;
  if (count_ == capacity_) {
    PopOldest();
    ++let_go_early_;
  }
  order_[(oldest_ + count_) % capacity_] = Entry{key, Ns(now)};
  ++count_;
  Insert(key);
}

bool RecentUuids::Contains(uint64_t key, TimePoint now) {
  if (count_ == 0) return false;
  Prune(now);
  return count_ > 0 && table_[Find(key)] == key;
}

void RecentUuids::Prune(TimePoint now) {
  const int64_t now_ns = Ns(now);
  while (count_ > 0 && now_ns - order_[oldest_].added_ns >= window_.count()) PopOldest();
}

void RecentUuids::PopOldest() {
  Erase(order_[oldest_].key);
  oldest_ = (oldest_ + 1) % capacity_;
  --count_;
}

}  // namespace kesp
}  // namespace qelto
