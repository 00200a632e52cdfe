// Pieces every fuzz target shares: quiet logging that still counts records,
// a check that aborts with a readable reason, and a cursor over the input.
#ifndef KESP_RECEIVER_FUZZ_FUZZ_SUPPORT_H_
#define KESP_RECEIVER_FUZZ_FUZZ_SUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <fmt/core.h>

#include "common/raw_data.h"

namespace qelto {
namespace kesp {
namespace fuzz {

// Sends the library's log records to a counter instead of stderr: every
// refused packet logs one, and printing them would drown the fuzzer.  The
// records are still formatted, so a message whose placeholders do not fit
// its arguments aborts the run.  Safe to call at the start of every input;
// only the first call installs anything, and every call starts the log
// rate limits afresh, so that each input sees all its messages.  Not for
// use by several threads.
void InstallQuietLogging();

// Records emitted since InstallQuietLogging; compare two readings to count
// what one call logged.
size_t LogRecordCount();

// The message of the latest record; empty before the first.
const std::string& LastLogMessage();

// Prints where and why a check failed, then aborts, which libFuzzer reports
// as a crash and saves the input.
[[noreturn]] void CheckFailed(const char* file, int line, const char* condition,
                              const std::string& reason);

// Aborts unless `condition` holds; the remaining arguments are an fmt format
// string and its arguments describing the fault.
#define KESP_FUZZ_CHECK(condition, ...)                                                           \
  do {                                                                                            \
    if (!(condition)) {                                                                           \
      ::qelto::kesp::fuzz::CheckFailed(__FILE__, __LINE__, #condition, fmt::format(__VA_ARGS__)); \
    }                                                                                             \
  } while (false)

// A datagram as the UDP server would hand it on: exactly `size` bytes, so
// that any read past the end falls outside the allocation.
std::shared_ptr<RawData> MakeDatagram(const char* bytes, size_t size);
std::shared_ptr<RawData> MakeDatagram(const std::string& bytes);

// Consumes an input from the front.  Reads past the end yield zeros and
// short strings; Exhausted() tells the caller to stop.
class InputReader {
 public:
  InputReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool Exhausted() const { return pos_ >= size_; }
  size_t Remaining() const { return size_ - pos_; }

  uint8_t U8();
  uint16_t U16();  // big-endian, like the packet fields
  // Up to `n` bytes, fewer when the input ends first.
  std::string Bytes(size_t n);

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace fuzz
}  // namespace kesp
}  // namespace qelto

#endif  // KESP_RECEIVER_FUZZ_FUZZ_SUPPORT_H_
