// Test doubles that stand where other hosts would stand in the transport's
// tests: a remote sender that cuts and sends payloads itself, and a plain
// member of the group that reads what the transport sends there.  Header
// only: each test executable includes what it needs.
#ifndef KESP_RECEIVER_TESTS_SINK_RAW_SOCKET_FAKE_SENDER_H_
#define KESP_RECEIVER_TESTS_SINK_RAW_SOCKET_FAKE_SENDER_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/raw_data.h"
#include "sink/raw_socket/address_budget.h"
#include "sink/raw_socket/data_spiliter.h"
#include "sink/raw_socket/protocol/raw_socket_protocol.h"

namespace qelto {
namespace kesp {
namespace testing {

constexpr char kGroupIp[] = "224.0.0.88";
constexpr uint16_t kGroupPort = 18888;
constexpr char kLoopbackIp[] = "127.0.0.1";
constexpr char kDomain[] = "default";

// `n` bytes that differ from position to position, so that a slice put in
// the wrong place or cut short shows.
inline std::string PatternPayload(size_t n) {
  std::string payload(n, '\0');
  for (size_t i = 0; i < n; ++i) payload[i] = static_cast<char>((i * 131 + (i >> 8) * 7) & 0xFF);
  return payload;
}

// The built packets of `payload` cut into slices of `slice` bytes under one
// new uuid, naming (`ip`, `port`) as the place for requests, each marked as
// come from `ip`.
inline std::vector<std::shared_ptr<RawSocketNormalData>> BuildPackets(const std::string& payload,
                                                                      int slice,
                                                                      const std::string& domain,
                                                                      const std::string& ip,
                                                                      uint16_t port) {
  DataSpiliter spiliter(slice);
  RawSocketProtocol protocol;
  std::string bytes = payload;
  auto packets = spiliter.SpilitData(&bytes[0], static_cast<int>(bytes.size()));
  for (const auto& packet : packets) {
    packet->domain_name = domain;
    packet->ip = ip;
    packet->port = port;
    if (!protocol.BuildNormalData(packet)) return {};
    // As if received from the address it names, for tests that hand the
    // packets to a transport directly.
    packet->raw_data->source.ip = Ipv4FromText(ip);
  }
  return packets;
}

// The built bytes of a request for `ids` of `uuid`, asking for them at
// (`ip`, `port`).
inline std::shared_ptr<RawData> BuildRequest(const std::string& uuid,
                                             const std::vector<uint16_t>& ids,
                                             const std::string& domain, const std::string& ip,
                                             uint16_t port) {
  auto request = std::make_shared<RawSocketRequestData>();
  request->uuid = uuid;
  request->domain_name = domain;
  request->ip = ip;
  request->port = port;
  request->pack_ids = ids;
  RawSocketProtocol protocol;
  if (!protocol.BuildRequestData(request)) return nullptr;
  request->raw_data->source.ip = Ipv4FromText(ip);  // as BuildPackets does
  return request->raw_data;
}

// A datagram holding exactly `bytes`; none at all has no buffer.
inline std::shared_ptr<RawData> BytesDatagram(const std::string& bytes) {
  auto datagram = std::make_shared<RawData>(static_cast<int32_t>(bytes.size()));
  if (!bytes.empty()) std::memcpy(datagram->data.get(), bytes.data(), bytes.size());
  datagram->SetLen(static_cast<int32_t>(bytes.size()));
  return datagram;
}

// One IPv4 UDP socket; closed with the object.
class UdpSocket {
 public:
  // Binds `ip`:`port` (port 0: any free one).  With `group`, the socket
  // shares the port with the transports and joins `group`.
  UdpSocket(const char* ip, uint16_t port, const char* group = nullptr) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd_ < 0) return;
    int on = 1;
    if (group != nullptr) {
      setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
      setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
    }
    sockaddr_in address = Address(ip, port);
    bool ok = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    if (ok && group != nullptr) {
      ip_mreq membership{};
      membership.imr_multiaddr.s_addr = inet_addr(group);
      membership.imr_interface.s_addr = htonl(INADDR_ANY);
      ok = setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)) == 0;
    }
    socklen_t length = sizeof(address);
    ok = ok && getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    if (!ok) {
      close(fd_);
      fd_ = -1;
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~UdpSocket() {
    if (fd_ >= 0) close(fd_);
  }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  bool ok() const { return fd_ >= 0; }
  uint16_t port() const { return port_; }

  bool SendTo(const RawData& data, const std::string& ip, uint16_t port) {
    sockaddr_in address = Address(ip.c_str(), port);
    return sendto(fd_, data.data.get(), static_cast<size_t>(data.len), 0,
                  reinterpret_cast<sockaddr*>(&address),
                  sizeof(address)) == static_cast<ssize_t>(data.len);
  }

  // The next datagram within `timeout`; null when none came.
  std::shared_ptr<RawData> Receive(std::chrono::milliseconds timeout) {
    pollfd ready{fd_, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(timeout.count())) != 1) return nullptr;
    auto datagram = std::make_shared<RawData>(65536);
    ssize_t n = recv(fd_, datagram->data.get(), 65536, 0);
    if (n < 0) return nullptr;
    datagram->SetLen(static_cast<int32_t>(n));
    return datagram;
  }

  // Discards every datagram already waiting.
  void Drain() {
    while (Receive(std::chrono::milliseconds(0))) {
    }
  }

 private:
  static sockaddr_in Address(const char* ip, uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = inet_addr(ip);
    return address;
  }

  int fd_ = -1;
  uint16_t port_ = 0;
};

// A remote sender.  Its packets name its listening socket as the place for
// requests, but go out from a second socket, so a test can tell a request
// sent to the written address from one sent back to the packets' source.
class FakeSender {
 public:
  FakeSender() : listen_(kLoopbackIp, 0), send_(kLoopbackIp, 0) {}

  bool ok() const { return listen_.ok() && send_.ok(); }
  uint16_t listen_port() const { return listen_.port(); }
  UdpSocket& listen_socket() { return listen_; }
  UdpSocket& send_socket() { return send_; }

  // Cuts `payload` into packets of `slice` bytes under a new uuid; they are
  // kept for SendPackets and Answer.
  void Prepare(const std::string& payload, int slice, const std::string& domain = kDomain) {
    packets_ = BuildPackets(payload, slice, domain, kLoopbackIp, listen_.port());
  }
  const std::vector<std::shared_ptr<RawSocketNormalData>>& packets() const { return packets_; }
  std::string uuid() const { return packets_.empty() ? std::string() : packets_[0]->uuid; }

  // Sends the prepared packets, in pack_id order, all but `withheld`.
  void SendPackets(const std::string& ip, uint16_t port, const std::set<uint16_t>& withheld = {}) {
    for (const auto& packet : packets_) {
      if (withheld.count(packet->pack_id) == 0) send_.SendTo(*packet->raw_data, ip, port);
    }
  }

  bool SendRaw(const RawData& data, const std::string& ip, uint16_t port) {
    return send_.SendTo(data, ip, port);
  }

  // The next datagram at the listening socket within `timeout`, parsed as a
  // request; null when none came or it is no request.
  std::shared_ptr<RawSocketRequestData> ReceiveRequest(std::chrono::milliseconds timeout) {
    std::shared_ptr<RawData> datagram = listen_.Receive(timeout);
    if (!datagram) return nullptr;
    RawSocketProtocol protocol;
    return std::dynamic_pointer_cast<RawSocketRequestData>(protocol.ParseData(datagram));
  }

  // Sends the prepared packets that `request` names to the requester.
  void Answer(const RawSocketRequestData& request) {
    for (uint16_t id : request.pack_ids) {
      if (id < packets_.size()) send_.SendTo(*packets_[id]->raw_data, request.ip, request.port);
    }
  }

 private:
  UdpSocket listen_;
  UdpSocket send_;
  std::vector<std::shared_ptr<RawSocketNormalData>> packets_;
};

}  // namespace testing
}  // namespace kesp
}  // namespace qelto

#endif  // KESP_RECEIVER_TESTS_SINK_RAW_SOCKET_FAKE_SENDER_H_
