// A UDP endpoint that receives datagrams and hands each one to a callback.
#ifndef KESP_RECEIVER_SINK_RAW_SOCKET_CONNECTION_UDP_CONNECTION_UDP_SERVER_CONNECTION_H_
#define KESP_RECEIVER_SINK_RAW_SOCKET_CONNECTION_UDP_CONNECTION_UDP_SERVER_CONNECTION_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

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

 protected:
  // The local port to bind.
  int32_t port_;
  RecvCallback recv_callback_;
  OverflowCallback overflow_callback_;
};

}  // namespace kesp
}  // namespace qelto

#endif  // KESP_RECEIVER_SINK_RAW_SOCKET_CONNECTION_UDP_CONNECTION_UDP_SERVER_CONNECTION_H_
