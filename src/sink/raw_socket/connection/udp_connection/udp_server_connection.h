// A UDP endpoint that receives datagrams and hands each one to a callback.
#ifndef KESP_RECEIVER_SINK_RAW_SOCKET_CONNECTION_UDP_CONNECTION_UDP_SERVER_CONNECTION_H_
#define KESP_RECEIVER_SINK_RAW_SOCKET_CONNECTION_UDP_CONNECTION_UDP_SERVER_CONNECTION_H_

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

  // `recv_callback` must not be empty.
  UdpServerConnection(std::string ip, int32_t port, RecvCallback recv_callback)
      : UdpConnection(std::move(ip)), port_(port), recv_callback_(std::move(recv_callback)) {}
  ~UdpServerConnection() override = default;

  // Sets the endpoint up and starts receiving through `watcher`.  False when
  // the endpoint cannot be set up.  Called once.
  virtual bool Init(std::shared_ptr<IOWatcher> watcher) = 0;

 protected:
  // The local port to bind.
  int32_t port_;
  RecvCallback recv_callback_;
};

}  // namespace kesp
}  // namespace qelto

#endif  // KESP_RECEIVER_SINK_RAW_SOCKET_CONNECTION_UDP_CONNECTION_UDP_SERVER_CONNECTION_H_
