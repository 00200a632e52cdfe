// kesp_bench_goals: the receiver library beside the raw-socket receivers a
// user would write instead, fed the same independently built packets
// (wire_blaster.h) at the same pace in one run, on every CPU this process
// may use and again with every process of a case on two of them.  Prints
// each figure with its baseline, their ratio and whether the goal is met.
// scripts/bench runs it inside a private network namespace; it refuses to
// run anywhere else.
//
//   kesp_bench_goals --receiver PATH [--scale F] [--repeat N] [--allocations FILE]
//
// --scale multiplies every record count (default 1).  --repeat runs each
// case N times and keeps the better value of each figure (interference
// from other work only ever makes a figure worse).  --allocations names
// the JSON output of kesp_alloc_bench, whose counts join the table.
#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "e2e/private_namespace.h"
#include "e2e/raw_baseline.h"
#include "e2e/receiver_process.h"
#include "e2e/wire_blaster.h"
#include "support/record_stamp.h"

namespace qelto {
namespace kesp {
namespace bench {
namespace {

constexpr size_t kSmallRecord = 150;
constexpr size_t kLargeRecord = 1000000;
constexpr uint64_t kLargeRate = 500;
constexpr uint16_t kRawPort = 19600;
// How long each paced case sends at scale 1.
constexpr double kCaseSeconds = 2.0;
// A case has settled when nothing more arrived for this long after the
// blast, or at the latest this long after it.
constexpr uint64_t kQuietNs = 300000000ull;
constexpr uint64_t kSettleLimitNs = 10000000000ull;

enum class Subject { kRecvmmsg, kBlockingRecv, kLibrary };

// Everything one case measured on its receiver.
struct Figures {
  uint64_t sent = 0;
  uint64_t delivered = 0;  // records
  uint64_t bytes = 0;
  double cpu_us = 0;
  double p50_us = 0;
  double p99_us = 0;
  double p999_us = 0;

  double CpuPerRecordUs() const { return delivered ? cpu_us / static_cast<double>(delivered) : 0; }
  double CpuSecondsPerGb() const { return bytes ? cpu_us / 1e6 / (bytes / 1e9) : 0; }
  double DeliveredShare() const { return sent ? static_cast<double>(delivered) / sent : 0; }

  // Figure by figure the better of two runs; a run that delivered nothing
  // has no CPU figure to offer.
  static Figures Better(const Figures& a, const Figures& b) {
    if (a.delivered == 0) return b;
    if (b.delivered == 0) return a;
    auto lower = [](double x, double y) { return x > 0 && (y <= 0 || x < y) ? x : y; };
    Figures best = a.CpuPerRecordUs() <= b.CpuPerRecordUs() ? a : b;
    best.p50_us = lower(a.p50_us, b.p50_us);
    best.p99_us = lower(a.p99_us, b.p99_us);
    best.p999_us = lower(a.p999_us, b.p999_us);
    return best;
  }
};

// A figure of a receiver that delivered nothing meets no goal.
bool Measured(const Figures& figures) { return figures.delivered > 0; }

// What the driver shares with its children.
struct Shared {
  BlastResult blast;
  RawReceiveResult raw;
  std::atomic<bool> go{false};
};

Shared* MapShared() {
  void* memory =
      mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return nullptr;
  return new (memory) Shared();
}

void ResetShared(Shared* shared) {
  shared->~Shared();
  new (shared) Shared();
}

pid_t Fork(const cpu_set_t& cpus, const std::function<void()>& body) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    sched_setaffinity(0, sizeof(cpus), &cpus);
    body();
    _exit(0);
  }
  return pid;
}

void Reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Waits until `count()` has not moved for kQuietNs, or kSettleLimitNs.
void WaitSettled(uint64_t expected, const std::function<uint64_t()>& count) {
  const uint64_t limit = MonotonicNs() + kSettleLimitNs;
  uint64_t last = count();
  uint64_t last_change = MonotonicNs();
  while (MonotonicNs() < limit) {
    usleep(10000);
    const uint64_t now_count = count();
    if (now_count >= expected) return;
    if (now_count != last) {
      last = now_count;
      last_change = MonotonicNs();
    } else if (MonotonicNs() - last_change > kQuietNs) {
      return;
    }
  }
}

// The "allocs" counter of benchmark `name` in Google Benchmark's JSON
// output; -1 when it is not there.
double AllocationsPerRecord(const std::string& path, const std::string& name) {
  std::ifstream file(path);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const size_t at = text.find("\"name\": \"" + name + "\"");
  if (at == std::string::npos) return -1;
  const size_t counter = text.find("\"allocs\": ", at);
  const size_t next = text.find("\"name\": ", at + 1);
  if (counter == std::string::npos || (next != std::string::npos && counter > next)) return -1;
  return std::atof(text.c_str() + counter + std::strlen("\"allocs\": "));
}

class Driver {
 public:
  Driver(std::string receiver_path, double scale, int repeat, std::string allocations_path)
      : receiver_path_(std::move(receiver_path)),
        scale_(scale),
        repeat_(repeat),
        allocations_path_(std::move(allocations_path)) {}

  int Run();

 private:
  struct Pace {
    size_t content;
    uint64_t rate;
  };

  Figures RunOnce(Subject subject, const Pace& pace, const cpu_set_t& cpus,
                  ReceiverProcess* library, const wire::Heartbeat& heartbeat);
  uint64_t Records(const Pace& pace) const {
    const double seconds = kCaseSeconds * scale_;
    return std::max<uint64_t>(100, static_cast<uint64_t>(pace.rate * seconds));
  }
  void Row(const std::string& figure, const std::string& library, const std::string& baseline,
           double ratio, const std::string& goal, int met);

  const std::string receiver_path_;
  const double scale_;
  const int repeat_;
  const std::string allocations_path_;
  Shared* shared_ = nullptr;
  int missed_ = 0;
  uint32_t cases_ = 0;
};

Figures Driver::RunOnce(Subject subject, const Pace& pace, const cpu_set_t& cpus,
                        ReceiverProcess* library, const wire::Heartbeat& heartbeat) {
  ResetShared(shared_);
  BlastPlan plan;
  plan.content_size = pace.content;
  plan.records = Records(pace);
  plan.rate = pace.rate;
  plan.timed = pace.content == kSmallRecord;
  plan.receiver_uuid = heartbeat.uuid;
  plan.port = subject == Subject::kLibrary ? heartbeat.port : kRawPort;
  // Payload uuids of their own in every case: the receiver refuses one it
  // has delivered before.
  plan.sender_index = ++cases_;

  Figures figures;
  figures.sent = plan.records;
  pid_t receiver = -1;
  ReceiverProcess::Report before;
  if (subject == Subject::kLibrary) {
    library->Command("reset");
    before = library->Ask();
  } else {
    const RawReceiverKind kind =
        subject == Subject::kRecvmmsg ? RawReceiverKind::kRecvmmsg : RawReceiverKind::kBlockingRecv;
    Shared* shared = shared_;
    receiver = Fork(cpus, [shared, kind] { RunRawReceiver(kind, kRawPort, &shared->raw); });
    const uint64_t limit = MonotonicNs() + 5000000000ull;
    while (!shared_->raw.ready && !shared_->raw.done && MonotonicNs() < limit) usleep(1000);
  }
  Shared* shared = shared_;
  const pid_t blaster = Fork(cpus, [shared, plan] { Blast(plan, shared->go, &shared->blast); });
  const uint64_t limit = MonotonicNs() + 5000000000ull;
  while (!shared_->blast.ready && MonotonicNs() < limit) usleep(1000);
  shared_->go = true;
  Reap(blaster);

  if (subject == Subject::kLibrary) {
    WaitSettled(plan.records, [library] { return library->Ask().delivered; });
    const ReceiverProcess::Report after = library->Ask();
    figures.delivered = after.delivered;
    figures.bytes = after.bytes;
    figures.cpu_us = static_cast<double>(after.cpu_us - before.cpu_us);
    figures.p50_us = after.p50_ns / 1e3;
    figures.p99_us = after.p99_ns / 1e3;
    figures.p999_us = after.p999_ns / 1e3;
  } else {
    WaitSettled(plan.records, [shared] { return shared->raw.records.load(); });
    shared_->raw.stop = true;
    Reap(receiver);
    figures.delivered = shared_->raw.records;
    figures.bytes = shared_->raw.bytes;
    figures.cpu_us = static_cast<double>(shared_->raw.cpu_us);
    figures.p50_us = shared_->raw.p50_ns / 1e3;
    figures.p99_us = shared_->raw.p99_ns / 1e3;
    figures.p999_us = shared_->raw.p999_ns / 1e3;
  }
  // The log content header travels with a record but is not its content.
  if (subject != Subject::kLibrary &&
      figures.bytes >= figures.delivered * wire::kContentHeaderSize) {
    figures.bytes -= figures.delivered * wire::kContentHeaderSize;
  }
  return figures;
}

std::string Format(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof(text), format, value);
  return text;
}

void Driver::Row(const std::string& figure, const std::string& library, const std::string& baseline,
                 double ratio, const std::string& goal, int met) {
  const std::string ratio_text = ratio > 0 ? Format("%.2f", ratio) : "";
  const char* verdict = met < 0 ? "" : (met ? "met" : "missed");
  if (met == 0) ++missed_;
  std::printf("| %-53s | %-12s | %-37s | %-6s | %-22s | %-6s |\n", figure.c_str(), library.c_str(),
              baseline.c_str(), ratio_text.c_str(), goal.c_str(), verdict);
}

int Driver::Run() {
  shared_ = MapShared();
  if (shared_ == nullptr) return 1;
  cpu_set_t all;
  CPU_ZERO(&all);
  sched_getaffinity(0, sizeof(all), &all);
  cpu_set_t two;
  CPU_ZERO(&two);
  std::string two_names;
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
    if (!CPU_ISSET(cpu, &all)) continue;
    CPU_SET(cpu, &two);
    two_names += (taken++ ? "," : "") + std::to_string(cpu);
  }
  std::printf("CPUs: %d for the first set of cases, %s for the 2-CPU set\n", CPU_COUNT(&all),
              two_names.c_str());

  const Pace paces[] = {{kSmallRecord, 10000},
                        {kSmallRecord, 100000},
                        {kSmallRecord, 200000},
                        {kLargeRecord, kLargeRate}};
  const Subject subjects[] = {Subject::kRecvmmsg, Subject::kBlockingRecv, Subject::kLibrary};
  constexpr size_t kPaces = sizeof(paces) / sizeof(paces[0]);
  constexpr size_t kSubjects = sizeof(subjects) / sizeof(subjects[0]);
  Figures results[2][kPaces][kSubjects];

  for (int variant = 0; variant < 2; ++variant) {
    const cpu_set_t& cpus = variant == 0 ? all : two;
    sched_setaffinity(0, sizeof(cpus), &cpus);
    ReceiverProcess library;
    // The records as views: the form a user who counts the cost takes.
    if (!library.Start(receiver_path_, &cpus, {"--callback", "record"})) {
      std::fprintf(stderr, "kesp_bench_goals: the receiver did not start\n");
      return 1;
    }
    wire::Heartbeat heartbeat;
    if (!LearnHeartbeat(5000, &heartbeat)) {
      std::fprintf(stderr, "kesp_bench_goals: no heartbeat from the receiver\n");
      return 1;
    }
    for (size_t p = 0; p < kPaces; ++p) {
      for (int run = 0; run < repeat_; ++run) {
        // The subjects one after the other within each run, so that a
        // change in the machine's load touches all of them alike.
        for (size_t s = 0; s < kSubjects; ++s) {
          const Figures figures = RunOnce(subjects[s], paces[p], cpus, &library, heartbeat);
          results[variant][p][s] =
              run == 0 ? figures : Figures::Better(results[variant][p][s], figures);
        }
      }
    }
    library.Quit();
  }
  sched_setaffinity(0, sizeof(all), &all);

  std::printf("\n| %-53s | %-12s | %-37s | %-6s | %-22s | %-6s |\n", "figure", "library",
              "baseline", "ratio", "goal", "");
  std::printf("|%s|%s|%s|%s|%s|%s|\n", std::string(55, '-').c_str(), std::string(14, '-').c_str(),
              std::string(39, '-').c_str(), std::string(8, '-').c_str(),
              std::string(24, '-').c_str(), std::string(8, '-').c_str());
  const char* variant_names[] = {"", ", 2 CPUs"};
  const size_t raw = 0, blocking = 1, lib = 2;
  for (int variant = 0; variant < 2; ++variant) {
    for (size_t p = 0; p < kPaces; ++p) {
      const Figures* f = results[variant][p];
      const bool large = paces[p].content == kLargeRecord;
      const std::string name =
          (large ? std::string("1 MB at ") + std::to_string(paces[p].rate) + "/s"
                 : std::string("150 B at ") + std::to_string(paces[p].rate / 1000) + "k/s") +
          variant_names[variant];
      Row(name + ": delivered", Format("%.3f %%", 100 * f[lib].DeliveredShare()),
          Format("%.3f %% (recvmmsg)", 100 * f[raw].DeliveredShare()), 0, "", -1);
      if (large) {
        const double ratio = f[lib].CpuSecondsPerGb() / f[raw].CpuSecondsPerGb();
        Row(name + ": CPU s/GB", Format("%.3f", f[lib].CpuSecondsPerGb()),
            Format("%.3f (recvmmsg)", f[raw].CpuSecondsPerGb()), ratio, "<= 2 x recvmmsg",
            Measured(f[lib]) && ratio <= 2.0);
        continue;
      }
      const double cpu_ratio = f[lib].CpuPerRecordUs() / f[raw].CpuPerRecordUs();
      const bool cpu_goal = paces[p].rate >= 100000;
      Row(name + ": CPU us/record", Format("%.2f", f[lib].CpuPerRecordUs()),
          Format("%.2f (recvmmsg)", f[raw].CpuPerRecordUs()), cpu_ratio,
          cpu_goal ? "<= 1.5 x recvmmsg" : "",
          cpu_goal ? Measured(f[lib]) && cpu_ratio <= 1.5 : -1);
      Row(name + ": CPU us/record, blocking recv", "",
          Format("%.2f (blocking recv)", f[blocking].CpuPerRecordUs()), 0, "", -1);
      const double p50_ratio = f[lib].p50_us / f[blocking].p50_us;
      Row(name + ": latency p50 us", Format("%.1f", f[lib].p50_us),
          Format("%.1f (blocking recv)", f[blocking].p50_us), p50_ratio, "<= 1.6 x blocking recv",
          Measured(f[lib]) && p50_ratio <= 1.6);
      Row(name + ": latency p99 us", Format("%.1f", f[lib].p99_us),
          Format("%.1f", f[blocking].p99_us) +
              Format(" / %.1f (blocking / recvmmsg)", f[raw].p99_us),
          f[lib].p99_us / f[raw].p99_us, "", -1);
      const double p999_ratio = f[lib].p999_us / f[raw].p999_us;
      Row(name + ": latency p99.9 us", Format("%.1f", f[lib].p999_us),
          Format("%.1f (recvmmsg)", f[raw].p999_us) +
              Format(", %.1f blocking", f[blocking].p999_us),
          p999_ratio, variant == 1 ? "<= 5 x recvmmsg" : "",
          variant == 1 ? Measured(f[lib]) && p999_ratio <= 5.0 : -1);
    }
  }
  if (!allocations_path_.empty()) {
    const double transport =
        AllocationsPerRecord(allocations_path_, "BM_DeliveryAllocationsTransport");
    const double string_callback =
        AllocationsPerRecord(allocations_path_, "BM_DeliveryAllocationsStringCallback");
    const double record_callback =
        AllocationsPerRecord(allocations_path_, "BM_DeliveryAllocationsRecordCallback");
    Row("one-packet record: heap allocations, transport", Format("%.2f", transport), "", 0, "", -1);
    Row("one-packet record: heap allocations, to string callback", Format("%.2f", string_callback),
        "", 0, "", -1);
    Row("one-packet record: heap allocations, to record callback", Format("%.2f", record_callback),
        "", 0, "0", record_callback >= 0 && record_callback < 0.5);
  }
  std::printf("goals missed: %d\n", missed_);
  return 0;
}

}  // namespace
}  // namespace bench
}  // namespace kesp
}  // namespace qelto

int main(int argc, char** argv) {
  using namespace qelto::kesp::bench;
  std::string receiver;
  double scale = 1;
  int repeat = 1;
  std::string allocations;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--receiver" && i + 1 < argc) {
      receiver = argv[++i];
    } else if (arg == "--scale" && i + 1 < argc) {
      scale = std::atof(argv[++i]);
    } else if (arg == "--allocations" && i + 1 < argc) {
      allocations = argv[++i];
    } else if (arg == "--repeat" && i + 1 < argc) {
      repeat = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr,
                   "usage: kesp_bench_goals --receiver PATH [--scale F] [--repeat N] "
                   "[--allocations FILE]\n");
      return 2;
    }
  }
  if (receiver.empty() || scale <= 0) {
    std::fprintf(
        stderr,
        "usage: kesp_bench_goals --receiver PATH [--scale F] [--repeat N] [--allocations FILE]\n");
    return 2;
  }
  if (!InPrivateNetworkNamespace()) {
    std::fprintf(stderr, "kesp_bench_goals: run me inside a private network namespace\n");
    return 2;
  }
  return Driver(receiver, scale, repeat, allocations).Run();
}
