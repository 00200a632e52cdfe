/*
 * Sends prebuilt UDP records at a receiver, supplies simpler receivers to compare it with, and
 * times the primitives they rely on. LearnReceiver yields the identity a SendPlan needs; RunSender
 * then stamps and sends records while an optional second thread answers retransmission requests
 * from the same packets. Senders and baseline receivers raise `ready` once set up, report through
 * atomic counters, and watch `go` or `stop`, so a driver in another thread or process can steer
 * them. For another process the counters must lie in a MapSharedRegion mapping made before
 * ForkChild. Receive loops use short timeouts so that an idle socket cannot hide a stop.
 */
#include "e2e/bench_net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "sink/messages/heartbeat_message.h"
#include "sink/messages/net_sink_message.h"
#include "sink/raw_socket/protocol/raw_socket_format.h"
#include "sink/raw_socket/protocol/raw_socket_protocol.h"
#include "support/bench_records.h"

namespace qelto {
namespace kesp {
namespace bench {
namespace {

// `ip` must be dotted IPv4 text, as no name is looked up. inet_addr already returns network byte
// order, so the port alone is swapped here.
sockaddr_in Address(const std::string& ip, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = inet_addr(ip.c_str());
  return address;
}

void EnableOption(int fd, int level, int name) {
  int on = 1;
  setsockopt(fd, level, name, &on, sizeof(on));
}

// A UDP socket bound to `at` (joined to its group when it names one), with
// the library's receive buffer.  -1 on failure, after a message.
int ListeningSocket(const Endpoint& at, bool nonblocking) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  EnableOption(fd, SOL_SOCKET, SO_REUSEADDR);
  // Both reuse options have to be set before bind. They let several sockets hold the group port at
  // once, provided the others set them too, and each joined socket then gets its own copy of a
  // group datagram.
  if (at.group) EnableOption(fd, SOL_SOCKET, SO_REUSEPORT);
  int size = kReceiveBufferBytes;
  // The kernel caps this at net.core.rmem_max, so the size in effect can be smaller than the 4 MiB
  // asked for.
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  // Binds to the wildcard address in both cases; `at.ip` matters here just for the group join
  // below.
  sockaddr_in local = Address("0.0.0.0", at.port);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
    std::fprintf(stderr, "bench: bind %u failed: %s\n", at.port, std::strerror(errno));
    close(fd);
    return -1;
  }
  if (at.group) {
    ip_mreq membership{};
    membership.imr_multiaddr.s_addr = inet_addr(at.ip.c_str());
    // INADDR_ANY leaves the choice of interface to the kernel's routing.
    membership.imr_interface.s_addr = htonl(INADDR_ANY);
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)) != 0) {
      std::fprintf(stderr, "bench: join %s failed: %s\n", at.ip.c_str(), std::strerror(errno));
      close(fd);
      return -1;
    }
  }
  // Reads the present flags first so that adding O_NONBLOCK keeps the others.
  if (nonblocking) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
  return fd;
}

// Splits the time as timeval wants it: 1500 ms becomes 1 s and 500000 us. A recv that times out
// returns -1, which gives the calling loop a chance to look at its stop flag or deadline.
void SetReceiveTimeout(int fd, int milliseconds) {
  timeval timeout{milliseconds / 1000, (milliseconds % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
}

// Sorts the caller's vector in place and picks by index: of 200 samples, p50 is element 100 and
// p99 element 198. No samples give zeros, so `samples` must be read to tell that from a real zero.
void Percentiles(std::vector<uint64_t>* samples, LatencyResult* out) {
  std::sort(samples->begin(), samples->end());
  const size_t n = samples->size();
  out->samples = n;
  out->p50_ns = n > 0 ? (*samples)[n / 2] : 0;
  out->p99_ns = n > 0 ? (*samples)[std::min(n - 1, n * 99 / 100)] : 0;
}

// Sleeping to an absolute time means that a signal can restart the wait without lengthening it,
// and that a deadline already past returns at once. 2500000000 ns becomes 2 s and 500000000 ns.
void SleepUntil(uint64_t deadline_ns) {
  timespec at{static_cast<time_t>(deadline_ns / 1000000000ull),
              static_cast<long>(deadline_ns % 1000000000ull)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
  }
}

// Needs a single calling thread per `counters`: the test for the first datagram and the store of
// its time are separate steps. The count goes up last, so the zero test holds for the first call
// alone.
void Count(ReceiveCounters* counters, size_t len) {
  const uint64_t now = MonotonicNs();
  if (counters->delivered.load(std::memory_order_relaxed) == 0) {
    counters->first_ns.store(now, std::memory_order_relaxed);
  }
  counters->last_ns.store(now, std::memory_order_relaxed);
  counters->bytes.fetch_add(len, std::memory_order_relaxed);
  counters->delivered.fetch_add(1, std::memory_order_relaxed);
}

// The queue baselines.  The reading thread drains the socket after each
// edge-triggered event; the consuming thread takes one datagram at a time.
class QueueBaseline {
 public:
  QueueBaseline(bool recycle, ReceiveCounters* counters) : recycle_(recycle), counters_(counters) {}

  // `fd` must be non-blocking, since the drain loop ends when recv fails on an empty socket.
  // Returns after the consumer has counted what was queued and been joined.
  void Run(int fd) {
    std::thread consumer([this] { Consume(); });
    int epoll_fd = epoll_create(1);
    epoll_event event{};
    // Edge-triggered: an event reports new arrivals, not data left over. The socket must therefore
    // be read until recv fails, or the remainder would wait for the next datagram to arrive.
    event.events = EPOLLIN | EPOLLET;
    event.data.fd = fd;
    epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event);
    counters_->ready = true;
    // The buffer in hand for the next recv. It survives a failed recv, so the end of a drain costs
    // no allocation.
    char* spare = nullptr;
    while (!counters_->stop.load(std::memory_order_relaxed)) {
      epoll_event ready[16];
      // The 100 ms limit lets an idle thread notice `stop`.
      if (epoll_wait(epoll_fd, ready, 16, 100) <= 0) continue;
      for (;;) {
        if (spare == nullptr) spare = TakeBuffer();
        ssize_t n = recv(fd, spare, kDatagramBuffer, 0);
        if (n < 0) break;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          queue_.emplace_back(spare, static_cast<size_t>(n));
        }
        cond_.notify_one();
        // The queue owns the buffer now; clearing the pointer makes the next pass take another
        // one.
        spare = nullptr;
      }
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Set under the mutex so that the consumer cannot miss it between testing its condition and
      // going to sleep.
      done_ = true;
    }
    cond_.notify_one();
    consumer.join();
    // A buffer still in hand was never queued, so the consumer cannot have freed it. Null is fine
    // for delete[].
    delete[] spare;
    close(epoll_fd);
  }

 private:
  // With recycling, an empty free list falls through to new, so the pool grows to the largest
  // number of buffers in use at once and then stops allocating.
  char* TakeBuffer() {
    if (recycle_) {
      std::lock_guard<std::mutex> lock(free_mutex_);
      if (!free_.empty()) {
        char* buffer = free_.back();
        free_.pop_back();
        return buffer;
      }
    }
    return new char[kDatagramBuffer];
  }

  void Consume() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      cond_.wait(lock, [this] { return done_ || !queue_.empty(); });
      // Waking with an empty queue can only mean `done_`. Testing the queue rather than the flag
      // makes the thread finish what is still queued before it leaves.
      if (queue_.empty()) break;
      std::pair<char*, size_t> datagram = queue_.front();
      queue_.pop_front();
      // Counting and freeing run unlocked so that the reading thread can go on queueing meanwhile.
      lock.unlock();
      Count(counters_, datagram.second);
      if (recycle_) {
        std::lock_guard<std::mutex> free_lock(free_mutex_);
        free_.push_back(datagram.first);
      } else {
        delete[] datagram.first;
      }
      lock.lock();
    }
    // No lock is needed: `done_` is set after the reading thread's last TakeBuffer, and this
    // thread is the one that fills the list.
    for (char* buffer : free_) delete[] buffer;
  }

  const bool recycle_;
  ReceiveCounters* const counters_;
  std::mutex mutex_;
  // mutex_ guards the following.
  std::condition_variable cond_;
  // Each entry owns its buffer and carries the number of bytes received in it.
  std::deque<std::pair<char*, size_t>> queue_;
  bool done_ = false;
  std::mutex free_mutex_;
  // free_mutex_ guards the following.
  std::vector<char*> free_;
};

// The records a sender sent last, for answering requests: `count` prebuilt
// records used in turn, record i in slot i % count, so that stamping a slot
// for a new record is what drops the oldest, and the sending path copies
// nothing.  The sending thread stamps a slot under its mutex and sends from
// it without the lock (only stamping writes to the packets); the answering
// thread looks a record up and sends from it under the lock.
class RecentRecords {
 public:
  // `count` must be at least 1, because Stamp takes the sequence number modulo the number of
  // slots. Slots are held by pointer since a mutex cannot be moved when the vector grows.
  RecentRecords(size_t count, const std::string& receiver_uuid, size_t content_size,
                const std::string& ip, uint16_t port) {
    for (size_t i = 0; i < count; ++i) {
      slots_.push_back(std::make_unique<Slot>());
      slots_.back()->record = BuildRecord(receiver_uuid, content_size, ip, port);
    }
  }
  RecentRecords(const RecentRecords&) = delete;
  RecentRecords& operator=(const RecentRecords&) = delete;

  // Sending thread: stamps the slot of record `seq` as StampRecord does and
  // returns its packets, valid until the record `seq + count` is stamped.
  const RecordPackets& Stamp(uint64_t seq, uint64_t payload_index, uint64_t send_ns) {
    // With 5 slots, record 7 lands in slot 2 and replaces record 2.
    Slot& slot = *slots_[seq % slots_.size()];
    std::lock_guard<std::mutex> lock(slot.mutex);
    StampRecord(payload_index, seq, send_ns, &slot.record);
    return slot.record;
  }

  // Answering thread: sends each packet `request` names, once, from the
  // kept record of its uuid to the address it names, through `fd`.
  void Answer(int fd, const RawSocketRequestData& request, SendCounters* out) {
    out->requests.fetch_add(1, std::memory_order_relaxed);
    // The set drops repeated ids: a request for packets 3, 3 and 4 sends two packets.
    const std::set<uint16_t> asked(request.pack_ids.begin(), request.pack_ids.end());
    const sockaddr_in to = Address(request.ip, request.port);
    for (const auto& slot : slots_) {
      // Held through the sends below, so the record cannot be re-stamped halfway through an
      // answer. The sending thread waits if it needs this slot in the meantime.
      std::lock_guard<std::mutex> lock(slot->mutex);
      const auto& datagrams = slot->record.datagrams;
      if (datagrams.empty() || !HasUuid(*datagrams[0], request.uuid)) continue;
      for (uint16_t pack_id : asked) {
        // Packet ids are zero-based indexes into the record, so an id equal to the packet count is
        // already out of range.
        if (pack_id >= datagrams.size()) {
          out->packets_not_kept.fetch_add(1, std::memory_order_relaxed);
        } else if (sendto(fd, datagrams[pack_id]->data.get(),
                          static_cast<size_t>(datagrams[pack_id]->len), 0,
                          reinterpret_cast<const sockaddr*>(&to), sizeof(to)) < 0) {
          out->failed_sends.fetch_add(1, std::memory_order_relaxed);
        } else {
          out->packets_resent.fetch_add(1, std::memory_order_relaxed);
        }
      }
      return;
    }
    // No slot holds this uuid, for instance because newer records took its place; each distinct id
    // asked for counts as not kept.
    out->packets_not_kept.fetch_add(asked.size(), std::memory_order_relaxed);
  }

 private:
  struct Slot {
    std::mutex mutex;
    // mutex guards the stamps in the record's packets.
    RecordPackets record;
  };

  static bool HasUuid(const RawData& datagram, const std::string& uuid) {
    // Both lengths are checked before memcmp, which would otherwise read past a short uuid or a
    // short datagram.
    return uuid.size() == raw_socket_format::kUuidSize &&
           static_cast<size_t>(datagram.len) >=
               raw_socket_format::kUuidOffset + raw_socket_format::kUuidSize &&
           std::memcmp(datagram.data.get() + raw_socket_format::kUuidOffset, uuid.data(),
                       raw_socket_format::kUuidSize) == 0;
  }

  std::vector<std::unique_ptr<Slot>> slots_;
};

// The answering thread of a sender: takes the requests that come back to
// `fd` until `out->stop`, or `plan.max_answer_ms` after the last send.
void AnswerRequests(int fd, const SendPlan& plan, RecentRecords* recent, SendCounters* out) {
  // Short, so that the stop and the end of answering are seen promptly.
  SetReceiveTimeout(fd, 10);
  RawSocketProtocol protocol;
  // A request keeps no reference to its datagram: one buffer serves them all.
  auto datagram = std::make_shared<RawData>(static_cast<int32_t>(kDatagramBuffer));
  // At most one entry per record sent.
  std::set<std::string> asked_uuids;
  const uint64_t answer_ns = plan.max_answer_ms * 1000000ull;
  while (!out->stop.load(std::memory_order_relaxed)) {
    // `sent` must be tested before `end_ns` is read. RunSender stores the end time first, so
    // seeing `sent` guarantees a real time here; a zero end time would look long expired and stop
    // the answering at once.
    if (out->sent.load() && MonotonicNs() - out->end_ns.load() > answer_ns) break;
    ssize_t n = recv(fd, datagram->data.get(), kDatagramBuffer, 0);
    if (n <= 0) continue;
    datagram->SetLen(static_cast<int32_t>(n));
    auto request = std::dynamic_pointer_cast<RawSocketRequestData>(protocol.ParseData(datagram));
    // The cast gives null for anything that did not parse as a request, and such datagrams are
    // passed over.
    if (!request) continue;
    // insert reports true for a uuid's first request alone: three requests for one record add 1 to
    // `records_asked` and 3 to `requests`.
    if (asked_uuids.insert(request->uuid).second) {
      out->records_asked.fetch_add(1, std::memory_order_relaxed);
    }
    recent->Answer(fd, *request, out);
  }
}

}  // namespace

// Must be called before the fork that is to share it: parent and child then see each other's
// writes. The region is released with munmap, not delete, as MeasurePingPong does.
SharedRegion* MapSharedRegion() {
  void* memory = mmap(nullptr, sizeof(SharedRegion), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) {
    std::perror("bench: mmap");
    std::exit(1);
  }
  // Constructs the object in the mapped pages, so its atomics are initialised before another
  // process uses them.
  return new (memory) SharedRegion();
}

bool LearnReceiver(int timeout_ms, ReceiverIdentity* identity) {
  Endpoint group{kGroupIp, kGroupPort, true};
  int fd = ListeningSocket(group, false);
  if (fd < 0) return false;
  // Bounds each wait, so the deadline is overrun by about 100 ms at most when nothing arrives.
  SetReceiveTimeout(fd, 100);
  RawSocketProtocol protocol;
  const uint64_t deadline = MonotonicNs() + static_cast<uint64_t>(timeout_ms) * 1000000ull;
  bool found = false;
  while (!found && MonotonicNs() < deadline) {
    auto datagram = std::make_shared<RawData>(static_cast<int32_t>(kDatagramBuffer));
    ssize_t n = recv(fd, datagram->data.get(), kDatagramBuffer, 0);
    if (n <= 0) continue;
    datagram->SetLen(static_cast<int32_t>(n));
    auto packet = std::dynamic_pointer_cast<RawSocketNormalData>(protocol.ParseData(datagram));
    // The payload is decoded straight from one packet, without reassembly, so one that spans
    // several packets is skipped.
    if (!packet || packet->pack_num != 1) continue;
    HeartbeatMessage heartbeat;
    if (!heartbeat.Decode(std::string(packet->data, packet->data_len))) continue;
    if (heartbeat.is_stopping_) continue;
    identity->uuid = FieldText(heartbeat.uuid_);
    identity->ip = FieldText(heartbeat.ip_);
    identity->port = heartbeat.port_;
    // 36 characters is the length of a uuid in text form. An incomplete identity keeps the search
    // going, so after a false return `identity` may hold fields of a rejected heartbeat.
    found = identity->uuid.size() == 36 && identity->port != 0;
  }
  close(fd);
  return found;
}

void RunSender(const SendPlan& plan, const std::atomic<bool>& go, SendCounters* out) {
  // Pacing sleeps of 100 us must not stretch by the default 50 us slack.
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  // Port 0 lets the kernel choose. Binding now, not at the first sendto, makes the port known in
  // time to be built into the packets as the address for requests.
  sockaddr_in local = Address("0.0.0.0", 0);
  bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local));
  socklen_t local_len = sizeof(local);
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len);
  // Group datagrams leave from the address the packets name, as the
  // library's own senders' do: on a namespace with loopback alone they would
  // otherwise carry no usable source, and a receiver asks again only at an
  // address its packets came from.
  if (plan.to.group) {
    in_addr interface_address{};
    interface_address.s_addr = inet_addr(plan.source_ip.c_str());
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &interface_address, sizeof(interface_address));
  }
  // Requests for missing packets come back to this socket; a sender that
  // does not answer them measures the receiver, not recovery.
  RecentRecords recent(plan.answer_requests ? std::max<size_t>(1, plan.kept_records) : 1,
                       plan.receiver_uuid, plan.content_size, plan.source_ip,
                       ntohs(local.sin_port));
  std::thread answering;
  if (plan.answer_requests) {
    // The thread borrows `recent` and `plan` and shares the socket, so it has to be joined before
    // this function returns.
    answering = std::thread([fd, &recent, &plan, out] { AnswerRequests(fd, plan, &recent, out); });
  }
  const sockaddr_in to = Address(plan.to.ip, plan.to.port);
  // Raised after the packets are built, which keeps that cost out of the measured time.
  out->ready = true;
  while (!go.load()) usleep(100);

  const uint64_t start = MonotonicNs();
  const uint64_t give_up = start + plan.max_duration_ms * 1000000ull;
  out->start_ns = start;
  // Gives each sender its own range of 2^40 payload indexes: sender 2 starts at 2199023255552.
  const uint64_t uuid_base = static_cast<uint64_t>(plan.sender_index) << 40;
  uint64_t datagram_count = 0;
  for (uint64_t i = 0; i < plan.records; ++i) {
    // Due times count from the start, not from the previous send, so a late record does not push
    // back the rest. At 1000 records per second, record 3 is due 3000000 ns after the start.
    if (plan.rate > 0) SleepUntil(start + i * 1000000000ull / plan.rate);
    const uint64_t now = MonotonicNs();
    if (now > give_up) break;
    // A zero send time marks the record as untimed, and the receiver's tally then takes no latency
    // sample from it.
    const RecordPackets& record = recent.Stamp(i, uuid_base + i, plan.timed ? now : 0);
    bool whole = true;
    for (const auto& datagram : record.datagrams) {
      // The last packet is excluded before the counter moves. With `withhold_every` 3 and four
      // packets per record, the counter reaches 3 at the third packet, which is withheld; the
      // fourth is sent uncounted. A withheld packet stays in its slot for Answer to send, and its
      // record still counts as whole.
      if (plan.withhold_every > 0 && datagram != record.datagrams.back() &&
          ++datagram_count % plan.withhold_every == 0) {
        continue;
      }
      if (sendto(fd, datagram->data.get(), static_cast<size_t>(datagram->len), 0,
                 reinterpret_cast<const sockaddr*>(&to), sizeof(to)) < 0) {
        whole = false;
        out->failed_sends.fetch_add(1, std::memory_order_relaxed);
      } else {
        out->datagrams.fetch_add(1, std::memory_order_relaxed);
      }
      if (plan.pause_ns > 0) {
        timespec left{0, plan.pause_ns};
        // nanosleep writes the time left back into `left`, so an interrupted pause resumes rather
        // than restarts. `pause_ns` must stay below one second, the limit of the nanosecond field.
        while (nanosleep(&left, &left) == -1 && errno == EINTR) {
        }
      }
    }
    if (whole) out->records.fetch_add(1, std::memory_order_relaxed);
  }
  out->end_ns = MonotonicNs();
  // Stored after `end_ns`, which the answering thread reads as soon as it sees this flag.
  out->sent = true;
  // Joined before the socket is closed and `recent` is destroyed, as the thread uses both. This
  // can last until `stop` or the end of `max_answer_ms`.
  if (answering.joinable()) answering.join();
  close(fd);
}

const char* BaselineName(BaselineKind kind) {
  switch (kind) {
    case BaselineKind::kFreshQueue:
      return "queue, fresh buffers";
    case BaselineKind::kRecycledQueue:
      return "queue, recycled buffers";
    case BaselineKind::kBlockingLoop:
      return "blocking recv loop";
  }
  return "?";
}

void RunBaselineReceiver(BaselineKind kind, const Endpoint& at, ReceiveCounters* counters) {
  const bool blocking = kind == BaselineKind::kBlockingLoop;
  int fd = ListeningSocket(at, !blocking);
  // Ends the whole process, not just this receiver.
  if (fd < 0) std::exit(1);
  if (!blocking) {
    QueueBaseline(kind == BaselineKind::kRecycledQueue, counters).Run(fd);
  } else {
    SetReceiveTimeout(fd, 50);
    std::vector<char> buffer(kDatagramBuffer);
    counters->ready = true;
    while (!counters->stop.load(std::memory_order_relaxed)) {
      ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
      // An empty UDP datagram makes recv return 0 and is counted like another; a time-out returns
      // -1 and is not.
      if (n >= 0) Count(counters, static_cast<size_t>(n));
    }
  }
  close(fd);
}

void MeasurePingPong(int rounds, LatencyResult* out) {
  constexpr uint16_t kEchoPort = 19600;
  // Mapped before the fork, so the child's `ready` and this process's `stop` reach the other side.
  SharedRegion* shared = MapSharedRegion();
  pid_t echo = ForkChild([shared] {
    int fd = ListeningSocket(Endpoint{kLoopbackIp, kEchoPort, false}, false);
    SetReceiveTimeout(fd, 100);
    shared->receiver.ready = true;
    char buffer[2048];
    while (!shared->receiver.stop.load()) {
      sockaddr_in from{};
      socklen_t from_len = sizeof(from);
      ssize_t n =
          recvfrom(fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n > 0) {
        sendto(fd, buffer, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&from),
               from_len);
      }
    }
    close(fd);
  });
  while (!shared->receiver.ready.load()) usleep(1000);
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  SetReceiveTimeout(fd, 100);
  const sockaddr_in to = Address(kLoopbackIp, kEchoPort);
  char datagram[150] = {};
  std::vector<uint64_t> one_way;
  // The first tenth of extra rounds is thrown away: for 1000 rounds, 1100 are sent and the first
  // 100 not recorded.
  const int warmup = rounds / 10;
  for (int i = 0; i < rounds + warmup; ++i) {
    const uint64_t sent = MonotonicNs();
    sendto(fd, datagram, sizeof(datagram), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    // A round with no echo within 100 ms leaves no sample, so `out->samples` can be below
    // `rounds`.
    if (recv(fd, datagram, sizeof(datagram), 0) <= 0) continue;
    // Halving assumes that both directions take equally long; the echo's own turnaround is
    // included.
    if (i >= warmup) one_way.push_back((MonotonicNs() - sent) / 2);
  }
  close(fd);
  shared->receiver.stop = true;
  // The child sees `stop` within about 100 ms. It must be gone before the results are read and the
  // region unmapped here.
  WaitChild(echo);
  Percentiles(&one_way, out);
  munmap(shared, sizeof(SharedRegion));
}

void MeasureQueueHandOff(int rounds, LatencyResult* out) {
  std::mutex mutex;
  std::condition_variable cond;
  std::deque<uint64_t> queue;
  bool done = false;
  std::vector<uint64_t> samples;
  samples.reserve(static_cast<size_t>(rounds));
  std::thread consumer([&] {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      cond.wait(lock, [&] { return done || !queue.empty(); });
      if (queue.empty()) return;
      const uint64_t sent = queue.front();
      queue.pop_front();
      // The sample spans the producer's unlock and notify as well as the wake-up and relocking
      // here. `samples` is written by this thread alone and read after the join.
      samples.push_back(MonotonicNs() - sent);
    }
  });
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  for (int i = 0; i < rounds; ++i) {
    // Far enough apart that the consumer is asleep for each hand-off, as a
    // receiver at a moderate rate is.
    SleepUntil(MonotonicNs() + 100000);
    {
      std::lock_guard<std::mutex> lock(mutex);
      queue.push_back(MonotonicNs());
    }
    cond.notify_one();
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  cond.notify_one();
  consumer.join();
  Percentiles(&samples, out);
}

void MeasurePause(unsigned long slack_ns, int rounds, LatencyResult* out) {
  // Saved so that the caller's thread gets its own slack back at the end. A `slack_ns` of 0 would
  // select the thread's default slack, not none.
  const unsigned long old_slack = static_cast<unsigned long>(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0));
  prctl(PR_SET_TIMERSLACK, slack_ns, 0, 0, 0);
  std::vector<uint64_t> samples;
  for (int i = 0; i < rounds; ++i) {
    const uint64_t before = MonotonicNs();
    // 1000 ns. The sample also takes in the system call and the wake-up, so it comes out longer
    // than that.
    timespec left{0, 1000};
    while (nanosleep(&left, &left) == -1 && errno == EINTR) {
    }
    samples.push_back(MonotonicNs() - before);
  }
  prctl(PR_SET_TIMERSLACK, old_slack, 0, 0, 0);
  Percentiles(&samples, out);
}

// `milliseconds` must be positive: with 0 no copy runs and the result is zero divided by zero.
double MeasureMemcpyMBps(int milliseconds) {
  constexpr size_t kBlock = 1 << 20;
  std::vector<char> from(kBlock, 'a');
  std::vector<char> to(kBlock, 'b');
  const uint64_t start = MonotonicNs();
  const uint64_t end = start + static_cast<uint64_t>(milliseconds) * 1000000ull;
  uint64_t copies = 0;
  uint64_t now = start;
  while (now < end) {
    // Reads the clock once per 16 copies, so that its cost hardly shows. The run may pass `end` by
    // up to one such batch.
    for (int i = 0; i < 16; ++i) {
      std::memcpy(to.data(), from.data(), kBlock);
      // Feeds copied bytes back into the source, so that the copies have a visible use and are not
      // optimised away.
      from[static_cast<size_t>(i)] = to[kBlock - 1 - static_cast<size_t>(i)];
      ++copies;
    }
    now = MonotonicNs();
  }
  // MB here means 10^6 bytes, while a block has 1048576: 10000 copies in one second give 10485.76.
  return static_cast<double>(copies) * static_cast<double>(kBlock) / 1e6 /
         (static_cast<double>(now - start) / 1e9);
}

pid_t ForkChild(const std::function<void()>& body) {
  // Output still buffered at the fork would be copied into the child and printed twice.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    std::perror("bench: fork");
    std::exit(1);
  }
  if (pid == 0) {
    // A child never outlives the driver.
    prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    body();
    std::fflush(nullptr);
    // _exit skips exit handlers and static destructors inherited from the parent, and stdio
    // flushing too, hence the explicit flush before it.
    _exit(0);
  }
  return pid;
}

// wait4 reports the usage of this one child, where getrusage would sum over the children waited
// for. The exit status is not passed on, and a failure other than EINTR returns zeroed usage.
rusage WaitChild(pid_t pid) {
  rusage usage{};
  int status = 0;
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  return usage;
}

}  // namespace bench
}  // namespace kesp
}  // namespace qelto
