#include "kesp_receiver/kesp_receiver_impl.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/kesp_log.h"
#include "common/module_name_hash.h"
#include "common/reliable_timer.h"
#include "kesp_receiver/fragment_check.h"
#include "kesp_receiver/host_interfaces.h"
#include "kesp_receiver/others_records_filter.h"
#include "kesp_receiver/receiver_statistics_fields.h"
#include "sink/messages/heartbeat_message.h"
#include "sink/messages/log_content_message.h"
#include "sink/messages/net_sink_message.h"
#include "sink/raw_socket/com_raw_socket.h"
#include "sink/raw_socket/connection/udp_connection/udp_server_impl/udp_server_unix.h"
#include "sink/raw_socket/data_spiliter.h"
#include "sink/raw_socket/group_connection.h"
#include "sink/raw_socket/protocol/raw_socket_format.h"
#include "sink/raw_socket/received_payload.h"
#include "sink/raw_socket/single_connection.h"

namespace qelto {
namespace kesp {
namespace kesp_receiver {
namespace {

// Receivers draw their UUIDs from a source of their own, apart from the one
// that names payloads; one source serves every receiver of the process.
UuidGenerator& ReceiverUuids() {
  static UuidGenerator generator;
  return generator;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Copies at most N bytes of `text` into `field`.  Bytes beyond the text keep
// their value: the texts copied here are the same on every start.
template <size_t N>
void CopyText(const std::string& text, char (&field)[N]) {
  std::memcpy(field, text.data(), std::min(text.size(), N));
}

}  // namespace

bool IsValidIp(const std::string& text) {
  if (text.empty()) return false;
  int numbers = 0;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '.') {
      ++i;
      continue;
    }
    unsigned value = 0;
    for (; i < text.size() && text[i] != '.'; ++i) {
      if (!IsDigit(text[i])) return false;
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      // Stopping here also keeps a long run of digits from overflowing.
      if (value > 255) return false;
    }
    if (++numbers > 4) return false;
  }
  return numbers == 4;
}

bool IsNumber(const std::string& text) {
  if (text.empty() || text.size() > 10) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i == 0 && text[i] == '-') continue;
    if (!IsDigit(text[i])) return false;
  }
  return true;
}

std::vector<std::string> GetHostIps() {
  std::vector<std::string> ips;
  for (const InterfaceAddress& address : HostInterfaceAddresses()) {
    // Heartbeats and log records travel by multicast: an interface that
    // cannot carry it (the loopback, usually) cannot serve.
    if ((address.flags & IFF_UP) == 0 || (address.flags & IFF_MULTICAST) == 0) continue;
    ips.push_back(address.ip);
  }
  return ips;
}

std::string WhyNotServing(const std::string& ip) {
  for (const InterfaceAddress& address : HostInterfaceAddresses()) {
    if (address.ip != ip) continue;
    const char* missing = (address.flags & IFF_UP) == 0          ? "is not up"
                          : (address.flags & IFF_MULTICAST) == 0 ? "has no multicast"
                                                                 : nullptr;
    if (missing != nullptr) {
      return fmt::format(" (on interface {}, which {})", address.interface, missing);
    }
  }
  return "";
}

uint64_t ModuleKey(const std::string& module_name) {
  if (module_name.empty()) return kEmptyModuleKey;
  if (module_name == kDefaultModuleName) return 0;
  return ModuleNameHash(module_name);
}

KespReceiverImpl::RecordCallback KespReceiverImpl::ContentOnly(const Callback& callback) {
  if (!callback) return RecordCallback();
  return [callback](const KespRecordView& record) { callback(std::string(record.content)); };
}

KespReceiverImpl::KespReceiverImpl(const RecordCallback& callback, const std::string& id,
                                   const std::string& module_name, const std::string& host_ip,
                                   HostIpSource host_ips, const KespReceiverOptions& options)
    : heartbeat_message_(std::make_unique<HeartbeatMessage>()),
      id_(id.empty() ? kDefaultSourceId : id),
      host_ip_(host_ip),
      callback_(callback),
      module_key_(ModuleKey(module_name)),
      host_ips_(std::move(host_ips)),
      options_(options),
      transport_counters_(std::make_shared<ComRawSocketCounters>()) {
  // The field keeps its last byte zero: the UUID text is one byte shorter.
  CopyText(ReceiverUuids().Generate().substr(0, kUuidTextSize), heartbeat_message_->uuid_);
  uuid_ = FieldText(heartbeat_message_->uuid_);
  heartbeat_message_->is_stopping_ = false;
  heartbeat_message_->module_key_ = module_key_;
}

KespReceiverImpl::~KespReceiverImpl() { Stop(); }

bool KespReceiverImpl::Start() {
  if (started_) {
    KESP_FMT_LOG_ERROR("receiver has already been started");
    return false;
  }
  try {
    if (StartOrThrow()) return true;
  } catch (const std::exception& e) {
    KESP_FMT_LOG_ERROR("receiver start failed: {}", e.what());
  }
  TearDown();
  return false;
}

void KespReceiverImpl::TearDown() {
  // The timer sends through the transport, so it ends first; the transport's
  // destructor then ends the delivery threads that run LogDataRecvCallback.
  if (heartbeat_timer_) heartbeat_timer_->stop();
  heartbeat_timer_.reset();
  raw_socket_.reset();
}

bool KespReceiverImpl::StartOrThrow() {
  if (!CheckIdentity()) return false;

  GroupConnectionParam group_param;
  group_param.type = kUdpMulticast;
  group_param.ip = kGroupIp;
  group_param.port = kGroupPort;
  SingleConnectionParam single_param;
  single_param.ip = host_ip_;
  single_param.port = 0;
  single_param.use_port_range = true;
  single_param.port_range_begin = kSinglePortRangeBegin;
  single_param.port_range_end = kSinglePortRangeEnd;
  raw_socket_ = std::make_unique<ComRawSocket>(
      group_param, single_param,
      [this](const ReceivedPayload& payload) { LogDataRecvCallback(payload); }, kDomainName,
      transport_counters_,
      DataRecverCacheLimits{options_.max_pending_bytes, options_.max_record_bytes});
  // A payload of several packets whose first one shows it is for another
  // receiver is dropped there, instead of being put together and asked for
  // only to be thrown away by the handler.
  raw_socket_->SetNotForUsFilter([uuid = Uuid()](const char* data, size_t len) {
    return LogContentMessage::StartsAsAddressedToOther(data, len, uuid);
  });
  // Records of one packet for other receivers, the bulk of a busy group's
  // traffic that is not this receiver's, go no further than the kernel.
  raw_socket_->SetGroupSocketFilter(
      OthersRecordsFilter::Build(kDomainName, Uuid(), UdpServerUnix::kRecvBufferSize));
  if (!raw_socket_->Init()) {
    KESP_FMT_LOG_ERROR("raw socket init failed");
    // A half-initialised transport may already run the group connection,
    // whose delivery thread would pass log content to the callback of a
    // receiver that reported failure, and it holds its ports; the caller
    // lets it go now.
    return false;
  }

  WarnOfFragments();

  // The delivery threads already read the message's uuid_; the fields
  // written here are others.
  CopyText(host_ip_, heartbeat_message_->ip_);
  heartbeat_message_->port_ = raw_socket_->GetSinglePort();
  CopyText(id_, heartbeat_message_->id_);
  heartbeat_message_->is_stopping_ = false;
  heartbeat_data_ = heartbeat_message_->Encode();

  heartbeat_timer_ =
      std::make_unique<ReliableTimer>(kHeartbeatIntervalMs, [this] { HeartbeatTimerCallback(); });
  if (!heartbeat_timer_->start()) {
    KESP_FMT_LOG_ERROR("heartbeat timer start failed");
    return false;
  }
  started_ = true;
  return true;
}

void KespReceiverImpl::Stop() {
  if (!started_) return;
  // The final heartbeat gets bytes of its own: the timer may be sending
  // heartbeat_data_ at this moment.
  heartbeat_message_->is_stopping_ = true;
  const std::string final_heartbeat = heartbeat_message_->Encode();
  raw_socket_->GroupSend(final_heartbeat.data(), static_cast<int>(final_heartbeat.size()));

  TearDown();
  started_ = false;
}

void KespReceiverImpl::HeartbeatTimerCallback() {
  raw_socket_->GroupSend(heartbeat_data_.data(), static_cast<int>(heartbeat_data_.size()));
}

void KespReceiverImpl::LogDataRecvCallback(char* data, unsigned len) {
  ReceivedPayload payload;
  payload.data = data;
  payload.len = len;
  LogDataRecvCallback(payload);
}

void KespReceiverImpl::LogDataRecvCallback(const ReceivedPayload& payload) {
  // An empty payload decodes to an all-zero UUID, which is nobody's.
  if (payload.data == nullptr || payload.len == 0) return;
  // The content is read where it lies and handed on as a view of it.
  LogContentMessage message;
  LogContentMessage::ContentView content;
  if (!message.DecodeView(payload.data, payload.len, &content)) return;
  // A peer's UUID field need not hold its zero byte; such a text is longer
  // than any UUID and cannot name this receiver.
  const char* end =
      static_cast<const char*>(std::memchr(message.uuid_, '\0', sizeof(message.uuid_)));
  if (end == nullptr) return;
  if (std::string_view(message.uuid_, static_cast<size_t>(end - message.uuid_)) != uuid_) return;
  if (!callback_) return;
  records_delivered_.fetch_add(1, std::memory_order_relaxed);
  KespRecordView record;
  if (content.len > 0) record.content = std::string_view(content.data, content.len);
  record.sender_ip = payload.sender_ip;
  record.sender_port = payload.sender_port;
  char source_ip[INET_ADDRSTRLEN] = {};
  if (payload.source.ip != 0) {
    const in_addr address{htonl(payload.source.ip)};
    if (inet_ntop(AF_INET, &address, source_ip, sizeof(source_ip)) != nullptr) {
      record.source_ip = source_ip;
    }
  }
  record.source_port = payload.source.port;
  record.payload_uuid = payload.uuid;
  record.first_packet_time = payload.first_arrival;
  record.last_packet_time = payload.last_arrival;
  record.packets = payload.packets;
  record.repaired = payload.repaired;
  callback_(record);
}

void KespReceiverImpl::WarnOfFragments() {
  // Every start looks again: the host address, and its interface, may differ.
  const int header = static_cast<int>(raw_socket_format::kNormalFixedSize) +
                     static_cast<int>(std::strlen(kDomainName));
  const std::string advice =
      FragmentAdvice(ReadFragmentSettings(host_ip_), ComRawSocket::kMaxSliceSize + header, header);
  if (!advice.empty()) KESP_FMT_LOG_ERROR("{}", advice);
  uint64_t unset = kNoReassemblyBaseline;
  reassembly_failures_at_start_.compare_exchange_strong(unset, ReadReassemblyFailures());
}

namespace {

// The place of each field in KespReceiverStatistics, as the list has it.
enum StatisticsField : size_t {
#define KESP_STATISTICS_FIELD_INDEX(field, source) kField_##field,
  KESP_RECEIVER_STATISTICS_FIELDS(KESP_STATISTICS_FIELD_INDEX, KESP_STATISTICS_FIELD_INDEX,
                                  KESP_STATISTICS_FIELD_INDEX)
#undef KESP_STATISTICS_FIELD_INDEX
      kStatisticsFieldCount
};
static_assert(sizeof(KespReceiverStatistics) == kStatisticsFieldCount * sizeof(uint64_t),
              "KESP_RECEIVER_STATISTICS_FIELDS must name every field");
#define KESP_STATISTICS_FIELD_PLACE(field, source)                                            \
  static_assert(offsetof(KespReceiverStatistics, field) == kField_##field * sizeof(uint64_t), \
                #field " is not where KESP_RECEIVER_STATISTICS_FIELDS puts it");
KESP_RECEIVER_STATISTICS_FIELDS(KESP_STATISTICS_FIELD_PLACE, KESP_STATISTICS_FIELD_PLACE,
                                KESP_STATISTICS_FIELD_PLACE)
#undef KESP_STATISTICS_FIELD_PLACE

}  // namespace

KespReceiverStatistics KespReceiverImpl::GetStatistics() const {
  const ComRawSocketCounters& t = *transport_counters_;
  KespReceiverStatistics s;
#define KESP_STATISTICS_FROM_COUNTER(field, counter) s.field = t.Get(ComRawSocketCounters::counter);
#define KESP_STATISTICS_FROM_REFUSAL(field, reason) s.field = t.GetRefusals(ParseRefusal::reason);
#define KESP_STATISTICS_OWN(field, source)
  KESP_RECEIVER_STATISTICS_FIELDS(KESP_STATISTICS_FROM_COUNTER, KESP_STATISTICS_FROM_REFUSAL,
                                  KESP_STATISTICS_OWN)
#undef KESP_STATISTICS_FROM_COUNTER
#undef KESP_STATISTICS_FROM_REFUSAL
#undef KESP_STATISTICS_OWN
  s.records_delivered = records_delivered_.load(std::memory_order_relaxed);
  const uint64_t baseline = reassembly_failures_at_start_.load();
  if (baseline != kNoReassemblyBaseline) {
    const uint64_t now = ReadReassemblyFailures();
    s.system_reassembly_failures = now > baseline ? now - baseline : 0;
  }
  return s;
}

std::string KespReceiverImpl::Uuid() const { return uuid_; }

bool KespReceiverImpl::CheckIdentity() {
  // The pid follows the last colon; without one, both checks see the whole id.
  const size_t colon = id_.rfind(':');
  const std::string ip_part = colon == std::string::npos ? id_ : id_.substr(0, colon);
  const std::string pid_part = colon == std::string::npos ? id_ : id_.substr(colon + 1);
  if (!IsValidIp(ip_part)) {
    KESP_FMT_LOG_ERROR("input id do not contain valid ip: [{}]", ip_part);
    return false;
  }
  if (!IsNumber(pid_part)) {
    KESP_FMT_LOG_ERROR("invalid pid: [{}]", pid_part);
    return false;
  }

  const std::vector<std::string> host_ips = host_ips_ ? host_ips_() : GetHostIps();
  // A designated address on an interface that cannot serve is said so in
  // the one message, rather than as an address that does not exist.
  const std::string why_not = host_ip_.empty() ? std::string() : WhyNotServing(host_ip_);
  if (host_ips.empty()) {
    KESP_FMT_LOG_ERROR("can not get host ip{}", why_not);
    return false;
  }
  if (host_ip_.empty()) {
    host_ip_ = host_ips.front();
    return true;
  }
  if (std::find(host_ips.begin(), host_ips.end(), host_ip_) == host_ips.end()) {
    KESP_FMT_LOG_ERROR("designated host ip: [{}] do not exist in this host.{}", host_ip_, why_not);
    return false;
  }
  return true;
}

}  // namespace kesp_receiver
}  // namespace kesp
}  // namespace qelto
