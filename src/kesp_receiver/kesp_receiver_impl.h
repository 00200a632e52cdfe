// The receiver front end behind KespReceiver: its identity, its start and
// stop, its heartbeat, and the delivery of log content to the caller.
#ifndef KESP_RECEIVER_KESP_RECEIVER_KESP_RECEIVER_IMPL_H_
#define KESP_RECEIVER_KESP_RECEIVER_KESP_RECEIVER_IMPL_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kesp_receiver/kesp_receiver.h"

namespace qelto {
namespace kesp {

class ComRawSocket;
class ComRawSocketCounters;
class HeartbeatMessage;
class ReliableTimer;
struct ReceivedPayload;

namespace kesp_receiver {

// The source id a receiver asks for when it is given none: any source.
constexpr char kDefaultSourceId[] = "0.0.0.0:0";
// The module name whose key is 0.
constexpr char kDefaultModuleName[] = "default";
// The key announced for an empty module name.
constexpr uint64_t kEmptyModuleKey = ~uint64_t{0};

// Where every sender and receiver meets.
constexpr char kGroupIp[] = "224.0.0.88";
constexpr uint16_t kGroupPort = 18888;
// The single connection binds the first free port of [begin, end).
constexpr uint16_t kSinglePortRangeBegin = 18900;
constexpr uint16_t kSinglePortRangeEnd = 19000;
constexpr char kDomainName[] = "default";
constexpr int kHeartbeatIntervalMs = 1000;

// True for dotted-decimal IPv4 text: digits and dots only, exactly four
// non-empty pieces between the dots (empty pieces do not count, so
// "1..2.3.4" passes), each at most 255.
bool IsValidIp(const std::string& text);

// True for 1 to 10 characters that are digits, the first of which may be a
// minus sign instead ("-" alone passes).
bool IsNumber(const std::string& text);

// The IPv4 addresses of this host's interfaces that are up and
// multicast-capable, as dotted text, in the order the system lists them.
// Empty when there are none or the list cannot be read.
std::vector<std::string> GetHostIps();

// Why `ip`, an address of this host that GetHostIps leaves out, cannot
// serve: " (on interface NAME, which is not up)" or "... which has no
// multicast"; empty when no interface of this host carries it.
std::string WhyNotServing(const std::string& ip);

// The key a receiver announces for `module_name`: kEmptyModuleKey for the
// empty name, 0 for kDefaultModuleName, else ModuleNameHash(module_name),
// the key a sender's logging facility gives that module.
uint64_t ModuleKey(const std::string& module_name);

// Threads: construction, Start, Stop and destruction run on the caller's
// thread and must not overlap on one object.  While started,
// HeartbeatTimerCallback runs on the heartbeat timer's thread and
// LogDataRecvCallback on the transport's two delivery threads, possibly at
// once; both only read what Start wrote before it started them.
class KespReceiverImpl {
 public:
  using Callback = std::function<void(std::string)>;
  using RecordCallback = KespReceiver::RecordCallback;
  // Where Start looks up the host's addresses; GetHostIps unless a test
  // gives another source.
  using HostIpSource = std::function<std::vector<std::string>()>;

  // Validates nothing.  Draws this receiver's UUID, which never changes.
  // An empty `callback` is accepted: records are then dropped.  An empty
  // `id` stands for kDefaultSourceId; an empty `host_ip` makes Start pick
  // the host's first address.
  KespReceiverImpl(const RecordCallback& callback, const std::string& id,
                   const std::string& module_name, const std::string& host_ip,
                   HostIpSource host_ips = GetHostIps,
                   const KespReceiverOptions& options = KespReceiverOptions());

  // A record callback that hands `callback` a copy of each record's
  // content; empty when `callback` is.
  static RecordCallback ContentOnly(const Callback& callback);

  // A started receiver is stopped first (final heartbeat included).
  ~KespReceiverImpl();

  KespReceiverImpl(const KespReceiverImpl&) = delete;
  KespReceiverImpl& operator=(const KespReceiverImpl&) = delete;

  // Checks the source id, chooses the host address, brings the transport up
  // and starts the heartbeat, whose first send comes one interval later.
  // False, with one error message, when already started or on the first
  // failure (a refused thread or allocation included: nothing is thrown);
  // a failed Start leaves no socket open and no thread running.
  // A stopped receiver may be started again.
  bool Start();

  // Sends one final heartbeat marked as stopping, ends the heartbeat timer
  // and then the transport.  When it returns, no callback of this receiver
  // runs any more.  Does nothing unless started.
  void Stop();

  // One heartbeat to the group.  Runs on the heartbeat timer's thread.
  void HeartbeatTimerCallback();

  // One complete payload from the transport, valid only during the call.
  // Passes a log content message addressed to this receiver's UUID, with the
  // payload's origin, to the callback; drops everything else silently.
  // Runs on a delivery thread, possibly on two at once.
  void LogDataRecvCallback(const ReceivedPayload& payload);
  // The same for bytes alone (no origin: the views are empty, the times
  // the epoch).
  void LogDataRecvCallback(char* data, unsigned len);

  // The counters of every transport this object started, and its own.
  // Safe from any thread while the object lives.
  KespReceiverStatistics GetStatistics() const;

  // This receiver's UUID: 36 characters.
  std::string Uuid() const;
  uint64_t module_key() const { return module_key_; }
  // The designated host address; after a successful Start, the one in use.
  const std::string& host_ip() const { return host_ip_; }
  bool started() const { return started_; }

 private:
  // Checks id_ and settles host_ip_; logs the first failure.
  bool CheckIdentity();
  // Logs one warning when senders' packets will reach host_ip_'s interface
  // as IP fragments that the system's reassembly settings lose; takes the
  // system's reassembly failures as the statistics' baseline at the first
  // start.
  void WarnOfFragments();
  // Start's work; may throw (an allocation), Start cleans up after it.
  bool StartOrThrow();
  // Releases the heartbeat timer and the transport, in that order.
  void TearDown();

  bool started_ = false;
  std::unique_ptr<ComRawSocket> raw_socket_;
  std::unique_ptr<ReliableTimer> heartbeat_timer_;
  // Lives as long as this object; its uuid_ is the receiver's identity.
  std::unique_ptr<HeartbeatMessage> heartbeat_message_;
  // That identity as text, set at construction, for the check of every
  // payload.
  std::string uuid_;
  // What the timer sends: the heartbeat as the last successful Start
  // encoded it.  Not written while the timer runs.
  std::string heartbeat_data_;
  std::string id_;
  std::string host_ip_;
  RecordCallback callback_;
  uint64_t module_key_ = 0;
  HostIpSource host_ips_;
  const KespReceiverOptions options_;
  // Handed to every transport, so that the counts go on across starts.
  const std::shared_ptr<ComRawSocketCounters> transport_counters_;
  std::atomic<uint64_t> records_delivered_{0};
  static constexpr uint64_t kNoReassemblyBaseline = ~uint64_t{0};
  std::atomic<uint64_t> reassembly_failures_at_start_{kNoReassemblyBaseline};
};

}  // namespace kesp_receiver
}  // namespace kesp
}  // namespace qelto

#endif  // KESP_RECEIVER_KESP_RECEIVER_KESP_RECEIVER_IMPL_H_
