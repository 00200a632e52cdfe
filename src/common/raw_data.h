// The bytes of one datagram, always held by std::shared_ptr.
#ifndef KESP_RECEIVER_COMMON_RAW_DATA_H_
#define KESP_RECEIVER_COMMON_RAW_DATA_H_

#include <chrono>
#include <cstdint>
#include <memory>

namespace qelto {
namespace kesp {

// Where a datagram came from, as the system reported it on receipt: IPv4
// address and UDP port in host byte order.  All zero for bytes that were not
// received (built here, or from a test).
struct DatagramSource {
  uint32_t ip = 0;
  uint16_t port = 0;
};

struct RawData {
  // Allocates `n` bytes unless `n` is 0; `len` starts at 0.
  explicit RawData(int32_t n) : data(n > 0 ? new char[n] : nullptr), size(n > 0 ? n : 0) {}

  RawData(const RawData&) = delete;
  RawData& operator=(const RawData&) = delete;

  // Takes effect only when 0 < n <= size.
  void SetLen(int32_t n) {
    if (n > 0 && n <= size) len = n;
  }

  std::unique_ptr<char[]> data;  // none when size is 0
  int32_t size = 0;              // capacity
  int32_t len = 0;               // valid bytes at the start of data
  DatagramSource source;         // set by the server that received it
  // When the server took it from the system (the wall clock, read once per
  // batch of datagrams); the clock's epoch for bytes that were not received.
  std::chrono::system_clock::time_point arrival;
};

}  // namespace kesp
}  // namespace qelto

#endif  // KESP_RECEIVER_COMMON_RAW_DATA_H_
