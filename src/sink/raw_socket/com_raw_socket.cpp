#include "sink/raw_socket/com_raw_socket.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "common/kesp_log.h"
#include "sink/raw_socket/connection/io_watcher/io_watcher_unix.h"
#include "sink/raw_socket/protocol/raw_socket_format.h"

namespace qelto {
namespace kesp {

namespace {

// Spaces out the packets of one group send, so that a burst of 40000-byte
// datagrams does not overrun the receivers' socket buffers at once.
void PauseAfterGroupPacket() {
  struct timespec remaining = {0, 1000};
  while (nanosleep(&remaining, &remaining) == -1 && errno == EINTR) {
  }
}

void Count(std::atomic<uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

uint64_t Read(const std::atomic<uint64_t>& counter) {
  return counter.load(std::memory_order_relaxed);
}

}  // namespace

ComRawSocket::ComRawSocket(const GroupConnectionParam& group_param,
                           const SingleConnectionParam& single_param,
                           const std::function<void(char*, unsigned)>& data_callback,
                           const std::string& domain_name)
    : group_param_(group_param),
      single_param_(single_param),
      data_callback_(data_callback),
      domain_name_(domain_name),
      group_connection_(std::make_shared<GroupConnection>(
          group_param_,
          [this](std::shared_ptr<RawData> data) { GroupDataRecvCallback(std::move(data)); })),
      single_connection_(std::make_shared<SingleConnection>(
          single_param_,
          [this](std::shared_ptr<RawData> data) { SingleDataRecvCallback(std::move(data)); })),
      data_recver_cache_(std::make_shared<DataRecverCache>()),
      data_sender_cache_(std::make_shared<DataSenderCache>(kSendCachePayloads)),
      protocol_(std::make_shared<RawSocketProtocol>()),
      data_spiliter_(std::make_shared<DataSpiliter>(kMaxSliceSize)),
      io_watcher_(std::make_shared<IOWatcherUnix>()),
      timer_(std::make_shared<ReliableTimer>(kMaintenanceIntervalMs,
                                             [this] { OnTimterIntervalCallback(); })) {}

ComRawSocket::~ComRawSocket() {
  // The watcher's thread runs the servers' read handlers and the timer's
  // thread runs the maintenance tick; both must be gone before anything they
  // reach is released.  Releasing the connections then ends the delivery
  // threads, the last ones that call into this object.
  io_watcher_->Stop();
  timer_->stop();
  group_connection_.reset();
  single_connection_.reset();
}

bool ComRawSocket::Init() {
  if (!io_watcher_->Init()) {
    KESP_LOG_ERROR("ComRawSocket::Init failed.is null");
    return false;
  }
  io_watcher_->Start();
  if (!group_connection_->Init(io_watcher_)) {
    KESP_LOG_ERROR("ComRawSocket::Init group_connection_ Init failed");
    return false;
  }
  if (!single_connection_->Init(io_watcher_)) {
    KESP_LOG_ERROR("ComRawSocket::Init single_connection_ Init failed");
    return false;
  }
  // Every packet names this address as the place for answers, so it must
  // carry the port actually bound.
  single_param_ = single_connection_->GetParam();
  // Publishes single_param_ to the sending threads.
  initialized_.store(true, std::memory_order_release);
  timer_->start();
  return true;
}

uint16_t ComRawSocket::GetSinglePort() { return single_connection_->GetPort(); }

std::vector<std::shared_ptr<RawSocketNormalData>> ComRawSocket::PreparePackets(const char* data,
                                                                               int len) {
  // The splitter only points into the payload; building copies each slice
  // out of it, so `data` is never written through.
  std::vector<std::shared_ptr<RawSocketNormalData>> packets =
      data_spiliter_->SpilitData(const_cast<char*>(data), len);
  for (const auto& packet : packets) {
    packet->ip = single_param_.ip;
    packet->port = single_param_.port;
    packet->domain_name = domain_name_;
    // A packet that cannot be built has no bytes to send or to answer a
    // request with; the builder has said why.
    if (!protocol_->BuildNormalData(packet)) return {};
  }
  // Cached before the first send, so a request for any of them can be
  // answered at once.
  data_sender_cache_->AddData(packets);
  return packets;
}

void ComRawSocket::SetSendFilter(SendFilter keep) { send_filter_ = std::move(keep); }

bool ComRawSocket::Keep(const RawSocketNormalData& packet) const {
  return !send_filter_ || send_filter_(packet);
}

ComRawSocket::Statistics ComRawSocket::GetStatistics() const {
  Statistics statistics;
  statistics.datagrams_received = Read(counters_.datagrams_received);
  statistics.payloads_delivered = Read(counters_.payloads_delivered);
  statistics.packets_sent = Read(counters_.packets_sent);
  statistics.requests_sent = Read(counters_.requests_sent);
  statistics.requests_received = Read(counters_.requests_received);
  statistics.packets_resent = Read(counters_.packets_resent);
  return statistics;
}

int ComRawSocket::GroupSend(const char* data, int len) {
  if (!initialized_.load(std::memory_order_acquire)) {
    KESP_LOG_ERROR("ComRawSocket::GroupSend not initialized");
    return 0;
  }
  std::vector<std::shared_ptr<RawSocketNormalData>> packets = PreparePackets(data, len);
  if (packets.empty()) return 0;
  for (const auto& packet : packets) {
    if (!Keep(*packet)) continue;
    // A packet lost here stays in the send cache; a receiver asks for it.
    if (group_connection_->Send(packet->raw_data) >= 1) Count(counters_.packets_sent);
    PauseAfterGroupPacket();
  }
  return len;
}

int ComRawSocket::SingleSend(const char* data, int len, const std::string& remote_ip,
                             uint16_t remote_port) {
  if (!initialized_.load(std::memory_order_acquire)) {
    KESP_LOG_ERROR("ComRawSocket::SingleSend not initialized");
    return 0;
  }
  std::vector<std::shared_ptr<RawSocketNormalData>> packets = PreparePackets(data, len);
  if (packets.empty()) return 0;
  const UnicastPeer remote{remote_ip, remote_port};
  for (const auto& packet : packets) {
    if (!Keep(*packet)) continue;
    int32_t ret = single_connection_->Send(remote, packet->raw_data);
    if (ret >= 1) {
      Count(counters_.packets_sent);
    } else {
      KESP_LOG_ERROR(
          "ComRawSocket::SingleSend single_connection_ Send failed ret %d remote_ip %s "
          "remote_port %d",
          ret, remote_ip, static_cast<int>(remote_port));
    }
  }
  return len;
}

void ComRawSocket::GroupDataRecvCallback(std::shared_ptr<RawData> data) {
  Count(counters_.datagrams_received);
  std::shared_ptr<RawSocketData> record = protocol_->ParseData(data);
  if (!record) {
    KESP_LOG_ERROR("ComRawSocket::GroupDataRecvCallback ParseData failed");
    return;
  }
  if (record->domain_name != domain_name_) return;
  // Requests are addressed to one side's single connection; one seen on the
  // group is not meant for anybody.
  if (record->msg_type != raw_socket_format::kNormalDataType) {
    KESP_LOG_ERROR("ComRawSocket::GroupDataRecvCallback msg_type wrong %d",
                   static_cast<int>(record->msg_type));
    return;
  }
  auto normal = std::dynamic_pointer_cast<RawSocketNormalData>(record);
  if (!normal) {
    KESP_LOG_ERROR("ComRawSocket::GroupDataRecvCallback dynamic_pointer_castfailed");
    return;
  }
  HandleRecvedNormalData(normal);
}

void ComRawSocket::SingleDataRecvCallback(std::shared_ptr<RawData> data) {
  Count(counters_.datagrams_received);
  std::shared_ptr<RawSocketData> record = protocol_->ParseData(data);
  if (!record) {
    KESP_LOG_ERROR("ComRawSocket::SingleDataRecvCallback ParseData failed");
    return;
  }
  if (record->domain_name != domain_name_) return;
  switch (record->msg_type) {
    case raw_socket_format::kNormalDataType: {
      auto normal = std::dynamic_pointer_cast<RawSocketNormalData>(record);
      if (!normal) {
        KESP_LOG_ERROR(
            "ComRawSocket::SingleDataRecvCallback dynamic_pointer_cast to RawSocketNormalData "
            "failed");
        return;
      }
      HandleRecvedNormalData(normal);
      return;
    }
    case raw_socket_format::kRequestDataType: {
      auto request = std::dynamic_pointer_cast<RawSocketRequestData>(record);
      if (!request) {
        KESP_LOG_ERROR(
            "ComRawSocket::SingleDataRecvCallback dynamic_pointer_cast to RawSocketRequestData "
            "failed");
        return;
      }
      HandleRecvedRequestData(request);
      return;
    }
    default:
      KESP_LOG_ERROR("ComRawSocket::SingleDataRecvCallback msg_type wrong %d",
                     static_cast<int>(record->msg_type));
      return;
  }
}

void ComRawSocket::HandleRecvedNormalData(const std::shared_ptr<RawSocketNormalData>& data) {
  // Storing the packet and taking a payload it completed is one step of the
  // cache, so a payload whose last packet arrives on both connections at once
  // is still handed on only once.
  std::vector<std::shared_ptr<RawSocketNormalData>> packets =
      data_recver_cache_->AddDataAndTakeCompleted(data);
  if (packets.empty()) return;
  size_t total = 0;
  for (const auto& packet : packets) total += packet->data_len;
  // Left uninitialised: every byte is written below.
  std::unique_ptr<char[]> payload(new char[total]);
  size_t offset = 0;
  for (const auto& packet : packets) {
    if (packet->data_len > 0) std::memcpy(payload.get() + offset, packet->data, packet->data_len);
    offset += packet->data_len;
  }
  Count(counters_.payloads_delivered);
  if (data_callback_) data_callback_(payload.get(), static_cast<unsigned>(total));
}

void ComRawSocket::HandleRecvedRequestData(const std::shared_ptr<RawSocketRequestData>& data) {
  Count(counters_.requests_received);
  const std::string uuid = data->uuid;
  const UnicastPeer requester{data->ip, data->port};
  std::set<uint16_t> answered;
  for (uint16_t pack_id : data->pack_ids) {
    if (!answered.insert(pack_id).second) continue;
    std::shared_ptr<RawSocketNormalData> packet = data_sender_cache_->GetData(uuid, pack_id);
    if (!packet) {
      KESP_LOG_ERROR("ComRawSocket::HandleRecvedRequestData GetData failed.uuid %s pack_id %d",
                     uuid, static_cast<int>(pack_id));
      continue;
    }
    // The cached packet is sent as it was built: the requester reassembles it
    // with the copies that did arrive.
    int32_t ret = single_connection_->Send(requester, packet->raw_data);
    if (ret >= 1) {
      Count(counters_.packets_resent);
    } else {
      KESP_LOG_ERROR(
          "ComRawSocket::HandleRecvedRequestData single_connection_ Send failed ret %d "
          "remote_ip %s remote_port %d",
          ret, requester.ip, static_cast<int>(requester.port));
    }
  }
}

void ComRawSocket::OnTimterIntervalCallback() {
  // Expire first, so that a payload past its last chance is not asked for.
  data_recver_cache_->RemoveTimeoutDatas();
  const std::map<std::string, LostPackInfo> lost = data_recver_cache_->GetLostDatas();
  for (const auto& entry : lost) {
    const LostPackInfo& info = entry.second;
    const std::vector<uint16_t>& ids = info.lost_pack_ids;
    // A request counts its ids in one byte; more ids go in further requests.
    for (size_t first = 0; first < ids.size(); first += raw_socket_format::kMaxRequestIds) {
      const size_t last = std::min(ids.size(), first + raw_socket_format::kMaxRequestIds);
      auto request = std::make_shared<RawSocketRequestData>();
      request->uuid = entry.first;
      request->domain_name = info.domain_name;
      // Where the sender is to send the packets again.
      request->ip = single_param_.ip;
      request->port = single_param_.port;
      request->pack_ids.assign(ids.begin() + first, ids.begin() + last);
      if (!protocol_->BuildRequestData(request)) continue;
      // To the address the packets named, not the one they came from.
      int32_t ret = single_connection_->Send(UnicastPeer{info.ip, info.port}, request->raw_data);
      if (ret >= 1) {
        Count(counters_.requests_sent);
      } else {
        KESP_LOG_ERROR(
            "ComRawSocket::OnTimterIntervalCallback single_connection_ Send failed ret %d "
            "remote_ip %s remote_port %d",
            ret, info.ip, static_cast<int>(info.port));
      }
    }
  }
}

}  // namespace kesp
}  // namespace qelto
