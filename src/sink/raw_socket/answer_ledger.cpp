/*
 * Grants or refuses each resend from a count and a time kept per payload, requester and packet.
 */
#include "sink/raw_socket/answer_ledger.h"

#include <algorithm>
#include <utility>

namespace qelto {
namespace kesp {

AnswerLedger::AnswerLedger(size_t max_payloads, Clock now)
    : max_payloads_(std::max<size_t>(max_payloads, 1)), now_(std::move(now)) {}

bool AnswerLedger::Take(const std::string& uuid, uint16_t pack_id, uint32_t requester_ip) {
  const auto now = now_();
  std::lock_guard<std::mutex> lock(mutex_);
  auto payload = answers_.find(uuid);
  if (payload == answers_.end()) {
    // Both containers hold the same uuids and must shrink together; asking again does not move a
    // payload back in the queue.
    if (order_.size() >= max_payloads_) {
      answers_.erase(order_.front());
      order_.pop_front();
    }
    payload = answers_.emplace(uuid, std::map<std::pair<uint32_t, uint16_t>, Answers>()).first;
    order_.push_back(uuid);
  }
  Answers& answers = payload->second[{requester_ip, pack_id}];
  if (answers.count >= kMaxAnswersPerPacket) return false;
  // Most likely still on its way: the requester asked again before it came.
  if (answers.count > 0 && now - answers.last < kAnswerInFlight) return false;
  // Refusals change nothing, so they do not prolong the wait: after a grant at 0 ms, asking at 19
  // ms fails and at 20 ms succeeds.
  ++answers.count;
  answers.last = now;
  return true;
}

}  // namespace kesp
}  // namespace qelto
