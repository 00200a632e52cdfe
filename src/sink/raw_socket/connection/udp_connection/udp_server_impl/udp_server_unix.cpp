#include "sink/raw_socket/connection/udp_connection/udp_server_impl/udp_server_unix.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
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

// Datagrams a delivery thread's batch may have room for before its storage
// is given back: more means a backlog that is over.
constexpr size_t kKeptBatchCapacity = 4096;

}  // namespace

UdpServerUnix::UdpServerUnix(std::string ip, int32_t port, RecvCallback recv_callback, int32_t kind)
    : UdpServerConnection(std::move(ip), port, std::move(recv_callback)),
      udp_server_type_(kind),
      buffer_pool_(RecvBufferPool::Create(kRecvBufferSize, kPooledBuffers)) {}

UdpServerUnix::~UdpServerUnix() {
  // The registration goes first: once RemoveIoData returns, the watcher's
  // thread is out of OnSocketReadable and never enters it again, so nothing
  // touches the queue or the descriptor any more.  Removing it before the
  // close keeps the descriptor's number from being reused meanwhile.
  if (std::shared_ptr<IOWatcher> watcher = watcher_.lock()) watcher->RemoveIoData(sock_fd_);
  if (delivery_thread_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(queue_mutex_);
      stop_ = true;
    }
    queue_cond_.notify_all();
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
  registration_.fd = sock_fd_;
  registration_.event.events = EPOLLIN | EPOLLET;
  // Through u64, so that the descriptor is the low half of the data, where
  // the watcher reads it, on a big-endian machine too.
  registration_.event.data.u64 = static_cast<uint32_t>(sock_fd_);
  if (!StartThread(delivery_thread_, [this] { DeliveryLoop(); })) {
    KESP_LOG_ERROR("UdpServerUnix::Init thread creation failed fd %d errno %d", sock_fd_, errno);
    close(sock_fd_);
    sock_fd_ = -1;
    return false;
  }

  if (watcher != nullptr && watcher->AddIoData(registration_, [this](const IOEvent& ready) {
        OnSocketReadable(ready);
      })) {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    watcher_ = watcher;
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

  // Non-blocking, so that a drain after an edge-triggered event ends in
  // EAGAIN instead of blocking the watcher's thread.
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

void UdpServerUnix::OnSocketReadable(const IOEvent& io) { Drain(io.fd); }

void UdpServerUnix::Drain(int fd) {
  std::lock_guard<std::mutex> reading(read_mutex_);
  // Edge-triggered: the event is not repeated for datagrams left behind, so
  // read until the socket is empty, or until the queue is full, in which
  // case reading resumes once the delivery thread has taken the queue (see
  // DeliveryLoop).  One recvmmsg takes up to kRecvBatch
  // datagrams, each into a buffer of its own; buffers it did not fill stay
  // in spares_ for the next read.
  mmsghdr messages[kRecvBatch];
  iovec vectors[kRecvBatch];
  // Where the kernel reports its drop count (SO_RXQ_OVFL).
  alignas(cmsghdr) char controls[kRecvBatch][CMSG_SPACE(sizeof(uint32_t))];
  // Where each datagram came from, handed on with its bytes.
  sockaddr_in sources[kRecvBatch];
  int recv_errno = 0;
  size_t room = RoomOrPause();
  for (;;) {
    if (room == 0) return;
    // Without memory for more buffers the ones at hand are read into; with
    // none, the rest waits in the socket (the kernel drops, and counts, what
    // does not fit) until the next datagram reports it again.
    try {
      buffer_pool_->TakeUpTo(kRecvBatch, &spares_);
    } catch (const std::bad_alloc&) {
    }
    const size_t batch = std::min({kRecvBatch, room, spares_.size()});
    if (batch == 0) return;
    for (size_t i = 0; i < batch; ++i) {
      vectors[i].iov_base = spares_[i]->data.get();
      vectors[i].iov_len = static_cast<size_t>(kRecvBufferSize);
      messages[i] = mmsghdr{};
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
      messages[i].msg_hdr.msg_name = &sources[i];
      messages[i].msg_hdr.msg_namelen = sizeof(sources[i]);
      messages[i].msg_hdr.msg_control = controls[i];
      messages[i].msg_hdr.msg_controllen = sizeof(controls[i]);
    }
    const int received = recvmmsg(fd, messages, static_cast<unsigned>(batch), 0, nullptr);
    if (received < 0) {
      recv_errno = errno;
      if (recv_errno == EINTR) continue;
      break;
    }
    // An empty datagram keeps len 0; a longer one than the buffer was cut.
    const auto arrival = std::chrono::system_clock::now();
    for (int i = 0; i < received; ++i) {
      RawData& datagram = *spares_[static_cast<size_t>(i)];
      datagram.SetLen(static_cast<int32_t>(messages[i].msg_len));
      datagram.arrival = arrival;
      datagram.source = DatagramSource();
      if (messages[i].msg_hdr.msg_namelen >= sizeof(sockaddr_in) &&
          sources[i].sin_family == AF_INET) {
        datagram.source.ip = ntohl(sources[i].sin_addr.s_addr);
        datagram.source.port = ntohs(sources[i].sin_port);
      }
    }
    // The count is the socket's running total, so the last datagram's says
    // all.
    if (received > 0) {
      const uint32_t dropped = CountKernelDrops(messages[received - 1].msg_hdr);
      const bool filter_only = filtered_ && FilterOnlyDropped(messages, received);
      if (dropped > 0 && !filter_only && overflow_callback_) overflow_callback_(dropped);
    }
    room = Enqueue(static_cast<size_t>(received));
  }
  if (recv_errno == EAGAIN || recv_errno == EWOULDBLOCK) EndSpan();
  if (recv_errno != EAGAIN && recv_errno != EWOULDBLOCK) {
    KESP_LOG_ERROR("UdpServerUnicastUnix::Init recv is -1");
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
  // A drain that found the socket empty at once leaves the last span the
  // one before the next datagram.
  if (!filtered_ || span_.datagrams == 0) return;
  last_span_quiet_ = Quiet(span_);
  span_ = Span();
}

size_t UdpServerUnix::RoomOrPause() {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  return RoomOrPauseLocked();
}

size_t UdpServerUnix::RoomOrPauseLocked() {
  const size_t room = kMaxQueuedDatagrams - std::min(recv_queue_.size(), kMaxQueuedDatagrams);
  if (room == 0) paused_ = true;
  return room;
}

size_t UdpServerUnix::Enqueue(size_t count) {
  size_t room = 0;
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    // Room first, so that a failed allocation moves nothing: the datagrams
    // just read are then dropped, and their buffers read into again.
    try {
      const size_t needed = recv_queue_.size() + count;
      if (needed > recv_queue_.capacity()) {
        recv_queue_.reserve(std::max(needed, 2 * recv_queue_.capacity()));
      }
    } catch (const std::bad_alloc&) {
      return RoomOrPauseLocked();
    }
    for (size_t i = 0; i < count; ++i) recv_queue_.push_back(std::move(spares_[i]));
    room = RoomOrPauseLocked();
  }
  if (count == 0) return room;
  // One wake-up for the whole batch: the delivery thread takes the queue at
  // once.
  queue_cond_.notify_one();
  spares_.erase(spares_.begin(), spares_.begin() + static_cast<long>(count));
  return room;
}

void UdpServerUnix::DeliveryLoop() {
  prctl(PR_SET_NAME, kThreadName, 0, 0, 0);
  std::vector<std::shared_ptr<RawData>> batch;
  std::unique_lock<std::mutex> lock(queue_mutex_);
  for (;;) {
    queue_cond_.wait(lock, [this] { return stop_ || !recv_queue_.empty(); });
    // Datagrams still queued at a stop are dropped, not delivered.
    if (stop_) return;
    // Everything queued so far, under one lock hold; the watcher's thread
    // goes on filling the (swapped-in, empty) queue meanwhile.
    batch.swap(recv_queue_);
    const bool resume = paused_;
    paused_ = false;
    std::shared_ptr<IOWatcher> watcher = resume ? watcher_.lock() : nullptr;
    // The callback runs without the lock, so the watcher's thread keeps
    // queueing while a slow consumer works.
    lock.unlock();
    // A read that stopped at the full queue left datagrams in the socket, and
    // no readiness event comes for those.  Now that there is room the
    // watcher is made to report the socket again, so that its thread reads
    // on while this one works through the batch; where it cannot, this
    // thread reads.
    if (resume && (watcher == nullptr || !watcher->Rearm(registration_))) Drain(sock_fd_);
    watcher.reset();
    for (std::shared_ptr<RawData>& data : batch) {
      // A stop requested during the batch drops the rest of it, as it drops
      // what is queued.
      if (stop_) break;
      // Moved into the callback, so the buffer returns to the pool as soon
      // as the callback lets it go.
      recv_callback_(std::move(data));
    }
    batch.clear();
    if (batch.capacity() > kKeptBatchCapacity) std::vector<std::shared_ptr<RawData>>().swap(batch);
    lock.lock();
  }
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
