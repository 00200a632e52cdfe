/*
 * Takes datagrams in over plain loopback sockets and measures packets, payload bytes, records, CPU
 * time and latency. RunRawReceiver opens the socket, raises `ready` and runs one of two loops,
 * which hand each datagram to a Tally until the driver sets `stop`. The Tally publishes running
 * counts as it goes and writes the totals and percentiles once the loop has ended. `done` is set
 * last, so the final figures are complete only after it is seen.
 */
#include "e2e/raw_baseline.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "e2e/wire_packets.h"
#include "support/record_stamp.h"

namespace qelto {
namespace kesp {
namespace bench {
namespace {

constexpr size_t kBatch = 32;
constexpr size_t kDatagramCapacity = 65536;
constexpr int kReceiveBufferBytes = 4 << 20;
// How often a blocked read looks at the stop flag.
constexpr int kStopCheckMs = 50;
// Bounds the sample memory: 2097152 samples of 8 bytes are 16 MiB. Records past that are still
// counted but leave no latency sample.
constexpr size_t kMaxSamples = 1 << 21;

uint64_t CpuUs() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<uint64_t>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000ull +
         static_cast<uint64_t>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// What a receiver does with each datagram: the work every receiver needs
// (which packet of which record it is, where its slice is) and the
// latency sample of a record's first packet.
class Tally {
 public:
  // Reserved up front so that push_back never reallocates, and so never stalls the loop, while
  // datagrams arrive.
  explicit Tally(RawReceiveResult* out) : out_(out) { samples_.reserve(kMaxSamples); }

  void Take(const unsigned char* data, size_t len, uint64_t now) {
    // For the domain "default" the slice starts at 43 + 7 + 14 = 64, so a datagram under 66 bytes
    // is dropped before its header is looked at.
    const size_t slice_at = wire::SliceOffset(sizeof(wire::kDomain) - 1);
    if (len < slice_at + wire::kTrailerSize || data[0] != wire::kMagic0 ||
        data[1] != wire::kMagic1) {
      return;
    }
    if (datagrams_ == 0) out_->first_ns.store(now, std::memory_order_relaxed);
    ++datagrams_;
    out_->datagrams.store(datagrams_, std::memory_order_relaxed);
    bytes_ += len - slice_at - wire::kTrailerSize;
    last_ns_ = now;
    // The packet's own domain length places the packet id, here at 43 + 7 + 6 = 56. That length
    // byte can be as large as 255, hence the check against `len` before the read. Packets with a
    // nonzero id carry no stamp and end here.
    const size_t pack_id_at = wire::kDomainOffset + data[wire::kDomainLenOffset] + 6;
    if (pack_id_at + 2 > len || wire::GetBe16(data + pack_id_at) != 0) return;
    ++records_;
    out_->records.store(records_, std::memory_order_relaxed);
    const size_t stamp_at = slice_at + wire::kContentHeaderSize;
    uint64_t seq = 0;
    uint64_t send_ns = 0;
    if (stamp_at + kStampSize > len ||
        !ReadStamp(reinterpret_cast<const char*>(data) + stamp_at, kStampSize, &seq, &send_ns)) {
      return;
    }
    // A zero stamp marks an untimed record; a stamp later than `now` would wrap the unsigned
    // difference into a huge latency.
    if (send_ns != 0 && now >= send_ns && samples_.size() < kMaxSamples) {
      samples_.push_back(now - send_ns);
    }
  }

  // Runs after the loop, as the byte count and last arrival time reach the result only here.
  // Percentiles are picked by index from the sorted samples: 1000 samples give indices 500, 990
  // and 999.
  void Finish() {
    out_->datagrams = datagrams_;
    out_->bytes = bytes_;
    out_->records = records_;
    out_->last_ns = last_ns_;
    std::sort(samples_.begin(), samples_.end());
    const size_t n = samples_.size();
    out_->latency_n = n;
    if (n > 0) {
      out_->p50_ns = samples_[n / 2];
      out_->p99_ns = samples_[std::min(n - 1, n * 99 / 100)];
      out_->p999_ns = samples_[std::min(n - 1, n * 999 / 1000)];
    }
  }

 private:
  RawReceiveResult* const out_;
  uint64_t datagrams_ = 0;
  uint64_t bytes_ = 0;
  uint64_t records_ = 0;
  uint64_t last_ns_ = 0;
  std::vector<uint64_t> samples_;
};

int Listen(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  int size = kReceiveBufferBytes;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  // The timeout, 50000 microseconds, is what lets a loop on an idle socket notice `stop`; without
  // it the receive call would block for good.
  timeval step{0, kStopCheckMs * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &step, sizeof(step));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  local.sin_addr.s_addr = inet_addr("127.0.0.1");
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
    std::fprintf(stderr, "raw baseline: bind %u failed: %s\n", port, std::strerror(errno));
    close(fd);
    return -1;
  }
  return fd;
}

void RecvmmsgLoop(int fd, Tally* tally, const std::atomic<bool>& stop) {
  std::vector<unsigned char> buffers(kBatch * kDatagramCapacity);
  iovec iov[kBatch];
  mmsghdr messages[kBatch];
  while (!stop.load(std::memory_order_relaxed)) {
    for (size_t i = 0; i < kBatch; ++i) {
      iov[i].iov_base = &buffers[i * kDatagramCapacity];
      iov[i].iov_len = kDatagramCapacity;
      messages[i] = mmsghdr{};
      messages[i].msg_hdr.msg_iov = &iov[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = recvmmsg(fd, messages, kBatch, MSG_WAITFORONE, nullptr);
    if (n <= 0) continue;
    // One clock reading serves the whole batch, so the time spent tallying its first datagrams
    // does not add to the latency of the later ones.
    const uint64_t now = MonotonicNs();
    for (int i = 0; i < n; ++i) {
      tally->Take(&buffers[static_cast<size_t>(i) * kDatagramCapacity], messages[i].msg_len, now);
    }
  }
}

void BlockingLoop(int fd, Tally* tally, const std::atomic<bool>& stop) {
  std::vector<unsigned char> buffer(kDatagramCapacity);
  while (!stop.load(std::memory_order_relaxed)) {
    const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) continue;
    tally->Take(buffer.data(), static_cast<size_t>(n), MonotonicNs());
  }
}

}  // namespace

const char* RawReceiverName(RawReceiverKind kind) {
  return kind == RawReceiverKind::kRecvmmsg ? "raw recvmmsg" : "blocking recv";
}

void RunRawReceiver(RawReceiverKind kind, uint16_t port, RawReceiveResult* out) {
  const int fd = Listen(port);
  if (fd < 0) {
    // `ready` stays false on this path, so a driver waiting for it has to watch `done` too.
    out->done = true;
    return;
  }
  Tally tally(out);
  const uint64_t cpu_start = CpuUs();
  // The socket is already bound, so datagrams sent from now on queue in it even before the loop's
  // first read.
  out->ready = true;
  if (kind == RawReceiverKind::kRecvmmsg) {
    RecvmmsgLoop(fd, &tally, out->stop);
  } else {
    BlockingLoop(fd, &tally, out->stop);
  }
  // Taken before Finish, which keeps the sorting of the samples out of the receiving cost.
  out->cpu_us = CpuUs() - cpu_start;
  close(fd);
  tally.Finish();
  out->done = true;
}

}  // namespace bench
}  // namespace kesp
}  // namespace qelto
