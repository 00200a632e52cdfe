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
#include <unordered_set>
#include <vector>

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
  // The pack_ids below that packet's pack_num that are not held, ascending.
  // May be empty, and may hold more ids than one request can carry.
  std::vector<uint16_t> lost_pack_ids;
  // How many request bytes the payload may still be asked for: what its
  // stored datagrams brought in, times kRequestBytesPerReceivedByte, less
  // what AddRequestedBytes has charged to it.
  uint64_t request_budget = 0;
};

// What became of one packet handed to the cache.
struct AddOutcome {
  // Not stored: null, or of a payload delivered or dropped lately.
  bool refused = false;
  // Its (uuid, pack_id) was held already; it replaced the stored packet.
  bool repeated = false;
  // Incomplete payloads dropped to make room for a new one.
  size_t evicted = 0;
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
// A uuid is refused (its packets neither stored nor counted) while it is one
// of the last kMaxTimeoutUuids payloads dropped by expiry, or one of the
// last kMaxDeliveredUuids payloads handed out by AddDataAndTakeCompleted.
//
// Memory: at most kMaxPendingPayloads payloads are held; a new payload
// beyond that drops the one updated least recently (neither refused nor
// reported afterwards).  Each stored packet keeps its datagram, so the
// receive path hands over small packets in buffers of their own size.
//
// Requests: every held payload has a budget of request bytes, which grows
// with the datagram bytes stored for it (kRequestBytesPerReceivedByte each)
// and shrinks by what AddRequestedBytes charges.
class DataRecverCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Idleness (time since a payload's latest packet) from which GetLostDatas
  // reports it, and from which RemoveTimeoutDatas drops it.
  static constexpr std::chrono::nanoseconds kRequestDelay{40000000};
  static constexpr std::chrono::nanoseconds kTimeoutDelay{160000000};
  static constexpr size_t kMaxTimeoutUuids = 10;
  static constexpr size_t kMaxDeliveredUuids = 1024;
  static constexpr size_t kMaxPendingPayloads = 1024;
  // Requests for a payload may carry at most this many bytes for every byte
  // of its datagrams received, so that a forged packet cannot make this side
  // send much more than it took in.
  static constexpr uint64_t kRequestBytesPerReceivedByte = 3;

  // `now` is called from every thread that uses the cache, in AddData with
  // the lock held; it must not call back into the cache, and should not go
  // backwards (the payload dropped for room is then not the one idle
  // longest, only the one updated least recently).
  explicit DataRecverCache(Clock now = std::chrono::steady_clock::now);
  DataRecverCache(const DataRecverCache&) = delete;
  DataRecverCache& operator=(const DataRecverCache&) = delete;

  // Stores `data` under its uuid and pack_id (a repeated pack_id replaces the
  // stored packet) and refreshes the payload's time.  `is_complete` is set
  // to true when every pack_id below `data`'s pack_num is then held (at once
  // for a pack_num of 0); false otherwise, and for a refused uuid or a null
  // `data`, which change nothing.  A complete payload stays in the cache
  // until RemoveData: the receive path that uses this call must fetch and
  // remove it itself, and another thread may see it complete meanwhile.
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

  // Every stored packet of `uuid` in ascending pack_id order, including any
  // pack_id at or above pack_num; empty when none is held.
  std::vector<std::shared_ptr<RawSocketNormalData>> GetDatas(const std::string& uuid);

  // Forgets the payload `uuid`; an unknown uuid is no error.  The uuid is
  // not refused afterwards: a later packet starts it anew.
  void RemoveData(const std::string& uuid);

  // Forgets the payload `uuid`, held or not, and refuses it from then on as
  // if it had been delivered.
  void Discard(const std::string& uuid);

  // Drops every payload idle for kTimeoutDelay or more and refuses its uuid
  // from then on (the oldest of more than kMaxTimeoutUuids is let go).
  // Returns how many it dropped.
  size_t RemoveTimeoutDatas();

  // A report, keyed by uuid, on every payload idle for kRequestDelay or
  // more.  Changes nothing, so a stalled payload is reported on every call
  // until a packet of it arrives or it is removed or dropped.
  std::map<std::string, LostPackInfo> GetLostDatas();

  // Charges `bytes` of requests sent for `uuid` against its request budget
  // (which stops at 0).  An unknown uuid is no error.
  void AddRequestedBytes(const std::string& uuid, uint64_t bytes);

  // How many payloads are held.
  size_t PendingPayloads();

 private:
  enum class AddResult { kRefused, kIncomplete, kComplete };

  // Held payloads, least recently updated first, by their keys in
  // update_times_ (map keys do not move).
  using UpdateOrder = std::list<const std::string*>;

  // What the cache knows of a held payload beside its packets.
  struct Progress {
    std::chrono::steady_clock::time_point updated;  // when its latest packet came
    uint64_t received_bytes = 0;   // datagram bytes of the packets stored, repeats included
    uint64_t requested_bytes = 0;  // request bytes charged to it
    UpdateOrder::iterator place;   // in update_order_
  };

  AddResult StoreLocked(const std::shared_ptr<RawSocketNormalData>& data, AddOutcome& outcome);
  bool IsRefusedLocked(const std::string& uuid) const;
  void RememberDeliveredLocked(const std::string& uuid);
  // Forgets the held payload `uuid` (which must be held).
  void EraseLocked(const std::string& uuid);
  // Drops the payloads updated least recently until a new one fits;
  // returns how many.
  size_t MakeRoomLocked();

  const Clock now_;

  std::mutex mutex_;
  // mutex_ guards the following.  A uuid is a key of cache_datas_ exactly
  // when it is a key of update_times_, and every entry holds a packet.
  std::map<std::string, std::map<uint16_t, std::shared_ptr<RawSocketNormalData>>> cache_datas_;
  std::map<std::string, Progress> update_times_;
  UpdateOrder update_order_;
  std::list<std::string> timeout_uuids_;  // oldest first
  // The delivered uuids, looked up in the set; the ring holds the same uuids
  // in delivery order, the oldest at delivered_next_ once it is full.
  std::unordered_set<std::string> delivered_uuids_;
  std::vector<std::string> delivered_ring_;
  size_t delivered_next_ = 0;
};

}  // namespace kesp
}  // namespace qelto

#endif  // KESP_RECEIVER_SINK_RAW_SOCKET_DATA_CACHE_DATA_RECVER_CACHE_H_
