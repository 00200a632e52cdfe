// Cutting an outgoing payload into numbered packets, and the random
// identifiers that name payloads and receivers.
#ifndef KESP_RECEIVER_SINK_RAW_SOCKET_DATA_SPILITER_H_
#define KESP_RECEIVER_SINK_RAW_SOCKET_DATA_SPILITER_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "sink/raw_socket/protocol/raw_socket_protocol.h"

namespace qelto {
namespace kesp {

// Length of the text of an identifier: 8-4-4-4-12 hexadecimal digits.
constexpr size_t kUuidTextSize = 36;

// The text of the version-4 identifier made of the two 64-bit draws `a`
// (first) and `b`: the version nibble and the variant bits are forced, every
// other bit is taken as given.  Lowercase, always kUuidTextSize characters.
std::string UuidFromBits(uint64_t a, uint64_t b);

// A source of random version-4 identifiers.  Each place that names things
// (the splitter's payloads, the front end's receivers) keeps its own
// generator.  Generate() may be called from any number of threads at once.
class UuidGenerator {
 public:
  UuidGenerator();
  UuidGenerator(const UuidGenerator&) = delete;
  UuidGenerator& operator=(const UuidGenerator&) = delete;

  std::string Generate();

 private:
  std::mutex mutex_;
  // mutex_ guards the following.
  std::random_device device_;
  std::uniform_int_distribution<uint64_t> distribution_;
};

// A new random identifier from the generator shared by every payload of the
// process, made on first use.  Safe to call from any thread.
std::string GenerateUuid();

// Cuts payloads into slices of at most `max_data_len` bytes.  Holds no state
// that changes after construction; SpilitData may run on several threads at
// once.
class DataSpiliter {
 public:
  // The largest slice that fits the packet fields is 65535 bytes; a value
  // outside 1..65535 makes every SpilitData call fail.
  explicit DataSpiliter(int max_data_len);

  // The packets of the `len` bytes at `data`, index i holding pack_id i, all
  // under one fresh uuid.  Each record's `data` points into the caller's
  // buffer (nothing is copied), so the buffer must outlive the records until
  // they are built; domain_name, ip, port and raw_data are left empty.
  // Empty when `len` <= 0 or `data` is null (no message), and, with one error
  // message, when the identifier is malformed, the slice length is out of
  // range or the payload would need more than 65535 packets.
  std::vector<std::shared_ptr<RawSocketNormalData>> SpilitData(char* data, int len);

 private:
  const int32_t max_data_len_;
};

}  // namespace kesp
}  // namespace qelto

#endif  // KESP_RECEIVER_SINK_RAW_SOCKET_DATA_SPILITER_H_
