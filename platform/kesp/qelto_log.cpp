/*
 * Turns log records into stderr lines or sink calls, and keeps the sinks, module levels and
 * per-thread error number behind them. A printf-style record goes through CreatePrintBuffer,
 * Append and DestroyPrintBuffer in that order, a {}-style one through LogFmtInternal; both end in
 * Emit, which checks no level. Sinks are copied under the one mutex and called after it is
 * released, so a sink may call back into the logger without deadlock.
 */
#include "kesp/qelto_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include <fmt/format.h>

#include <sys/time.h>

namespace qelto {
namespace kesp {

int QeltoLog::global_level_ = kLogInfo;
int QeltoLog::global_min_module_level_ = kLogVerbose;

namespace {

// The logging state shared by every QeltoLog user in the process.
struct LogState {
  std::mutex mutex;
  // mutex guards the following.
  std::shared_ptr<LogSink> sink;
  // Shared ownership keeps a sink alive while one thread runs it and another replaces it.
  std::shared_ptr<std::function<void(const std::string&)>> error_sink;
  std::unordered_map<std::string, int> module_levels;
};

LogState& State() {
  static LogState* state = new LogState();  // never destroyed: used during unload
  return *state;
}

thread_local LogErrorNo last_error_no = LogErrorNo::kNone;

char LevelLetter(int level) {
  static const char kLetters[] = "VDIWEF";
  return level >= 0 && level < 6 ? kLetters[level] : '?';
}

// The stamp is the UTC time of formatting, not of the call that began the record.
std::string FormatLine(const LogRecord& record) {
  timeval now{};
  gettimeofday(&now, nullptr);
  tm utc{};
  gmtime_r(&now.tv_sec, &utc);
  char stamp[32];
  strftime(stamp, sizeof(stamp), "%Y-%m-%dT%H:%M:%S", &utc);
  return fmt::format("{}.{:06d}Z {} {} {}:{} {}\n", stamp, static_cast<int>(now.tv_usec),
                     LevelLetter(record.level), record.module, record.file, record.line,
                     record.message);
}

}  // namespace

// Copies what fits before counting a request, so the text survives the exception. With 1000 bytes
// held, appending 30 stores 24 and returns; the next non-empty append finds no room and throws.
// Text that exactly fills the buffer is no request.
void PrintBuffer::Append(const char* text, size_t len) {
  size_t room = capacity_ - size_;
  size_t n = len < room ? len : room;
  std::memcpy(data_ + size_, text, n);
  size_ += n;
  if (n == len) return;
  // The buffer never grows: the first request is granted no room, the
  // second is an overflow.
  ++growth_requests_;
  if (growth_requests_ >= 2) throw std::overflow_error("over sized");
}

QeltoLog& QeltoLog::Instance() {
  static QeltoLog* instance = new QeltoLog();
  return *instance;
}

// A module without a level of its own counts as kLogVerbose. With a module set to kLogWarn (3),
// level 3 passes and 2 does not.
bool QeltoLog::LogLevelEnabled(const char* module, uint64_t /*module_key*/, int level) {
  LogState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  auto it = state.module_levels.find(module);
  int module_level = it == state.module_levels.end() ? kLogVerbose : it->second;
  return level >= module_level;
}

// Resets the growth count as well as the size, which DestroyPrintBuffer does not, so each record
// needs its own call. Until the first one, capacity_ is 0 and nothing can be stored.
bool QeltoLog::CreatePrintBuffer(const char* module, uint64_t module_key, int level,
                                 const char* file, int line, uint64_t site_key,
                                 PrintBuffer& buffer) {
  buffer.size_ = 0;
  buffer.capacity_ = PrintBuffer::kCapacity;
  buffer.growth_requests_ = 0;
  buffer.record_.level = level;
  buffer.record_.module = module;
  buffer.record_.module_key = module_key;
  buffer.record_.file = file;
  buffer.record_.line = line;
  buffer.record_.site_key = site_key;
  return true;
}

void QeltoLog::DestroyPrintBuffer(PrintBuffer& buffer, bool discard) {
  if (!discard) {
    buffer.record_.message.assign(buffer.data_, buffer.size_);
    Emit(buffer.record_);
  }
  buffer.size_ = 0;
}

void QeltoLog::LogFmtInternal(const char* module, uint64_t module_key, int level,
                              const char* file, int line, uint64_t site_key,
                              fmt::string_view format, fmt::format_args args) {
  LogRecord record;
  record.level = level;
  record.module = module;
  record.module_key = module_key;
  record.file = file;
  record.line = line;
  record.site_key = site_key;
  try {
    record.message = fmt::vformat(format, args);
  } catch (const fmt::format_error&) {
    SetLastErrorNoWithPos(file, line, LogErrorNo::kMismatchedFormat);
    // A string_view need not end in a zero byte, which %s relies on.
    std::string text(format.data(), format.size());
    ErrorOutput(file, line, " mismatched format: %s\n", text.c_str());
    return;
  }
  Emit(record);
}

void QeltoLog::ErrorOutput(const char* file, int line, const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  // No separator follows the line number, so the format brings its own leading space, as
  // LogFmtInternal's does.
  std::string message = fmt::format("{}:{}{}", file, line, text);

  std::shared_ptr<std::function<void(const std::string&)>> sink;
  {
    LogState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    sink = state.error_sink;
  }
  if (sink) {
    (*sink)(message);
  } else {
    std::fputs(message.c_str(), stderr);
  }
}

void QeltoLog::ResetErrorNo() { last_error_no = LogErrorNo::kNone; }

void QeltoLog::SetLastErrorNoWithPos(const char* /*file*/, int /*line*/, LogErrorNo error_no) {
  // Stays until ResetErrorNo or another error on this thread; a later successful record does not
  // clear it.
  last_error_no = error_no;
}

LogErrorNo QeltoLog::LastErrorNo() const { return last_error_no; }

void QeltoLog::SetSink(LogSink sink) {
  LogState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  // An empty function is stored as a null pointer, since Emit tests the pointer and calling an
  // empty std::function throws. A thread that already copied the old sink may still call it after
  // this returns.
  state.sink = sink ? std::make_shared<LogSink>(std::move(sink)) : nullptr;
}

void QeltoLog::SetErrorSink(std::function<void(const std::string&)> sink) {
  LogState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.error_sink =
      sink ? std::make_shared<std::function<void(const std::string&)>>(std::move(sink)) : nullptr;
}

void QeltoLog::SetModuleLevel(const std::string& module, int level) {
  LogState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.module_levels[module] = level;
}

void QeltoLog::Emit(const LogRecord& record) {
  std::shared_ptr<LogSink> sink;
  {
    LogState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    sink = state.sink;
  }
  if (sink) {
    (*sink)(record);
    return;
  }
  // One fputs per record keeps lines from different threads apart.
  std::fputs(FormatLine(record).c_str(), stderr);
}

QeltoLogInit::QeltoLogInit() { QeltoLog::Instance(); }

// Nothing to tear down: the state and the instance are never destroyed, so later destructors can
// still log.
QeltoLogInit::~QeltoLogInit() = default;

}  // namespace kesp
}  // namespace qelto
