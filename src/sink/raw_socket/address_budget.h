// Byte allowances kept per IPv4 address: what this side may still send to
// an address, earned by what the address sent it.
#ifndef KESP_RECEIVER_SINK_RAW_SOCKET_ADDRESS_BUDGET_H_
#define KESP_RECEIVER_SINK_RAW_SOCKET_ADDRESS_BUDGET_H_

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace qelto {
namespace kesp {

// Every `denominator` bytes received from an address earn it `numerator`
// bytes of allowance (fractions kept), up to `cap` bytes; what is sent to it
// spends the allowance.  So whatever makes this side send to an address
// costs that address's own traffic, across all the payloads it concerns:
// forged traffic buys at most numerator/denominator times its bytes.
//
// At most `max_addresses` addresses are kept; a new one beyond that
// replaces the one with the least allowance left.  Addresses are IPv4 in
// host byte order; 0 (unknown) earns nothing.
//
// Threads: every operation holds one mutex for its whole body.
class AddressBudget {
 public:
  AddressBudget(uint64_t numerator, uint64_t denominator, uint64_t cap, size_t max_addresses);
  AddressBudget(const AddressBudget&) = delete;
  AddressBudget& operator=(const AddressBudget&) = delete;

  // `bytes` received from `ip`.
  void Earn(uint32_t ip, uint64_t bytes);
  // The whole bytes of allowance left for `ip`; 0 for an address not kept.
  uint64_t Available(uint32_t ip);
  // Takes `bytes` from the allowance of `ip`, all or nothing: false, with
  // nothing taken, when less is left.
  bool Spend(uint32_t ip, uint64_t bytes);

 private:
  const uint64_t numerator_;
  const uint64_t denominator_;
  // In units of 1/denominator_ bytes.
  const uint64_t cap_units_;
  const size_t max_addresses_;
  std::mutex mutex_;
  // mutex_ guards the following: each address's allowance, in units of
  // 1/denominator_ bytes.
  std::unordered_map<uint32_t, uint64_t> allowance_;
};

// The IPv4 address of dotted text in host byte order; 0 when `text` is no
// such address.
uint32_t Ipv4FromText(const std::string& text);

}  // namespace kesp
}  // namespace qelto

#endif  // KESP_RECEIVER_SINK_RAW_SOCKET_ADDRESS_BUDGET_H_
