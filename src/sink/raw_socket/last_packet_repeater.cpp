/*
 * Keeps packets in a queue and sends them again later. Schedule stamps an entry one interval ahead
 * and appends it; SendDue takes due entries off the front, sends them and appends those with
 * copies left. As all wait the same interval, the front is about the earliest, and SendDue can
 * stop at the first entry not yet due.
 */
#include "sink/raw_socket/last_packet_repeater.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace qelto {
namespace kesp {

// A limit of 0 becomes 1, so Schedule never pops from an empty queue.
LastPacketRepeater::LastPacketRepeater(std::chrono::nanoseconds interval, size_t max_pending,
                                       Clock now)
    : interval_(interval), max_pending_(max_pending > 0 ? max_pending : 1), now_(std::move(now)) {}

void LastPacketRepeater::SetCopies(int copies) {
  copies_ = std::max(0, std::min(copies, kMaxCopies));
}

bool LastPacketRepeater::Schedule(std::shared_ptr<RawData> packet, const UnicastPeer* peer) {
  if (copies_ == 0 || packet == nullptr) return false;
  Waiting waiting;
  waiting.repeat.packet = std::move(packet);
  waiting.repeat.to_group = peer == nullptr;
  if (peer != nullptr) waiting.repeat.peer = *peer;
  waiting.left = copies_;
  waiting.due = now_() + interval_;
  std::lock_guard<std::mutex> lock(mutex_);
  if (waiting_.size() >= max_pending_) waiting_.pop_front();
  waiting_.push_back(std::move(waiting));
  return true;
}

size_t LastPacketRepeater::SendDue(const Send& send) {
  const auto now = now_();
  std::vector<Waiting> due;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    while (!waiting_.empty() && waiting_.front().due <= now) {
      due.push_back(std::move(waiting_.front()));
      waiting_.pop_front();
    }
  }
  if (due.empty()) return 0;
  // Sent without the lock: the send paths keep scheduling meanwhile.
  for (Waiting& waiting : due) {
    send(waiting.repeat);
    --waiting.left;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  for (Waiting& waiting : due) {
    if (waiting.left <= 0) continue;
    waiting.due = now + interval_;
    // The queue may have filled during the sends; this entry's remaining copies are then given up
    // instead of displacing a waiting one.
    if (waiting_.size() >= max_pending_) continue;
    waiting_.push_back(std::move(waiting));
  }
  return due.size();
}

bool LastPacketRepeater::Pending() {
  std::lock_guard<std::mutex> lock(mutex_);
  return !waiting_.empty();
}

}  // namespace kesp
}  // namespace qelto
