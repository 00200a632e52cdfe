// When a transport hands the memory a burst of traffic left behind back to
// the system.
#ifndef KESP_RECEIVER_SINK_RAW_SOCKET_MEMORY_GIVE_BACK_POLICY_H_
#define KESP_RECEIVER_SINK_RAW_SOCKET_MEMORY_GIVE_BACK_POLICY_H_

#include <cstdint>
#include <functional>

namespace qelto {
namespace kesp {

// Watches the bytes received, one maintenance tick at a time, in windows of
// Thresholds::ticks_per_window ticks, and calls `give_back` at the end of a
// window when
//   - the window was quiet (fewer than quiet_bytes_per_window) and at least
//     burst_bytes came in since the last give-back: a burst is over; or
//   - the window was idle (fewer than idle_bytes_per_window) and at least
//     settle_bytes came in since the last give-back: traffic too thin to
//     count as a burst, a flood of small packets say, has stopped.
// A burst leaves its receive buffers free but resident: in the receive
// pools and in the allocator's heaps, held there by a few live blocks; only
// the give-back hands those pages back.
//
// Threads: one thread at a time (the maintenance timer's); `give_back` runs
// on it.
class MemoryGiveBackPolicy {
 public:
  struct Thresholds {
    int ticks_per_window = 200;
    uint64_t quiet_bytes_per_window = uint64_t{1} << 20;
    uint64_t burst_bytes = uint64_t{4} << 20;
    uint64_t idle_bytes_per_window = uint64_t{64} << 10;
    uint64_t settle_bytes = uint64_t{1} << 20;
  };
  using GiveBack = std::function<void()>;

  MemoryGiveBackPolicy(const Thresholds& thresholds, GiveBack give_back);
  MemoryGiveBackPolicy(const MemoryGiveBackPolicy&) = delete;
  MemoryGiveBackPolicy& operator=(const MemoryGiveBackPolicy&) = delete;

  // Whether enough has come in since the last give-back for one to follow,
  // `received` being the bytes received so far: the ticks must go on until
  // the traffic calms down.
  bool Due(uint64_t received) const;

  // One tick, `received` as above.  True when it gave memory back.
  bool OnTick(uint64_t received);

  // Hands the allocator's free memory back to the system (glibc's
  // malloc_trim; nothing with another allocator).  From any thread.
  static void TrimAllocator();

 private:
  const Thresholds thresholds_;
  const GiveBack give_back_;
  int ticks_in_window_ = 0;
  uint64_t bytes_at_window_start_ = 0;
  uint64_t bytes_at_give_back_ = 0;
};

}  // namespace kesp
}  // namespace qelto

#endif  // KESP_RECEIVER_SINK_RAW_SOCKET_MEMORY_GIVE_BACK_POLICY_H_
