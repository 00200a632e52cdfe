// UDP servers on IPv4 sockets: one socket per server, read and delivered to
// the receive callback on a thread of the server's own.
//
//   UdpServerMulticastUnix server("224.0.0.88", 18888, on_datagram);
//   if (!server.Init(watcher)) { ... }
//   ...
//   // on_datagram(std::shared_ptr<RawData>) now runs once per datagram.
#ifndef KESP_RECEIVER_SINK_RAW_SOCKET_CONNECTION_UDP_CONNECTION_UDP_SERVER_IMPL_UDP_SERVER_UNIX_H_
#define KESP_RECEIVER_SINK_RAW_SOCKET_CONNECTION_UDP_CONNECTION_UDP_SERVER_IMPL_UDP_SERVER_UNIX_H_

#include <sys/socket.h>

#include <atomic>
#include <chrono>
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
  // 40 KB, or thousands of small ones) while the delivery thread is not
  // reading.  The kernel caps it at net.core.rmem_max unless the process may
  // override the cap.
  static constexpr int kSocketReceiveBuffer = 4 << 20;
  // Datagrams read ahead of the callback, by the delivery thread itself
  // (between callbacks, every kReadAheadInterval as the system's coarse
  // clock tells it: within a tick of a few milliseconds) and again by the
  // watcher's thread while it reads a backlog (see Init).  While this many
  // wait, reading stops and further datagrams wait in the socket's buffer;
  // beyond that the kernel drops them, counted through the overflow
  // callback (the kernel reports them with the next datagram it keeps).  A
  // flood, or a callback that cannot keep up, so costs at most twice this
  // many kRecvBufferSize buffers and two batches (some 21 MB, a few MB
  // resident for small datagrams) besides the socket buffer.
  static constexpr size_t kMaxQueuedDatagrams = 256;
  static constexpr std::chrono::nanoseconds kReadAheadInterval{1000000};
  // The longest a delivery thread that waits in poll (where its socket
  // cannot be made blocking) takes to see a stop; the destructor normally
  // wakes it at once, as it wakes a read that waits.
  static constexpr int kStopCheckMs = 1000;
  // A read of this many datagrams at once (more than a paced sender's
  // catch-up bursts bring) marks a backlog, which the
  // watcher's thread reads on while the delivery thread delivers (see
  // Init); the delivery thread waits up to kHandOverWait for each of the
  // watcher's batches before it takes reading back.
  static constexpr size_t kHandOverBacklog = 4 * kRecvBatch;
  static constexpr std::chrono::milliseconds kHandOverWait{1};
  // Name of the delivery thread.
  static constexpr char kThreadName[] = "UdpServerUnix";

  // Makes no socket.  `kind` is a UdpConnectionType; any other value makes
  // Init fail.  `recv_callback` must not be empty.
  UdpServerUnix(std::string ip, int32_t port, RecvCallback recv_callback, int32_t kind);

  // Stops and joins the delivery thread after the callback it may be
  // running, closes the socket and drops datagrams not yet delivered.  No
  // callback runs once it has returned.  Must not run on the delivery
  // thread.
  ~UdpServerUnix() override;

  UdpServerUnix(const UdpServerUnix&) = delete;
  UdpServerUnix& operator=(const UdpServerUnix&) = delete;

  // Sets the socket up for the kind (bound to every interface on port_, and
  // for a multicast server joined to the group ip_), registers it with
  // `watcher` (which may be null) and starts the delivery thread.  That
  // thread waits on the socket itself and reads what comes, so that a
  // datagram wakes one thread, not a reader and then a deliverer.  When a
  // read finds a backlog (a full batch waiting), the watcher's thread reads
  // on into a queue of at most kMaxQueuedDatagrams while the delivery
  // thread works through what it has, so that reading and delivery run side
  // by side for as long as the backlog lasts; the delivery thread takes
  // reading back once that queue is empty.  Either way datagrams are
  // delivered in the order they were read.  False, with a message, when
  // the socket cannot be set up; a socket made so far stays open until
  // destruction.  A unicast server whose port cannot be bound throws
  // BindFailedException instead, without a message.  A failed registration
  // is logged by the watcher and leaves all reading to the delivery thread.
  // Called once.
  bool Init(std::shared_ptr<IOWatcher> watcher) override;

  // The pool's free buffers beyond `keep`.
  void ReleaseSpareBuffers(size_t keep) override { buffer_pool_->ReleaseSpare(keep); }

  // Reads what waits on the socket into the queue while the watcher reads
  // for the delivery thread (see Init); nothing otherwise.  The watcher's
  // thread calls it each time the socket turns readable.
  void OnSocketReadable(const IOEvent& io);

 private:
  struct SocketSetup;
  // Datagrams read and not yet delivered, in arrival order: a ring of
  // kMaxQueuedDatagrams slots.  Used by the delivery thread only.
  struct ReadAhead {
    std::vector<std::shared_ptr<RawData>> slots;
    size_t first = 0;
    size_t count = 0;
  };

  // The steps of `kind`; null for a value that is no UdpConnectionType.
  static const SocketSetup* SetupFor(int32_t kind);
  // Runs the set-up steps of `setup` on a new socket in sock_fd_.
  bool MakeSocket(const SocketSetup& setup);
  void DeliveryLoop();
  // Blocks until the socket is readable or a stop is requested.
  void WaitForDatagrams();
  // Takes datagrams waiting on the socket into `queue`, each into a RawData
  // of its own (from `spares`, refilled from the pool), in the order
  // received, until the socket is empty, the queue full or `limit` taken;
  // with `wait`, on a blocking socket, first waits for one.  Returns
  // whether the socket may hold more (the last read filled its batch).
  bool ReadInto(ReadAhead& queue, bool wait, std::vector<std::shared_ptr<RawData>>& spares,
                size_t limit);
  // Hands `queue` to the callback in order; between callbacks, with
  // `read_ahead`, reads on into it (see kReadAheadInterval), setting
  // `*more` as ReadInto does.  False when a stop cut it short.
  bool DeliverAll(ReadAhead& queue, bool read_ahead, bool* more);
  // Has the watcher's thread read on (true), or not (false: no watcher).
  bool Arm();
  // Takes reading back from the watcher's thread: once it returns, that
  // thread reads no more.
  void Disarm();
  // While the watcher reads: swaps what it queued into the empty `queue`.
  // False when the delivery thread is to read again, having taken reading
  // back (what was queued meanwhile is then in `queue` all the same).
  bool TakeQueued(ReadAhead& queue);
  // The watcher's read (OnSocketReadable).
  void Drain();
  // Counts the datagrams the kernel dropped for a full socket buffer before
  // the one `message` received.
  uint32_t CountKernelDrops(msghdr& message);
  // The reads of a filtered socket between two times it was found empty.
  struct Span {
    size_t datagrams = 0;
    uint64_t bytes = 0;
  };
  // Adds the `received` datagrams of one read to span_; true when the drops
  // their kernel count reports can only be the filter's.  Called by
  // whichever thread reads at the time (see Init), as span_ is.
  bool FilterOnlyDropped(const mmsghdr* messages, int received);
  bool Quiet(const Span& span) const;
  // The socket was found empty: the span ends.
  void EndSpan();
  // Attaches socket_filter_, if any, to sock_fd_.
  void AttachSocketFilter();

  int32_t sock_fd_ = -1;
  const int32_t udp_server_type_;

  const std::shared_ptr<RecvBufferPool> buffer_pool_;
  // The buffers of the delivery thread's next read, kept when a read found
  // the socket empty; that thread's only.
  std::vector<std::shared_ptr<RawData>> spares_;
  // The socket's registration with the watcher, disarmed (no events) and
  // armed; set before the delivery thread starts.
  IOEvent disarmed_{};
  IOEvent armed_event_{};
  // Where the socket was registered; empty when it was not.  Set before the
  // delivery thread starts.
  std::weak_ptr<IOWatcher> watcher_;

  // read_mutex_ keeps the watcher's reads apart from the moment the
  // delivery thread takes reading back, and guards the following.
  std::mutex read_mutex_;
  bool armed_ = false;
  // The watcher's read batch and its spare buffers.
  ReadAhead watcher_batch_;
  std::vector<std::shared_ptr<RawData>> watcher_spares_;
  // The kernel's count of this socket's drops, as last reported, written by
  // whichever thread reads (the delivery thread only while disarmed).
  uint32_t kernel_drops_ = 0;
  // Set by Init once socket_filter_ is attached: the kernel then counts the
  // datagrams the filter refuses among the socket's drops.
  bool filtered_ = false;
  // Of a filtered socket (see FilterOnlyDropped): the receive buffer the
  // kernel granted, the current span, and whether the last one was quiet.
  uint64_t receive_buffer_ = 0;
  Span span_;
  bool last_span_quiet_ = true;

  // queue_mutex_ guards the following: what the watcher read for the
  // delivery thread, in order, and whether it stopped at a full queue.
  std::mutex queue_mutex_;
  ReadAhead queued_;
  bool paused_ = false;
  // Whether the watcher's last read filled its batch (or the watcher is
  // yet to read the backlog it was armed for).
  bool watcher_more_ = false;
  // Signalled when the watcher has queued a batch, and for a stop.
  std::condition_variable queue_cond_;
  // Set by the destructor; read between two callbacks.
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
