#include "sink/raw_socket/connection/udp_connection/udp_client_impl/udp_client_unix.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "common/kesp_log.h"

namespace qelto {
namespace kesp {
namespace {

sockaddr_in MakeAddress(const std::string& ip, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = inet_addr(ip.c_str());
  address.sin_port = htons(port);
  return address;
}

}  // namespace

UdpClientUnix::UdpClientUnix(std::string ip, int32_t port, int32_t kind)
    : UdpClientConnection(std::move(ip), port), udp_client_type_(kind) {}

UdpClientUnix::~UdpClientUnix() {
  if (sock_fd_ >= 0) close(sock_fd_);
}

bool UdpClientUnix::Init() {
  const char* make_socket_failed = nullptr;
  switch (udp_client_type_) {
    case kUdpMulticast:
      make_socket_failed = "UdpClientMulticastUnix::Init make socket failed.%d";
      break;
    case kUdpBroadcast:
      make_socket_failed = "UdpClientBroadcastUnix::Init make socket failed.%d";
      break;
    case kUdpUnicast:
      make_socket_failed = "UdpClientUnicastUnix::Init make socket failed.%d";
      break;
    default:
      return false;
  }
  if (sock_fd_ >= 0) close(sock_fd_);  // a repeated Init replaces the socket, never leaks it
  sock_fd_ = socket(AF_INET, SOCK_DGRAM, 0);
  if (sock_fd_ < 0) {
    KESP_LOG_ERROR(make_socket_failed, errno);
    return false;
  }
  if (udp_client_type_ == kUdpBroadcast) {
    int on = 1;
    if (setsockopt(sock_fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) != 0) {
      KESP_LOG_ERROR("UdpClientBroadcastUnix::Init setsockopt SOL_SOCKET fail:%d", errno);
      return false;
    }
  }
  if (udp_client_type_ == kUdpMulticast && !interface_ip_.empty()) {
    // Group sends leave by the interface of the designated address, with
    // that address as their source.
    in_addr interface_address{};
    interface_address.s_addr = inet_addr(interface_ip_.c_str());
    // A system without the option (user-mode emulators lack it) sends by
    // the routing table, as a socket without it does; anything else, such
    // as an address no interface has, is a failure.
    if (setsockopt(sock_fd_, IPPROTO_IP, IP_MULTICAST_IF, &interface_address,
                   sizeof(interface_address)) != 0 &&
        errno != ENOPROTOOPT) {
      KESP_LOG_ERROR("UdpClientMulticastUnix::Init IP_MULTICAST_IF %s failed.%d", interface_ip_,
                     errno);
      return false;
    }
  }
  if (udp_client_type_ == kUdpUnicast && (ip_.empty() || port_ == 0)) return true;
  dest_addr_ = MakeAddress(ip_, static_cast<uint16_t>(port_));
  return true;
}

int32_t UdpClientUnix::Write(std::shared_ptr<RawData> data) { return Send(dest_addr_, data.get()); }

int32_t UdpClientUnix::SendTo(const std::string& ip, uint16_t port, std::shared_ptr<RawData> data) {
  return Send(MakeAddress(ip, port), data.get());
}

int32_t UdpClientUnix::Send(const sockaddr_in& destination, const RawData* data) {
  if (data == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // A zero destination (no default one) is refused by the system with
  // EINVAL, which is the result wanted.
  return static_cast<int32_t>(sendto(sock_fd_, data->data.get(), static_cast<size_t>(data->len), 0,
                                     reinterpret_cast<const sockaddr*>(&destination),
                                     sizeof(destination)));
}

}  // namespace kesp
}  // namespace qelto
