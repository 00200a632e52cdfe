// The stamp at the start of every benchmark record's content: the sequence
// number and the send time (CLOCK_MONOTONIC, nanoseconds, the same clock in
// every process of the host), each 8 bytes little-endian.  Header-only and
// free of the library's internals, so that the receiver process can use it
// beside nothing but the public interface.
#ifndef KESP_RECEIVER_BENCH_SUPPORT_RECORD_STAMP_H_
#define KESP_RECEIVER_BENCH_SUPPORT_RECORD_STAMP_H_

#include <time.h>

#include <cstddef>
#include <cstdint>

namespace qelto {
namespace kesp {
namespace bench {

constexpr size_t kStampSize = 16;

inline uint64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

inline void PutStampField(uint64_t value, char* out) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

inline uint64_t GetStampField(const char* in) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) {
    value |= static_cast<uint64_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  }
  return value;
}

inline void WriteStamp(uint64_t seq, uint64_t send_ns, char* content) {
  PutStampField(seq, content);
  PutStampField(send_ns, content + 8);
}

// False when the content is too short to hold a stamp.
inline bool ReadStamp(const char* content, size_t len, uint64_t* seq, uint64_t* send_ns) {
  if (len < kStampSize) return false;
  *seq = GetStampField(content);
  *send_ns = GetStampField(content + 8);
  return true;
}

}  // namespace bench
}  // namespace kesp
}  // namespace qelto

#endif  // KESP_RECEIVER_BENCH_SUPPORT_RECORD_STAMP_H_
