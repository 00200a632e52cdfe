// Base of every UDP endpoint: the IPv4 address it was built with.
#ifndef KESP_RECEIVER_SINK_RAW_SOCKET_CONNECTION_UDP_CONNECTION_UDP_CONNECTION_H_
#define KESP_RECEIVER_SINK_RAW_SOCKET_CONNECTION_UDP_CONNECTION_UDP_CONNECTION_H_

#include <string>
#include <utility>

#include "sink/raw_socket/connection/connection.h"

namespace qelto {
namespace kesp {

class UdpConnection : public Connection {
 public:
  explicit UdpConnection(std::string ip) : ip_(std::move(ip)) {}
  virtual ~UdpConnection() = default;

  UdpConnection(const UdpConnection&) = delete;
  UdpConnection& operator=(const UdpConnection&) = delete;

  // Multicast endpoints only: the address of this host whose interface
  // carries the group membership (servers) or the group sends (clients).
  // Empty, the default, leaves the interface to the system's routing.  Set
  // before Init.
  void SetInterfaceIp(std::string interface_ip) { interface_ip_ = std::move(interface_ip); }

 protected:
  // Dotted-decimal IPv4 text; what it means depends on the endpoint kind.
  std::string ip_;
  std::string interface_ip_;
};

}  // namespace kesp
}  // namespace qelto

#endif  // KESP_RECEIVER_SINK_RAW_SOCKET_CONNECTION_UDP_CONNECTION_UDP_CONNECTION_H_
