/*
 * Keeps a map from payload uuid to recipient and a queue giving the eviction order; sending fills
 * both, and answering consults the map alone.
 */
#include "kesp_send/payload_recipients.h"

namespace qelto {
namespace kesp {
namespace tools {

void PayloadRecipients::Sent(const std::string& uuid, const ReceiverInfo& receiver) {
  if (uuid.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // A repeated uuid keeps its first recipient and is not queued again, so map and queue hold the
  // same uuids.
  if (recipients_.emplace(uuid, receiver).second) order_.push_back(uuid);
  // The 65th distinct uuid evicts the first.
  while (order_.size() > kKeptPayloads) {
    recipients_.erase(order_.front());
    order_.pop_front();
  }
}

bool PayloadRecipients::MayAnswer(const std::string& uuid, const std::string& ip, uint16_t port,
                                  const std::vector<ReceiverInfo>& live) {
  ReceiverInfo recipient;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto entry = recipients_.find(uuid);
    if (entry == recipients_.end()) return false;
    // Copied because Sent may erase the entry once the lock is released.
    recipient = entry->second;
  }
  if (recipient.ip != ip || recipient.port != port) return false;
  for (const ReceiverInfo& receiver : live) {
    // A recipient that has since moved to another address or port is refused.
    if (receiver.uuid == recipient.uuid) return receiver.ip == ip && receiver.port == port;
  }
  return false;
}

}  // namespace tools
}  // namespace kesp
}  // namespace qelto
