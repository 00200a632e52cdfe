/*
 * Balances are kept in units of 1/denominator byte, so small receipts lose nothing to rounding:
 * Earn multiplies by the numerator, Spend multiplies by the denominator, and Available divides
 * back to whole bytes. At 1/4, 10 received bytes give 10 units, shown as 2 bytes, and the odd 2
 * units stay for later.
 */
#include "sink/raw_socket/address_budget.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>

namespace qelto {
namespace kesp {

namespace {

// `a` * `b`, or `limit` when that is more.
uint64_t MultiplyUpTo(uint64_t a, uint64_t b, uint64_t limit) {
  // Dividing first avoids a wrapped product: for 30 * 4 with limit 100, 30 > 25 already settles
  // it.
  if (b != 0 && a > limit / b) return limit;
  return std::min(limit, a * b);
}

}  // namespace

// The cap stays within half the 64-bit range so that Earn can add two capped amounts without
// overflow.
AddressBudget::AddressBudget(uint64_t numerator, uint64_t denominator, uint64_t cap,
                             size_t max_addresses)
    : numerator_(numerator),
      denominator_(std::max<uint64_t>(denominator, 1)),
      cap_units_(MultiplyUpTo(cap, denominator_, UINT64_MAX / 2)),
      max_addresses_(std::max<size_t>(max_addresses, 1)) {}

void AddressBudget::Earn(uint32_t ip, uint64_t bytes) {
  if (ip == 0 || bytes == 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  auto entry = allowance_.find(ip);
  if (entry == allowance_.end()) {
    // Only a new address meeting a full table pays for this scan of all entries.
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
  entry->second = std::min(cap_units_, entry->second + MultiplyUpTo(bytes, numerator_, cap_units_));
}

uint64_t AddressBudget::Available(uint32_t ip) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto entry = allowance_.find(ip);
  return entry == allowance_.end() ? 0 : entry->second / denominator_;
}

bool AddressBudget::Spend(uint32_t ip, uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto entry = allowance_.find(ip);
  // A cost that saturates here exceeds any possible balance, so it is refused.
  const uint64_t units = MultiplyUpTo(bytes, denominator_, UINT64_MAX);
  if (entry == allowance_.end() || entry->second < units) return false;
  entry->second -= units;
  return true;
}

uint32_t Ipv4FromText(const std::string& text) {
  in_addr address{};
  if (inet_pton(AF_INET, text.c_str(), &address) != 1) return 0;
  return ntohl(address.s_addr);
}

}  // namespace kesp
}  // namespace qelto
