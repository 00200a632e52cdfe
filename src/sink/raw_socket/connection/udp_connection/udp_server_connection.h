// A UDP endpoint that receives datagrams and hands each one to a callback.
#ifndef KESP_RECEIVER_SINK_RAW_SOCKET_CONNECTION_UDP_CONNECTION_UDP_SERVER_CONNECTION_H_
#define KESP_RECEIVER_SINK_RAW_SOCKET_CONNECTION_UDP_CONNECTION_UDP_SERVER_CONNECTION_H_

#include <linux/filter.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/raw_data.h"
#include "sink/raw_socket/connection/io_watcher/io_watcher.h"
#include "sink/raw_socket/connection/udp_connection/udp_connection.h"

namespace qelto {
namespace kesp {

class UdpServerConnection : public UdpConnection {
 public:
  using RecvCallback = std::function<void(std::shared_ptr<RawData>)>;
  // Told how many datagrams the system dropped on arrival because the
  // socket's receive buffer was full.
  using OverflowCallback = std::function<void(size_t)>;

  // `recv_callback` must not be empty.
  UdpServerConnection(std::string ip, int32_t port, RecvCallback recv_callback)
      : UdpConnection(std::move(ip)), port_(port), recv_callback_(std::move(recv_callback)) {}
  ~UdpServerConnection() override = default;

  // Sets the endpoint up and starts receiving (through `watcher`, for an
  // endpoint that reads on the watcher's thread).  False when
  // the endpoint cannot be set up.  Called once.
  virtual bool Init(std::shared_ptr<IOWatcher> watcher) = 0;

  // Set before Init; it runs on the thread that reads the socket.  Without
  // one, drops are only dropped.
  void SetOverflowCallback(OverflowCallback callback) { overflow_callback_ = std::move(callback); }

  // Lets go of the spare receive buffers beyond `keep` that the endpoint
  // keeps for reuse (none by default).  From any thread.
  virtual void ReleaseSpareBuffers(size_t keep) { (void)keep; }

  // A classic BPF program that the kernel runs on every datagram for this
  // endpoint, attached before the socket is bound: a datagram it refuses
  // never reaches the endpoint.  The kernel counts it among the socket's
  // drops; the overflow callback is told of those only where they may have
  // been for a full buffer.  Empty: none.  Set before
  // Init.  A program the kernel does not take is logged, and the endpoint
  // then receives unfiltered.
  void SetSocketFilter(std::vector<sock_filter> program) { socket_filter_ = std::move(program); }

 protected:
  // The local port to bind.
  int32_t port_;
  RecvCallback recv_callback_;
  OverflowCallback overflow_callback_;
  std::vector<sock_filter> socket_filter_;
};

}  // namespace kesp
}  // namespace qelto

#endif  // KESP_RECEIVER_SINK_RAW_SOCKET_CONNECTION_UDP_CONNECTION_UDP_SERVER_CONNECTION_H_
