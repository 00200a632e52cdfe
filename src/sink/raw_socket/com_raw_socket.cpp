#include "sink/raw_socket/com_raw_socket.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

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

// Where a delivery thread puts a payload of several packets together.  It is
// kept from one payload to the next, so that a thread taking large payloads
// one after another does not map, fault in and unmap fresh memory for each
// (for 1 MB payloads that was most of the thread's time); a block larger
// than kKeptBytes goes back after its payload.
class AssemblyBuffer {
 public:
  static constexpr size_t kKeptBytes = 4 << 20;

  // Room for `size` bytes, its contents undefined.
  char* Reserve(size_t size) {
    if (size > capacity_ || data_ == nullptr) {
      data_.reset();
      data_.reset(new char[size > 0 ? size : 1]);
      capacity_ = size;
    }
    return data_.get();
  }
  void Trim() {
    if (capacity_ > kKeptBytes) {
      data_.reset();
      capacity_ = 0;
    }
  }

 private:
  std::unique_ptr<char[]> data_;
  size_t capacity_ = 0;
};

thread_local AssemblyBuffer t_assembly_buffer;
// See ComRawSocket::ReceiveNormalData.
thread_local RawSocketNormalData t_packet;

// A multicast group without an interface of its own is joined and sent to
// on the interface of this side's own address, the one its packets name.
GroupConnectionParam WithInterface(GroupConnectionParam group, const std::string& own_ip) {
  if (group.type == kUdpMulticast && group.interface_ip.empty() && Ipv4FromText(own_ip) != 0) {
    group.interface_ip = own_ip;
  }
  return group;
}

// The sender and source fields of `payload`, from its first packet.
void Describe(const RawSocketNormalData& first, ReceivedPayload& payload) {
  payload.uuid = first.uuid;
  payload.sender_ip = first.ip;
  payload.sender_port = first.port;
  if (first.raw_data != nullptr) payload.source = first.raw_data->source;
}

}  // namespace

ComRawSocketStatistics ComRawSocketCounters::Snapshot() const {
  ComRawSocketStatistics s;
#define KESP_COM_RAW_SOCKET_SNAPSHOT_FIELD(counter, field) s.field = Get(counter);
  KESP_COM_RAW_SOCKET_COUNTERS(KESP_COM_RAW_SOCKET_SNAPSHOT_FIELD)
#undef KESP_COM_RAW_SOCKET_SNAPSHOT_FIELD
  for (size_t reason = 0; reason < kParseRefusalCount; ++reason) {
    s.refused_by_reason[reason] = GetRefusals(static_cast<ParseRefusal>(reason));
  }
  return s;
}

ComRawSocket::ComRawSocket(const GroupConnectionParam& group_param,
                           const SingleConnectionParam& single_param,
                           const DataCallback& data_callback, const std::string& domain_name)
    : ComRawSocket(group_param, single_param, data_callback, domain_name,
                   std::make_shared<ComRawSocketCounters>()) {}

ComRawSocket::ComRawSocket(const GroupConnectionParam& group_param,
                           const SingleConnectionParam& single_param,
                           const DataCallback& data_callback, const std::string& domain_name,
                           std::shared_ptr<ComRawSocketCounters> counters,
                           DataRecverCacheLimits limits)
    : ComRawSocket(group_param, single_param,
                   data_callback ? PayloadCallback([data_callback](const ReceivedPayload& payload) {
                     data_callback(payload.data, static_cast<unsigned>(payload.len));
                   })
                                 : PayloadCallback(),
                   domain_name, std::move(counters), limits) {}

ComRawSocket::ComRawSocket(const GroupConnectionParam& group_param,
                           const SingleConnectionParam& single_param,
                           const PayloadCallback& payload_callback, const std::string& domain_name,
                           std::shared_ptr<ComRawSocketCounters> counters,
                           DataRecverCacheLimits limits)
    : group_param_(WithInterface(group_param, single_param.ip)),
      single_param_(single_param),
      payload_callback_(payload_callback),
      domain_name_(domain_name),
      group_connection_(std::make_shared<GroupConnection>(
          group_param_,
          [this](std::shared_ptr<RawData> data) { GroupDataRecvCallback(std::move(data)); })),
      single_connection_(std::make_shared<SingleConnection>(
          single_param_,
          [this](std::shared_ptr<RawData> data) { SingleDataRecvCallback(std::move(data)); })),
      data_recver_cache_(std::make_shared<DataRecverCache>(clock_, limits)),
      data_sender_cache_(std::make_shared<DataSenderCache>(kSendCachePayloads)),
      protocol_(std::make_shared<RawSocketProtocol>()),
      data_spiliter_(std::make_shared<DataSpiliter>(kMaxSliceSize)),
      io_watcher_(std::make_shared<IOWatcherUnix>()),
      timer_(std::make_shared<ReliableTimer>(kMaintenanceIntervalMs,
                                             [this] { OnTimterIntervalCallback(); })),
      counters_(counters != nullptr ? std::move(counters)
                                    : std::make_shared<ComRawSocketCounters>()),
      single_sender_(single_connection_.get()) {
  // The counters outlive the connections' threads: each callback holds them.
  const auto count_overflow = [counters = counters_](size_t dropped) {
    counters->Add(ComRawSocketCounters::kDatagramsOverflowed, dropped);
  };
  group_connection_->SetOverflowCallback(count_overflow);
  single_connection_->SetOverflowCallback(count_overflow);
  // While nothing is pending, a tick has nothing to request, expire or
  // repeat; the timer then sleeps until a packet leaves a payload
  // incomplete, a send schedules a repeat, or a burst wants its memory given
  // back (see ParseReceived).
  timer_->SetIdleCheck([this] {
    return data_recver_cache_->PendingPayloads() == 0 &&
           !memory_policy_.Due(counters_->Get(ComRawSocketCounters::kBytesReceived)) &&
           !repeater_.Pending();
  });
}

ComRawSocket::~ComRawSocket() {
  // The watcher's thread runs the servers' read handlers and the timer's
  // thread runs the maintenance tick; both must be gone before anything they
  // reach is released.  Releasing the connections then ends the delivery
  // threads, the last ones that call into this object.
  io_watcher_->Stop();
  timer_->stop();
  group_connection_.reset();
  // The single connection's delivery thread may be answering a request
  // until the connection's destruction ends it; it sends through
  // single_sender_, which unlike this member stays set meanwhile.
  single_connection_.reset();
}

bool ComRawSocket::Init() {
  if (!io_watcher_->Init()) {
    KESP_LOG_ERROR("ComRawSocket::Init failed.is null");
    return false;
  }
  if (!io_watcher_->Start()) {
    KESP_LOG_ERROR("ComRawSocket::Init io_watcher_ Start failed");
    return false;
  }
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
  if (!timer_->start()) {
    KESP_LOG_ERROR("ComRawSocket::Init timer_ start failed");
    return false;
  }
  initialized_.store(true, std::memory_order_release);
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

void ComRawSocket::SetAnswerFilter(AnswerFilter filter) { answer_filter_ = std::move(filter); }

void ComRawSocket::SetNotForUsFilter(NotForUsFilter not_for_us) {
  not_for_us_ = std::move(not_for_us);
}

void ComRawSocket::SetGroupSocketFilter(std::vector<sock_filter> program) {
  group_connection_->SetSocketFilter(std::move(program));
}

void ComRawSocket::SetSliceSize(int slice_size) {
  data_spiliter_ = std::make_shared<DataSpiliter>(std::max(1, std::min(slice_size, kMaxSliceSize)));
}

void ComRawSocket::SetLastPacketRepeats(int copies) { repeater_.SetCopies(copies); }

void ComRawSocket::ScheduleRepeats(const std::shared_ptr<RawData>& packet,
                                   const UnicastPeer* peer) {
  if (repeater_.Schedule(packet, peer)) timer_->Wake();
}

void ComRawSocket::SendDueRepeats() {
  repeater_.SendDue([this](const LastPacketRepeater::Repeat& repeat) {
    if (repeat.to_group) {
      CountSend(group_connection_->Send(repeat.packet), ComRawSocketCounters::kPacketsRepeated);
    } else {
      SendSingle(repeat.peer, repeat.packet, ComRawSocketCounters::kPacketsRepeated);
    }
  });
}

bool ComRawSocket::Keep(const RawSocketNormalData& packet) const {
  return !send_filter_ || send_filter_(packet);
}

ComRawSocket::Statistics ComRawSocket::GetStatistics() const { return counters_->Snapshot(); }

int32_t ComRawSocket::CountSend(int32_t ret, ComRawSocketCounters::Counter sent) {
  if (ret >= 1) {
    counters_->Add(sent);
    counters_->Add(ComRawSocketCounters::kBytesSent, static_cast<uint64_t>(ret));
  } else {
    counters_->Add(ComRawSocketCounters::kSendFailures);
  }
  return ret;
}

int32_t ComRawSocket::SendSingle(const UnicastPeer& peer, const std::shared_ptr<RawData>& packet,
                                 ComRawSocketCounters::Counter sent) {
  return CountSend(single_sender_->Send(peer, packet), sent);
}

int ComRawSocket::GroupSend(const char* data, int len) { return GroupSend(data, len, nullptr); }

int ComRawSocket::SingleSend(const char* data, int len, const std::string& remote_ip,
                             uint16_t remote_port) {
  return SingleSend(data, len, remote_ip, remote_port, nullptr);
}

int ComRawSocket::GroupSend(const char* data, int len, std::string* payload_uuid) {
  if (payload_uuid != nullptr) payload_uuid->clear();
  if (!initialized_.load(std::memory_order_acquire)) {
    KESP_LOG_ERROR("ComRawSocket::GroupSend not initialized");
    return 0;
  }
  std::vector<std::shared_ptr<RawSocketNormalData>> packets = PreparePackets(data, len);
  if (packets.empty()) return 0;
  if (payload_uuid != nullptr) *payload_uuid = packets.front()->uuid;
  for (const auto& packet : packets) {
    if (!Keep(*packet)) continue;
    // A packet lost here stays in the send cache; a receiver asks for it.
    CountSend(group_connection_->Send(packet->raw_data), ComRawSocketCounters::kPacketsSent);
    PauseAfterGroupPacket();
  }
  ScheduleRepeats(packets.back()->raw_data, nullptr);
  return len;
}

int ComRawSocket::SingleSend(const char* data, int len, const std::string& remote_ip,
                             uint16_t remote_port, std::string* payload_uuid) {
  if (payload_uuid != nullptr) payload_uuid->clear();
  if (!initialized_.load(std::memory_order_acquire)) {
    KESP_LOG_ERROR("ComRawSocket::SingleSend not initialized");
    return 0;
  }
  std::vector<std::shared_ptr<RawSocketNormalData>> packets = PreparePackets(data, len);
  if (packets.empty()) return 0;
  if (payload_uuid != nullptr) *payload_uuid = packets.front()->uuid;
  const UnicastPeer remote{remote_ip, remote_port};
  for (const auto& packet : packets) {
    if (!Keep(*packet)) continue;
    const int32_t ret = SendSingle(remote, packet->raw_data, ComRawSocketCounters::kPacketsSent);
    if (ret < 1) {
      KESP_LOG_ERROR(
          "ComRawSocket::SingleSend single_connection_ Send failed ret %d remote_ip %s "
          "remote_port %d",
          ret, remote_ip, static_cast<int>(remote_port));
    }
  }
  ScheduleRepeats(packets.back()->raw_data, &remote);
  return len;
}

void ComRawSocket::CountReceived(const std::shared_ptr<RawData>& data) {
  counters_->Add(ComRawSocketCounters::kDatagramsReceived);
  if (data != nullptr && data->len > 0) {
    const auto len = static_cast<uint64_t>(data->len);
    // Each kSettleBytes run of bytes wakes a parked timer, whose ticks then
    // give the memory back once the traffic has calmed down.
    const uint64_t received = counters_->Add(ComRawSocketCounters::kBytesReceived, len);
    if (received / kSettleBytes != (received - len) / kSettleBytes) timer_->Wake();
  }
}

std::shared_ptr<RawSocketData> ComRawSocket::ParseReceived(const std::shared_ptr<RawData>& data) {
  ParseRefusal refusal = ParseRefusal::kNone;
  std::shared_ptr<RawSocketData> record = protocol_->ParseData(data, &refusal);
  if (!record) counters_->AddRefusal(refusal);
  return record;
}

bool ComRawSocket::ReceiveNormalData(const std::shared_ptr<RawData>& data,
                                     const char* parse_failed) {
  if (data == nullptr || !RawSocketProtocol::IsNormalData(*data)) return false;
  // The delivery thread's own record, parsed into again for every packet:
  // its strings keep their room, so a packet costs no allocation on its way
  // to the callback.  It lets its datagram go when the packet is done.
  RawSocketNormalData& packet = t_packet;
  ParseRefusal refusal = ParseRefusal::kNone;
  if (!protocol_->ParseNormalDataInto(data, &packet, &refusal)) {
    counters_->AddRefusal(refusal);
    KESP_LOG_ERROR("%s", parse_failed);
  } else if (packet.domain_name != domain_name_) {
    counters_->Add(ComRawSocketCounters::kOtherDomain);
  } else {
    HandleNormalData(packet, nullptr);
  }
  packet.raw_data.reset();
  packet.data = nullptr;
  return true;
}

void ComRawSocket::GroupDataRecvCallback(std::shared_ptr<RawData> data) {
  // On a delivery thread, where an exception would end the process: a
  // datagram that cannot be had in memory is dropped alone.
  try {
    HandleGroupDatagram(std::move(data));
  } catch (const std::bad_alloc&) {
    ReportNoMemory("GroupDataRecvCallback", true);
  }
}

void ComRawSocket::SingleDataRecvCallback(std::shared_ptr<RawData> data) {
  try {
    HandleSingleDatagram(std::move(data));
  } catch (const std::bad_alloc&) {
    ReportNoMemory("SingleDataRecvCallback", true);
  }
}

void ComRawSocket::ReportNoMemory(const char* where, bool counted) noexcept {
  if (counted) counters_->Add(ComRawSocketCounters::kDatagramsDroppedNoMemory);
  // Logging may want memory too; without it the count alone tells.
  try {
    KESP_LOG_ERROR("ComRawSocket::%s out of memory", where);
  } catch (...) {
  }
}

void ComRawSocket::HandleGroupDatagram(std::shared_ptr<RawData> data) {
  CountReceived(data);
  if (ReceiveNormalData(data, "ComRawSocket::GroupDataRecvCallback ParseData failed")) return;
  std::shared_ptr<RawSocketData> record = ParseReceived(data);
  if (!record) {
    KESP_LOG_ERROR("ComRawSocket::GroupDataRecvCallback ParseData failed");
    return;
  }
  if (record->domain_name != domain_name_) {
    counters_->Add(ComRawSocketCounters::kOtherDomain);
    return;
  }
  // Requests are addressed to one side's single connection; one seen on the
  // group is not meant for anybody.
  if (record->msg_type != raw_socket_format::kNormalDataType) {
    counters_->Add(ComRawSocketCounters::kWrongMsgType);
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

void ComRawSocket::HandleSingleDatagram(std::shared_ptr<RawData> data) {
  CountReceived(data);
  if (ReceiveNormalData(data, "ComRawSocket::SingleDataRecvCallback ParseData failed")) return;
  std::shared_ptr<RawSocketData> record = ParseReceived(data);
  if (!record) {
    KESP_LOG_ERROR("ComRawSocket::SingleDataRecvCallback ParseData failed");
    return;
  }
  if (record->domain_name != domain_name_) {
    counters_->Add(ComRawSocketCounters::kOtherDomain);
    return;
  }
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
      counters_->Add(ComRawSocketCounters::kWrongMsgType);
      KESP_LOG_ERROR("ComRawSocket::SingleDataRecvCallback msg_type wrong %d",
                     static_cast<int>(record->msg_type));
      return;
  }
}

void ComRawSocket::HandleRecvedNormalData(const std::shared_ptr<RawSocketNormalData>& data) {
  HandleNormalData(*data, &data);
}

void ComRawSocket::HandleNormalData(RawSocketNormalData& data,
                                    const std::shared_ptr<RawSocketNormalData>* shared) {
  if (data.raw_data != nullptr) {
    // A packet earns requests for the address it names only when it came
    // from there: a forged one cannot point this side at somebody else.
    const uint32_t named = Ipv4FromText(data.ip);
    if (named != 0 && named == data.raw_data->source.ip) {
      request_budget_.Earn(named, static_cast<uint64_t>(std::max(data.raw_data->len, 0)));
    }
  }
  if (NotForUs(data)) {
    // A payload of one packet is dropped as it comes, and so is each copy of
    // it: remembering it would push this receiver's own payloads out of the
    // delivered uuids, which on a busy group then let copies of them (the
    // senders' repeated last packets) through as new payloads.
    if (data.pack_num <= 1) return;
    // Neither stored nor asked for, and refused from now on: its other
    // packets are somebody else's business.
    data_recver_cache_->Discard(data.uuid);
    counters_->Add(ComRawSocketCounters::kPayloadsForOthers);
    return;
  }
  AddOutcome outcome;
  // A payload of one packet completes as it comes and is handed on where
  // it lies, in its datagram, without a record of its own.
  if (data_recver_cache_->TakeWholePacket(data, outcome)) {
    CountOutcome(outcome);
    counters_->Add(ComRawSocketCounters::kPayloadsDelivered);
    DeliverWholePacket(data);
    return;
  }
  if (outcome.refused) {
    CountOutcome(outcome);
    return;
  }
  // Stored, the packet needs a record of its own (the caller's is reused).
  const std::shared_ptr<RawSocketNormalData> stored =
      shared != nullptr ? *shared : std::make_shared<RawSocketNormalData>(data);
  CompactIfItMayWait(*stored);
  // Storing the packet and taking a payload it completed is one step of the
  // cache, so a payload whose last packet arrives on both connections at once
  // is still handed on only once.
  std::vector<std::shared_ptr<RawSocketNormalData>> packets =
      data_recver_cache_->AddDataAndTakeCompleted(stored, outcome);
  CountOutcome(outcome);
  if (packets.empty()) {
    // The payload waits for more packets: the maintenance ticks must run
    // (requests after kRequestDelay, expiry after kTimeoutDelay).
    if (!outcome.refused) timer_->Wake();
    return;
  }
  counters_->Add(ComRawSocketCounters::kPayloadsDelivered);
  if (packets.size() == 1) {
    DeliverWholePacket(*packets.front());
    return;
  }
  if (!payload_callback_) return;
  Deliver(std::move(packets), outcome);
}

void ComRawSocket::DeliverWholePacket(const RawSocketNormalData& packet) {
  if (!payload_callback_) return;
  ReceivedPayload payload;
  payload.data = packet.data;
  payload.len = packet.data_len;
  payload.packets = 1;
  Describe(packet, payload);
  payload.first_arrival = payload.last_arrival = packet.raw_data != nullptr
                                                     ? packet.raw_data->arrival
                                                     : std::chrono::system_clock::time_point();
  CallPayloadCallback(payload);
}

void ComRawSocket::CountOutcome(const AddOutcome& outcome) {
  switch (outcome.refusal) {
    case AddRefusal::kNone:
      break;
    case AddRefusal::kLate:
      counters_->Add(ComRawSocketCounters::kLatePackets);
      break;
    case AddRefusal::kInvalid:
      counters_->Add(ComRawSocketCounters::kInvalidPackets);
      break;
    case AddRefusal::kTooLarge:
      counters_->Add(ComRawSocketCounters::kOversizedPackets);
      break;
    case AddRefusal::kNoRoom:
      counters_->Add(ComRawSocketCounters::kPacketsOverBudget);
      break;
  }
  if (outcome.repeated) counters_->Add(ComRawSocketCounters::kDuplicatePackets);
  if (outcome.evicted > 0) counters_->Add(ComRawSocketCounters::kPayloadsEvicted, outcome.evicted);
}

void ComRawSocket::Deliver(std::vector<std::shared_ptr<RawSocketNormalData>> packets,
                           const AddOutcome& outcome) {
  // The first packet names the sender; it stays until the callback returns.
  const std::shared_ptr<RawSocketNormalData> first = packets.front();
  ReceivedPayload described;
  described.packets = static_cast<uint32_t>(packets.size());
  Describe(*first, described);
  described.first_arrival = outcome.first_arrival;
  described.last_arrival = outcome.last_arrival;
  described.repaired = outcome.repaired;
  size_t total = 0;
  for (const auto& packet : packets) total += packet->data_len;
  char* payload = nullptr;
  try {
    payload = t_assembly_buffer.Reserve(total);
  } catch (const std::bad_alloc&) {
    counters_->Add(ComRawSocketCounters::kPayloadsUnassembled);
    KESP_LOG_ERROR("ComRawSocket::HandleRecvedNormalData no memory for a payload of %d bytes",
                   static_cast<int>(std::min<size_t>(total, INT32_MAX)));
    return;
  }
  // Each packet goes as soon as it is copied, and every kTrimEveryBytes
  // the allocator gives the freed datagrams back to the system, so that a
  // large record and its packets are not both resident whole: the record
  // then costs about twice its size (this copy and the caller's) instead
  // of three times.
  size_t offset = 0;
  size_t freed = 0;
  for (auto& packet : packets) {
    if (packet->data_len > 0) std::memcpy(payload + offset, packet->data, packet->data_len);
    offset += packet->data_len;
    freed += packet->data_len;
    packet.reset();
    if (freed >= kTrimEveryBytes) {
      MemoryGiveBackPolicy::TrimAllocator();
      freed = 0;
    }
  }
  packets.clear();
  described.data = payload;
  described.len = total;
  CallPayloadCallback(described);
  t_assembly_buffer.Trim();
}

void ComRawSocket::CallPayloadCallback(const ReceivedPayload& payload) {
  // The callback runs on a delivery thread, where an exception would end
  // the process; the next payload is handed on as usual.
  try {
    payload_callback_(payload);
  } catch (const std::exception& e) {
    counters_->Add(ComRawSocketCounters::kCallbackExceptions);
    KESP_LOG_ERROR("ComRawSocket::HandleRecvedNormalData data_callback_ threw: %s", e.what());
  } catch (...) {
    counters_->Add(ComRawSocketCounters::kCallbackExceptions);
    KESP_LOG_ERROR("ComRawSocket::HandleRecvedNormalData data_callback_ threw");
  }
}

void ComRawSocket::CompactIfItMayWait(RawSocketNormalData& packet) {
  const RawData* datagram = packet.raw_data.get();
  // A payload of one packet completes at once, and a datagram that fills
  // more than half its buffer is not worth the copy.
  if (packet.pack_num <= 1 || datagram == nullptr || datagram->data == nullptr ||
      datagram->len <= 0 || datagram->len > datagram->size / 2) {
    return;
  }
  const char* base = datagram->data.get();
  if (packet.data < base || packet.data > base + datagram->len) return;
  // A copy rather than a smaller block in place: the receive buffer goes
  // back whole to its server, and no small block is left stranded between
  // large ones.
  auto copy = std::make_shared<RawData>(datagram->len);
  std::memcpy(copy->data.get(), base, static_cast<size_t>(datagram->len));
  copy->SetLen(datagram->len);
  copy->source = datagram->source;
  copy->arrival = datagram->arrival;
  packet.data = copy->data.get() + (packet.data - base);
  packet.raw_data = std::move(copy);
}

bool ComRawSocket::NotForUs(const RawSocketNormalData& packet) const {
  return not_for_us_ && packet.pack_id == 0 && packet.data != nullptr &&
         not_for_us_(packet.data, packet.data_len);
}

void ComRawSocket::LogNotCached(const std::string& uuid, uint16_t first_id, size_t count) {
  uint64_t suppressed = 0;
  {
    std::lock_guard<std::mutex> lock(not_cached_mutex_);
    const auto now = clock_();
    if (now - not_cached_window_ >= std::chrono::seconds(1)) {
      not_cached_window_ = now;
      not_cached_lines_ = 0;
    }
    if (not_cached_lines_ >= kNotCachedLinesPerSecond) {
      ++not_cached_suppressed_;
      return;
    }
    ++not_cached_lines_;
    suppressed = not_cached_suppressed_;
    not_cached_suppressed_ = 0;
  }
  // The first id in the words a reader knows; the rest as a count.
  std::string more;
  if (count > 1) more = fmt::format(" and {} more ids", count - 1);
  if (suppressed > 0) more += fmt::format(" ({} such lines suppressed)", suppressed);
  KESP_LOG_ERROR("ComRawSocket::HandleRecvedRequestData GetData failed.uuid %s pack_id %d%s", uuid,
                 static_cast<int>(first_id), more);
}

void ComRawSocket::HandleRecvedRequestData(const std::shared_ptr<RawSocketRequestData>& data) {
  counters_->Add(ComRawSocketCounters::kRequestsReceived);
  // Whoever may send requests could otherwise aim the answers at any host:
  // a request is answered only to the address it came from.
  const uint32_t requester_ip = Ipv4FromText(data->ip);
  if (requester_ip == 0 || data->raw_data == nullptr || data->raw_data->source.ip != requester_ip) {
    counters_->Add(ComRawSocketCounters::kRequestsForged);
    return;
  }
  const std::string uuid = data->uuid;
  const UnicastPeer requester{data->ip, data->port};
  const bool allowed = !answer_filter_ || answer_filter_(uuid, requester);
  // An id named more than once is answered once: a request of 2k bytes can
  // pull at most k distinct packets.
  std::set<uint16_t> answered;
  bool resent = false;
  size_t not_cached = 0;
  uint16_t first_not_cached = 0;
  for (uint16_t pack_id : data->pack_ids) {
    if (!answered.insert(pack_id).second) continue;
    std::shared_ptr<RawSocketNormalData> packet = data_sender_cache_->GetData(uuid, pack_id);
    if (!packet) {
      counters_->Add(ComRawSocketCounters::kRequestedPacketsNotCached);
      if (not_cached++ == 0) first_not_cached = pack_id;
      continue;
    }
    if (!allowed || !answer_ledger_.Take(uuid, pack_id, requester_ip)) {
      counters_->Add(ComRawSocketCounters::kAnswersWithheld);
      continue;
    }
    // The cached packet is sent as it was built: the requester reassembles it
    // with the copies that did arrive.
    const int32_t ret =
        SendSingle(requester, packet->raw_data, ComRawSocketCounters::kPacketsResent);
    if (ret >= 1) {
      resent = true;
    } else {
      KESP_LOG_ERROR(
          "ComRawSocket::HandleRecvedRequestData single_connection_ Send failed ret %d "
          "remote_ip %s remote_port %d",
          ret, requester.ip, static_cast<int>(requester.port));
    }
  }
  if (resent) counters_->Add(ComRawSocketCounters::kRequestsAnswered);
  if (not_cached > 0) LogNotCached(uuid, first_not_cached, not_cached);
}

void ComRawSocket::OnTimterIntervalCallback() {
  // On the timer's thread, where an exception would end the process.
  try {
    Tick();
  } catch (const std::bad_alloc&) {
    ReportNoMemory("OnTimterIntervalCallback", false);
  }
}

void ComRawSocket::Tick() {
  // Expire first, so that a payload past its last chance is not asked for.
  const size_t expired = data_recver_cache_->RemoveTimeoutDatas();
  if (expired > 0) counters_->Add(ComRawSocketCounters::kPayloadsExpired, expired);
  size_t over_budget = 0;
  const std::map<std::string, LostPackInfo> lost = data_recver_cache_->GetLostDatas(&over_budget);
  if (over_budget > 0) counters_->Add(ComRawSocketCounters::kRequestsOverBudget, over_budget);
  for (const auto& entry : lost) RequestLost(entry.second);
  SendDueRepeats();
  memory_policy_.OnTick(counters_->Get(ComRawSocketCounters::kBytesReceived));
}

void ComRawSocket::GiveBackMemory() {
  // The pools first: the buffers they free are then part of what the trim
  // hands back.
  group_connection_->ReleaseSpareBuffers(kSpareBuffersKeptIdle);
  single_connection_->ReleaseSpareBuffers(kSpareBuffersKeptIdle);
  MemoryGiveBackPolicy::TrimAllocator();
}

void ComRawSocket::RequestLost(const LostPackInfo& info) {
  const uint32_t named = Ipv4FromText(info.ip);
  if (named == 0 || named != info.source.ip) {
    // Its packets name an address they did not come from: asking there
    // would let anybody aim this side's requests at a host of their choice.
    // The payload completes if the rest comes, or expires.
    if (unrequestable_seen_.insert(info.uuid).second) {
      counters_->Add(ComRawSocketCounters::kPayloadsUnrequestable);
      unrequestable_.push_back(info.uuid);
      if (unrequestable_.size() > kMaxUnrequestableUuids) {
        unrequestable_seen_.erase(unrequestable_.front());
        unrequestable_.pop_front();
      }
    }
    return;
  }
  const std::vector<uint16_t>& ids = info.lost_pack_ids;
  const uint64_t fixed_size = raw_socket_format::kRequestFixedSize + info.domain_name.size();
  // The address's allowance, shared by all its payloads.
  uint64_t budget = request_budget_.Available(named);
  if (ids.empty() && info.over_budget) counters_->Add(ComRawSocketCounters::kRequestsOverBudget);
  size_t first = 0;
  while (first < ids.size()) {
    // A request counts its ids in one byte; more ids go in further requests.
    const size_t wanted = std::min(ids.size() - first, raw_socket_format::kMaxRequestIds);
    // The cache left out the ids the budget could not pay for.
    const bool cut = info.over_budget && first + wanted == ids.size();
    // Within the budget the lowest ids are asked for first; the packets that
    // answer them bring the budget for the rest.
    const uint64_t affordable =
        budget > fixed_size ? (budget - fixed_size) / raw_socket_format::kRequestIdSize : 0;
    const size_t count = static_cast<size_t>(std::min<uint64_t>(wanted, affordable));
    if (count < wanted || cut) counters_->Add(ComRawSocketCounters::kRequestsOverBudget);
    if (count == 0) break;

    auto request = std::make_shared<RawSocketRequestData>();
    request->uuid = info.uuid;
    request->domain_name = info.domain_name;
    // Where the sender is to send the packets again.
    request->ip = single_param_.ip;
    request->port = single_param_.port;
    request->pack_ids.assign(ids.begin() + first, ids.begin() + first + count);
    if (!protocol_->BuildRequestData(request)) break;
    if (!request_budget_.Spend(named, static_cast<uint64_t>(request->raw_data->len))) {
      counters_->Add(ComRawSocketCounters::kRequestsOverBudget);
      break;
    }
    // Charged before it goes: an answer may complete the payload on a
    // delivery thread before the send returns here, and must find it asked
    // for (its evidence, and the repaired flag of what is handed on).
    data_recver_cache_->AddRequestedBytes(info.uuid, static_cast<uint64_t>(request->raw_data->len));
    // To the address the packets named, which they came from (its port is
    // the one named: a sender sends from another socket than it listens on).
    const int32_t ret = SendSingle(UnicastPeer{info.ip, info.port}, request->raw_data,
                                   ComRawSocketCounters::kRequestsSent);
    if (ret >= 1) {
      budget -= std::min(budget, static_cast<uint64_t>(ret));
    } else {
      KESP_LOG_ERROR(
          "ComRawSocket::OnTimterIntervalCallback single_connection_ Send failed ret %d "
          "remote_ip %s remote_port %d",
          ret, info.ip, static_cast<int>(info.port));
    }
    if (count < wanted) break;
    first += count;
  }
}

}  // namespace kesp
}  // namespace qelto
