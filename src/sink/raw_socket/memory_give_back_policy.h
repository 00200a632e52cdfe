// When a transport hands the memory a burst of traffic left behind back to
// the system.
#ifndef KESP_RECEIVER_SINK_RAW_SOCKET_MEMORY_GIVE_BACK_POLICY_H_
#define KESP_RECEIVER_SINK_RAW_SOCKET_MEMORY_GIVE_BACK_POLICY_H_

#include <cstdint>
#include <functional>

namespace qelto {
namespace kesp {

// Watches the bytes received, one maintenance tick at a time, in windows of
// `ticks_per_window` ticks.  When at least `burst_bytes` have come in since
// the last give-back and a whole window was quiet (fewer than
// `quiet_bytes_per_window`), it calls `give_back` once.  A burst leaves its
// receive buffers free but resident: in the receive pools and in the
// allocator's heaps, held there by a few live blocks; only the give-back
// hands those pages back.
//
// Threads: one thread at a time (the maintenance timer's); `give_back` runs
// on it.
class MemoryGiveBackPolicy {
 public:
  using GiveBack = std::function<void()>;

  MemoryGiveBackPolicy(int ticks_per_window, uint64_t quiet_bytes_per_window, uint64_t burst_bytes,
                       GiveBack give_back);
  MemoryGiveBackPolicy(const MemoryGiveBackPolicy&) = delete;
  MemoryGiveBackPolicy& operator=(const MemoryGiveBackPolicy&) = delete;

  // Whether a burst has come in since the last give-back, `received` being
  // the bytes received so far: the ticks must go on until it is handed back.
  bool Due(uint64_t received) const;

  // One tick, `received` as above.  True when it gave memory back.
  bool OnTick(uint64_t received);

  // Hands the allocator's free memory back to the system (glibc's
  // malloc_trim; nothing with another allocator).  From any thread.
  static void TrimAllocator();

 private:
  const int ticks_per_window_;
  const uint64_t quiet_bytes_per_window_;
  const uint64_t burst_bytes_;
  const GiveBack give_back_;
  int ticks_in_window_ = 0;
  uint64_t bytes_at_window_start_ = 0;
  uint64_t bytes_at_give_back_ = 0;
};

}  // namespace kesp
}  // namespace qelto

#endif  // KESP_RECEIVER_SINK_RAW_SOCKET_MEMORY_GIVE_BACK_POLICY_H_
