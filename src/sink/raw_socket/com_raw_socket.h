// The raw-socket transport: sends payloads to the group or to one peer, and
// receives, reassembles and hands on the payloads that arrive on the group
// connection and on this side's own single connection, asking senders again
// for packets that went missing.
#ifndef KESP_RECEIVER_SINK_RAW_SOCKET_COM_RAW_SOCKET_H_
#define KESP_RECEIVER_SINK_RAW_SOCKET_COM_RAW_SOCKET_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/raw_data.h"
#include "common/reliable_timer.h"
#include "sink/raw_socket/connection/io_watcher/io_watcher.h"
#include "sink/raw_socket/data_cache/data_recver_cache.h"
#include "sink/raw_socket/data_cache/data_sender_cache.h"
#include "sink/raw_socket/data_spiliter.h"
#include "sink/raw_socket/group_connection.h"
#include "sink/raw_socket/protocol/raw_socket_protocol.h"
#include "sink/raw_socket/single_connection.h"

namespace qelto {
namespace kesp {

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
  static constexpr int kSendCachePayloads = 5;
  static constexpr int kMaintenanceIntervalMs = 5;

  // Builds every member; opens no socket and starts no thread.
  // `data_callback` receives each complete payload (pointer, length), on a
  // delivery thread, the buffer valid only during the call; it must not be
  // empty.
  ComRawSocket(const GroupConnectionParam& group_param, const SingleConnectionParam& single_param,
               const std::function<void(char*, unsigned)>& data_callback,
               const std::string& domain_name);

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

  // Receive callbacks of the group and the single connection; each runs on
  // its connection's delivery thread.
  void GroupDataRecvCallback(std::shared_ptr<RawData> data);
  void SingleDataRecvCallback(std::shared_ptr<RawData> data);

  // Reassembly and delivery of one normal-data packet.
  void HandleRecvedNormalData(const std::shared_ptr<RawSocketNormalData>& data);
  // A peer's retransmission request: the requested packets still in the
  // send cache go back to the requester's single-connection address.
  void HandleRecvedRequestData(const std::shared_ptr<RawSocketRequestData>& data);

  // One maintenance tick: expire stalled payloads, then ask the senders of
  // the others for their missing packets.  Runs on the timer's thread.
  void OnTimterIntervalCallback();

  // For tools and tests that show loss recovery: a packet for which `keep`
  // returns false is built and cached as usual but not sent by GroupSend or
  // SingleSend; answers to retransmission requests always go out.  Set it
  // before the first send; an empty filter keeps every packet.
  using SendFilter = std::function<bool(const RawSocketNormalData&)>;
  void SetSendFilter(SendFilter keep);

  // What the transport has done so far; counters only grow.  Datagrams are
  // counted as they arrive on either connection, whether they parse or not;
  // packets, requests and answers when their send succeeded.  Safe from any
  // thread.
  struct Statistics {
    uint64_t datagrams_received = 0;
    uint64_t payloads_delivered = 0;
    uint64_t packets_sent = 0;
    uint64_t requests_sent = 0;
    uint64_t requests_received = 0;
    uint64_t packets_resent = 0;  // requested packets answered
  };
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

  GroupConnectionParam group_param_;
  SingleConnectionParam single_param_;
  std::function<void(char*, unsigned)> data_callback_;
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
  // The counters behind GetStatistics.  Relaxed: they order nothing.
  struct Counters {
    std::atomic<uint64_t> datagrams_received{0};
    std::atomic<uint64_t> payloads_delivered{0};
    std::atomic<uint64_t> packets_sent{0};
    std::atomic<uint64_t> requests_sent{0};
    std::atomic<uint64_t> requests_received{0};
    std::atomic<uint64_t> packets_resent{0};
  };
  Counters counters_;
  // Set once Init has succeeded; the send paths check it, and it publishes
  // the bound single_param_ to them.
  std::atomic<bool> initialized_{false};
};

}  // namespace kesp
}  // namespace qelto

#endif  // KESP_RECEIVER_SINK_RAW_SOCKET_COM_RAW_SOCKET_H_
