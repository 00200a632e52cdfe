// The channel to the whole group of log senders: one server and the
// matching client(s) for a multicast group, the local broadcast address, or
// a fixed list of unicast peers.
//
//   GroupConnectionParam param;
//   param.type = kUdpMulticast;
//   param.ip = "224.0.0.88";
//   param.port = 18888;
//   auto group = std::make_shared<GroupConnection>(param, on_datagram);
//   if (!group->Init(watcher)) { ... }
//   group->Send(data);
#ifndef KESP_RECEIVER_SINK_RAW_SOCKET_GROUP_CONNECTION_H_
#define KESP_RECEIVER_SINK_RAW_SOCKET_GROUP_CONNECTION_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/raw_data.h"
#include "sink/raw_socket/connection/io_watcher/io_watcher.h"
#include "sink/raw_socket/connection/udp_connection/udp_client_connection.h"
#include "sink/raw_socket/connection/udp_connection/udp_server_connection.h"
#include "sink/raw_socket/single_connection.h"

namespace qelto {
namespace kesp {

struct GroupConnectionParam {
  // A UdpConnectionType.
  int32_t type = 0;
  // Multicast: the group joined and sent to.  Otherwise used in messages only.
  std::string ip;
  // The port bound and, for multicast and broadcast, the destination port.
  uint16_t port = 0;
  // Unicast: the destinations, in order.  Ignored by the other types.
  std::vector<UnicastPeer> unicast_peers;
  // Multicast: the address of this host whose interface joins the group
  // and sends to it; empty lets the system's routing choose.
  std::string interface_ip;
};

class GroupConnection {
 public:
  using RecvCallback = std::function<void(std::shared_ptr<RawData>)>;

  // Copies both; makes no socket.  `recv_callback` runs on the server's
  // delivery thread, once per datagram received.
  GroupConnection(const GroupConnectionParam& param, RecvCallback recv_callback);
  // Releases the server first (its delivery thread ends, no callback runs
  // afterwards), then the clients.
  ~GroupConnection();

  GroupConnection(const GroupConnection&) = delete;
  GroupConnection& operator=(const GroupConnection&) = delete;

  // Sets up the server, registered with `watcher`, and the client(s) of the
  // type.  False, with one message, when a step fails (a unicast port
  // already taken included) or the type is unknown; the steps run in order
  // and the first failure ends Init.  Called once, before any Send.
  bool Init(std::shared_ptr<IOWatcher> watcher);

  // Given to the server (see UdpServerConnection::SetOverflowCallback).
  // Set before Init.
  void SetOverflowCallback(UdpServerConnection::OverflowCallback callback) {
    overflow_callback_ = std::move(callback);
  }
  // Given to the server (see UdpServerConnection::SetSocketFilter).  Set
  // before Init.
  void SetSocketFilter(std::vector<sock_filter> program) { socket_filter_ = std::move(program); }

  // The server's spare receive buffers beyond `keep` (see
  // UdpServerConnection::ReleaseSpareBuffers); nothing before Init.  Not
  // concurrent with Init or the destructor.
  void ReleaseSpareBuffers(size_t keep) {
    if (server_) server_->ReleaseSpareBuffers(keep);
  }

  // Sends data->len bytes of `data` to the group.  Multicast and broadcast:
  // the bytes sent, or -1 (logged only when there is no client).  Unicast:
  // one datagram to every peer in order, whatever each send does, and
  // data->len as result.  Unknown type: -1, logged.  Safe from several
  // threads at once after Init.
  int32_t Send(std::shared_ptr<RawData> data);

  // The server's receive callback; forwards to the one given at
  // construction, on the server's delivery thread.
  void DataRecvCallback(std::shared_ptr<RawData> data);

 private:
  // Makes a server of class `Server` in server_ and sets it up.
  template <typename Server>
  bool InitServer(std::shared_ptr<IOWatcher> watcher);
  bool InitMulticast(std::shared_ptr<IOWatcher> watcher);
  bool InitBroadcast(std::shared_ptr<IOWatcher> watcher);
  bool InitUnicast(std::shared_ptr<IOWatcher> watcher);

  const int32_t type_;
  const std::string ip_;
  const uint16_t port_;
  const std::vector<UnicastPeer> unicast_peers_;
  const std::string interface_ip_;
  RecvCallback recv_callback_;
  UdpServerConnection::OverflowCallback overflow_callback_;
  std::vector<sock_filter> socket_filter_;
  std::shared_ptr<UdpServerConnection> server_;
  // The one client of multicast and broadcast.
  std::shared_ptr<UdpClientConnection> client_;
  // Unicast: one client per peer, in the order of unicast_peers_.
  std::vector<std::shared_ptr<UdpClientConnection>> unicast_clients_;
};

}  // namespace kesp
}  // namespace qelto

#endif  // KESP_RECEIVER_SINK_RAW_SOCKET_GROUP_CONNECTION_H_
