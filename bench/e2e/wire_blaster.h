// A sender of independently built packets (wire_packets.h): records of one
// size, paced at a rate or flat out, to a unicast port or the group.  Used
// in a child process by kesp_bench_goals and on its own by kesp_blaster.
#ifndef KESP_RECEIVER_BENCH_E2E_WIRE_BLASTER_H_
#define KESP_RECEIVER_BENCH_E2E_WIRE_BLASTER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "e2e/wire_packets.h"

namespace qelto {
namespace kesp {
namespace bench {

struct BlastPlan {
  std::string ip = "127.0.0.1";  // a unicast address or the group
  uint16_t port = 0;
  bool group = false;
  std::string receiver_uuid;
  size_t content_size = 150;
  uint64_t records = 0;
  // Records per second, kept on an absolute schedule (records that fall
  // behind go out together in one sendmmsg); 0 sends flat out.
  uint64_t rate = 0;
  // Whether each record carries its send time for the latency figures.
  bool timed = true;
  uint32_t sender_index = 0;
  // Longest time the blast may take, whatever is left to send.
  uint64_t max_duration_ms = 30000;
};

struct BlastResult {
  std::atomic<uint64_t> records{0};
  std::atomic<uint64_t> packets{0};
  std::atomic<uint64_t> failed{0};
  std::atomic<uint64_t> start_ns{0};
  std::atomic<uint64_t> end_ns{0};
  std::atomic<bool> ready{false};
};

// Builds the record, sets `out->ready`, waits for `go` (at most 10 s), then
// sends.  False when the socket cannot be set up.
bool Blast(const BlastPlan& plan, const std::atomic<bool>& go, BlastResult* out);

// Waits up to `timeout_ms` for a receiver's heartbeat on the group (one
// that is not its last) and reads it with the independent reader.
bool LearnHeartbeat(int timeout_ms, wire::Heartbeat* out);

}  // namespace bench
}  // namespace kesp
}  // namespace qelto

#endif  // KESP_RECEIVER_BENCH_E2E_WIRE_BLASTER_H_
