#include "fuzz_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/log_rate_limit.h"
#include "kesp/qelto_log.h"

namespace qelto {
namespace kesp {
namespace fuzz {
namespace {

size_t log_records = 0;
std::string last_message;

}  // namespace

void InstallQuietLogging() {
  static const bool installed = [] {
    QeltoLog& log = QeltoLog::Instance();
    // Error level stays on, so every message of the library is formatted
    // and counted as it would be in a real process.
    QeltoLog::global_level_ = kLogError;
    log.SetSink([](const LogRecord& record) {
      ++log_records;
      last_message = record.message;
    });
    log.SetErrorSink([](const std::string& problem) {
      CheckFailed(__FILE__, __LINE__, "no logging problem", problem);
    });
    return true;
  }();
  (void)installed;
  // Each input sees every message of the library, whatever the inputs
  // before it logged.
  LogRateLimit::ResetAll();
}

size_t LogRecordCount() { return log_records; }

const std::string& LastLogMessage() { return last_message; }

void CheckFailed(const char* file, int line, const char* condition, const std::string& reason) {
  std::fprintf(stderr, "%s:%d: check failed: %s: %s\n", file, line, condition, reason.c_str());
  std::fflush(stderr);
  std::abort();
}

std::shared_ptr<RawData> MakeDatagram(const char* bytes, size_t size) {
  auto datagram = std::make_shared<RawData>(static_cast<int32_t>(size));
  if (size > 0) std::memcpy(datagram->data.get(), bytes, size);
  datagram->SetLen(static_cast<int32_t>(size));
  return datagram;
}

std::shared_ptr<RawData> MakeDatagram(const std::string& bytes) {
  return MakeDatagram(bytes.data(), bytes.size());
}

uint8_t InputReader::U8() { return pos_ < size_ ? data_[pos_++] : 0; }

uint16_t InputReader::U16() {
  const uint16_t high = U8();
  return static_cast<uint16_t>((high << 8) | U8());
}

std::string InputReader::Bytes(size_t n) {
  n = std::min(n, Remaining());
  std::string out(reinterpret_cast<const char*>(data_ + pos_), n);
  pos_ += n;
  return out;
}

}  // namespace fuzz
}  // namespace kesp
}  // namespace qelto
