// How the library's code reports an error through the kesp logging facility.
//
//   KESP_LOG_ERROR("Foo::Bar failed fd %d errno %d", fd, errno);     // printf style
//   KESP_FMT_LOG_ERROR("invalid pid: [{}]", pid_text);              // {} style
//
// Every record goes to the module "kesp_receiver" at the error level, with
// the calling file, its line and a key that is distinct per call site.  The
// level gate runs before any argument is evaluated or formatted.  Formatting
// is type-checked at run time: a placeholder that does not fit its argument
// (or lacks one) drops the record and reports " mismatched format: ..."
// through the facility's error output; it is never undefined behaviour.
//
// Each call site lets at most LogRateLimit::kRecordsPerWindow records a
// second through, and all sites together kAllSitesRecordsPerWindow (the
// arguments of the others are not evaluated); the first record a site lets
// through after some were dropped is preceded by "… N more suppressed"
// from the same site.  Counters, not the log, keep exact figures.
#ifndef KESP_RECEIVER_COMMON_KESP_LOG_H_
#define KESP_RECEIVER_COMMON_KESP_LOG_H_

#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <fmt/core.h>
#include <fmt/printf.h>

#include "common/log_rate_limit.h"
#include "common/module_name_hash.h"
#include "kesp/qelto_log.h"

namespace qelto {
namespace kesp {
namespace log_internal {

// Sets the facility up at load time; one per source file that logs.
static const QeltoLogInit kQeltoLogInit;

constexpr int kErrorLevel = kLogError;

// Where a mismatched format is recorded as the last error.
constexpr char kMismatchFile[] = "include/kesp/qelto_log";
constexpr int kMismatchLine = 204;

constexpr uint64_t SiteKey(const char* file, int line) {
  uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a over the path, then the line
  for (const char* p = file; *p != '\0'; ++p) {
    hash = (hash ^ static_cast<unsigned char>(*p)) * 0x100000001b3ull;
  }
  return (hash ^ static_cast<uint64_t>(line)) * 0x100000001b3ull;
}

inline bool ErrorEnabled() {
  if (QeltoLog::global_level_ == kLogByModule) {
    return QeltoLog::global_min_module_level_ <= kErrorLevel &&
           QeltoLog::Instance().LogLevelEnabled(kLogModuleName, kLogModuleKey, kErrorLevel);
  }
  return QeltoLog::global_level_ <= kErrorLevel;
}

template <typename... Args>
void PrintfRecord(const char* file, int line, uint64_t site_key, const char* format,
                  const Args&... args) {
  QeltoLog& log = QeltoLog::Instance();
  log.ResetErrorNo();
  PrintBuffer buffer;
  if (!log.CreatePrintBuffer(kLogModuleName, kLogModuleKey, kErrorLevel, file, line, site_key,
                             buffer)) {
    return;
  }
  std::string text;
  try {
    text = fmt::sprintf(format, args...);
  } catch (const fmt::format_error&) {
    log.SetLastErrorNoWithPos(kMismatchFile, kMismatchLine, LogErrorNo::kMismatchedFormat);
    log.ErrorOutput(file, line, " mismatched format: %s\n", format);
    log.DestroyPrintBuffer(buffer, true);
    return;
  }
  try {
    buffer.Append(text.data(), text.size());
  } catch (const std::overflow_error&) {
    // The record is cut at the buffer's capacity and still emitted.
  }
  log.DestroyPrintBuffer(buffer, false);
}

template <typename... Args>
void FmtRecord(const char* file, int line, uint64_t site_key, const char* message,
               const Args&... args) {
  std::string format = fmt::format("{}", message);
  QeltoLog::Instance().LogFmtInternal(kLogModuleName, kLogModuleKey, kErrorLevel, file, line,
                                      site_key, format, fmt::make_format_args(args...));
}

// The limit of all call sites together: when several kinds of refusal come
// at once, at most kAllSitesRecordsPerWindow records a second (and as many
// summaries at most) reach the facility.
constexpr int kAllSitesRecordsPerWindow = 10;
inline LogRateLimit& AllSites() {
  static LogRateLimit limit(kAllSitesRecordsPerWindow);
  return limit;
}

// Whether a record of the site that owns `limit` may go; logs the summary
// of the ones it dropped first.
inline bool AdmitRecord(LogRateLimit& limit, const char* file, int line, uint64_t site_key) {
  uint64_t suppressed = 0;
  const int64_t now = LogRateLimit::NowNs();
  if (!limit.Admit(now, &suppressed)) return false;
  uint64_t unused = 0;
  if (!AllSites().Admit(now, &unused)) {
    limit.Refund(suppressed);
    return false;
  }
  if (suppressed > 0) {
    PrintfRecord(file, line, site_key, "\xE2\x80\xA6 %llu more suppressed",
                 static_cast<unsigned long long>(suppressed));
  }
  return true;
}

}  // namespace log_internal
}  // namespace kesp
}  // namespace qelto

#define KESP_LOG_SITE_KEY_          \
  (std::integral_constant<uint64_t, \
                          ::qelto::kesp::log_internal::SiteKey(__FILE__, __LINE__)>::value)

#define KESP_LOG_ERROR(...)                                                             \
  do {                                                                                  \
    static ::qelto::kesp::LogRateLimit kesp_log_limit_;                                 \
    if (::qelto::kesp::log_internal::ErrorEnabled() &&                                  \
        ::qelto::kesp::log_internal::AdmitRecord(kesp_log_limit_, __FILE__, __LINE__,   \
                                                 KESP_LOG_SITE_KEY_)) {                 \
      ::qelto::kesp::log_internal::PrintfRecord(__FILE__, __LINE__, KESP_LOG_SITE_KEY_, \
                                                __VA_ARGS__);                           \
    }                                                                                   \
  } while (0)

#define KESP_FMT_LOG_ERROR(...)                                                                    \
  do {                                                                                             \
    static ::qelto::kesp::LogRateLimit kesp_log_limit_;                                            \
    if (::qelto::kesp::log_internal::ErrorEnabled() &&                                             \
        ::qelto::kesp::log_internal::AdmitRecord(kesp_log_limit_, __FILE__, __LINE__,              \
                                                 KESP_LOG_SITE_KEY_)) {                            \
      ::qelto::kesp::log_internal::FmtRecord(__FILE__, __LINE__, KESP_LOG_SITE_KEY_, __VA_ARGS__); \
    }                                                                                              \
  } while (0)

#endif  // KESP_RECEIVER_COMMON_KESP_LOG_H_
