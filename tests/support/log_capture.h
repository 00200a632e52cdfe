// Collects what the library logs while a LogCapture is alive, so a test can
// assert on exact messages.  Records may arrive from any thread.
#ifndef KESP_RECEIVER_TESTS_SUPPORT_LOG_CAPTURE_H_
#define KESP_RECEIVER_TESTS_SUPPORT_LOG_CAPTURE_H_

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "kesp/qelto_log.h"

namespace qelto {
namespace kesp {
namespace testing {

class LogCapture {
 public:
  // Installs the capturing sinks and lets every error record through, the
  // rate limits of the call sites started afresh.
  LogCapture();
  // Restores stderr output and the previous levels.
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> Records() const;
  std::vector<std::string> Messages() const;
  // Texts given to the facility's error output (format failures).
  std::vector<std::string> ErrorOutputs() const;

  size_t Count(const std::string& message) const;
  bool Contains(const std::string& message) const { return Count(message) > 0; }
  // True when some message starts with `prefix`.
  bool ContainsPrefix(const std::string& prefix) const;
  // Forgets what was captured, and lets every message through again as if
  // nothing had been logged (see LogRateLimit::ResetAll).
  void Clear();

 private:
  int saved_level_;
  int saved_min_module_level_;
  mutable std::mutex mutex_;
  // mutex_ guards the following.
  std::vector<LogRecord> records_;
  std::vector<std::string> error_outputs_;
};

}  // namespace testing
}  // namespace kesp
}  // namespace qelto

#endif  // KESP_RECEIVER_TESTS_SUPPORT_LOG_CAPTURE_H_
