// Counters that a measuring child process and the driver share through an
// anonymous shared mapping made before the fork.  Every field is a
// lock-free atomic, so both sides may read and write without a lock.
#ifndef KESP_RECEIVER_BENCH_E2E_SHARED_REGION_H_
#define KESP_RECEIVER_BENCH_E2E_SHARED_REGION_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace qelto {
namespace kesp {
namespace bench {

// What one receiving child counts, and how the driver steers it.
struct ReceiveCounters {
  std::atomic<uint64_t> delivered{0};
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> first_ns{0};
  std::atomic<uint64_t> last_ns{0};
  std::atomic<bool> ready{false};
  std::atomic<bool> stop{false};
};

// What one sending child reports, and how the driver steers it.  The
// start signal is shared by all senders of a case (SharedRegion::go).
struct SendCounters {
  std::atomic<uint64_t> records{0};
  std::atomic<uint64_t> datagrams{0};
  std::atomic<uint64_t> failed_sends{0};
  std::atomic<uint64_t> start_ns{0};
  std::atomic<uint64_t> end_ns{0};
  // Retransmission requests taken in, the records they named (each
  // counted once), packets sent again for them, and requested packets of
  // records the sender no longer kept.
  std::atomic<uint64_t> requests{0};
  std::atomic<uint64_t> records_asked{0};
  std::atomic<uint64_t> packets_resent{0};
  std::atomic<uint64_t> packets_not_kept{0};
  std::atomic<bool> ready{false};
  // Set once every record is sent; a sender that answers requests goes on
  // answering until `stop`.
  std::atomic<bool> sent{false};
  std::atomic<bool> stop{false};
};

// Samples of a latency measurement made in a child.
struct LatencyResult {
  std::atomic<uint64_t> p50_ns{0};
  std::atomic<uint64_t> p99_ns{0};
  std::atomic<uint64_t> samples{0};
};

// One region holds every counter of a run; the driver hands out slots.
struct SharedRegion {
  static constexpr size_t kMaxSenders = 16;
  ReceiveCounters receiver;
  SendCounters senders[kMaxSenders];
  std::atomic<bool> go{false};
  LatencyResult latency;
  std::atomic<uint64_t> value{0};
};

// A zeroed region mapped shared and anonymous; it survives fork in every
// child.  Never unmapped: it lives as long as the driver.
SharedRegion* MapSharedRegion();

static_assert(std::atomic<uint64_t>::is_always_lock_free, "atomics in shared memory");

}  // namespace bench
}  // namespace kesp
}  // namespace qelto

#endif  // KESP_RECEIVER_BENCH_E2E_SHARED_REGION_H_
