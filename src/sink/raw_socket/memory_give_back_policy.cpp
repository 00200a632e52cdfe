/*
 * Compares running byte totals with two saved marks, one for the current window and one for the
 * last give-back, to decide when a callback should release memory.
 */
#include "sink/raw_socket/memory_give_back_policy.h"

#include <malloc.h>

#include <algorithm>
#include <utility>

namespace qelto {
namespace kesp {

MemoryGiveBackPolicy::MemoryGiveBackPolicy(const Thresholds& thresholds, GiveBack give_back)
    : thresholds_(thresholds), give_back_(std::move(give_back)) {}

bool MemoryGiveBackPolicy::Due(uint64_t received) const {
  const uint64_t since = received - bytes_at_give_back_;
  // The smaller threshold decides, since either rule in OnTick may fire: with the defaults of 4
  // MiB and 1 MiB, this turns true at 1 MiB.
  return since >= std::min(thresholds_.burst_bytes, thresholds_.settle_bytes);
}

bool MemoryGiveBackPolicy::OnTick(uint64_t received) {
  // A window length of 0 or less counts as 1, closing a window on every tick.
  if (++ticks_in_window_ < std::max(thresholds_.ticks_per_window, 1)) return false;
  ticks_in_window_ = 0;
  const uint64_t in_window = received - bytes_at_window_start_;
  bytes_at_window_start_ = received;
  const uint64_t since = received - bytes_at_give_back_;
  const bool burst_over =
      in_window < thresholds_.quiet_bytes_per_window && since >= thresholds_.burst_bytes;
  const bool settled =
      in_window < thresholds_.idle_bytes_per_window && since >= thresholds_.settle_bytes;
  if (!burst_over && !settled) return false;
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
