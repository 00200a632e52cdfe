// kesp_bench_receiver: a real receiver, on the public interface only, that
// counts what reaches its callback and measures each record's latency from
// the stamp its sender wrote.  Driven by kesp_bench_e2e over stdin/stdout,
// one command per line, one answer line per command:
//
//   (at start)  "started UUID"            or "failed", then exit
//   reset       "ok"                      counters and latency samples cleared
//   report      "report delivered=N bytes=B first_ns=T last_ns=T user_us=U
//                system_us=S rss_kb=R hwm_kb=H latency_n=K p50_ns=X p99_ns=Y
//                p999_ns=Z max_ns=W", then the receiver's counters of
//                repair and eviction as NAME=N (requests_sent=N ...)
//   quit        "bye", after StopReceiver
//
// End of input counts as quit.  Runs only inside a private network namespace.
// Arguments: --max-pending-bytes N and --max-record-bytes N set the
// receiver's KespReceiverOptions; --callback record takes the records as
// views (KespRecordView) instead of strings (--callback string, the
// default).
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "e2e/private_namespace.h"
#include "kesp/qelto_log.h"
#include "kesp_receiver/kesp_receiver.h"
#include "support/record_stamp.h"

namespace qelto {
namespace kesp {
namespace bench {
namespace {

// Latency samples kept between two resets; records beyond are counted but
// not timed.
constexpr size_t kMaxSamples = 1 << 20;

// The callback may run on both delivery threads at once: everything it
// touches is atomic, and each sample slot is written by one thread only.
class Tally {
 public:
  // The samples are left uninitialised: only the slots written are ever
  // touched, so they cost resident memory only as records are timed.
  Tally() : samples_(new uint64_t[kMaxSamples]) {}

  void Take(const char* record, size_t size) {
    const uint64_t now = MonotonicNs();
    uint64_t seq = 0;
    uint64_t send_ns = 0;
    if (!ReadStamp(record, size, &seq, &send_ns)) return;
    delivered_.fetch_add(1, std::memory_order_relaxed);
    bytes_.fetch_add(size, std::memory_order_relaxed);
    uint64_t first = 0;
    first_ns_.compare_exchange_strong(first, now, std::memory_order_relaxed);
    last_ns_.store(now, std::memory_order_relaxed);
    // A zero send time marks a record that is not timed (a blast, where the
    // time of a queued record says more about the queue than the path).
    if (send_ns == 0 || now < send_ns) return;
    const size_t slot = sample_count_.fetch_add(1, std::memory_order_relaxed);
    if (slot < kMaxSamples) samples_[slot] = now - send_ns;
  }

  // Only while no record arrives (the driver resets between cases).
  void Reset() {
    delivered_ = 0;
    bytes_ = 0;
    first_ns_ = 0;
    last_ns_ = 0;
    sample_count_ = 0;
  }

  std::string Report() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const size_t n = std::min(sample_count_.load(), kMaxSamples);
    std::vector<uint64_t> sorted(samples_.get(), samples_.get() + n);
    std::sort(sorted.begin(), sorted.end());
    const uint64_t p50 = n > 0 ? sorted[n / 2] : 0;
    const uint64_t p99 = n > 0 ? sorted[std::min(n - 1, n * 99 / 100)] : 0;
    const uint64_t p999 = n > 0 ? sorted[std::min(n - 1, n * 999 / 1000)] : 0;
    const uint64_t max = n > 0 ? sorted[n - 1] : 0;
    char line[512];
    std::snprintf(line, sizeof(line),
                  "report delivered=%" PRIu64 " bytes=%" PRIu64 " first_ns=%" PRIu64
                  " last_ns=%" PRIu64 " user_us=%" PRId64 " system_us=%" PRId64
                  " rss_kb=%ld hwm_kb=%ld latency_n=%zu p50_ns=%" PRIu64 " p99_ns=%" PRIu64
                  " p999_ns=%" PRIu64 " max_ns=%" PRIu64,
                  delivered_.load(), bytes_.load(), first_ns_.load(), last_ns_.load(),
                  static_cast<int64_t>(usage.ru_utime.tv_sec) * 1000000 + usage.ru_utime.tv_usec,
                  static_cast<int64_t>(usage.ru_stime.tv_sec) * 1000000 + usage.ru_stime.tv_usec,
                  StatusKb("VmRSS:"), StatusKb("VmHWM:"), n, p50, p99, p999, max);
    return line;
  }

 private:
  static long StatusKb(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.compare(0, std::strlen(field), field) == 0) {
        return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
      }
    }
    return -1;
  }

  std::atomic<uint64_t> delivered_{0};
  std::atomic<uint64_t> bytes_{0};
  std::atomic<uint64_t> first_ns_{0};
  std::atomic<uint64_t> last_ns_{0};
  std::atomic<size_t> sample_count_{0};
  std::unique_ptr<uint64_t[]> samples_;
};

// The counters that tell why a record's repair did or did not happen.
std::string RepairCounters(const kesp_receiver::KespReceiverStatistics& s) {
  char line[512];
  std::snprintf(
      line, sizeof(line),
      " requests_sent=%" PRIu64 " requests_over_budget=%" PRIu64 " payloads_expired=%" PRIu64
      " payloads_evicted=%" PRIu64 " payloads_unrequestable=%" PRIu64
      " packets_over_budget=%" PRIu64 " late_packets=%" PRIu64 " datagrams_overflowed=%" PRIu64,
      s.requests_sent, s.requests_over_budget, s.payloads_expired, s.payloads_evicted,
      s.payloads_unrequestable, s.packets_over_budget, s.late_packets, s.datagrams_overflowed);
  return line;
}

int Main(int argc, char** argv) {
  if (!InPrivateOrLanNamespace()) {
    std::fprintf(stderr, "kesp_bench_receiver: run me inside a private network namespace\n");
    return 2;
  }
  // The library's diagnostics go to stderr, which the driver passes on.
  kesp_receiver::KespReceiverOptions options;
  bool record_view = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const uint64_t value = std::strtoull(argv[i + 1], nullptr, 10);
    if (name == "--callback" &&
        (std::strcmp(argv[i + 1], "record") == 0 || std::strcmp(argv[i + 1], "string") == 0)) {
      record_view = std::strcmp(argv[i + 1], "record") == 0;
    } else if (name == "--max-pending-bytes") {
      options.max_pending_bytes = value;
    } else if (name == "--max-record-bytes") {
      options.max_record_bytes = value;
    } else {
      std::fprintf(stderr, "kesp_bench_receiver: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  auto tally = std::make_unique<Tally>();
  Tally* const counts = tally.get();
  std::unique_ptr<kesp_receiver::KespReceiver> made;
  if (record_view) {
    made = std::make_unique<kesp_receiver::KespReceiver>(
        [counts](const kesp_receiver::KespRecordView& record) {
          counts->Take(record.content.data(), record.content.size());
        },
        "0.0.0.0:0", "default", "", options);
  } else {
    made = std::make_unique<kesp_receiver::KespReceiver>(
        [counts](std::string record) { counts->Take(record.data(), record.size()); }, "0.0.0.0:0",
        "default", "", options);
  }
  kesp_receiver::KespReceiver& receiver = *made;
  if (!receiver.StartReceiver()) {
    std::printf("failed\n");
    return 1;
  }
  std::printf("started\n");
  std::fflush(stdout);
  std::string command;
  while (std::getline(std::cin, command)) {
    if (command == "reset") {
      tally->Reset();
      std::printf("ok\n");
    } else if (command == "report") {
      std::printf("%s%s\n", tally->Report().c_str(),
                  RepairCounters(receiver.GetStatistics()).c_str());
    } else if (command == "quit") {
      break;
    } else {
      std::printf("unknown\n");
    }
    std::fflush(stdout);
  }
  receiver.StopReceiver();
  std::printf("bye\n");
  return 0;
}

}  // namespace
}  // namespace bench
}  // namespace kesp
}  // namespace qelto

int main(int argc, char** argv) { return qelto::kesp::bench::Main(argc, argv); }
