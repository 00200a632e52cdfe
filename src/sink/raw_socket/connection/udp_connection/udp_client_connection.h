// A UDP endpoint that sends datagrams, usually to a destination fixed at set-up.
#ifndef KESP_RECEIVER_SINK_RAW_SOCKET_CONNECTION_UDP_CONNECTION_UDP_CLIENT_CONNECTION_H_
#define KESP_RECEIVER_SINK_RAW_SOCKET_CONNECTION_UDP_CONNECTION_UDP_CLIENT_CONNECTION_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "common/raw_data.h"
#include "sink/raw_socket/connection/udp_connection/udp_connection.h"

namespace qelto {
namespace kesp {

class UdpClientConnection : public UdpConnection {
 public:
  UdpClientConnection(std::string ip, int32_t port) : UdpConnection(std::move(ip)), port_(port) {}
  ~UdpClientConnection() override = default;

  // Sets the endpoint up; called once, before any Write.  False when it
  // cannot be set up.
  virtual bool Init() = 0;

  // Sends the first `data->len` bytes of `data` as one datagram to the
  // default destination.  Returns the bytes sent, or -1 with errno set.
  virtual int32_t Write(std::shared_ptr<RawData> data) = 0;

 protected:
  // The default destination's port.
  int32_t port_;
};

}  // namespace kesp
}  // namespace qelto

#endif  // KESP_RECEIVER_SINK_RAW_SOCKET_CONNECTION_UDP_CONNECTION_UDP_CLIENT_CONNECTION_H_
