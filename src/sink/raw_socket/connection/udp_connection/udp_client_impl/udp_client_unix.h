// UDP clients on IPv4 sockets: each sends whole datagrams, to the default
// destination fixed by Init or, with SendTo, to an address given per call.
//
//   UdpClientMulticastUnix client("224.0.0.88", 18888);
//   if (!client.Init()) { ... }
//   client.Write(data);                          // data->len bytes, one datagram
#ifndef KESP_RECEIVER_SINK_RAW_SOCKET_CONNECTION_UDP_CONNECTION_UDP_CLIENT_IMPL_UDP_CLIENT_UNIX_H_
#define KESP_RECEIVER_SINK_RAW_SOCKET_CONNECTION_UDP_CONNECTION_UDP_CLIENT_IMPL_UDP_CLIENT_UNIX_H_

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "common/raw_data.h"
#include "sink/raw_socket/connection/udp_connection/udp_client_connection.h"
#include "sink/raw_socket/connection/udp_connection/udp_server_impl/udp_server_unix.h"

namespace qelto {
namespace kesp {

// Write and SendTo may run on several threads at once: each is one sendto
// of one datagram on the shared socket.  Init and destruction must not
// overlap a send.
class UdpClientUnix : public UdpClientConnection {
 public:
  // Makes no socket.  `kind` is a UdpConnectionType; any other value makes
  // Init fail.
  UdpClientUnix(std::string ip, int32_t port, int32_t kind);
  // Closes the socket that Init made, if any.
  ~UdpClientUnix() override;

  UdpClientUnix(const UdpClientUnix&) = delete;
  UdpClientUnix& operator=(const UdpClientUnix&) = delete;

  // Makes the socket and, where the kind has one, the default destination
  // ip_:port_ (the address text is not checked: text that is no IPv4
  // address means 255.255.255.255).  A broadcast client may send to
  // broadcast addresses.  A unicast client built with an empty address or
  // port 0 has no default destination and is meant for SendTo only.  False
  // when a step fails (logged), or silently for an unknown kind; a socket
  // made so far stays open until destruction.
  bool Init() override;

  // Sends data->len bytes of `data` to the default destination.  Returns
  // the bytes sent, or -1 with errno set (also without a default
  // destination, before Init, or for a null `data`).  Logs nothing.
  int32_t Write(std::shared_ptr<RawData> data) override;

  // As Write, but to ip:port, leaving the default destination alone.
  int32_t SendTo(const std::string& ip, uint16_t port, std::shared_ptr<RawData> data);

 private:
  int32_t Send(const sockaddr_in& destination, const RawData* data);

  int32_t sock_fd_ = -1;
  // All zero until Init sets a default destination.
  sockaddr_in dest_addr_{};
  const int32_t udp_client_type_;
};

class UdpClientMulticastUnix : public UdpClientUnix {
 public:
  UdpClientMulticastUnix(std::string ip, int32_t port)
      : UdpClientUnix(std::move(ip), port, kUdpMulticast) {}
};

class UdpClientBroadcastUnix : public UdpClientUnix {
 public:
  UdpClientBroadcastUnix(std::string ip, int32_t port)
      : UdpClientUnix(std::move(ip), port, kUdpBroadcast) {}
};

class UdpClientUnicastUnix : public UdpClientUnix {
 public:
  UdpClientUnicastUnix(std::string ip, int32_t port)
      : UdpClientUnix(std::move(ip), port, kUdpUnicast) {}
};

}  // namespace kesp
}  // namespace qelto

#endif  // KESP_RECEIVER_SINK_RAW_SOCKET_CONNECTION_UDP_CONNECTION_UDP_CLIENT_IMPL_UDP_CLIENT_UNIX_H_
