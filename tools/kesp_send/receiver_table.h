// The receivers a sender knows of, learned from their heartbeats.
#ifndef KESP_RECEIVER_TOOLS_KESP_SEND_RECEIVER_TABLE_H_
#define KESP_RECEIVER_TOOLS_KESP_SEND_RECEIVER_TABLE_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "sink/messages/heartbeat_message.h"

namespace qelto {
namespace kesp {
namespace tools {

// What one receiver announced in its latest heartbeat.
struct ReceiverInfo {
  std::string uuid;
  std::string ip;
  uint16_t port = 0;
  std::string id;
  uint64_t module_key = 0;
};

// A receiver is live from its first heartbeat until its stopping heartbeat,
// or until it has been silent for kSilence.  Time is passed in by the
// caller (steady clock), so tests step it.
//
// Threads: Observe runs on the transport's delivery threads, the rest on
// the sending thread; one mutex keeps them apart.
class ReceiverTable {
 public:
  using Clock = std::chrono::steady_clock;

  // Receivers send a heartbeat every second; three missed ones mean gone.
  static constexpr std::chrono::milliseconds kSilence{3000};
  // After a stopping heartbeat, periodic heartbeats of the same receiver
  // are ignored this long: its timer may still have one in flight while it
  // stops.  A receiver started again announces itself only after a second.
  static constexpr std::chrono::milliseconds kStopQuiet{1000};

  enum class Change {
    kNone,     // not a usable heartbeat, or nothing new
    kJoined,   // a receiver not live before
    kUpdated,  // a live receiver announced a different address or identity
    kLeft,     // a live receiver said it is stopping
  };

  ReceiverTable() = default;
  ReceiverTable(const ReceiverTable&) = delete;
  ReceiverTable& operator=(const ReceiverTable&) = delete;

  // Takes one heartbeat heard at `now`.  A heartbeat without a UUID or a
  // port is ignored.  `info`, when not null, receives what it announced.
  Change Observe(const HeartbeatMessage& heartbeat, Clock::time_point now, ReceiverInfo* info);

  // Forgets the receivers silent for kSilence or more at `now` and returns
  // them.
  std::vector<ReceiverInfo> Expire(Clock::time_point now);

  // The live receivers, ordered by UUID.
  std::vector<ReceiverInfo> Live();

  // Distinct receivers that were ever live.
  size_t SeenCount();

 private:
  struct Entry {
    ReceiverInfo info;
    Clock::time_point last_heard;
  };

  std::mutex mutex_;
  // mutex_ guards the following.
  std::map<std::string, Entry> live_;
  std::map<std::string, Clock::time_point> stopped_at_;
  std::set<std::string> seen_;
};

// True when `target` names `receiver`: its UUID, its IPv4 address, or its
// address and port as "IP:PORT".
bool TargetMatches(const std::string& target, const ReceiverInfo& receiver);

// One line about a receiver, for people: "UUID IP:PORT id ID module_key 0x...".
std::string DescribeReceiver(const ReceiverInfo& receiver);

// Where a sender's records come from, for the receivers to choose by: each
// receiver's heartbeat asks for one source id and one module key.
struct RecordOrigin {
  // "IP:PID"; empty: the sender names no source and asks every receiver.
  std::string source_id;
  // The records' module; unset: the sender names none and asks every
  // receiver.
  bool has_module = false;
  uint64_t module_key = 0;
};

// True when `receiver` asks for records of `origin`: its source id is
// "0.0.0.0:0" (any source) or that of the records, and its module key is
// the all-ones key of the empty module name (any module) or that of the
// records' module (0 for "default").
bool AsksFor(const ReceiverInfo& receiver, const RecordOrigin& origin);

}  // namespace tools
}  // namespace kesp
}  // namespace qelto

#endif  // KESP_RECEIVER_TOOLS_KESP_SEND_RECEIVER_TABLE_H_
