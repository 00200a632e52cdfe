// The raw-socket receivers the library is judged against: what a user
// would write instead of using it.  Each runs in a child process of its
// own (single-threaded), reads the independently built packets of the
// blaster (wire_packets.h) and reports through a shared mapping.
#ifndef KESP_RECEIVER_BENCH_E2E_RAW_BASELINE_H_
#define KESP_RECEIVER_BENCH_E2E_RAW_BASELINE_H_

#include <atomic>
#include <cstdint>

namespace qelto {
namespace kesp {
namespace bench {

enum class RawReceiverKind {
  // recvmmsg of up to 32 datagrams per call, blocking for the first
  // (MSG_WAITFORONE): the cheapest way to take datagrams in per record.
  kRecvmmsg,
  // One blocking recv per datagram: the shortest path from the wire to the
  // code that looks at a record.
  kBlockingRecv,
};
const char* RawReceiverName(RawReceiverKind kind);

// What one raw receiver took in, and how the driver stops it.
struct RawReceiveResult {
  std::atomic<uint64_t> datagrams{0};
  // Slice bytes: the payload carried, without the packet headers.
  std::atomic<uint64_t> bytes{0};
  // Datagrams that were the first packet of their record.
  std::atomic<uint64_t> records{0};
  std::atomic<uint64_t> first_ns{0};
  std::atomic<uint64_t> last_ns{0};
  // The child's CPU time, user and system, from `ready` to its end.
  std::atomic<uint64_t> cpu_us{0};
  // One-way latency of the timed records, from the stamp in their first
  // packet to the return of the call that read it.
  std::atomic<uint64_t> latency_n{0};
  std::atomic<uint64_t> p50_ns{0};
  std::atomic<uint64_t> p99_ns{0};
  std::atomic<uint64_t> p999_ns{0};
  std::atomic<bool> ready{false};
  std::atomic<bool> stop{false};
  std::atomic<bool> done{false};
};

// Receives unicast datagrams on 127.0.0.1:`port` with the library's 4 MB
// receive buffer until `out->stop`, then fills in the figures and sets
// `out->done`.  Returns at once (done, nothing counted) when the socket
// cannot be bound.
void RunRawReceiver(RawReceiverKind kind, uint16_t port, RawReceiveResult* out);

}  // namespace bench
}  // namespace kesp
}  // namespace qelto

#endif  // KESP_RECEIVER_BENCH_E2E_RAW_BASELINE_H_
