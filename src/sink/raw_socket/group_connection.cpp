/*
 * Joins one UDP server and its matching client or clients behind a type fixed at construction.
 * Init branches on that type, and each branch brings the server up through InitServer before it
 * makes any client. Received data runs from the server through DataRecvCallback to the stored
 * callback, while Send branches on the same type to reach client_ or unicast_clients_. The
 * overflow callback and socket filter are only stored by their setters and reach the server during
 * Init, so they must be set before it.
 */
#include "sink/raw_socket/group_connection.h"

#include <utility>

#include "common/kesp_log.h"
#include "sink/raw_socket/connection/udp_connection/udp_client_impl/udp_client_unix.h"
#include "sink/raw_socket/connection/udp_connection/udp_server_impl/udp_server_unix.h"

namespace qelto {
namespace kesp {
namespace {

// The limited broadcast address, which routers do not forward, so these datagrams stay on the
// local network.
constexpr char kBroadcastAddress[] = "255.255.255.255";

}  // namespace

GroupConnection::GroupConnection(const GroupConnectionParam& param, RecvCallback recv_callback)
    : type_(param.type),
      ip_(param.ip),
      port_(param.port),
      unicast_peers_(param.unicast_peers),
      interface_ip_(param.interface_ip),
      recv_callback_(std::move(recv_callback)) {}

GroupConnection::~GroupConnection() {
  // The server goes first so that no delivery runs while the rest goes.
  server_.reset();
  client_.reset();
  unicast_clients_.clear();
}

bool GroupConnection::Init(std::shared_ptr<IOWatcher> watcher) {
  switch (type_) {
    case kUdpMulticast:
      return InitMulticast(std::move(watcher));
    case kUdpBroadcast:
      return InitBroadcast(std::move(watcher));
    case kUdpUnicast:
      return InitUnicast(std::move(watcher));
    default:
      KESP_LOG_ERROR("GroupConnection::Init type is wrong");
      return false;
  }
}

template <typename Server>
bool GroupConnection::InitServer(std::shared_ptr<IOWatcher> watcher) {
  // The lambda holds a bare `this` and does not keep the object alive. Deliveries must therefore
  // have ended before the members go, which is why the destructor resets server_ ahead of
  // everything else.
  server_ = std::make_shared<Server>(
      ip_, port_, [this](std::shared_ptr<RawData> data) { DataRecvCallback(std::move(data)); });
  server_->SetOverflowCallback(overflow_callback_);
  server_->SetSocketFilter(socket_filter_);
  server_->SetInterfaceIp(interface_ip_);
  return server_->Init(std::move(watcher));
}

bool GroupConnection::InitMulticast(std::shared_ptr<IOWatcher> watcher) {
  // On failure server_ stays set and is released by the destructor; client_ is still null, so a
  // Send after this returns -1.
  if (!InitServer<UdpServerMulticastUnix>(std::move(watcher))) {
    KESP_LOG_ERROR("GroupConnection::Init UdpServerMulticast init failed ip %s port %d", ip_,
                   port_);
    return false;
  }
  client_ = std::make_shared<UdpClientMulticastUnix>(ip_, port_);
  client_->SetInterfaceIp(interface_ip_);
  if (!client_->Init()) {
    KESP_LOG_ERROR("GroupConnection::Init UdpClientMulticast init failed ip %s port %d", ip_,
                   port_);
    return false;
  }
  return true;
}

bool GroupConnection::InitBroadcast(std::shared_ptr<IOWatcher> watcher) {
  if (!InitServer<UdpServerBroadcastUnix>(std::move(watcher))) {
    KESP_LOG_ERROR("GroupConnection::Init UdpServerBroadcast init failed ip %s port %d", ip_,
                   port_);
    return false;
  }
  // The destination is the fixed address, not ip_, which this path uses for the server and the
  // messages.
  client_ = std::make_shared<UdpClientBroadcastUnix>(kBroadcastAddress, port_);
  if (!client_->Init()) {
    KESP_LOG_ERROR("GroupConnection::Init UdpClientBroadcast init failed port %d", port_);
    return false;
  }
  return true;
}

bool GroupConnection::InitUnicast(std::shared_ptr<IOWatcher> watcher) {
  // Turns the exception for a failed bind into the same false as other setup failures, so the
  // caller has one result to check.
  try {
    if (!InitServer<UdpServerUnicastUnix>(std::move(watcher))) {
      KESP_LOG_ERROR("GroupConnection::Init UdpServerUnicast init failed ip %s port %d", ip_,
                     port_);
      return false;
    }
  } catch (const BindFailedException&) {
    KESP_LOG_ERROR(
        "GroupConnection::Init UdpServerUnicast init catch BindFailedException ip %s port %d", ip_,
        port_);
    return false;
  }
  for (const UnicastPeer& peer : unicast_peers_) {
    auto client = std::make_shared<UdpClientUnicastUnix>(peer.ip, peer.port);
    if (!client->Init()) {
      KESP_LOG_ERROR("GroupConnection::Init UdpClientUnicast init failed ip %s port %d", peer.ip,
                     peer.port);
      // All peers or none: a group missing some of them is not set up.
      unicast_clients_.clear();
      return false;
    }
    unicast_clients_.push_back(std::move(client));
  }
  return true;
}

int32_t GroupConnection::Send(std::shared_ptr<RawData> data) {
  switch (type_) {
    case kUdpMulticast:
    case kUdpBroadcast:
      if (client_ == nullptr) {
        KESP_LOG_ERROR("GroupConnection::Send client_ is not ready type %d", type_);
        return -1;
      }
      return client_->Write(std::move(data));
    case kUdpUnicast:
      // One peer's failure must not keep the datagram from the others, and
      // the group as a whole counts as reached.
      for (const std::shared_ptr<UdpClientConnection>& client : unicast_clients_) {
        // The pointer is copied, not moved, because each client in the list is handed the same
        // packet.
        client->Write(data);
      }
      // The length counts once, not per peer: 100 bytes sent to three peers return 100, not 300.
      return data != nullptr ? data->len : -1;
    default:
      KESP_LOG_ERROR("GroupConnection::Send type is wrong");
      return -1;
  }
}

void GroupConnection::DataRecvCallback(std::shared_ptr<RawData> data) {
  recv_callback_(std::move(data));
}

}  // namespace kesp
}  // namespace qelto
