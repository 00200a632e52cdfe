// A per-message bound on how many records reach the logging facility, so
// that outside input cannot turn a diagnostic into a flood of log lines.
//
//   static LogRateLimit limit;                 // one per call site
//   uint64_t suppressed = 0;
//   if (limit.Admit(NowNs(), &suppressed)) {
//     if (suppressed > 0) { /* log "... N more suppressed" first */ }
//     /* log the record */
//   }
#ifndef KESP_RECEIVER_COMMON_LOG_RATE_LIMIT_H_
#define KESP_RECEIVER_COMMON_LOG_RATE_LIMIT_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace qelto {
namespace kesp {

// Lets at most kRecordsPerWindow records (or the number given) through per
// kWindowNs; the rest are
// counted, and the first record let through in a later window carries that
// count, for one summary line.  Records dropped in the last window before
// the message stops are not summarised until it comes again.  Safe from any
// thread.
class LogRateLimit {
 public:
  static constexpr int kRecordsPerWindow = 5;
  static constexpr int64_t kWindowNs = 1000000000;

  constexpr explicit LogRateLimit(int records_per_window = kRecordsPerWindow)
      : records_per_window_(records_per_window) {}
  LogRateLimit(const LogRateLimit&) = delete;
  LogRateLimit& operator=(const LogRateLimit&) = delete;

  // Whether a record at `now_ns` (a monotonic time) may go.  When it may,
  // `*suppressed` is set to the records dropped since the last one that
  // went, to be summarised before it (0: none).
  bool Admit(int64_t now_ns, uint64_t* suppressed) {
    *suppressed = 0;
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t epoch = Epoch().load(std::memory_order_relaxed);
    if (epoch != epoch_) {
      // Forgotten, counts and all (see ResetAll).
      epoch_ = epoch;
      started_ = false;
      dropped_ = 0;
    }
    if (!started_ || now_ns - window_start_ns_ >= kWindowNs || now_ns < window_start_ns_) {
      started_ = true;
      window_start_ns_ = now_ns;
      admitted_ = 0;
    }
    if (admitted_ >= records_per_window_) {
      ++dropped_;
      return false;
    }
    ++admitted_;
    *suppressed = dropped_;
    dropped_ = 0;
    return true;
  }

  // Takes back the last record Admit let through, which is then counted as
  // dropped with the ones it was to summarise: for a record that a second
  // limit refuses after this one let it through.
  void Refund(uint64_t suppressed) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (admitted_ > 0) --admitted_;
    dropped_ += suppressed + 1;
  }

  // Makes every limit of the process start afresh, as if nothing had been
  // logged: for tests, which expect the messages of each case.
  static void ResetAll() { Epoch().fetch_add(1, std::memory_order_relaxed); }

  static int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

 private:
  static std::atomic<uint64_t>& Epoch() {
    static std::atomic<uint64_t> epoch{0};
    return epoch;
  }

  const int records_per_window_;
  std::mutex mutex_;
  // mutex_ guards the following.
  uint64_t epoch_ = 0;
  bool started_ = false;
  int64_t window_start_ns_ = 0;
  int admitted_ = 0;
  uint64_t dropped_ = 0;
};

}  // namespace kesp
}  // namespace qelto

#endif  // KESP_RECEIVER_COMMON_LOG_RATE_LIMIT_H_
