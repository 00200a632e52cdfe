// The raw-socket transport: sends payloads to the group or to one peer, and
// receives, reassembles and hands on the payloads that arrive on the group
// connection and on this side's own single connection, asking senders again
// for packets that went missing.
#ifndef KESP_RECEIVER_SINK_RAW_SOCKET_COM_RAW_SOCKET_H_
#define KESP_RECEIVER_SINK_RAW_SOCKET_COM_RAW_SOCKET_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/raw_data.h"
#include "common/reliable_timer.h"
#include "sink/raw_socket/address_budget.h"
#include "sink/raw_socket/answer_ledger.h"
#include "sink/raw_socket/connection/io_watcher/io_watcher.h"
#include "sink/raw_socket/data_cache/data_recver_cache.h"
#include "sink/raw_socket/data_cache/data_sender_cache.h"
#include "sink/raw_socket/data_spiliter.h"
#include "sink/raw_socket/group_connection.h"
#include "sink/raw_socket/last_packet_repeater.h"
#include "sink/raw_socket/memory_give_back_policy.h"
#include "sink/raw_socket/protocol/raw_socket_protocol.h"
#include "sink/raw_socket/received_payload.h"
#include "sink/raw_socket/single_connection.h"

namespace qelto {
namespace kesp {

// Every counter of a transport, once: X(enumerator, field) for each, with
// what it counts.  ComRawSocketCounters' enum, the fields of
// ComRawSocketStatistics and its Snapshot are made from this list.
// Datagrams are counted as they arrive on either connection, whatever
// becomes of them; packets, requests and answers once their send succeeded;
// bytes are UDP payload bytes.
#define KESP_COM_RAW_SOCKET_COUNTERS(X)                                             \
  X(kDatagramsReceived, datagrams_received)                                         \
  X(kBytesReceived, bytes_received)                                                 \
  /* Dropped by the kernel on arrival because a socket's receive buffer was full;   \
     counted when the next datagram is read (not at all where the kernel does not   \
     report drops).  Datagrams refused by a socket filter (SetGroupSocketFilter)    \
     are neither received nor, where the reads show that they cannot be for a full  \
     buffer, counted here (UdpServerUnix::FilterOnlyDropped). */                    \
  X(kDatagramsOverflowed, datagrams_overflowed)                                     \
  /* Refused by the parser, in all (by reason: refused_by_reason). */               \
  X(kDatagramsRefused, datagrams_refused)                                           \
  /* Parsed, of another domain: dropped. */                                         \
  X(kOtherDomain, other_domain)                                                     \
  /* A kind the connection does not take (a request on the group). */               \
  X(kWrongMsgType, wrong_msg_type)                                                  \
  /* A (uuid, pack_id) held already: replaced the stored one. */                    \
  X(kDuplicatePackets, duplicate_packets)                                           \
  /* Of a payload delivered, expired or evicted lately: refused. */                 \
  X(kLatePackets, late_packets)                                                     \
  /* Refused: a pack_id at or above its pack_num, or a pack_num other than its      \
     payload's. */                                                                  \
  X(kInvalidPackets, invalid_packets)                                               \
  /* Refused: of a payload that claims more than a record may hold. */              \
  X(kOversizedPackets, oversized_packets)                                           \
  /* Refused: the pending budget was full of payloads with as much evidence. */     \
  X(kPacketsOverBudget, packets_over_budget)                                        \
  X(kPayloadsDelivered, payloads_delivered)                                         \
  /* Dropped incomplete after kTimeoutDelay of idleness. */                         \
  X(kPayloadsExpired, payloads_expired)                                             \
  /* Dropped incomplete to make room for a new one. */                              \
  X(kPayloadsEvicted, payloads_evicted)                                             \
  /* Complete, but dropped because no buffer could be had to assemble it. */        \
  X(kPayloadsUnassembled, payloads_unassembled)                                     \
  /* Calls of the payload handler that ended in an exception. */                    \
  X(kCallbackExceptions, callback_exceptions)                                       \
  X(kPacketsSent, packets_sent)                                                     \
  /* Extra copies of last packets (SetLastPacketRepeats). */                        \
  X(kPacketsRepeated, packets_repeated)                                             \
  X(kBytesSent, bytes_sent)                                                         \
  X(kRequestsSent, requests_sent)                                                   \
  /* A stalled payload's request cut short, or not sent, because the allowance of   \
     the address it would go to is spent. */                                        \
  X(kRequestsOverBudget, requests_over_budget)                                      \
  /* Of this domain, on the single connection. */                                   \
  X(kRequestsReceived, requests_received)                                           \
  /* Of those, the ones that had a packet sent back. */                             \
  X(kRequestsAnswered, requests_answered)                                           \
  X(kPacketsResent, packets_resent)                                                 \
  X(kRequestedPacketsNotCached, requested_packets_not_cached)                       \
  /* Packets, requests and answers. */                                              \
  X(kSendFailures, send_failures)                                                   \
  /* Stalled payloads not asked for, and left to expire, because their packets did  \
     not come from the address they name for requests. */                           \
  X(kPayloadsUnrequestable, payloads_unrequestable)                                 \
  /* Requests not answered because they did not come from the address they name for \
     the answer. */                                                                 \
  X(kRequestsForged, requests_forged)                                               \
  /* Requested packets not sent back: sent to that requester                        \
     AnswerLedger::kMaxAnswersPerPacket times already, or refused by the answer     \
     filter (SetAnswerFilter). */                                                   \
  X(kAnswersWithheld, answers_withheld)                                             \
  /* Payloads addressed to another receiver (SetNotForUsFilter), dropped at their   \
     first packet. */                                                               \
  X(kPayloadsForOthers, payloads_for_others)                                        \
  /* Dropped while being handled because memory could not be had for them. */       \
  X(kDatagramsDroppedNoMemory, datagrams_dropped_no_memory)

// What a transport has done so far, as counters that only grow (see
// KESP_COM_RAW_SOCKET_COUNTERS).
struct ComRawSocketStatistics {
#define KESP_COM_RAW_SOCKET_STATISTICS_FIELD(counter, field) uint64_t field = 0;
  KESP_COM_RAW_SOCKET_COUNTERS(KESP_COM_RAW_SOCKET_STATISTICS_FIELD)
#undef KESP_COM_RAW_SOCKET_STATISTICS_FIELD
  // The datagrams refused by the parser, by reason (indexed by ParseRefusal;
  // the kNone entry stays 0).
  uint64_t refused_by_reason[kParseRefusalCount] = {};
};

// The counters behind ComRawSocketStatistics: relaxed atomics, written by
// every thread of a transport without a lock and read from any thread.  A
// transport's owner may hand the same block to each transport it makes, so
// that the counts go on across them.
class ComRawSocketCounters {
 public:
  enum Counter {
#define KESP_COM_RAW_SOCKET_COUNTER_ENUMERATOR(counter, field) counter,
    KESP_COM_RAW_SOCKET_COUNTERS(KESP_COM_RAW_SOCKET_COUNTER_ENUMERATOR)
#undef KESP_COM_RAW_SOCKET_COUNTER_ENUMERATOR
        kCounterCount,
  };

  ComRawSocketCounters() = default;
  ComRawSocketCounters(const ComRawSocketCounters&) = delete;
  ComRawSocketCounters& operator=(const ComRawSocketCounters&) = delete;

  // Returns the counter's new value.
  uint64_t Add(Counter counter, uint64_t n = 1) {
    return values_[counter].fetch_add(n, std::memory_order_relaxed) + n;
  }
  uint64_t Get(Counter counter) const { return values_[counter].load(std::memory_order_relaxed); }
  void AddRefusal(ParseRefusal reason) {
    Add(kDatagramsRefused);
    refusals_[static_cast<size_t>(reason)].fetch_add(1, std::memory_order_relaxed);
  }
  // The datagrams the parser refused for `reason`.
  uint64_t GetRefusals(ParseRefusal reason) const {
    return refusals_[static_cast<size_t>(reason)].load(std::memory_order_relaxed);
  }

  // Each value is read once; values read together may be a few events apart.
  ComRawSocketStatistics Snapshot() const;

 private:
  std::atomic<uint64_t> values_[kCounterCount] = {};
  std::atomic<uint64_t> refusals_[kParseRefusalCount] = {};
};

// Threads: after a successful Init, the I/O watcher's thread (inside the
// connections), the two connections' delivery threads (the receive
// callbacks), the maintenance timer's thread (OnTimterIntervalCallback) and
// the callers of GroupSend/SingleSend enter this object.  It takes no lock
// of its own: the caches, the splitter and the connections keep concurrent
// calls apart.
class ComRawSocket {
 public:
  // Payload bytes per packet, payloads kept for retransmission, and the
  // maintenance period.
  static constexpr int kMaxSliceSize = 40000;
  // Requests sent to an address may carry at most one byte for every
  // kReceivedBytesPerRequestByte received from it (the packets that name it
  // and came from it): every receiver on the group asks on its own, so that
  // ten of them together send a host named by forged packets no more than
  // the forged bytes.  Real senders' packets are large and their requests
  // small: their allowance goes far.  An address's unspent allowance stops
  // at kMaxAllowanceBytes; allowances are kept for kBudgetAddresses
  // addresses.
  static constexpr uint64_t kReceivedBytesPerRequestByte = 10;
  static constexpr uint64_t kMaxAllowanceBytes = 4 << 20;
  static constexpr size_t kBudgetAddresses = 256;
  // "GetData failed" lines (one per request naming packets no longer
  // cached) reach the log at most this often per second.
  static constexpr int kNotCachedLinesPerSecond = 5;
  static constexpr int kSendCachePayloads = 5;
  static constexpr int kMaintenanceIntervalMs = 5;
  // See OnTimterIntervalCallback.
  static constexpr int kTicksPerWindow = 1000 / kMaintenanceIntervalMs;
  static constexpr uint64_t kQuietBytesPerWindow = uint64_t{1} << 20;
  static constexpr uint64_t kBurstBytes = uint64_t{4} << 20;
  static constexpr uint64_t kIdleBytesPerWindow = uint64_t{64} << 10;
  static constexpr uint64_t kSettleBytes = uint64_t{1} << 20;
  // While a large payload is put together, the datagrams already copied
  // are handed back to the system after every this many bytes.
  static constexpr size_t kTrimEveryBytes = size_t{32} << 20;
  // Copies of last packets waiting to be repeated, at most; a sender that
  // outpaces its repeats drops the oldest.
  static constexpr size_t kMaxPendingRepeats = 256;
  // Spare receive buffers each connection keeps when the memory of a burst
  // is given back (see OnTimterIntervalCallback).
  static constexpr size_t kSpareBuffersKeptIdle = 4;

  // Receives each complete payload with where and when it came, on a
  // delivery thread; everything it is handed is valid only during the call.
  using PayloadCallback = std::function<void(const ReceivedPayload&)>;
  // The same for a receiver that needs only the bytes (pointer, length).
  using DataCallback = std::function<void(char*, unsigned)>;

  // Builds every member; opens no socket and starts no thread.
  // `payload_callback` (or `data_callback`) must not be empty.  The forms
  // with `counters` count into that block (one of their own when null), and
  // bound the receive cache by `limits`.  An
  // exception thrown by the callback is caught, counted and reported.
  ComRawSocket(const GroupConnectionParam& group_param, const SingleConnectionParam& single_param,
               const PayloadCallback& payload_callback, const std::string& domain_name,
               std::shared_ptr<ComRawSocketCounters> counters = nullptr,
               DataRecverCacheLimits limits = DataRecverCacheLimits());
  ComRawSocket(const GroupConnectionParam& group_param, const SingleConnectionParam& single_param,
               const DataCallback& data_callback, const std::string& domain_name);
  ComRawSocket(const GroupConnectionParam& group_param, const SingleConnectionParam& single_param,
               const DataCallback& data_callback, const std::string& domain_name,
               std::shared_ptr<ComRawSocketCounters> counters,
               DataRecverCacheLimits limits = DataRecverCacheLimits());

  // Stops the watcher, then the timer, then releases the connections (which
  // end their delivery threads): no callback runs once it returns.  Safe
  // after a failed Init or without one.
  ~ComRawSocket();

  ComRawSocket(const ComRawSocket&) = delete;
  ComRawSocket& operator=(const ComRawSocket&) = delete;

  // Opens the sockets and starts the threads.  Call once.  False, with one
  // error message, on the first failure; whatever was started is left to
  // the destructor.
  bool Init();

  // The single connection's port: the bound one after a successful Init.
  uint16_t GetSinglePort();

  // Split, cache and send `len` bytes to the group / to one peer.  Return
  // `len`, whatever the single sends did; 0, with nothing cached or sent,
  // for a `len` below 1, when the packets cannot be built (a domain name
  // over 255 bytes) or when Init has not succeeded.  The bytes are read
  // only during the call.  May be called from several threads at once.
  int GroupSend(const char* data, int len);
  int SingleSend(const char* data, int len, const std::string& remote_ip, uint16_t remote_port);
  // As above; `payload_uuid`, when not null, receives the uuid the
  // payload's packets carry (empty when nothing was sent).
  int GroupSend(const char* data, int len, std::string* payload_uuid);
  int SingleSend(const char* data, int len, const std::string& remote_ip, uint16_t remote_port,
                 std::string* payload_uuid);

  // Receive callbacks of the group and the single connection; each runs on
  // its connection's delivery thread.  A datagram that cannot be handled for
  // want of memory (std::bad_alloc on the way: parse, the receive cache,
  // copies) is dropped, counted and reported; nothing is thrown.
  void GroupDataRecvCallback(std::shared_ptr<RawData> data);
  void SingleDataRecvCallback(std::shared_ptr<RawData> data);

  // Reassembly and delivery of one normal-data packet.  Requests for a
  // payload's missing packets go only to an address whose packets came from
  // it, within its allowance (kReceivedBytesPerRequestByte).  A
  // payload whose first packet the not-for-us filter refuses is dropped
  // with what is held of it, and not taken up again.  A packet that may
  // wait for the rest of its payload and uses no more than half of its
  // datagram's buffer is first moved into a copy of exactly its length
  // (its `raw_data` and `data` re-pointed), so that a stored packet pins at
  // most twice its own length, and the receive buffer is free at once.
  // `data` must be used by no other thread.
  void HandleRecvedNormalData(const std::shared_ptr<RawSocketNormalData>& data);
  // A peer's retransmission request: the requested packets still in the
  // send cache go back to the requester's single-connection address, each
  // id once, when the request came from that address, the packet has not
  // gone back there AnswerLedger::kMaxAnswersPerPacket times yet, and the
  // answer filter lets it.
  void HandleRecvedRequestData(const std::shared_ptr<RawSocketRequestData>& data);

  // One maintenance tick: expire stalled payloads, then ask the senders of
  // the others for their missing packets, within the allowance of each
  // sender's address (see HandleRecvedNormalData) and each payload's budget
  // (see DataRecverCache).  About once a second it also looks back: when at
  // least kBurstBytes have been received since the last give-back and the
  // last second was quiet (fewer than kQuietBytesPerWindow), or at least
  // kSettleBytes and the last second was idle (fewer than
  // kIdleBytesPerWindow), it hands the connections' spare receive buffers
  // beyond kSpareBuffersKeptIdle and the allocator's free memory back to the
  // system (glibc's malloc_trim), so that the process returns to its
  // footprint from before the traffic (see MemoryGiveBackPolicy).  Runs on
  // the timer's thread, every kMaintenanceIntervalMs while a payload is
  // pending or received memory is still to be given back; otherwise the
  // timer sleeps until a packet leaves a payload incomplete (the first tick
  // then comes one interval later) or kSettleBytes have been received.  A tick
  // that runs out of memory (std::bad_alloc) ends there, reported; the next
  // one starts afresh.
  void OnTimterIntervalCallback();

  // For tools and tests that show loss recovery: a packet for which `keep`
  // returns false is built and cached as usual but not sent by GroupSend or
  // SingleSend; answers to retransmission requests always go out.  Set it
  // before the first send; an empty filter keeps every packet.
  using SendFilter = std::function<bool(const RawSocketNormalData&)>;
  void SetSendFilter(SendFilter keep);

  // For lossy networks: GroupSend and SingleSend send the last packet of
  // every payload `copies` more times (at most 10), one maintenance
  // interval apart, from the maintenance timer's thread.  A payload of
  // which no packet arrives is one that no receiver can ask for again; one
  // copy of its last packet arriving is enough for a receiver to ask for
  // the rest.  Only for receivers that take a copy of a packet of a payload
  // they delivered lately as a duplicate, as this transport does.  0, the
  // default, sends every packet once.  Set it before Init.
  static constexpr int kMaxLastPacketRepeats = LastPacketRepeater::kMaxCopies;
  void SetLastPacketRepeats(int copies);

  // Decides whether requested packets of payload `uuid` may go back to
  // `requester` (the request's own address, which it came from).  Called on
  // the single connection's delivery thread.  Set before Init; without one,
  // every requester may be answered.
  using AnswerFilter = std::function<bool(const std::string& uuid, const UnicastPeer& requester)>;
  void SetAnswerFilter(AnswerFilter filter);

  // Looks at the start of a payload of several packets (the slice of its
  // first packet) and returns true when the payload is plainly not for this
  // side.  Called on the delivery threads.  Set before Init; without one,
  // every payload is kept.
  using NotForUsFilter = std::function<bool(const char* data, size_t len)>;
  void SetNotForUsFilter(NotForUsFilter not_for_us);

  // A classic BPF program for the group connection's socket (see
  // UdpServerConnection::SetSocketFilter), with which the kernel drops
  // datagrams before they reach this transport.  Set before Init.
  void SetGroupSocketFilter(std::vector<sock_filter> program);

  // Payload bytes per packet of what this side sends, from 1 to
  // kMaxSliceSize (kMaxSliceSize by default), so that packets can fit a
  // link's MTU unfragmented.  Set before Init.  Receiving takes any size.
  void SetSliceSize(int slice_size);

  // Where the transport reads the time: the receive cache, the repeats of
  // last packets and the limit on "GetData failed" lines.  The monotonic
  // clock unless a test or the fuzzer steps one of its own (through the
  // test peer, before Init).
  using Clock = DataRecverCache::Clock;

  // Safe from any thread.
  using Statistics = ComRawSocketStatistics;
  Statistics GetStatistics() const;

 private:
  // Lets tests step the receive cache's clock and run maintenance ticks by
  // hand.
  friend class ComRawSocketTestPeer;

  // Splits `len` bytes into packets stamped with this side's domain and
  // single-connection address, builds them and keeps them in the send cache.
  // Empty when there is nothing to send.
  std::vector<std::shared_ptr<RawSocketNormalData>> PreparePackets(const char* data, int len);
  // Whether the send filter lets `packet` go out.
  bool Keep(const RawSocketNormalData& packet) const;
  // Counts a datagram that arrived.
  void CountReceived(const std::shared_ptr<RawData>& data);
  // Parses a datagram; null, counted by reason, when the parser refused it.
  std::shared_ptr<RawSocketData> ParseReceived(const std::shared_ptr<RawData>& data);
  // The bodies of the receive callbacks and of the tick, which may throw
  // std::bad_alloc.
  void HandleGroupDatagram(std::shared_ptr<RawData> data);
  void HandleSingleDatagram(std::shared_ptr<RawData> data);
  void Tick();
  // Counts (when `counted`) and reports, within the log limits, what a
  // failed allocation in `where` dropped.  Never throws.
  void ReportNoMemory(const char* where, bool counted) noexcept;
  // The receive path of normal data, from datagram to callback without an
  // allocation for a payload of one packet: parses `data` into the calling
  // thread's own record, checks its domain and handles it (logging
  // `parse_failed` when the parser refuses it).  False, having done
  // nothing, for a datagram that is no normal data.
  bool ReceiveNormalData(const std::shared_ptr<RawData>& data, const char* parse_failed);
  // HandleRecvedNormalData on `data`, which may be the caller's reused
  // record: a packet that is stored goes in as `*shared`, or, when that is
  // null, as a copy of `data`.
  void HandleNormalData(RawSocketNormalData& data,
                        const std::shared_ptr<RawSocketNormalData>* shared);
  // Hands on a payload of one packet where it lies, in its datagram.
  void DeliverWholePacket(const RawSocketNormalData& packet);
  // See HandleRecvedNormalData.
  static void CompactIfItMayWait(RawSocketNormalData& packet);
  // Counts the result `ret` of a send as `sent` (with its bytes) or as a
  // send failure; returns `ret`.
  int32_t CountSend(int32_t ret, ComRawSocketCounters::Counter sent);
  // Sends `packet` to `peer` on the single connection and counts the
  // outcome.  Returns what the connection's Send returned.
  int32_t SendSingle(const UnicastPeer& peer, const std::shared_ptr<RawData>& packet,
                     ComRawSocketCounters::Counter sent);
  // Counts what the receive cache did with one packet.
  void CountOutcome(const AddOutcome& outcome);
  // Puts a payload of several packets together and hands it on; the
  // packets after the first are let go one by one as they are copied.
  void Deliver(std::vector<std::shared_ptr<RawSocketNormalData>> packets,
               const AddOutcome& outcome);
  // Calls payload_callback_, keeping any exception it throws inside.
  void CallPayloadCallback(const ReceivedPayload& payload);
  // Requests the missing ids of one stalled payload, each request charged to
  // the payload before it is sent.
  void RequestLost(const LostPackInfo& info);
  // Whether `packet` is the first of a payload (of any number of packets)
  // that the not-for-us filter refuses.
  bool NotForUs(const RawSocketNormalData& packet) const;
  // Logs a request's ids that are no longer cached, as one line, within
  // kNotCachedLinesPerSecond.
  void LogNotCached(const std::string& uuid, uint16_t first_id, size_t count);
  // Schedules the repeats of a payload's last packet, to the group or, with
  // a peer, to it.
  void ScheduleRepeats(const std::shared_ptr<RawData>& packet, const UnicastPeer* peer);
  // Sends the repeats that are due; on the timer's thread.
  void SendDueRepeats();
  // What memory_policy_ does after a burst: on the timer's thread.
  void GiveBackMemory();

  Clock clock_ = std::chrono::steady_clock::now;
  GroupConnectionParam group_param_;
  SingleConnectionParam single_param_;
  PayloadCallback payload_callback_;
  std::string domain_name_;
  std::shared_ptr<GroupConnection> group_connection_;
  std::shared_ptr<SingleConnection> single_connection_;
  std::shared_ptr<DataRecverCache> data_recver_cache_;
  std::shared_ptr<DataSenderCache> data_sender_cache_;
  std::shared_ptr<RawSocketProtocol> protocol_;
  std::shared_ptr<DataSpiliter> data_spiliter_;
  std::shared_ptr<IOWatcher> io_watcher_;
  std::shared_ptr<ReliableTimer> timer_;
  // Set before the first send and only read afterwards.
  SendFilter send_filter_;
  AnswerFilter answer_filter_;
  NotForUsFilter not_for_us_;
  // What requests may still be sent to each address.
  AddressBudget request_budget_{1, kReceivedBytesPerRequestByte, kMaxAllowanceBytes,
                                kBudgetAddresses};
  // Twice the send cache's payloads: a payload leaves the ledger only after
  // it has left the cache.
  AnswerLedger answer_ledger_{2 * kSendCachePayloads};
  // Payloads counted as unrequestable, so that each is counted once, oldest
  // first (let go beyond kMaxUnrequestableUuids); on the timer's thread only.
  static constexpr size_t kMaxUnrequestableUuids = 1024;
  std::deque<std::string> unrequestable_;
  std::unordered_set<std::string> unrequestable_seen_;
  // not_cached_mutex_ guards the following: the "GetData failed" lines of
  // the current second, and those suppressed.
  std::mutex not_cached_mutex_;
  std::chrono::steady_clock::time_point not_cached_window_;
  int not_cached_lines_ = 0;
  uint64_t not_cached_suppressed_ = 0;
  LastPacketRepeater repeater_{std::chrono::milliseconds(kMaintenanceIntervalMs),
                               kMaxPendingRepeats, [this] { return clock_(); }};
  const std::shared_ptr<ComRawSocketCounters> counters_;
  // The single connection for every send through it.  A connection's
  // destructor ends its delivery thread before it releases its client, so
  // this stays usable by that thread while single_connection_, already
  // cleared, is being destroyed.
  SingleConnection* const single_sender_;
  // Touched only by the maintenance tick.
  MemoryGiveBackPolicy memory_policy_{
      MemoryGiveBackPolicy::Thresholds{kTicksPerWindow, kQuietBytesPerWindow, kBurstBytes,
                                       kIdleBytesPerWindow, kSettleBytes},
      [this] { GiveBackMemory(); }};
  // Set once Init has succeeded; the send paths check it, and it publishes
  // the bound single_param_ to them.
  std::atomic<bool> initialized_{false};
};

}  // namespace kesp
}  // namespace qelto

#endif  // KESP_RECEIVER_SINK_RAW_SOCKET_COM_RAW_SOCKET_H_
