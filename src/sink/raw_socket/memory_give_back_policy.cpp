#include "sink/raw_socket/memory_give_back_policy.h"

#include <malloc.h>

#include <utility>

namespace qelto {
namespace kesp {

MemoryGiveBackPolicy::MemoryGiveBackPolicy(int ticks_per_window, uint64_t quiet_bytes_per_window,
                                           uint64_t burst_bytes, GiveBack give_back)
    : ticks_per_window_(ticks_per_window > 0 ? ticks_per_window : 1),
      quiet_bytes_per_window_(quiet_bytes_per_window),
      burst_bytes_(burst_bytes),
      give_back_(std::move(give_back)) {}

bool MemoryGiveBackPolicy::Due(uint64_t received) const {
  return received - bytes_at_give_back_ >= burst_bytes_;
}

bool MemoryGiveBackPolicy::OnTick(uint64_t received) {
  if (++ticks_in_window_ < ticks_per_window_) return false;
  ticks_in_window_ = 0;
  const bool quiet = received - bytes_at_window_start_ < quiet_bytes_per_window_;
  bytes_at_window_start_ = received;
  if (!quiet || !Due(received)) return false;
  bytes_at_give_back_ = received;
  if (give_back_) give_back_();
  return true;
}

void MemoryGiveBackPolicy::TrimAllocator() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace kesp
}  // namespace qelto
