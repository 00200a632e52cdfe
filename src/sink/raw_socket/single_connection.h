// The receiver's own unicast channel: a unicast server bound to one local
// port (fixed, or the first free one of a range) and a unicast client that
// sends to whatever peer each call names.
//
//   SingleConnectionParam param;
//   param.ip = "192.0.2.7";             // for messages; the server binds every interface
//   param.use_port_range = true;
//   param.port_range_begin = 18900;
//   param.port_range_end = 19000;       // not itself tried
//   auto single = std::make_shared<SingleConnection>(param, on_datagram);
//   if (!single->Init(watcher)) { ... }
//   single->GetPort();                   // the port bound
#ifndef KESP_RECEIVER_SINK_RAW_SOCKET_SINGLE_CONNECTION_H_
#define KESP_RECEIVER_SINK_RAW_SOCKET_SINGLE_CONNECTION_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/raw_data.h"
#include "sink/raw_socket/connection/io_watcher/io_watcher.h"
#include "sink/raw_socket/connection/udp_connection/udp_client_impl/udp_client_unix.h"
#include "sink/raw_socket/connection/udp_connection/udp_server_connection.h"

namespace qelto {
namespace kesp {

struct SingleConnectionParam {
  // Local IPv4 address text, used in messages only.
  std::string ip;
  // The port to bind without a range; after a successful Init, the port bound.
  uint16_t port = 0;
  // Search [port_range_begin, port_range_end) for a free port instead.
  bool use_port_range = false;
  uint16_t port_range_begin = 0;
  // Must be above port_range_begin.
  uint16_t port_range_end = 0;
};

// A remote address: IPv4 text and port.
struct UnicastPeer {
  std::string ip;
  uint16_t port = 0;
};

class SingleConnection {
 public:
  using RecvCallback = std::function<void(std::shared_ptr<RawData>)>;

  // Copies both; makes no socket.  `recv_callback` runs on the server's
  // delivery thread, once per datagram received.
  SingleConnection(const SingleConnectionParam& param, RecvCallback recv_callback);
  // Releases the server first (its delivery thread ends, no callback runs
  // afterwards), then the client.
  ~SingleConnection();

  SingleConnection(const SingleConnection&) = delete;
  SingleConnection& operator=(const SingleConnection&) = delete;

  // Binds the server, registers it with `watcher` and sets the client up.
  // With a range, taken ports are skipped; a failure to make or set up a
  // socket ends the search.  False, with one message, on any failure: a
  // wrong range, every port of the range taken, the fixed port taken, a
  // socket that cannot be set up.  What was made stays until destruction.
  // Called once, before any Send.
  bool Init(std::shared_ptr<IOWatcher> watcher);

  // Given to the server (see UdpServerConnection::SetOverflowCallback).
  // Set before Init.
  void SetOverflowCallback(UdpServerConnection::OverflowCallback callback) {
    overflow_callback_ = std::move(callback);
  }

  // The server's spare receive buffers beyond `keep` (see
  // UdpServerConnection::ReleaseSpareBuffers); nothing before Init.  Not
  // concurrent with Init or the destructor.
  void ReleaseSpareBuffers(size_t keep) {
    if (server_) server_->ReleaseSpareBuffers(keep);
  }

  // Sends data->len bytes of `data` to `remote` as one datagram.  Returns
  // the bytes sent, or -1 (also before a successful Init).  Logs nothing.
  // Safe from several threads at once.
  int32_t Send(const UnicastPeer& remote, std::shared_ptr<RawData> data);

  // The port bound after Init; before, the configured one.
  uint16_t GetPort() const { return port_; }
  // The configuration, with the bound port after Init.
  SingleConnectionParam GetParam() const;

  // The server's receive callback; forwards to the one given at
  // construction, on the server's delivery thread.
  void DataRecvCallback(std::shared_ptr<RawData> data);

 private:
  // Makes the server for `port` in server_ and sets it up; lets a
  // BindFailedException through.
  bool InitServer(std::shared_ptr<IOWatcher> watcher, uint16_t port);
  bool InitWithRange(std::shared_ptr<IOWatcher> watcher);
  bool InitWithFixedPort(std::shared_ptr<IOWatcher> watcher);

  const std::string ip_;
  uint16_t port_;
  const bool use_port_range_;
  const uint16_t port_range_begin_;
  const uint16_t port_range_end_;
  RecvCallback recv_callback_;
  UdpServerConnection::OverflowCallback overflow_callback_;
  std::shared_ptr<UdpServerConnection> server_;
  std::shared_ptr<UdpClientUnicastUnix> client_;
};

}  // namespace kesp
}  // namespace qelto

#endif  // KESP_RECEIVER_SINK_RAW_SOCKET_SINGLE_CONNECTION_H_
