#include "sink/raw_socket/single_connection.h"

#include <utility>

#include "common/kesp_log.h"
#include "sink/raw_socket/connection/udp_connection/udp_server_impl/udp_server_unix.h"

namespace qelto {
namespace kesp {

SingleConnection::SingleConnection(const SingleConnectionParam& param, RecvCallback recv_callback)
    : ip_(param.ip),
      port_(param.port),
      use_port_range_(param.use_port_range),
      port_range_begin_(param.port_range_begin),
      port_range_end_(param.port_range_end),
      recv_callback_(std::move(recv_callback)) {}

SingleConnection::~SingleConnection() {
  // Members would go in the opposite order; the server must go first so
  // that no delivery is running when the rest is released.
  server_.reset();
  client_.reset();
}

bool SingleConnection::Init(std::shared_ptr<IOWatcher> watcher) {
  bool server_ready = use_port_range_ ? InitWithRange(watcher) : InitWithFixedPort(watcher);
  if (!server_ready) return false;

  // No default destination: every send names its peer.
  client_ = std::make_shared<UdpClientUnicastUnix>("", 0);
  if (!client_->Init()) {
    KESP_LOG_ERROR("SingleConnection::Init UdpClientUnicast init failed");
    return false;
  }
  return true;
}

bool SingleConnection::InitServer(std::shared_ptr<IOWatcher> watcher, uint16_t port) {
  // Assigning releases the server of an earlier attempt.
  server_ = std::make_shared<UdpServerUnicastUnix>(
      ip_, port, [this](std::shared_ptr<RawData> data) { DataRecvCallback(std::move(data)); });
  server_->SetOverflowCallback(overflow_callback_);
  return server_->Init(std::move(watcher));
}

bool SingleConnection::InitWithRange(std::shared_ptr<IOWatcher> watcher) {
  if (port_range_end_ <= port_range_begin_) {
    KESP_LOG_ERROR("SingleConnection::Init port_range wrong [%d, %d]", port_range_begin_,
                   port_range_end_);
    return false;
  }
  for (int port = port_range_begin_; port < port_range_end_; ++port) {
    try {
      if (!InitServer(watcher, static_cast<uint16_t>(port))) {
        // The socket itself is unusable; another port would not help.
        KESP_LOG_ERROR("SingleConnection::Init UdpServerUnicast init failed ip %s port %d", ip_,
                       port);
        return false;
      }
      port_ = static_cast<uint16_t>(port);
      return true;
    } catch (const BindFailedException&) {
      // Taken: try the next one.
    }
  }
  KESP_LOG_ERROR("SingleConnection::Init bind failed.range [%d,%d]", port_range_begin_,
                 port_range_end_);
  return false;
}

bool SingleConnection::InitWithFixedPort(std::shared_ptr<IOWatcher> watcher) {
  // Nobody above catches a BindFailedException, so it ends here as a failed
  // Init like any other.
  try {
    if (InitServer(std::move(watcher), port_)) return true;
  } catch (const BindFailedException&) {
    KESP_LOG_ERROR("SingleConnection::Init bind failed port %d", port_);
    return false;
  }
  KESP_LOG_ERROR("SingleConnection::Init UdpServerUnicast init failed ip %s port %d", ip_, port_);
  return false;
}

int32_t SingleConnection::Send(const UnicastPeer& remote, std::shared_ptr<RawData> data) {
  if (client_ == nullptr) return -1;
  return client_->SendTo(remote.ip, remote.port, std::move(data));
}

SingleConnectionParam SingleConnection::GetParam() const {
  SingleConnectionParam param;
  param.ip = ip_;
  param.port = port_;
  param.use_port_range = use_port_range_;
  param.port_range_begin = port_range_begin_;
  param.port_range_end = port_range_end_;
  return param;
}

void SingleConnection::DataRecvCallback(std::shared_ptr<RawData> data) {
  recv_callback_(std::move(data));
}

}  // namespace kesp
}  // namespace qelto
