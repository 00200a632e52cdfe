/*
 * Reroutes the process-wide log facility into two vectors for as long as one object lives, then
 * puts the former levels back. The sinks may run on a logging thread while a test reads, so both
 * sides take mutex_, and the readers hand out copies instead of references. Levels, sinks and rate
 * limits are global, so one capture should be alive at a time: a second would take over the sinks,
 * and the first to go would remove them.
 */
#include "support/log_capture.h"

#include <algorithm>

#include "common/log_rate_limit.h"

namespace qelto {
namespace kesp {
namespace testing {

LogCapture::LogCapture()
    : saved_level_(QeltoLog::global_level_),
      saved_min_module_level_(QeltoLog::global_min_module_level_) {
  QeltoLog::global_level_ = kLogVerbose;
  // Each test sees its own messages, whatever earlier tests logged.
  LogRateLimit::ResetAll();
  QeltoLog::Instance().SetSink([this](const LogRecord& record) {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back(record);
  });
  QeltoLog::Instance().SetErrorSink([this](const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    error_outputs_.push_back(text);
  });
}

LogCapture::~LogCapture() {
  // The sinks hold `this`, so they go before the vectors and the mutex they use are destroyed.
  QeltoLog::Instance().SetSink(nullptr);
  QeltoLog::Instance().SetErrorSink(nullptr);
  QeltoLog::global_level_ = saved_level_;
  QeltoLog::global_min_module_level_ = saved_min_module_level_;
}

std::vector<LogRecord> LogCapture::Records() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_;
}

std::vector<std::string> LogCapture::Messages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> messages;
  for (const LogRecord& record : records_) messages.push_back(record.message);
  return messages;
}

std::vector<std::string> LogCapture::ErrorOutputs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return error_outputs_;
}

size_t LogCapture::Count(const std::string& message) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::count_if(records_.begin(), records_.end(),
                       [&](const LogRecord& record) { return record.message == message; });
}

bool LogCapture::ContainsPrefix(const std::string& prefix) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::any_of(records_.begin(), records_.end(), [&](const LogRecord& record) {
    // compare() clips to the message's length, so a message shorter than `prefix` is simply
    // unequal. An empty prefix matches any record.
    return record.message.compare(0, prefix.size(), prefix) == 0;
  });
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  records_.clear();
  error_outputs_.clear();
  LogRateLimit::ResetAll();
}

}  // namespace testing
}  // namespace kesp
}  // namespace qelto
