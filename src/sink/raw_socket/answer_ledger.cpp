#include "sink/raw_socket/answer_ledger.h"

#include <algorithm>

namespace qelto {
namespace kesp {

AnswerLedger::AnswerLedger(size_t max_payloads)
    : max_payloads_(std::max<size_t>(max_payloads, 1)) {}

bool AnswerLedger::Take(const std::string& uuid, uint16_t pack_id, uint32_t requester_ip) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto payload = answers_.find(uuid);
  if (payload == answers_.end()) {
    if (order_.size() >= max_payloads_) {
      answers_.erase(order_.front());
      order_.pop_front();
    }
    payload = answers_.emplace(uuid, std::map<std::pair<uint32_t, uint16_t>, int>()).first;
    order_.push_back(uuid);
  }
  int& count = payload->second[{requester_ip, pack_id}];
  if (count >= kMaxAnswersPerPacket) return false;
  ++count;
  return true;
}

}  // namespace kesp
}  // namespace qelto
