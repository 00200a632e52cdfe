// A small stand-in for the platform's `kesp` logging library (libkesp.so.1).
//
// It offers the calls that kesp_receiver makes and nothing more: a process-wide
// QeltoLog with global levels, print buffers for printf-style records, a
// {}-style entry point, and the error-number bookkeeping.  By default every
// emitted record becomes one line on stderr:
//
//   2026-12-22T16:02:50.123456Z E kesp_receiver src/common/x.cpp:42 message
//
// Tests and tools may lower or raise the level and install their own sink,
// which then receives every record instead of stderr.
#ifndef KESP_QELTO_LOG_H_
#define KESP_QELTO_LOG_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <fmt/core.h>

#define KESP_PLATFORM_EXPORT __attribute__((visibility("default")))

namespace qelto {
namespace kesp {

// Levels in increasing severity.  kByModule as the global level means
// "consult the per-module levels" (see LogLevelEnabled).
enum LogLevel : int {
  kLogVerbose = 0,
  kLogDebug = 1,
  kLogInfo = 2,
  kLogWarn = 3,
  kLogError = 4,
  kLogFatal = 5,
  kLogByModule = 6,
};

enum class LogErrorNo : int {
  kNone = 0,
  kOverSized = 1,
  kMismatchedFormat = 2,
};

// One record as handed to a sink.
struct LogRecord {
  int level = kLogError;
  std::string module;
  uint64_t module_key = 0;
  std::string file;
  int line = 0;
  uint64_t site_key = 0;
  std::string message;
};

using LogSink = std::function<void(const LogRecord&)>;

// Fixed-capacity text buffer of one printf-style record.  It never grows:
// the first request for more room is answered with no room, the second
// throws std::overflow_error("over sized").  What fitted is still emitted.
class KESP_PLATFORM_EXPORT PrintBuffer {
 public:
  static constexpr size_t kCapacity = 1024;

  PrintBuffer() = default;
  PrintBuffer(const PrintBuffer&) = delete;
  PrintBuffer& operator=(const PrintBuffer&) = delete;

  // Appends up to the capacity; see the class comment for what happens to
  // the rest.
  void Append(const char* text, size_t len);

  const char* data() const { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }

 private:
  friend class QeltoLog;

  char data_[kCapacity];
  size_t size_ = 0;
  size_t capacity_ = 0;  // set by CreatePrintBuffer
  int growth_requests_ = 0;
  // Filled by CreatePrintBuffer, used by DestroyPrintBuffer.
  LogRecord record_;
};

class KESP_PLATFORM_EXPORT QeltoLog {
 public:
  static QeltoLog& Instance();

  // Records below global_level_ are not emitted.  When global_level_ is
  // kLogByModule, a record passes when its level reaches both
  // global_min_module_level_ and its module's own level.
  static int global_level_;
  static int global_min_module_level_;

  QeltoLog(const QeltoLog&) = delete;
  QeltoLog& operator=(const QeltoLog&) = delete;

  bool LogLevelEnabled(const char* module, uint64_t module_key, int level);

  // Prepares `buffer` for one record; false when the record is not wanted.
  bool CreatePrintBuffer(const char* module, uint64_t module_key, int level, const char* file,
                         int line, uint64_t site_key, PrintBuffer& buffer);
  // Emits the buffered record, or drops it when `discard` is true.
  void DestroyPrintBuffer(PrintBuffer& buffer, bool discard);

  // One {}-style record.  A format error is reported through ErrorOutput.
  void LogFmtInternal(const char* module, uint64_t module_key, int level, const char* file,
                      int line, uint64_t site_key, fmt::string_view format, fmt::format_args args);

  // Reports a problem of the logging itself (not a record) on stderr, or to
  // the error sink when one is installed.
  void ErrorOutput(const char* file, int line, const char* format, ...)
      __attribute__((format(printf, 4, 5)));

  void ResetErrorNo();
  void SetLastErrorNoWithPos(const char* file, int line, LogErrorNo error_no);
  LogErrorNo LastErrorNo() const;

  // Stand-in controls for tests and tools.  An empty sink restores stderr.
  void SetSink(LogSink sink);
  void SetErrorSink(std::function<void(const std::string&)> sink);
  void SetModuleLevel(const std::string& module, int level);

 private:
  QeltoLog() = default;
  void Emit(const LogRecord& record);
};

// One static object of this type lives in every source file that logs; the
// first one made sets the facility up.
class KESP_PLATFORM_EXPORT QeltoLogInit {
 public:
  QeltoLogInit();
  ~QeltoLogInit();
  QeltoLogInit(const QeltoLogInit&) = delete;
  QeltoLogInit& operator=(const QeltoLogInit&) = delete;
};

}  // namespace kesp
}  // namespace qelto

#endif  // KESP_QELTO_LOG_H_
