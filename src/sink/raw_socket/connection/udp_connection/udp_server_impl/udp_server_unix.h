// UDP servers on IPv4 sockets: one socket per server, read on the I/O
// watcher's thread, delivered to the receive callback on a thread of the
// server's own.
//
//   auto watcher = std::make_shared<IOWatcherUnix>();   // Init and Start it
//   UdpServerMulticastUnix server("224.0.0.88", 18888, on_datagram);
//   if (!server.Init(watcher)) { ... }
//   ...
//   // on_datagram(std::shared_ptr<RawData>) now runs once per datagram.
#ifndef KESP_RECEIVER_SINK_RAW_SOCKET_CONNECTION_UDP_CONNECTION_UDP_SERVER_IMPL_UDP_SERVER_UNIX_H_
#define KESP_RECEIVER_SINK_RAW_SOCKET_CONNECTION_UDP_CONNECTION_UDP_SERVER_IMPL_UDP_SERVER_UNIX_H_

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/raw_data.h"
#include "sink/raw_socket/connection/io_watcher/io_watcher.h"
#include "sink/raw_socket/connection/udp_connection/udp_server_connection.h"
#include "sink/raw_socket/connection/udp_connection/udp_server_impl/recv_buffer_pool.h"

namespace qelto {
namespace kesp {

// Kind of an endpoint or of a group, shared by servers, clients and the
// group connection.
enum UdpConnectionType : int32_t {
  kUdpMulticast = 0,
  kUdpBroadcast = 1,
  kUdpUnicast = 2,
};

// Thrown by a unicast server's Init when its port cannot be bound (in use,
// or not permitted).  Nothing else throws it.
class BindFailedException : public std::exception {};

class UdpServerUnix : public UdpServerConnection {
 public:
  // Capacity of the RawData made for each datagram; longer datagrams are
  // cut to it.
  static constexpr int32_t kRecvBufferSize = 40960;
  // Datagrams taken from the socket by one system call.
  static constexpr size_t kRecvBatch = 16;
  // Receive buffers kept for reuse while no datagram holds them.
  static constexpr size_t kPooledBuffers = 32;
  // Kernel receive buffer asked for: room for bursts (some 190 datagrams of
  // 40 KB, or thousands of small ones) while the watcher's thread is not
  // reading.  The kernel caps it at net.core.rmem_max unless the process may
  // override the cap.
  static constexpr int kSocketReceiveBuffer = 4 << 20;
  // Datagrams that may wait for the delivery thread.  While the queue holds
  // this many, reading stops and further datagrams wait in the socket's
  // buffer; reading resumes once the delivery thread has taken the queue.  A
  // flood, or a callback that cannot keep up, so costs at most twice this
  // many kRecvBufferSize buffers (the queue, and the batch the delivery
  // thread works through: some 20 MB, a few MB resident for small
  // datagrams) and the socket buffer; beyond that the kernel drops, and the
  // drops are counted through the overflow callback (the kernel reports
  // them with the next datagram it keeps).
  static constexpr size_t kMaxQueuedDatagrams = 256;
  // Name of the delivery thread.
  static constexpr char kThreadName[] = "UdpServerUnix";

  // Makes no socket.  `kind` is a UdpConnectionType; any other value makes
  // Init fail.  `recv_callback` must not be empty.
  UdpServerUnix(std::string ip, int32_t port, RecvCallback recv_callback, int32_t kind);

  // Withdraws the registration from the watcher (waiting for a monitoring
  // pass in progress), stops and joins the delivery thread after the
  // callback it may be running, closes the socket and drops datagrams not
  // yet delivered.  No callback runs once it has returned.  Must not run on
  // the delivery thread or on the watcher's thread.
  ~UdpServerUnix() override;

  UdpServerUnix(const UdpServerUnix&) = delete;
  UdpServerUnix& operator=(const UdpServerUnix&) = delete;

  // Sets the socket up for the kind (bound to every interface on port_, and
  // for a multicast server joined to the group ip_), starts the delivery
  // thread and registers the socket with `watcher` for edge-triggered
  // reading.  False, with a message, when the socket cannot be set up; a
  // socket made so far stays open until destruction.  A unicast server
  // whose port cannot be bound throws BindFailedException instead, without
  // a message.  A failed registration is logged by the watcher and still
  // counts as success.  Called once.
  bool Init(std::shared_ptr<IOWatcher> watcher) override;

  // The pool's free buffers beyond `keep`.
  void ReleaseSpareBuffers(size_t keep) override { buffer_pool_->ReleaseSpare(keep); }

  // Reads every datagram waiting on `io.fd` into the delivery queue, each
  // into a RawData of its own, in the order received, until the socket is
  // empty or the queue full.  The watcher's thread calls it each time the
  // socket turns readable.
  void OnSocketReadable(const IOEvent& io);

 private:
  struct SocketSetup;

  // The steps of `kind`; null for a value that is no UdpConnectionType.
  static const SocketSetup* SetupFor(int32_t kind);
  // Runs the set-up steps of `setup` on a new socket in sock_fd_.
  bool MakeSocket(const SocketSetup& setup);
  // Attaches socket_filter_, if any, to sock_fd_.
  void AttachSocketFilter();
  void DeliveryLoop();
  // The body of OnSocketReadable; run by the delivery thread instead when
  // the last read stopped at a full queue and the watcher cannot be made to
  // report the socket again.
  void Drain(int fd);
  // Room left in the queue; when there is none, marks reading as paused.
  // The second form with queue_mutex_ held.
  size_t RoomOrPause();
  size_t RoomOrPauseLocked();
  // Hands `count` datagrams from the front of spares_ to the delivery
  // thread (the queue has room for them) and returns the room left, as
  // RoomOrPause does, under the same lock hold.
  size_t Enqueue(size_t count);
  // The datagrams the kernel dropped before the one `message` received,
  // for a full socket buffer or, on a filtered socket, by the filter.
  uint32_t CountKernelDrops(msghdr& message);
  // The reads of a filtered socket between two times it was found empty.
  struct Span {
    size_t datagrams = 0;
    uint64_t bytes = 0;
  };
  // Adds the `received` datagrams of one read to span_; true when the drops
  // their kernel count reports can only be the filter's.
  bool FilterOnlyDropped(const mmsghdr* messages, int received);
  bool Quiet(const Span& span) const;
  // The socket was found empty: the span ends.
  void EndSpan();

  int32_t sock_fd_ = -1;
  const int32_t udp_server_type_;
  // Set by Init once socket_filter_ is attached: the kernel then counts the
  // datagrams the filter refuses among the socket's drops.
  bool filtered_ = false;
  // The socket's registration with the watcher, set before the delivery
  // thread starts.
  IOEvent registration_{};
  // Where the socket was registered; empty when it was not.  Set under
  // queue_mutex_, which the delivery thread holds to read it.
  std::weak_ptr<IOWatcher> watcher_;

  const std::shared_ptr<RecvBufferPool> buffer_pool_;
  // read_mutex_ keeps reads of the socket apart and guards the following.
  std::mutex read_mutex_;
  // The buffers of the next read, kept when a read found the socket empty.
  std::vector<std::shared_ptr<RawData>> spares_;
  // The kernel's count of this socket's drops, as last reported.
  uint32_t kernel_drops_ = 0;
  // Of a filtered socket (see FilterOnlyDropped): the receive buffer the
  // kernel granted, the current span, and whether the last one was quiet.
  uint64_t receive_buffer_ = 0;
  Span span_;
  bool last_span_quiet_ = true;

  std::mutex queue_mutex_;
  // queue_mutex_ guards the following.  recv_queue_ is in arrival order; the
  // delivery thread takes all of it at once.
  std::condition_variable queue_cond_;
  std::vector<std::shared_ptr<RawData>> recv_queue_;
  // Set when a read stopped at a full queue.
  bool paused_ = false;
  // Written under queue_mutex_; read without it between two callbacks.
  std::atomic<bool> stop_{false};

  // Runs DeliveryLoop from Init until the destructor joins it.
  std::thread delivery_thread_;
};

class UdpServerMulticastUnix : public UdpServerUnix {
 public:
  UdpServerMulticastUnix(std::string ip, int32_t port, RecvCallback recv_callback)
      : UdpServerUnix(std::move(ip), port, std::move(recv_callback), kUdpMulticast) {}
};

class UdpServerBroadcastUnix : public UdpServerUnix {
 public:
  UdpServerBroadcastUnix(std::string ip, int32_t port, RecvCallback recv_callback)
      : UdpServerUnix(std::move(ip), port, std::move(recv_callback), kUdpBroadcast) {}
};

class UdpServerUnicastUnix : public UdpServerUnix {
 public:
  UdpServerUnicastUnix(std::string ip, int32_t port, RecvCallback recv_callback)
      : UdpServerUnix(std::move(ip), port, std::move(recv_callback), kUdpUnicast) {}
};

}  // namespace kesp
}  // namespace qelto

#endif  // KESP_RECEIVER_SINK_RAW_SOCKET_CONNECTION_UDP_CONNECTION_UDP_SERVER_IMPL_UDP_SERVER_UNIX_H_
