// Sockets and processes of the end-to-end benchmark: where datagrams go,
// the receiver's identity learnt from its heartbeat, the blasting sender,
// the baseline receivers and the children that run them.
#ifndef KESP_RECEIVER_BENCH_E2E_BENCH_NET_H_
#define KESP_RECEIVER_BENCH_E2E_BENCH_NET_H_

#include <sys/resource.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "e2e/shared_region.h"

namespace qelto {
namespace kesp {
namespace bench {

// The group the receiver joins, and its heartbeats' destination.
constexpr char kGroupIp[] = "224.0.0.88";
constexpr uint16_t kGroupPort = 18888;
constexpr char kLoopbackIp[] = "127.0.0.1";
// Where the baseline receivers listen for unicast datagrams.
constexpr uint16_t kBaselinePort = 19500;
// Receive buffer the baselines ask for: the same as the library's servers.
constexpr int kReceiveBufferBytes = 4 << 20;
// Capacity of each datagram buffer: the library's receive buffer.
constexpr size_t kDatagramBuffer = 40960;

struct Endpoint {
  std::string ip;
  uint16_t port = 0;
  bool group = false;  // ip is a multicast group to join (receivers) or send to
};

// What a heartbeat tells a sender.
struct ReceiverIdentity {
  std::string uuid;
  std::string ip;
  uint16_t port = 0;
};

// Waits up to `timeout_ms` for a heartbeat (not a stopping one) on the group
// and takes the receiver's identity from it.  False on time-out.
bool LearnReceiver(int timeout_ms, ReceiverIdentity* identity);

struct SendPlan {
  Endpoint to;
  // The address the packets name for requests, and the interface group
  // datagrams leave by: this host's own.
  std::string source_ip = kLoopbackIp;
  std::string receiver_uuid;
  size_t content_size = 150;
  uint64_t records = 0;
  // Records per second; 0 sends as fast as sendto returns.
  uint64_t rate = 0;
  // Whether each record carries its send time (for latency), or 0.
  bool timed = false;
  // A nanosleep of this many nanoseconds after each datagram, as the
  // library's group send pauses 1 us after each packet; 0 for none.
  long pause_ns = 0;
  // Keeps the payload uuids of concurrent senders apart.
  uint32_t sender_index = 0;
  // Longest time the sender may take, whatever is left to send.
  uint64_t max_duration_ms = 20000;
  // Whether the sender answers retransmission requests, as the library's
  // sender does: from the packets of its last `kept_records` records (at
  // least 1), each requested packet once, to the address the request names.
  bool answer_requests = false;
  size_t kept_records = 5;
  // Withholds every n-th datagram on its first transmission (never a
  // record's last packet, so that the receiver learns of every record and
  // asks for the rest), as a lossy network would; 0 withholds none.
  unsigned withhold_every = 0;
  // Longest time it goes on answering after its last send when the driver
  // does not set `stop` first.
  uint64_t max_answer_ms = 12000;
};

// Builds the record's packets once (`plan.kept_records` sets of them when
// it answers requests), signals `out->ready`, waits for `go`, then sends
// `plan.records` records, re-stamping the prebuilt packets for each, and
// sets `out->sent`.  With `plan.answer_requests` a second thread answers
// the requests that come back to the sending socket, from `go` until
// `out->stop` or `plan.max_answer_ms` after the last send.  Fills `out` as
// it goes.
void RunSender(const SendPlan& plan, const std::atomic<bool>& go, SendCounters* out);

enum class BaselineKind {
  // epoll drain, a fresh buffer per datagram, a locked queue to a second
  // thread that frees it: the shape the library's design fixes.
  kFreshQueue,
  // The same with the buffers handed back to the reading thread.
  kRecycledQueue,
  // One thread in a blocking recv loop, one buffer.
  kBlockingLoop,
};
const char* BaselineName(BaselineKind kind);

// Receives on `at` until `counters->stop`, counting every datagram taken by
// the consuming side.  Sets `counters->ready` once it listens.
void RunBaselineReceiver(BaselineKind kind, const Endpoint& at, ReceiveCounters* counters);

// Round trips of a 150-byte datagram between this process and an echoing
// child; one-way time is half a round trip.
void MeasurePingPong(int rounds, LatencyResult* out);

// Hand-off latency of a mutex-and-condition-variable queue to a waiting
// thread.
void MeasureQueueHandOff(int rounds, LatencyResult* out);

// Duration of a 1 us nanosleep with this thread's timer slack at
// `slack_ns`.
void MeasurePause(unsigned long slack_ns, int rounds, LatencyResult* out);

// memcpy bandwidth between two 1 MB blocks, in MB per second.
double MeasureMemcpyMBps(int milliseconds);

// Runs `body` in a forked child that then exits; returns its pid.
pid_t ForkChild(const std::function<void()>& body);

// Waits for `pid` and returns its resource usage.
rusage WaitChild(pid_t pid);

}  // namespace bench
}  // namespace kesp
}  // namespace qelto

#endif  // KESP_RECEIVER_BENCH_E2E_BENCH_NET_H_
