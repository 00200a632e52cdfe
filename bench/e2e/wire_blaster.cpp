/*
 * Sends stamped records over UDP at a set pace or as fast as the socket takes them, and can listen
 * on the multicast group for a receiver's heartbeat. Blast builds one record up front, signals
 * `ready`, waits for `go`, then loops: work out how many records are due, stamp them, and hand
 * their packets to sendmmsg. Progress goes into the shared atomics after each batch, so another
 * process can watch it. LearnHeartbeat uses a socket of its own and needs no blast to be running.
 */
#include "e2e/wire_blaster.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "support/record_stamp.h"

namespace qelto {
namespace kesp {
namespace bench {
namespace {

// Datagrams handed to one sendmmsg at most.
constexpr size_t kBatch = 64;
constexpr int kSendBufferBytes = 4 << 20;

// The deadline is absolute on CLOCK_MONOTONIC, so resuming after a signal does not lengthen the
// sleep. clock_nanosleep returns its error code directly rather than through errno.
void SleepUntil(uint64_t deadline_ns) {
  timespec at{static_cast<time_t>(deadline_ns / 1000000000ull),
              static_cast<long>(deadline_ns % 1000000000ull)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
  }
}

}  // namespace

bool Blast(const BlastPlan& plan, const std::atomic<bool>& go, BlastResult* out) {
  // Linux normally lets timers fire some 50 microseconds late to group wakeups, which would blur
  // the pacing at high rates.
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  int size = kSendBufferBytes;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  if (plan.group) {
    in_addr loopback{};
    loopback.s_addr = inet_addr("127.0.0.1");
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof(loopback));
  }
  // Bound, so that the packets can name the address requests would go to
  // (nothing answers them: what is lost stays lost).
  sockaddr_in local{};
  // The port is left at 0 so that the kernel picks a free one; getsockname then reads it back for
  // the packet headers.
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = inet_addr("127.0.0.1");
  socklen_t local_len = sizeof(local);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) {
    close(fd);
    return false;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(plan.port);
  to.sin_addr.s_addr = inet_addr(plan.ip.c_str());

  wire::WireRecord record = wire::BuildWireRecord(
      plan.receiver_uuid, plan.content_size, "127.0.0.1", ntohs(local.sin_port), plan.sender_index);
  // A slice holds 40000 bytes and the content header takes 47, so 150 bytes of content make one
  // packet, while 100000 bytes make three.
  const size_t per_record = record.packets.size();
  // A batch of one-packet records, each copied into a slot of its own so
  // that each keeps its own stamp; a record of several packets alone.
  const size_t records_per_batch = per_record == 1 ? kBatch : 1;
  std::vector<std::vector<std::string>> slots(records_per_batch);
  std::vector<iovec> iov(records_per_batch * per_record);
  std::vector<mmsghdr> messages(iov.size());
  if (per_record > kBatch) {
    std::fprintf(stderr, "blaster: records of more than %zu packets are not supported\n", kBatch);
    close(fd);
    return false;
  }
  // Raised only once the record and all send buffers exist, which keeps their setup out of the
  // timed run.
  out->ready = true;
  const uint64_t wait_deadline = MonotonicNs() + 10000000000ull;
  while (!go.load() && MonotonicNs() < wait_deadline) usleep(200);

  const uint64_t start = MonotonicNs();
  const uint64_t deadline = start + plan.max_duration_ms * 1000000ull;
  // Whole nanoseconds, rounded down: a rate of 3000 gives 333333. A rate above one billion gives 0
  // and so sends unpaced.
  const uint64_t gap_ns = plan.rate > 0 ? 1000000000ull / plan.rate : 0;
  out->start_ns = start;
  uint64_t sent = 0;
  while (sent < plan.records) {
    uint64_t now = MonotonicNs();
    if (now >= deadline) break;
    size_t due = records_per_batch;
    if (gap_ns > 0) {
      const uint64_t next_due = start + sent * gap_ns;
      // Sleeping, never spinning: on two CPUs a spinning sender would take
      // one of them from the receiver.  A sleep overshoots by some
      // microseconds (1 ns timer slack); the records that came due
      // meanwhile go out together.
      if (now < next_due) {
        SleepUntil(next_due);
        now = MonotonicNs();
      }
      // Counts the records due by `now` and not yet sent. With a gap of 10000 ns, 5 records sent
      // and a wakeup 73000 ns after the start, it is 7 + 1 - 5 = 3: the records due at 50000,
      // 60000 and 70000. A backlog larger than a batch is worked off in the next passes without
      // sleeping.
      const uint64_t behind = (now - start) / gap_ns + 1 - sent;
      if (behind < due) due = static_cast<size_t>(behind);
    }
    // Trims the last batch: 1000 unpaced one-packet records go out as 15 batches of 64 and one of
    // 40.
    if (due > plan.records - sent) due = static_cast<size_t>(plan.records - sent);
    // Read after the pacing sleep and shared by the batch, so latency runs from just before the
    // hand-over, not from the time a record was due.
    const uint64_t stamp_ns = plan.timed ? MonotonicNs() : 0;
    size_t count = 0;
    for (size_t r = 0; r < due; ++r) {
      wire::StampWireRecord(sent + r, sent + r, stamp_ns, &record);
      if (records_per_batch > 1) slots[r] = record.packets;
      const std::vector<std::string>& packets = records_per_batch > 1 ? slots[r] : record.packets;
      for (const std::string& packet : packets) {
        // The iovec points into the string itself, so the packet must stay unchanged until
        // sendmmsg is done with it. That holds for a record sent straight from `record`, since its
        // batch is one record long.
        iov[count].iov_base = const_cast<char*>(packet.data());
        iov[count].iov_len = packet.size();
        messages[count] = mmsghdr{};
        messages[count].msg_hdr.msg_name = &to;
        messages[count].msg_hdr.msg_namelen = sizeof(to);
        messages[count].msg_hdr.msg_iov = &iov[count];
        messages[count].msg_hdr.msg_iovlen = 1;
        ++count;
      }
    }
    size_t done = 0;
    // sendmmsg may accept only part of the batch, so the rest is offered again. If 40 of 64
    // packets go out and the next call fails, `packets` grows by 40 and `failed` by 24.
    while (done < count) {
      const int n = sendmmsg(fd, messages.data() + done, static_cast<unsigned>(count - done), 0);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        out->failed.fetch_add(count - done, std::memory_order_relaxed);
        break;
      }
      done += static_cast<size_t>(n);
    }
    // Advances even when packets failed, so the schedule and the sequence numbers move on;
    // `records` therefore counts records attempted.
    sent += due;
    out->records.store(sent, std::memory_order_relaxed);
    out->packets.fetch_add(done, std::memory_order_relaxed);
  }
  out->end_ns = MonotonicNs();
  close(fd);
  return true;
}

bool LearnHeartbeat(int timeout_ms, wire::Heartbeat* out) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  int on = 1;
  // Both options are set before bind, so that this socket can share the heartbeat port with other
  // sockets that set them too.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(18888);
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  ip_mreq membership{};
  membership.imr_multiaddr.s_addr = inet_addr("224.0.0.88");
  membership.imr_interface.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
      setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)) != 0) {
    std::fprintf(stderr, "blaster: cannot listen for heartbeats: %s\n", std::strerror(errno));
    close(fd);
    return false;
  }
  // Wakes recv every 100 ms so that the overall deadline is checked even when nothing arrives.
  timeval step{0, 100000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &step, sizeof(step));
  const uint64_t deadline = MonotonicNs() + static_cast<uint64_t>(timeout_ms) * 1000000ull;
  std::vector<unsigned char> buffer(65536);
  bool found = false;
  while (!found && MonotonicNs() < deadline) {
    const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) continue;
    // Fresh for each datagram, because the parser can fill some fields and still reject the
    // message; `*out` is written only on success.
    wire::Heartbeat heartbeat;
    if (wire::ParseHeartbeat(buffer.data(), static_cast<size_t>(n), &heartbeat) &&
        !heartbeat.stopping) {
      *out = heartbeat;
      found = true;
    }
  }
  close(fd);
  return found;
}

}  // namespace bench
}  // namespace kesp
}  // namespace qelto
