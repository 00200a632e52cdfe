#include "sink/raw_socket/connection/udp_connection/udp_server_impl/udp_server_unix.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>
#include <algorithm>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "common/kesp_log.h"
#include "common/thread_start.h"

namespace qelto {
namespace kesp {

// The set-up steps of one kind, in the order they run, each with the exact
// message its failure logs.  A step whose message is null is not taken.
struct UdpServerUnix::SocketSetup {
  const char* make_socket;
  const char* reuse_addr;
  const char* reuse_port;
  // Null: a failed bind throws BindFailedException and logs nothing.
  const char* bind;
  const char* multicast_loop;
  const char* add_membership;
  const char* get_flags;
  // Logged with the flags read, not errno.
  const char* set_flags;
};

namespace {

// Messages carry errno (or the flags) only where their text has room for it.
void LogStepFailure(const char* format, int value) {
  if (std::strchr(format, '%') != nullptr) {
    KESP_LOG_ERROR(format, value);
  } else {
    KESP_LOG_ERROR(format);
  }
}

bool EnableOption(int fd, int level, int name) {
  int on = 1;
  return setsockopt(fd, level, name, &on, sizeof(on)) == 0;
}

// Asks for a kernel receive buffer of `bytes`.  The kernel caps the request
// at net.core.rmem_max (212992 bytes on a stock kernel, a few dozen large
// datagrams); a process allowed to administer the network overrides the cap.
// Neither outcome is a set-up failure: a smaller buffer only drops bursts
// sooner.
void SizeReceiveBuffer(int fd, int bytes) {
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
  int granted = 0;
  socklen_t granted_len = sizeof(granted);
  // The kernel reports twice the size it was given (its bookkeeping share).
  if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &granted_len) == 0 && granted / 2 < bytes) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof(bytes));
  }
}

// The monotonic clock at the resolution of the system's tick (a few
// milliseconds), in nanoseconds: read between two callbacks, where the
// precise clock would cost more than a small record's parse.
int64_t CoarseNowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

UdpServerUnix::UdpServerUnix(std::string ip, int32_t port, RecvCallback recv_callback, int32_t kind)
    : UdpServerConnection(std::move(ip), port, std::move(recv_callback)),
      udp_server_type_(kind),
      buffer_pool_(RecvBufferPool::Create(kRecvBufferSize, kPooledBuffers)) {}

UdpServerUnix::~UdpServerUnix() {
  // The registration goes first: once RemoveIoData returns, the watcher's
  // thread is out of OnSocketReadable and never enters it again.  Removing
  // it before the close keeps the descriptor's number from being reused
  // meanwhile.
  if (std::shared_ptr<IOWatcher> watcher = watcher_.lock()) watcher->RemoveIoData(sock_fd_);
  if (delivery_thread_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(queue_mutex_);
      stop_ = true;
    }
    queue_cond_.notify_all();
    // Shutting the socket's reading down wakes a wait on it, even for an
    // unconnected datagram socket (the call then reports ENOTCONN, and
    // still wakes it); the wait's time-out is the fallback.
    shutdown(sock_fd_, SHUT_RD);
    delivery_thread_.join();
  }
  if (sock_fd_ >= 0) close(sock_fd_);
}

bool UdpServerUnix::Init(std::shared_ptr<IOWatcher> watcher) {
  if (sock_fd_ >= 0) {
    // A second thread would replace a running one (std::terminate).
    KESP_LOG_ERROR("UdpServerUnix::Init called again fd %d", sock_fd_);
    return false;
  }
  const SocketSetup* setup = SetupFor(udp_server_type_);
  if (setup == nullptr || !MakeSocket(*setup)) {
    KESP_LOG_ERROR("UdpServerUnix::Init MakeSocket failed. udp_server_type_ %d", udp_server_type_);
    return false;
  }
  // Registered disarmed: the watcher reports the socket only while the
  // delivery thread has it read on (Arm).  Through u64, so that the
  // descriptor is the low half of the data, where the watcher reads it, on
  // a big-endian machine too.
  disarmed_.fd = sock_fd_;
  disarmed_.event.events = 0;
  disarmed_.event.data.u64 = static_cast<uint32_t>(sock_fd_);
  armed_event_ = disarmed_;
  armed_event_.event.events = EPOLLIN | EPOLLET;
  queued_.slots.resize(kMaxQueuedDatagrams);
  if (watcher != nullptr &&
      watcher->AddIoData(disarmed_, [this](const IOEvent& ready) { OnSocketReadable(ready); })) {
    watcher_ = watcher;
  }
  if (!StartThread(delivery_thread_, [this] { DeliveryLoop(); })) {
    KESP_LOG_ERROR("UdpServerUnix::Init thread creation failed fd %d errno %d", sock_fd_, errno);
    if (watcher != nullptr && watcher_.lock() != nullptr) watcher->RemoveIoData(sock_fd_);
    watcher_.reset();
    close(sock_fd_);
    sock_fd_ = -1;
    return false;
  }
  return true;
}

bool UdpServerUnix::MakeSocket(const SocketSetup& setup) {
  sock_fd_ = socket(AF_INET, SOCK_DGRAM, 0);
  if (sock_fd_ < 0) {
    LogStepFailure(setup.make_socket, errno);
    return false;
  }
  SizeReceiveBuffer(sock_fd_, kSocketReceiveBuffer);
  // Each datagram read then carries the kernel's count of the datagrams it
  // dropped for a full buffer; without it (an old kernel) drops go
  // uncounted, which is no reason to fail.
  EnableOption(sock_fd_, SOL_SOCKET, SO_RXQ_OVFL);
  if (setup.reuse_addr != nullptr && !EnableOption(sock_fd_, SOL_SOCKET, SO_REUSEADDR)) {
    LogStepFailure(setup.reuse_addr, errno);
    return false;
  }
  if (setup.reuse_port != nullptr && !EnableOption(sock_fd_, SOL_SOCKET, SO_REUSEPORT)) {
    LogStepFailure(setup.reuse_port, errno);
    return false;
  }

  AttachSocketFilter();

  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = htons(static_cast<uint16_t>(port_));
  if (bind(sock_fd_, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
    if (setup.bind == nullptr) throw BindFailedException();
    LogStepFailure(setup.bind, errno);
    return false;
  }

  if (setup.multicast_loop != nullptr && !EnableOption(sock_fd_, IPPROTO_IP, IP_MULTICAST_LOOP)) {
    LogStepFailure(setup.multicast_loop, errno);
    return false;
  }
  if (setup.add_membership != nullptr) {
    // On the interface of the designated address: left to the routing
    // table, a host with two networks would listen on the one its default
    // route uses while announcing the other's address.
    ip_mreq membership{};
    membership.imr_multiaddr.s_addr = inet_addr(ip_.c_str());
    membership.imr_interface.s_addr =
        interface_ip_.empty() ? htonl(INADDR_ANY) : inet_addr(interface_ip_.c_str());
    if (setsockopt(sock_fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)) != 0) {
      LogStepFailure(setup.add_membership, errno);
      return false;
    }
    // A socket bound to the group's port would otherwise also receive every
    // other group that any socket of the host joined.  Kernels without the
    // option deliver all of them, which is no reason to fail.
    int off = 0;
    setsockopt(sock_fd_, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof(off));
  }

  // Non-blocking from the start, so that no read can hang before the
  // delivery thread runs; that thread, which reads only when it has nothing
  // else to do, then waits in its reads (see DeliveryLoop).
  int flags = fcntl(sock_fd_, F_GETFL, 0);
  if (flags < 0) {
    LogStepFailure(setup.get_flags, errno);
    return false;
  }
  if (fcntl(sock_fd_, F_SETFL, flags | O_NONBLOCK) < 0) {
    LogStepFailure(setup.set_flags, flags);
    return false;
  }
  return true;
}

void UdpServerUnix::AttachSocketFilter() {
  if (socket_filter_.empty()) return;
  sock_fprog program{};
  program.len = static_cast<unsigned short>(socket_filter_.size());
  program.filter = socket_filter_.data();
  // Without the filter every datagram still arrives and is judged here, at
  // a higher cost: no reason to fail.
  if (setsockopt(sock_fd_, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof(program)) != 0) {
    KESP_LOG_ERROR("UdpServerUnix::Init setsockopt SO_ATTACH_FILTER failed fd %d errno %d",
                   sock_fd_, errno);
    return;
  }
  filtered_ = true;
  int granted = 0;
  socklen_t granted_len = sizeof(granted);
  // Without the size every drop counts as an overflow.
  if (getsockopt(sock_fd_, SOL_SOCKET, SO_RCVBUF, &granted, &granted_len) == 0 && granted > 0) {
    receive_buffer_ = static_cast<uint64_t>(granted);
  }
}

void UdpServerUnix::WaitForDatagrams() {
  pollfd ready{sock_fd_, POLLIN, 0};
  // Level-triggered: a datagram that came while callbacks ran ends the wait
  // at once.  A failed wait (EINTR, or a transient ENOMEM) only sends the
  // caller round its loop again.
  poll(&ready, 1, kStopCheckMs);
}

bool UdpServerUnix::ReadInto(ReadAhead& queue, bool wait,
                             std::vector<std::shared_ptr<RawData>>& spares, size_t limit) {
  const size_t capacity = queue.slots.size();
  const size_t end = std::min(capacity, queue.count + limit);
  // One recvmmsg takes up to kRecvBatch datagrams, each into a buffer of
  // its own; buffers it did not fill stay in `spares` for the next read.
  mmsghdr messages[kRecvBatch];
  iovec vectors[kRecvBatch];
  // Where the kernel reports its drop count (SO_RXQ_OVFL).
  alignas(cmsghdr) char controls[kRecvBatch][CMSG_SPACE(sizeof(uint32_t))];
  // Where each datagram came from, handed on with its bytes.
  sockaddr_in sources[kRecvBatch];
  for (;;) {
    // Without memory for more buffers the ones at hand are read into; with
    // none, the rest waits in the socket (the kernel drops, and counts, what
    // does not fit) until the next read.
    try {
      buffer_pool_->TakeUpTo(kRecvBatch, &spares);
    } catch (const std::bad_alloc&) {
    }
    const size_t room = end - std::min(end, queue.count);
    if (room == 0) return true;
    const size_t batch = std::min({kRecvBatch, room, spares.size()});
    if (batch == 0) return false;
    for (size_t i = 0; i < batch; ++i) {
      vectors[i].iov_base = spares[i]->data.get();
      vectors[i].iov_len = static_cast<size_t>(kRecvBufferSize);
      messages[i] = mmsghdr{};
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
      messages[i].msg_hdr.msg_name = &sources[i];
      messages[i].msg_hdr.msg_namelen = sizeof(sources[i]);
      messages[i].msg_hdr.msg_control = controls[i];
      messages[i].msg_hdr.msg_controllen = sizeof(controls[i]);
    }
    // Waiting, the call returns once one datagram is in, with those that
    // came with it; later calls of the same read take only what is there.
    const int received = recvmmsg(sock_fd_, messages, static_cast<unsigned>(batch),
                                  wait ? MSG_WAITFORONE : MSG_DONTWAIT, nullptr);
    if (received < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        KESP_LOG_ERROR("UdpServerUnicastUnix::Init recv is -1");
      } else {
        EndSpan();
      }
      return false;
    }
    // An empty datagram keeps len 0; a longer one than the buffer was cut.
    const auto arrival = std::chrono::system_clock::now();
    for (int i = 0; i < received; ++i) {
      std::shared_ptr<RawData>& datagram = spares[static_cast<size_t>(i)];
      datagram->SetLen(static_cast<int32_t>(messages[i].msg_len));
      datagram->arrival = arrival;
      datagram->source = DatagramSource();
      if (messages[i].msg_hdr.msg_namelen >= sizeof(sockaddr_in) &&
          sources[i].sin_family == AF_INET) {
        datagram->source.ip = ntohl(sources[i].sin_addr.s_addr);
        datagram->source.port = ntohs(sources[i].sin_port);
      }
      queue.slots[(queue.first + queue.count++) % capacity] = std::move(datagram);
    }
    // The count is the socket's running total, so the last datagram's says
    // all.
    if (received > 0) {
      const uint32_t dropped = CountKernelDrops(messages[received - 1].msg_hdr);
      const bool filter_only = filtered_ && FilterOnlyDropped(messages, received);
      if (dropped > 0 && !filter_only && overflow_callback_) overflow_callback_(dropped);
    }
    spares.erase(spares.begin(), spares.begin() + received);
    // A short batch emptied the socket; what came since, the next wait sees.
    if (static_cast<size_t>(received) < batch) {
      EndSpan();
      return false;
    }
    wait = false;
  }
}

uint32_t UdpServerUnix::CountKernelDrops(msghdr& message) {
  uint32_t dropped = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SO_RXQ_OVFL) continue;
    uint32_t total = 0;
    std::memcpy(&total, CMSG_DATA(c), sizeof(total));
    // A running total that wraps at 2^32.
    dropped += total - kernel_drops_;
    kernel_drops_ = total;
  }
  return dropped;
}

bool UdpServerUnix::FilterOnlyDropped(const mmsghdr* messages, int received) {
  // The kernel drops a datagram for room only while those it holds charge
  // more than the receive buffer.  Every datagram held at such a moment was
  // queued after the socket was last found empty and is read before the
  // first datagram queued after the drop, which reports it: all of them lie
  // in the span (the reads between two empty sockets) of the datagram read
  // just before the reporting one.  When that span, and where the reporting
  // one may open the current span the one before, read at most kRecvBatch
  // datagrams and an eighth of the buffer's bytes, they cannot have filled
  // it (the kernel charges each datagram less than 4 times its bytes and a
  // thirty-second of the buffer), so the drops are the filter's.
  const bool opens_span = span_.datagrams == 0;
  span_.datagrams += static_cast<size_t>(received);
  for (int i = 0; i < received; ++i) span_.bytes += messages[i].msg_len;
  return Quiet(span_) && (!opens_span || last_span_quiet_);
}

bool UdpServerUnix::Quiet(const Span& span) const {
  return span.datagrams <= kRecvBatch && span.bytes <= receive_buffer_ / 8;
}

void UdpServerUnix::EndSpan() {
  // A read that found the socket empty at once leaves the last span the
  // one before the next datagram.
  if (!filtered_ || span_.datagrams == 0) return;
  last_span_quiet_ = Quiet(span_);
  span_ = Span();
}

void UdpServerUnix::OnSocketReadable(const IOEvent& io) {
  (void)io;
  Drain();
}

void UdpServerUnix::Drain() {
  std::lock_guard<std::mutex> reading(read_mutex_);
  // A report that came before the delivery thread took reading back.
  if (!armed_) return;
  for (;;) {
    size_t room = 0;
    {
      std::lock_guard<std::mutex> lock(queue_mutex_);
      room = queued_.slots.size() - queued_.count;
      // The delivery thread has the watcher report the socket again once
      // it has taken the queue (TakeQueued).
      if (room == 0) paused_ = true;
    }
    if (room == 0) return;
    watcher_batch_.slots.resize(std::min(kRecvBatch, room));
    watcher_batch_.first = 0;
    watcher_batch_.count = 0;
    // Never waits: the socket is blocking for the delivery thread's reads.
    const bool more = ReadInto(watcher_batch_, false, watcher_spares_, kRecvBatch);
    {
      std::lock_guard<std::mutex> lock(queue_mutex_);
      const size_t capacity = queued_.slots.size();
      for (size_t i = 0; i < watcher_batch_.count; ++i) {
        queued_.slots[(queued_.first + queued_.count++) % capacity] =
            std::move(watcher_batch_.slots[i]);
      }
      watcher_more_ = more;
    }
    queue_cond_.notify_one();
    // Edge-triggered: every datagram that comes later is reported anew.
    if (!more) return;
  }
}

bool UdpServerUnix::Arm() {
  std::shared_ptr<IOWatcher> watcher = watcher_.lock();
  if (watcher == nullptr) return false;
  {
    std::lock_guard<std::mutex> reading(read_mutex_);
    armed_ = true;
  }
  {
    // The backlog this thread saw: the watcher's first batch is awaited.
    std::lock_guard<std::mutex> lock(queue_mutex_);
    watcher_more_ = true;
  }
  // Reported at once if datagrams wait, as though they had just come.
  if (watcher->Rearm(armed_event_)) return true;
  std::lock_guard<std::mutex> reading(read_mutex_);
  armed_ = false;
  return false;
}

void UdpServerUnix::Disarm() {
  if (std::shared_ptr<IOWatcher> watcher = watcher_.lock()) watcher->Rearm(disarmed_);
  // Waits for a read of the watcher's in progress; one that comes later
  // finds reading taken back.
  std::lock_guard<std::mutex> reading(read_mutex_);
  armed_ = false;
}

bool UdpServerUnix::TakeQueued(ReadAhead& queue) {
  bool resume = false;
  {
    std::unique_lock<std::mutex> lock(queue_mutex_);
    // While the watcher's last read found more waiting, the backlog goes
    // on: its next batch is awaited rather than reading taken back, for a
    // while (a watcher that does not run, or a socket that ran dry before
    // the watcher was armed, sends nothing).
    queue_cond_.wait_for(lock, kHandOverWait,
                         [this] { return stop_ || queued_.count > 0 || !watcher_more_; });
    if (stop_) return false;
    if (queued_.count > 0) {
      std::swap(queue, queued_);
      resume = paused_;
      paused_ = false;
    }
  }
  if (queue.count > 0) {
    // A read that stopped at the full queue left datagrams in the socket,
    // and no report comes for those: the watcher is made to report the
    // socket again.  Where it cannot, the next take finds the queue empty
    // and reading comes back here.
    if (resume) {
      if (std::shared_ptr<IOWatcher> watcher = watcher_.lock()) watcher->Rearm(armed_event_);
    }
    return true;
  }
  // The backlog is over: reading comes back here, after what the watcher
  // queued until it stopped (the queue it fills holds no more than `queue`
  // has room for, now that `queue` is empty).
  Disarm();
  std::lock_guard<std::mutex> lock(queue_mutex_);
  const size_t capacity = queue.slots.size();
  while (queued_.count > 0 && queue.count < capacity) {
    queue.slots[(queue.first + queue.count++) % capacity] = std::move(queued_.slots[queued_.first]);
    queued_.first = (queued_.first + 1) % queued_.slots.size();
    --queued_.count;
  }
  paused_ = false;
  return false;
}

bool UdpServerUnix::DeliverAll(ReadAhead& queue, bool read_ahead, bool* more) {
  int64_t last_read = CoarseNowNs();
  while (queue.count > 0) {
    // A stop drops what was read and not yet delivered.
    if (stop_) return false;
    std::shared_ptr<RawData> data = std::move(queue.slots[queue.first]);
    queue.first = (queue.first + 1) % queue.slots.size();
    --queue.count;
    // Moved into the callback, so the buffer returns to the pool as soon
    // as the callback lets it go.
    recv_callback_(std::move(data));
    // While callbacks take their time, the socket is read on between
    // them, so that its buffer keeps room for a burst.
    if (read_ahead && queue.count < queue.slots.size()) {
      const int64_t now = CoarseNowNs();
      if (now - last_read >= kReadAheadInterval.count()) {
        *more = ReadInto(queue, false, spares_, queue.slots.size());
        last_read = now;
      }
    }
  }
  return !stop_;
}

void UdpServerUnix::DeliveryLoop() {
  prctl(PR_SET_NAME, kThreadName, 0, 0, 0);
  // Waiting in the read itself, as a plain blocking receiver does, costs
  // one system call per wake-up instead of a poll and a read; the socket
  // was made non-blocking for readers that must never wait, which this
  // thread is not.  Where the flag cannot be cleared, the thread polls.
  const int flags = fcntl(sock_fd_, F_GETFL, 0);
  const bool blocking = flags >= 0 && fcntl(sock_fd_, F_SETFL, flags & ~O_NONBLOCK) == 0;
  ReadAhead queue;
  queue.slots.resize(kMaxQueuedDatagrams);
  // Set before this thread started; Arm finds out whether it still runs.
  const bool can_hand_over = !watcher_.expired();
  bool more = true;  // the socket may hold datagrams: read before waiting
  while (!stop_) {
    if (!more && !blocking) WaitForDatagrams();
    // With a watcher to hand a backlog to, kHandOverBacklog datagrams: when
    // that many came, more wait, and the watcher's thread reads those while
    // this one works through what it has.  Without, as much as the queue
    // holds.
    more = ReadInto(queue, !more && blocking, spares_,
                    can_hand_over ? kHandOverBacklog : queue.slots.size());
    // A stop wakes a waiting read with an empty datagram, never delivered.
    if (stop_) break;
    // Large datagrams are the packets of large payloads, whose completion
    // (the assembly and the callback) holds this thread for a while: the
    // watcher reads on meanwhile, as for a backlog.
    bool large = false;
    for (size_t i = 0; i < queue.count && !large && can_hand_over; ++i) {
      large = queue.slots[(queue.first + i) % queue.slots.size()]->len > kRecvBufferSize / 2;
    }
    bool watcher_reads = (more || large) && can_hand_over && Arm();
    for (;;) {
      if (!DeliverAll(queue, !watcher_reads, &more)) break;
      if (!watcher_reads) break;
      watcher_reads = TakeQueued(queue);
      // Reading back here, the socket may hold what came meanwhile.
      if (!watcher_reads) more = true;
    }
  }
  // The buffers go back to the pool with the thread's end.
  queue.slots.clear();
  spares_.clear();
}

const UdpServerUnix::SocketSetup* UdpServerUnix::SetupFor(int32_t kind) {
  // Indexed by UdpConnectionType.
  static const SocketSetup kSetups[] = {
      // kUdpMulticast
      {"UdpServerMulticastUnix::Init make socket failed. %d",
       "UdpServerMulticastUnix::Init setsockopt SO_REUSEADDR failed.%d",
       "UdpServerMulticastUnix::Init setsockopt SO_REUSEPORT failed.%d",
       "UdpServerMulticastUnix::Init bind failed.%d",
       "UdpServerMulticastUnix::Init IP_MULTICAST_LOOP failed %d",
       "UdpServerMulticastUnix::Init IP_ADD_MEMBERSHIP failed %d.",
       "UdpServerMulticastUnix::Init fcntl F_GETFL failed",
       "UdpServerMulticastUnix::Init fcntl F_SETFL failed. flags %d"},
      // kUdpBroadcast
      {"UdpServerBroadcastUnix::Init make socket failed.%d",
       "UdpServerBroadcastUnix::Init setsockopt SO_REUSEADDR failed.%d",
       "UdpServerBroadcastUnix::Init setsockopt SO_REUSEPORT failed.%d",
       "UdpServerBroadcastUnix::Init bind failed.%d", nullptr, nullptr,
       "UdpServerBroadcastUnix::Init fcntl F_GETFL failed",
       "UdpServerBroadcastUnix::Init fcntl F_SETFL failed. flags %d"},
      // kUdpUnicast
      {"UdpServerUnix::MakeUnicastSocket make socket failed", nullptr, nullptr, nullptr, nullptr,
       nullptr, "UdpServerUnicastUnix::Init fcntl F_GETFL failed",
       "UdpServerUnicastUnix::Init fcntl F_SETFL failed. flags %d"},
  };
  if (kind < 0 || kind >= static_cast<int32_t>(sizeof(kSetups) / sizeof(kSetups[0]))) {
    return nullptr;
  }
  return &kSetups[kind];
}

}  // namespace kesp
}  // namespace qelto
