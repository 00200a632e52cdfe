#include "sink/raw_socket/address_budget.h"

#include <arpa/inet.h>

#include <algorithm>

namespace qelto {
namespace kesp {

AddressBudget::AddressBudget(uint64_t ratio, uint64_t cap, size_t max_addresses)
    : ratio_(ratio), cap_(cap), max_addresses_(std::max<size_t>(max_addresses, 1)) {}

void AddressBudget::Earn(uint32_t ip, uint64_t bytes) {
  if (ip == 0 || bytes == 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  auto entry = allowance_.find(ip);
  if (entry == allowance_.end()) {
    if (allowance_.size() >= max_addresses_) {
      // Many sources at once are a flood of forged ones more likely than
      // senders; the one with least left has least to lose.
      auto poorest =
          std::min_element(allowance_.begin(), allowance_.end(),
                           [](const auto& a, const auto& b) { return a.second < b.second; });
      allowance_.erase(poorest);
    }
    entry = allowance_.emplace(ip, 0).first;
  }
  const uint64_t earned = bytes > cap_ / std::max<uint64_t>(ratio_, 1) ? cap_ : bytes * ratio_;
  entry->second = std::min(cap_, entry->second + earned);
}

uint64_t AddressBudget::Available(uint32_t ip) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto entry = allowance_.find(ip);
  return entry == allowance_.end() ? 0 : entry->second;
}

bool AddressBudget::Spend(uint32_t ip, uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto entry = allowance_.find(ip);
  if (entry == allowance_.end() || entry->second < bytes) return false;
  entry->second -= bytes;
  return true;
}

uint32_t Ipv4FromText(const std::string& text) {
  in_addr address{};
  if (inet_pton(AF_INET, text.c_str(), &address) != 1) return 0;
  return ntohl(address.s_addr);
}

}  // namespace kesp
}  // namespace qelto
