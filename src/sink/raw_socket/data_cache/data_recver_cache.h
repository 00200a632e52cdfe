// Reassembly of received payloads from their numbered packets.
#ifndef KESP_RECEIVER_SINK_RAW_SOCKET_DATA_CACHE_DATA_RECVER_CACHE_H_
#define KESP_RECEIVER_SINK_RAW_SOCKET_DATA_CACHE_DATA_RECVER_CACHE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sink/raw_socket/data_cache/recent_uuids.h"
#include "sink/raw_socket/protocol/raw_socket_protocol.h"

namespace qelto {
namespace kesp {

// What a stalled payload still lacks and whom to ask for it.  The address
// fields come from the stored packet with the lowest pack_id.
struct LostPackInfo {
  std::string uuid;
  std::string domain_name;
  std::string ip;  // the sender's own unicast address, where requests go
  uint16_t port = 0;
  // Where that packet's datagram came from.
  DatagramSource source;
  // The lowest pack_ids below the payload's pack_num that are not held,
  // ascending: at most as many as the request budget pays for and at most
  // DataRecverCache::kMaxReportedIds, so that a report never costs more
  // than its requests can carry.  May be empty.
  std::vector<uint16_t> lost_pack_ids;
  // How many pack_ids are missing in all (lost_pack_ids may hold fewer).
  uint32_t missing = 0;
  // How many request bytes the payload may still be asked for: what its
  // stored datagrams brought in, times kRequestBytesPerReceivedByte, less
  // what AddRequestedBytes has charged to it.
  uint64_t request_budget = 0;
  // True when lost_pack_ids was cut short by request_budget.
  bool over_budget = false;
};

// Why the cache did not take a packet.
enum class AddRefusal : uint8_t {
  kNone = 0,
  // Of a payload delivered, expired or evicted lately.
  kLate,
  // Null, a pack_id at or above its pack_num, or a pack_num other than the
  // one the payload's first packet carried.
  kInvalid,
  // Its payload claims more bytes than one record may have, or the payload
  // would pin more than the pending budget in all.
  kTooLarge,
  // The pending budget is full of payloads with as much evidence of being
  // real as this one.
  kNoRoom,
};

// What became of one packet handed to the cache.
struct AddOutcome {
  AddRefusal refusal = AddRefusal::kNone;
  // Not stored (refusal says why).
  bool refused = false;
  // Its (uuid, pack_id) was held already; it replaced the stored packet.
  bool repeated = false;
  // Incomplete payloads dropped to make room for this packet.
  size_t evicted = 0;
  // When it completed a payload of several packets: when the earliest and
  // the latest of the payload's packets arrived (RawData::arrival), and
  // whether requests had been charged to it (AddRequestedBytes).
  std::chrono::system_clock::time_point first_arrival;
  std::chrono::system_clock::time_point last_arrival;
  bool repaired = false;
};

// How much the cache may hold.  Bytes are counted as pinned: the whole
// buffer each stored packet keeps alive, and the bookkeeping of packets and
// payloads (DataRecverCache::kPacketOverheadBytes, kPayloadOverheadBytes).
// The memories of delivered and dropped uuids and of answering senders
// come on top, at most about 2.3 MiB.
struct DataRecverCacheLimits {
  // All incomplete payloads together.
  uint64_t max_pending_bytes = uint64_t{64} << 20;
  // One payload's bytes, as its packets' slices add up (the record's size).
  uint64_t max_record_bytes = uint64_t{64} << 20;
};

// Holds the packets of incomplete payloads by (uuid, pack_id), says when a
// payload is complete, reports payloads that stalled and drops those that
// stalled too long.  Packets are shared, never copied: a stored record keeps
// its datagram alive until the payload leaves the cache.
//
// Threads: the receive threads of both connections call AddData /
// AddDataAndTakeCompleted (and GetDatas, RemoveData), the maintenance timer
// calls RemoveTimeoutDatas and then GetLostDatas.  Every operation holds one
// mutex for its whole body and so is atomic with respect to all others; no
// operation calls out of the cache while holding it, except the clock and
// the two error messages of GetLostDatas.
//
// A payload's pack_num is the one its first stored packet carries; packets
// with another, or with a pack_id at or above it, are refused.  A uuid is
// refused (its packets neither stored nor counted) for kRememberWindow
// after its payload was handed out by AddDataAndTakeCompleted, dropped by
// expiry or evicted.
//
// Memory: the pending payloads pin at most limits.max_pending_bytes.  A
// packet that would go beyond evicts pending payloads that show no more
// evidence of being real than its own (see Evidence), those idle longest
// first, the biggest holder among the oldest few first; when there are
// none, the packet is refused.  Each stored packet keeps its datagram, so
// the receive path hands over small packets in buffers of their own size.
//
// Work: every operation costs O(log n) in the payloads and packets held,
// besides what it hands back; GetLostDatas walks only the payloads it
// reports, and builds at most kMaxReportedIds ids for each.
//
// Requests: every held payload has a budget of request bytes, which grows
// with the datagram bytes stored for it (kRequestBytesPerReceivedByte each)
// and shrinks by what AddRequestedBytes charges.
class DataRecverCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Limits = DataRecverCacheLimits;

  // Idleness (time since a payload's latest packet) from which GetLostDatas
  // reports it, and from which RemoveTimeoutDatas drops it.
  static constexpr std::chrono::nanoseconds kRequestDelay{40000000};
  static constexpr std::chrono::nanoseconds kTimeoutDelay{160000000};
  // How long a delivered, expired or evicted uuid is refused, and how many
  // uuids of each kind are remembered at most.
  static constexpr std::chrono::nanoseconds kRememberWindow{std::chrono::seconds(10)};
  static constexpr size_t kMaxDeliveredUuids = 65536;
  static constexpr size_t kMaxDroppedUuids = 8192;
  // Bookkeeping charged beside the buffers: per stored packet (its record
  // and strings, its buffer's header, its map node) and per pending payload
  // (its entry and key, its places in the orders).  Measured with glibc's
  // allocator, rounded up.
  static constexpr uint64_t kPacketOverheadBytes = 384;
  static constexpr uint64_t kPayloadOverheadBytes = 512;
  // Ids reported per payload at most: four full requests.
  static constexpr size_t kMaxReportedIds = 4 * 255;
  // Payloads of a single packet whose sender has never answered a request
  // (a flood of forged first packets looks like that) are reported at most
  // this many per report, and this many per sender address; the rest wait
  // for a later report.  A sender is known to answer for kRememberWindow
  // after a packet came for one of its payloads after a request, and up to
  // kMaxAnsweringSenders senders are remembered.
  // A new payload of a sender known to answer counts as progressing from
  // its first packet.  Of the payloads of one packet, only the
  // kMaxUnprovenScan idle longest are looked at in one report.
  static constexpr size_t kMaxUnprovenReports = 32;
  static constexpr size_t kMaxUnprovenScan = 256;
  static constexpr size_t kMaxUnprovenReportsPerSender = 4;
  static constexpr size_t kMaxAnsweringSenders = 1024;
  // Requests for a payload may carry at most this many bytes for every byte
  // of its datagrams received, so that a forged packet cannot make this side
  // send much more than it took in.
  static constexpr uint64_t kRequestBytesPerReceivedByte = 3;

  // `now` is called from every thread that uses the cache, in AddData with
  // the lock held; it must not call back into the cache, and should not go
  // backwards (idleness and the memories of uuids follow it).
  explicit DataRecverCache(Clock now = std::chrono::steady_clock::now, Limits limits = Limits());
  DataRecverCache(const DataRecverCache&) = delete;
  DataRecverCache& operator=(const DataRecverCache&) = delete;

  // Stores `data` under its uuid and pack_id (a repeated pack_id replaces the
  // stored packet) and refreshes the payload's time.  `is_complete` is set
  // to true when every pack_id below the payload's pack_num is then held;
  // false otherwise, and for a refused or null `data`, which change nothing.
  // A complete payload stays in the cache until RemoveData: the receive path
  // that uses this call must fetch and remove it itself, and another thread
  // may see it complete meanwhile.
  void AddData(std::shared_ptr<RawSocketNormalData> data, bool& is_complete);

  // The receive path in one step: stores `data` as AddData does; when the
  // payload is then complete, removes it, remembers its uuid as delivered
  // and returns all its packets in pack_id order.  Empty when the payload is
  // not complete, or `data` is refused or null.  Each completion is handed
  // to exactly one caller, whatever threads race to complete it.  The
  // second form also tells what became of the packet.
  std::vector<std::shared_ptr<RawSocketNormalData>> AddDataAndTakeCompleted(
      const std::shared_ptr<RawSocketNormalData>& data);
  std::vector<std::shared_ptr<RawSocketNormalData>> AddDataAndTakeCompleted(
      const std::shared_ptr<RawSocketNormalData>& data, AddOutcome& outcome);

  // The receive path's step for a payload of one packet (pack_num 1,
  // pack_id 0), which completes as it comes and is never stored: true when
  // it is to be handed on, its uuid then remembered as delivered, as
  // AddDataAndTakeCompleted would hand it back.  False when it was refused
  // (`outcome` says why); false with `outcome.refused` false when `data`
  // is of no such payload, or a pending payload has its uuid: the caller
  // then hands a shared copy of it to AddDataAndTakeCompleted.  Reads `data`
  // only during the call, and allocates nothing.
  bool TakeWholePacket(const RawSocketNormalData& data, AddOutcome& outcome);

  // Every stored packet of `uuid` in ascending pack_id order; empty when
  // none is held.
  std::vector<std::shared_ptr<RawSocketNormalData>> GetDatas(const std::string& uuid);

  // Forgets the payload `uuid`; an unknown uuid is no error.  The uuid is
  // not refused afterwards: a later packet starts it anew.
  void RemoveData(const std::string& uuid);

  // Forgets the payload `uuid`, held or not, and refuses it for
  // kRememberWindow as an expired one is.
  void Discard(const std::string& uuid);

  // Drops every payload idle for kTimeoutDelay or more and refuses its uuid
  // from then on.  Returns how many it dropped.
  size_t RemoveTimeoutDatas();

  // A report, keyed by uuid, on every payload idle for kRequestDelay or
  // more (but see kMaxUnprovenReports).  Changes nothing, so a stalled
  // payload is reported on every call until a packet of it arrives or it is
  // removed or dropped.  A payload
  // that misses packets but whose request budget cannot pay for a request
  // of one id is left out; `over_budget`, when given, receives how many
  // were.
  std::map<std::string, LostPackInfo> GetLostDatas(size_t* over_budget = nullptr);

  // Charges `bytes` of requests sent for `uuid` against its request budget
  // (which stops at 0).  A packet of the payload that arrives afterwards
  // counts as an answer (see Evidence).  An unknown uuid is no error.
  void AddRequestedBytes(const std::string& uuid, uint64_t bytes);

  // How many payloads are held, and the bytes they pin.
  size_t PendingPayloads();
  uint64_t PendingBytes();

  const Limits& limits() const { return limits_; }

 private:
  enum class AddResult { kRefused, kIncomplete, kComplete };
  enum class WholeResult { kNotWhole, kRefused, kTaken };
  // What a pending payload has shown of being real, least first: one packet
  // and nothing else; several packets, or a sender known to answer; a packet
  // that came after a request for it went out.  Eviction takes the lower ones first.
  enum Evidence { kOnePacket = 0, kProgressing = 1, kAnswered = 2, kEvidenceCount = 3 };

  struct Payload;
  using PacketMap = std::map<uint16_t, std::shared_ptr<RawSocketNormalData>>;
  // Pending payloads of one evidence, least recently updated first.
  using UpdateOrder = std::list<Payload*>;

  struct Payload {
    const std::string* uuid = nullptr;  // its key in payloads_
    PacketMap packets;
    uint16_t pack_num = 0;
    uint32_t missing = 0;                           // pack_ids below pack_num not held
    std::chrono::steady_clock::time_point updated;  // when its latest packet came
    // The earliest and latest RawData::arrival of the packets stored.
    std::chrono::system_clock::time_point first_arrival =
        std::chrono::system_clock::time_point::max();
    std::chrono::system_clock::time_point last_arrival =
        std::chrono::system_clock::time_point::min();
    uint64_t pinned_bytes = 0;
    uint64_t record_bytes = 0;     // slice bytes stored
    uint64_t received_bytes = 0;   // datagram bytes of the packets stored, repeats included
    uint64_t requested_bytes = 0;  // request bytes charged to it
    Evidence evidence = kOnePacket;
    UpdateOrder::iterator place;  // in order_[evidence]
    std::string source;           // the sender host it came from (see SourceOf)
  };

  // See TakeWholePacket; kNotWhole leaves `outcome` untouched.
  WholeResult TakeWholeLocked(const RawSocketNormalData& data, AddOutcome& outcome);
  AddResult StoreLocked(const std::shared_ptr<RawSocketNormalData>& data, AddOutcome& outcome);
  // Why `data` cannot join `payload` (null for a new one), or kNone.
  AddRefusal CheckLocked(const RawSocketNormalData& data, const Payload* payload);
  bool IsRefusedLocked(const std::string& uuid, std::chrono::steady_clock::time_point now);
  // Forgets the held payload (which must be held).
  void EraseLocked(Payload& payload);
  // Drops payloads of at most `evidence` (other than `keep`) until `bytes`
  // more fit in the budget; false when that cannot be done.  Adds the
  // number dropped to `evicted`.
  bool MakeRoomLocked(uint64_t bytes, Evidence evidence, const Payload* keep, size_t& evicted);
  void PinLocked(Payload& payload, int64_t bytes);
  void Touch(Payload& payload, Evidence evidence);
  static uint64_t PinnedBytes(const RawSocketNormalData& packet);

  const Clock now_;
  const Limits limits_;

  std::mutex mutex_;
  // mutex_ guards the following.
  std::map<std::string, Payload> payloads_;
  UpdateOrder order_[kEvidenceCount];
  // Bytes pinned by the pending payloads of each sender address.
  std::map<std::string, uint64_t> source_bytes_;
  uint64_t pending_bytes_ = 0;
  RecentUuids delivered_{kRememberWindow, kMaxDeliveredUuids};
  RecentUuids dropped_{kRememberWindow, kMaxDroppedUuids};  // expired or evicted
  // Sender addresses that answered a request lately.
  RecentUuids answering_senders_{kRememberWindow, kMaxAnsweringSenders};
};

}  // namespace kesp
}  // namespace qelto

#endif  // KESP_RECEIVER_SINK_RAW_SOCKET_DATA_CACHE_DATA_RECVER_CACHE_H_
