/*
 * Keeps the set of live receivers, keyed by UUID, from the heartbeats it is fed, and tells the
 * caller what each one changed. Observe adds, refreshes and removes entries, and Expire drops
 * those that fell silent; both work on the same maps under one mutex, with the time passed in.
 * Nothing here runs on a timer, so a silent receiver stays in Live until Expire is called. The
 * free functions read only their arguments and take no lock.
 */
#include "kesp_send/receiver_table.h"

#include <cinttypes>
#include <cstdio>

#include "kesp_receive/record_format.h"
#include "kesp_receiver/kesp_receiver_impl.h"
#include "sink/messages/net_sink_message.h"

namespace qelto {
namespace kesp {
namespace tools {

// Duration comparisons bind these by reference, which before C++17 needs a definition outside the
// class.
constexpr std::chrono::milliseconds ReceiverTable::kSilence;
constexpr std::chrono::milliseconds ReceiverTable::kStopQuiet;

ReceiverTable::Change ReceiverTable::Observe(const HeartbeatMessage& heartbeat,
                                             Clock::time_point now, ReceiverInfo* info) {
  ReceiverInfo announced;
  announced.uuid = FieldText(heartbeat.uuid_);
  announced.ip = FieldText(heartbeat.ip_);
  announced.port = heartbeat.port_;
  announced.id = FieldText(heartbeat.id_);
  announced.module_key = heartbeat.module_key_;
  if (announced.uuid.empty() || announced.port == 0) return Change::kNone;
  // Set before any state is looked at, so the caller gets the fields even when the result is kNone
  // for a repeat or a quiet period.
  if (info != nullptr) *info = announced;

  std::lock_guard<std::mutex> lock(mutex_);
  auto live = live_.find(announced.uuid);
  if (heartbeat.is_stopping_) {
    // Noted for a receiver that is not live too; a repeated stopping heartbeat restarts the quiet
    // period.
    stopped_at_[announced.uuid] = now;
    if (live == live_.end()) return Change::kNone;
    live_.erase(live);
    return Change::kLeft;
  }
  auto stopped = stopped_at_.find(announced.uuid);
  if (stopped != stopped_at_.end()) {
    // An ignored heartbeat leaves the stop time alone: after a stop at 0 ms, one at 5 ms is
    // dropped and one at 1000 ms joins.
    if (now - stopped->second < kStopQuiet) return Change::kNone;
    stopped_at_.erase(stopped);
  }
  if (live == live_.end()) {
    live_[announced.uuid] = Entry{announced, now};
    // Never erased, so a receiver that leaves and rejoins counts once.
    seen_.insert(announced.uuid);
    return Change::kJoined;
  }
  Entry& entry = live->second;
  entry.last_heard = now;
  const ReceiverInfo& known = entry.info;
  // Must be worked out before entry.info is overwritten, because known refers to it.
  bool changed = known.ip != announced.ip || known.port != announced.port ||
                 known.id != announced.id || known.module_key != announced.module_key;
  entry.info = announced;
  return changed ? Change::kUpdated : Change::kNone;
}

std::vector<ReceiverInfo> ReceiverTable::Expire(Clock::time_point now) {
  std::vector<ReceiverInfo> gone;
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = live_.begin(); it != live_.end();) {
    if (now - it->second.last_heard >= kSilence) {
      gone.push_back(it->second.info);
      it = live_.erase(it);
    } else {
      ++it;
    }
  }
  // Quiet periods that are over need no memory.
  for (auto it = stopped_at_.begin(); it != stopped_at_.end();) {
    it = now - it->second >= kStopQuiet ? stopped_at_.erase(it) : std::next(it);
  }
  return gone;
}

std::vector<ReceiverInfo> ReceiverTable::Live() {
  std::vector<ReceiverInfo> receivers;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& entry : live_) receivers.push_back(entry.second.info);
  return receivers;
}

size_t ReceiverTable::SeenCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return seen_.size();
}

bool TargetMatches(const std::string& target, const ReceiverInfo& receiver) {
  return target == receiver.uuid || target == receiver.ip ||
         target == receiver.ip + ":" + std::to_string(receiver.port);
}

std::string DescribeReceiver(const ReceiverInfo& receiver) {
  // "0x", 16 digits and the terminator take 19 bytes.
  char key[24];
  snprintf(key, sizeof(key), "0x%016" PRIx64, receiver.module_key);
  // The fields come from the network: escaped as kesp-receive's text
  // format does, so that no control byte reaches a terminal.
  return EscapeText(receiver.uuid) + " " + EscapeText(receiver.ip) + ":" +
         std::to_string(receiver.port) + " id " +
         (receiver.id.empty() ? "\"\"" : EscapeText(receiver.id)) + " module_key " + key;
}

bool AsksFor(const ReceiverInfo& receiver, const RecordOrigin& origin) {
  const bool source = origin.source_id.empty() || receiver.id == kesp_receiver::kDefaultSourceId ||
                      receiver.id == origin.source_id;
  const bool module = !origin.has_module || receiver.module_key == kesp_receiver::kEmptyModuleKey ||
                      receiver.module_key == origin.module_key;
  return source && module;
}

}  // namespace tools
}  // namespace kesp
}  // namespace qelto
