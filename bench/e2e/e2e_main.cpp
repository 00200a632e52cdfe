// kesp_bench_e2e: the end-to-end figures of a real receiver process
// (kesp_bench_receiver) beside baselines measured on the same machine in the
// same run, printed as one table.  scripts/bench runs it inside a private
// network namespace; it refuses to run anywhere else.
//
//   kesp_bench_e2e --receiver PATH [--scale F] [--repeat N] [--only GROUP]
//                  [--kept-records N]
//
// --scale multiplies every record count (default 1; below 1 for a quick
// look).  --only runs one group of cases: quiet (idle, memory, latency),
// blast (the library's throughput), small or large (only its 150-byte or
// 1 MB records), baseline (the baseline receivers); the table then shows
// zeros for the others.  --repeat runs every throughput and latency case N
// times (default 1) and keeps the better figure of each: interference from
// other work on the machine only ever makes a figure worse.
// --kept-records sets how many of its last records a sender of 1 MB records
// keeps for answering retransmission requests (default 5, the library's
// send cache), to see what a deeper cache would recover.
#include <poll.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/bench_net.h"
#include "e2e/private_namespace.h"
#include "e2e/receiver_process.h"
#include "support/record_stamp.h"

namespace qelto {
namespace kesp {
namespace bench {
namespace {

constexpr size_t kSmallRecord = 150;
constexpr size_t kLargeRecord = 1000000;
// Packets of one large record: 40000 payload bytes each.
constexpr int kLargeRecordPackets = 26;
constexpr int kSaturationSenders = 4;
constexpr uint64_t kModerateRate = 10000;
constexpr uint64_t kMemoryRate = 1000;
constexpr int kIdleSeconds = 10;
// Records the library's sender keeps for answering requests.
constexpr size_t kSendCacheRecords = 5;

double Seconds(uint64_t ns) { return static_cast<double>(ns) / 1e9; }

// `records` records of `content` bytes for `receiver_uuid`, sent to `to` as
// fast as possible.
SendPlan MakePlan(const Endpoint& to, const std::string& receiver_uuid, size_t content,
                  uint64_t records) {
  SendPlan plan;
  plan.to = to;
  plan.receiver_uuid = receiver_uuid;
  plan.content_size = content;
  plan.records = records;
  return plan;
}

// What the senders of one case did, added up.
struct SendTotals {
  uint64_t records = 0;
  uint64_t datagrams = 0;
  uint64_t requests = 0;
  uint64_t records_asked = 0;
  uint64_t packets_resent = 0;
  uint64_t packets_not_kept = 0;
};

// What one case measured on the receiving side.
struct Outcome {
  uint64_t sent = 0;       // records, or datagrams for a baseline
  uint64_t delivered = 0;  // the same unit
  double per_second = 0;   // delivered per second of receiving
  double mb_per_second = 0;
  double cpu_us_per_item = 0;
  // What the senders answered, when they answer requests.
  SendTotals answers;
  // From what was sent and delivered, the bytes delivered, the time from
  // the first delivery to the last, and the receiver's CPU time meanwhile.
  static Outcome Of(uint64_t sent, uint64_t delivered, uint64_t bytes, uint64_t receiving_ns,
                    double cpu_us) {
    Outcome outcome;
    outcome.sent = sent;
    outcome.delivered = delivered;
    const double seconds = Seconds(receiving_ns);
    if (seconds > 0) {
      outcome.per_second = static_cast<double>(delivered) / seconds;
      outcome.mb_per_second = static_cast<double>(bytes) / 1e6 / seconds;
    }
    if (delivered > 0) outcome.cpu_us_per_item = cpu_us / static_cast<double>(delivered);
    return outcome;
  }
  // Field by field the better of two runs of one case: interference from
  // other work on the machine only ever makes a figure worse.
  static Outcome Better(const Outcome& a, const Outcome& b) {
    Outcome best = a.lost_share() <= b.lost_share() ? a : b;
    best.per_second = std::max(a.per_second, b.per_second);
    best.mb_per_second = std::max(a.mb_per_second, b.mb_per_second);
    best.cpu_us_per_item = std::min(a.cpu_us_per_item, b.cpu_us_per_item);
    return best;
  }
  double lost_share() const {
    return sent == 0 ? 0 : 1.0 - static_cast<double>(std::min(delivered, sent)) / sent;
  }
};

class Driver {
 public:
  Driver(std::string receiver_path, double scale, std::string only, int repeat, size_t kept_records)
      : receiver_path_(std::move(receiver_path)),
        scale_(scale),
        only_(std::move(only)),
        repeat_(repeat),
        kept_records_(kept_records),
        shared_(MapSharedRegion()) {}

  int Run();

 private:
  uint64_t Scaled(uint64_t count) const {
    return std::max<uint64_t>(1, static_cast<uint64_t>(static_cast<double>(count) * scale_));
  }

  // Forks `senders` senders with `plan`, starts them together and waits
  // until each has sent its records; adds up what they sent into `totals`,
  // then runs `settle(*totals)` while the senders still answer requests,
  // then stops them, waits for them and adds up their answers.
  void RunSenders(SendPlan plan, int senders, SendTotals* totals,
                  const std::function<void(const SendTotals&)>& settle);

  // Waits until `delivered` reaches `expected` or stops moving.
  template <typename Read>
  void WaitSettled(uint64_t expected, Read delivered);

  // `answer` has the senders answer retransmission requests.
  Outcome LibraryBlast(ReceiverProcess* receiver, bool group, size_t content, int senders,
                       uint64_t records_per_sender, long pause_ns = 0, bool answer = false);
  Outcome BaselineBlast(BaselineKind kind, bool group, size_t content, int senders,
                        uint64_t records_per_sender, uint64_t* max_rss_kb = nullptr,
                        uint64_t rate = 0);
  Endpoint LibraryEndpoint(bool group) const {
    return group ? Endpoint{kGroupIp, kGroupPort, true}
                 : Endpoint{identity_.ip, identity_.port, false};
  }
  static Endpoint BaselineEndpoint(bool group) {
    return group ? Endpoint{kGroupIp, kGroupPort, true}
                 : Endpoint{kLoopbackIp, kBaselinePort, false};
  }

  void Row(const std::string& figure, const std::string& library, const std::string& baseline,
           const std::string& ratio, const std::string& goal, int met);

  bool Want(const char* group) const { return only_.empty() || only_ == group; }

  // The better of repeat_ runs of a throughput case.
  template <typename Run>
  Outcome BestOf(Run run) {
    Outcome best = run();
    for (int i = 1; i < repeat_; ++i) best = Outcome::Better(best, run());
    return best;
  }

  const std::string receiver_path_;
  const double scale_;
  const std::string only_;
  const int repeat_;
  const size_t kept_records_;
  SharedRegion* const shared_;
  ReceiverIdentity identity_;
  std::vector<std::string> rows_;
  int goals_missed_ = 0;
};

void Driver::RunSenders(SendPlan plan, int senders, SendTotals* totals,
                        const std::function<void(const SendTotals&)>& settle) {
  shared_->go = false;
  std::vector<pid_t> pids;
  for (int i = 0; i < senders; ++i) {
    SendCounters* counters = &shared_->senders[i];
    counters->records = 0;
    counters->datagrams = 0;
    counters->failed_sends = 0;
    counters->requests = 0;
    counters->records_asked = 0;
    counters->packets_resent = 0;
    counters->packets_not_kept = 0;
    counters->ready = false;
    counters->sent = false;
    counters->stop = false;
    plan.sender_index = static_cast<uint32_t>(i);
    pids.push_back(ForkChild([this, plan, counters] { RunSender(plan, shared_->go, counters); }));
  }
  for (int i = 0; i < senders; ++i) {
    while (!shared_->senders[i].ready.load()) usleep(1000);
  }
  shared_->go = true;
  *totals = SendTotals();
  for (int i = 0; i < senders; ++i) {
    SendCounters& counters = shared_->senders[i];
    // A sender sets `sent` by its own give-up time at the latest; one that
    // died without it has exited.
    while (!counters.sent.load() && waitpid(pids[static_cast<size_t>(i)], nullptr, WNOHANG) == 0) {
      usleep(1000);
    }
    totals->records += counters.records.load();
    totals->datagrams += counters.datagrams.load();
  }
  settle(*totals);
  for (int i = 0; i < senders; ++i) {
    SendCounters& counters = shared_->senders[i];
    counters.stop = true;
    WaitChild(pids[static_cast<size_t>(i)]);
    totals->requests += counters.requests.load();
    totals->records_asked += counters.records_asked.load();
    totals->packets_resent += counters.packets_resent.load();
    totals->packets_not_kept += counters.packets_not_kept.load();
  }
}

template <typename Read>
void Driver::WaitSettled(uint64_t expected, Read delivered) {
  // Long enough, after the last delivery, for a stalled payload to be asked
  // for (40 ms after its latest packet, then every 5 ms) and completed by
  // the answers, or else to expire (160 ms after its latest packet); and
  // bounded.
  constexpr uint64_t kQuietNs = 400000000ull;
  constexpr uint64_t kLongestNs = 10000000000ull;
  const uint64_t start = MonotonicNs();
  uint64_t last_value = delivered();
  uint64_t last_change = start;
  for (;;) {
    usleep(20000);
    const uint64_t now = MonotonicNs();
    const uint64_t value = delivered();
    if (value >= expected || now - start > kLongestNs) return;
    if (value != last_value) {
      last_value = value;
      last_change = now;
    } else if (now - last_change > kQuietNs) {
      return;
    }
  }
}

Outcome Driver::LibraryBlast(ReceiverProcess* receiver, bool group, size_t content, int senders,
                             uint64_t records_per_sender, long pause_ns, bool answer) {
  receiver->Command("reset");
  const ReceiverProcess::Report before = receiver->Ask();
  SendPlan plan = MakePlan(LibraryEndpoint(group), identity_.uuid, content, records_per_sender);
  plan.pause_ns = pause_ns;
  plan.answer_requests = answer;
  plan.kept_records = kept_records_;
  SendTotals totals;
  RunSenders(plan, senders, &totals, [this, receiver](const SendTotals& sent) {
    WaitSettled(sent.records, [receiver] { return receiver->Ask().delivered; });
  });
  const ReceiverProcess::Report after = receiver->Ask();
  // From the first record delivered to the last, recovered ones included.
  Outcome outcome =
      Outcome::Of(totals.records, after.delivered, after.bytes, after.last_ns - after.first_ns,
                  static_cast<double>(after.cpu_us - before.cpu_us));
  outcome.answers = totals;
  return outcome;
}

Outcome Driver::BaselineBlast(BaselineKind kind, bool group, size_t content, int senders,
                              uint64_t records_per_sender, uint64_t* max_rss_kb, uint64_t rate) {
  ReceiveCounters* counters = &shared_->receiver;
  counters->delivered = 0;
  counters->bytes = 0;
  counters->first_ns = 0;
  counters->last_ns = 0;
  counters->ready = false;
  counters->stop = false;
  const Endpoint at = BaselineEndpoint(group);
  pid_t pid = ForkChild([kind, at, counters] { RunBaselineReceiver(kind, at, counters); });
  while (!counters->ready.load()) usleep(1000);
  // The baselines do not look inside the datagrams: any uuid will do.
  SendPlan plan = MakePlan(at, std::string(36, '0'), content, records_per_sender);
  plan.rate = rate;
  SendTotals totals;
  RunSenders(plan, senders, &totals, [this, counters](const SendTotals& sent) {
    WaitSettled(sent.datagrams, [counters] { return counters->delivered.load(); });
  });
  counters->stop = true;
  const rusage usage = WaitChild(pid);
  const double cpu_us = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
                        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  Outcome outcome =
      Outcome::Of(totals.datagrams, counters->delivered.load(), counters->bytes.load(),
                  counters->last_ns - counters->first_ns, cpu_us);
  if (max_rss_kb != nullptr) *max_rss_kb = static_cast<uint64_t>(usage.ru_maxrss);
  return outcome;
}

std::string Format(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof(text), format, value);
  return text;
}

void Driver::Row(const std::string& figure, const std::string& library, const std::string& baseline,
                 const std::string& ratio, const std::string& goal, int met) {
  char line[512];
  std::snprintf(line, sizeof(line), "| %-52s | %-15s | %-34s | %-7s | %-26s | %-4s |",
                figure.c_str(), library.c_str(), baseline.c_str(), ratio.c_str(), goal.c_str(),
                met < 0 ? "" : (met ? "met" : "MISS"));
  rows_.push_back(line);
  if (met == 0) ++goals_missed_;
}

std::string CpuModel() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    if (line.compare(0, 10, "model name") == 0) return line.substr(line.find(':') + 2);
  }
  return "unknown";
}

int Driver::Run() {
  utsname system{};
  uname(&system);
  std::printf("machine: %ld cores, %s, Linux %s %s\n", sysconf(_SC_NPROCESSORS_ONLN),
              CpuModel().c_str(), system.release, system.machine);
  std::fprintf(stderr, "bench: baselines (ping-pong, queue hand-off, pause, memcpy)\n");
  LatencyResult ping_pong;
  MeasurePingPong(static_cast<int>(Scaled(20000)), &ping_pong);
  for (int run = 1; run < repeat_; ++run) {
    LatencyResult again;
    MeasurePingPong(static_cast<int>(Scaled(20000)), &again);
    ping_pong.p50_ns = std::min(ping_pong.p50_ns.load(), again.p50_ns.load());
    ping_pong.p99_ns = std::min(ping_pong.p99_ns.load(), again.p99_ns.load());
  }
  ForkChild([this] { MeasureQueueHandOff(static_cast<int>(Scaled(5000)), &shared_->latency); });
  wait(nullptr);
  const uint64_t hand_off_p50 = shared_->latency.p50_ns.load();
  LatencyResult pause_default;
  LatencyResult pause_precise;
  MeasurePause(50000, 2000, &pause_default);
  MeasurePause(1, 2000, &pause_precise);
  const double memcpy_mbps = MeasureMemcpyMBps(300);

  // Receiver 1: quiet cases first, on a fresh process.
  double idle_share = 0;
  uint64_t flowing_rss_kb = 0;
  uint64_t quiet_hwm_kb = 0;
  ReceiverProcess::Report latency[2];
  if (Want("quiet")) {
    std::fprintf(stderr, "bench: receiver idle %d s, then %" PRIu64 " and %" PRIu64 " records/s\n",
                 kIdleSeconds, kMemoryRate, kModerateRate);
    ReceiverProcess quiet;
    if (!quiet.Start(receiver_path_) || !LearnReceiver(3000, &identity_)) {
      std::fprintf(stderr, "bench: the receiver did not start or send a heartbeat\n");
      return 1;
    }
    usleep(500000);
    const ReceiverProcess::Report idle_before = quiet.Ask();
    const uint64_t idle_start = MonotonicNs();
    sleep(kIdleSeconds);
    const ReceiverProcess::Report idle_after = quiet.Ask();
    idle_share = static_cast<double>(idle_after.cpu_us - idle_before.cpu_us) / 1e6 /
                 Seconds(MonotonicNs() - idle_start);

    // Memory while 1000 records per second flow, sampled as they flow.
    SendPlan memory_plan =
        MakePlan(LibraryEndpoint(false), identity_.uuid, kSmallRecord, Scaled(kMemoryRate * 5));
    memory_plan.rate = kMemoryRate;
    shared_->senders[0].ready = false;
    shared_->go = true;
    pid_t memory_sender = ForkChild(
        [this, memory_plan] { RunSender(memory_plan, shared_->go, &shared_->senders[0]); });
    while (waitpid(memory_sender, nullptr, WNOHANG) == 0) {
      usleep(250000);
      flowing_rss_kb = std::max(flowing_rss_kb, quiet.Ask().rss_kb);
    }
    quiet_hwm_kb = quiet.Ask().hwm_kb;

    // Latency at a moderate rate, over unicast and over the group.
    for (int group = 0; group < 2; ++group) {
      for (int run = 0; run < repeat_; ++run) {
        quiet.Command("reset");
        SendPlan plan = MakePlan(LibraryEndpoint(group == 1), identity_.uuid, kSmallRecord,
                                 Scaled(kModerateRate * 2));
        plan.rate = kModerateRate;
        plan.timed = true;
        SendTotals totals;
        RunSenders(plan, 1, &totals, [this, &quiet](const SendTotals& sent) {
          WaitSettled(sent.records, [&quiet] { return quiet.Ask().delivered; });
        });
        const ReceiverProcess::Report report = quiet.Ask();
        if (run == 0 || report.p50_ns < latency[group].p50_ns) {
          latency[group].p50_ns = report.p50_ns;
        }
        if (run == 0 || report.p99_ns < latency[group].p99_ns) {
          latency[group].p99_ns = report.p99_ns;
        }
      }
    }
    quiet.Quit();
  }

  // Receiver 2: throughput.
  const uint64_t small_records = Scaled(400000);
  const uint64_t saturation_records = Scaled(250000);
  const uint64_t large_records = Scaled(300);
  Outcome lib_one[2], lib_many[2], lib_large[2], lib_paced[2];
  uint64_t loaded_hwm_kb = 0;
  const bool small_cases = Want("blast") || only_ == "small";
  const bool large_cases = Want("blast") || only_ == "large";
  if (small_cases || large_cases) {
    std::fprintf(stderr, "bench: receiver blasts\n");
    ReceiverProcess loaded;
    if (!loaded.Start(receiver_path_) || !LearnReceiver(3000, &identity_)) {
      std::fprintf(stderr, "bench: the second receiver did not start\n");
      return 1;
    }
    // The large records first: after the saturation cases the delivery
    // threads' heaps are large and already faulted in, which would flatter
    // them.  The first large records of each delivery thread grow its heap;
    // they are sent and not counted.  The senders of large records answer
    // retransmission requests, as the library's sender does, so that a
    // record counts as lost only when recovery failed too.
    if (large_cases) {
      LibraryBlast(&loaded, false, kLargeRecord, 1, Scaled(50), 0, true);
      LibraryBlast(&loaded, true, kLargeRecord, 1, Scaled(50), 0, true);
      for (int group = 0; group < 2; ++group) {
        lib_large[group] = BestOf([&] {
          return LibraryBlast(&loaded, group == 1, kLargeRecord, 1, large_records, 0, true);
        });
        // The same records from a sender that pauses as the library's group
        // send does: 1 us after each packet.
        lib_paced[group] = BestOf([&] {
          return LibraryBlast(&loaded, group == 1, kLargeRecord, 1, large_records, 1000, true);
        });
      }
    }
    // The small records go without: a record of one packet that is lost
    // leaves nothing behind for the receiver to ask about.
    if (small_cases) {
      for (int group = 0; group < 2; ++group) {
        lib_one[group] = BestOf(
            [&] { return LibraryBlast(&loaded, group == 1, kSmallRecord, 1, small_records); });
        lib_many[group] = BestOf([&] {
          return LibraryBlast(&loaded, group == 1, kSmallRecord, kSaturationSenders,
                              saturation_records);
        });
      }
    }
    loaded_hwm_kb = loaded.Ask().hwm_kb;
    loaded.Quit();
  }

  const BaselineKind kinds[] = {BaselineKind::kFreshQueue, BaselineKind::kRecycledQueue,
                                BaselineKind::kBlockingLoop};
  Outcome base_one[3][2], base_many[3][2], base_large[3][2];
  uint64_t baseline_rss_kb = 0;
  if (Want("baseline")) {
    std::fprintf(stderr, "bench: baseline receivers\n");
    for (int k = 0; k < 3; ++k) {
      for (int group = 0; group < 2; ++group) {
        base_one[k][group] = BestOf(
            [&] { return BaselineBlast(kinds[k], group == 1, kSmallRecord, 1, small_records); });
        base_many[k][group] = BestOf([&] {
          return BaselineBlast(kinds[k], group == 1, kSmallRecord, kSaturationSenders,
                               saturation_records);
        });
        base_large[k][group] = BestOf(
            [&] { return BaselineBlast(kinds[k], group == 1, kLargeRecord, 1, large_records); });
      }
    }
    BaselineBlast(BaselineKind::kFreshQueue, false, kSmallRecord, 1, Scaled(kMemoryRate * 3),
                  &baseline_rss_kb, kMemoryRate);
  }

  // The table.
  const char* via[2] = {"unicast", "group"};
  constexpr int kFresh = 0, kRecycled = 1, kBlocking = 2;
  for (int g = 0; g < 2; ++g) {
    const Outcome& lib = lib_one[g];
    const Outcome& base = base_one[kFresh][g];
    Row(std::string("150 B, 1 sender, ") + via[g] + ": delivered",
        Format("%.3f %%", 100 * (1 - lib.lost_share())),
        Format("%.3f %% (queue, fresh)", 100 * (1 - base.lost_share())), "", ">= 99.9 %",
        1 - lib.lost_share() >= 0.999);
    Row(std::string("150 B, 1 sender, ") + via[g] + ": records/s", Format("%.0f", lib.per_second),
        Format("%.0f (queue, fresh)", base.per_second),
        Format("%.2f", lib.per_second / base.per_second), "", -1);
    Row(std::string("150 B, 1 sender, ") + via[g] + ": CPU us/record",
        Format("%.2f", lib.cpu_us_per_item), Format("%.2f (queue, fresh)", base.cpu_us_per_item),
        Format("%.2f", lib.cpu_us_per_item / base.cpu_us_per_item), "", -1);
  }
  for (int g = 0; g < 2; ++g) {
    const Outcome& lib = lib_many[g];
    const double recycled = base_many[kRecycled][g].per_second;
    const double fresh = base_many[kFresh][g].per_second;
    const std::string name = std::string("150 B, 4 senders, ") + via[g] + ": records/s";
    Row(name, Format("%.0f", lib.per_second), Format("%.0f (queue, recycled)", recycled),
        Format("%.2f", lib.per_second / recycled), ">= 0.9 x recycled",
        lib.per_second >= 0.9 * recycled);
    Row(name, Format("%.0f", lib.per_second), Format("%.0f (queue, fresh)", fresh),
        Format("%.2f", lib.per_second / fresh), ">= 1.5 x fresh", lib.per_second >= 1.5 * fresh);
    Row(std::string("150 B, 4 senders, ") + via[g] + ": lost",
        Format("%.2f %%", 100 * lib.lost_share()),
        Format("%.2f %% (queue, recycled)", 100 * base_many[kRecycled][g].lost_share()), "", "",
        -1);
  }
  for (int g = 0; g < 2; ++g) {
    const Outcome& lib = lib_large[g];
    const double fresh = base_large[kFresh][g].mb_per_second;
    Row(std::string("1 MB, 1 sender*, ") + via[g] + ": MB/s", Format("%.0f", lib.mb_per_second),
        Format("%.0f (queue, fresh, 40 KB)", fresh), Format("%.2f", lib.mb_per_second / fresh),
        ">= 0.7 x queue", lib.mb_per_second >= 0.7 * fresh);
    Row(std::string("1 MB, 1 sender*, ") + via[g] + ": records lost",
        Format("%.3f %%", 100 * lib.lost_share()),
        Format("%.3f %% of datagrams (fresh)", 100 * base_large[kFresh][g].lost_share()), "",
        "< 0.1 %", lib.lost_share() < 0.001);
  }
  for (int g = 0; g < 2; ++g) {
    const Outcome& lib = lib_paced[g];
    Row(std::string("1 MB, 1 sender* pausing 1 us/packet, ") + via[g] + ": MB/s",
        Format("%.0f", lib.mb_per_second), "", "", "", -1);
    Row(std::string("1 MB, 1 sender* pausing 1 us/packet, ") + via[g] + ": lost",
        Format("%.3f %%", 100 * lib.lost_share()), "", "", "< 0.1 %", lib.lost_share() < 0.001);
  }
  const double latency_bound_ns = static_cast<double>(ping_pong.p50_ns + hand_off_p50) + 20000.0;
  for (int g = 0; g < 2; ++g) {
    const ReceiverProcess::Report& lat = latency[g];
    Row(std::string("latency at 10k/s, ") + via[g] + ": median us",
        Format("%.1f", lat.p50_ns / 1e3),
        Format("%.1f (ping-pong + hand-off)", (ping_pong.p50_ns + hand_off_p50) / 1e3),
        Format("%.2f", lat.p50_ns / static_cast<double>(ping_pong.p50_ns + hand_off_p50)),
        Format("<= %.1f us (+20 us)", latency_bound_ns / 1e3), lat.p50_ns <= latency_bound_ns);
    Row(std::string("latency at 10k/s, ") + via[g] + ": p99 us", Format("%.1f", lat.p99_ns / 1e3),
        Format("%.1f (ping-pong p99)", ping_pong.p99_ns / 1e3),
        Format("%.2f", lat.p99_ns / static_cast<double>(ping_pong.p99_ns)), "<= 3 x ping-pong",
        lat.p99_ns <= 3 * ping_pong.p99_ns);
  }
  Row("idle 10 s: CPU share of one core", Format("%.3f %%", 100 * idle_share), "", "", "< 0.2 %",
      idle_share < 0.002);
  Row("RSS while 1000 records/s flow", Format("%.1f MB", flowing_rss_kb / 1024.0),
      Format("%.1f MB (queue, fresh, peak)", baseline_rss_kb / 1024.0),
      Format("%.2f", static_cast<double>(flowing_rss_kb) / std::max<uint64_t>(1, baseline_rss_kb)),
      "< 16 MB", flowing_rss_kb < 16 * 1024);
  Row("peak RSS, quiet receiver", Format("%.1f MB", quiet_hwm_kb / 1024.0), "", "", "", -1);
  Row("peak RSS, receiver after the blasts", Format("%.1f MB", loaded_hwm_kb / 1024.0), "", "", "",
      -1);
  for (int g = 0; g < 2; ++g) {
    Row(std::string("baseline: blocking recv loop, ") + via[g], "",
        Format("%.0f/s 1 sender", base_one[kBlocking][g].per_second) +
            Format(", %.0f/s 4", base_many[kBlocking][g].per_second),
        "", "", -1);
    Row(std::string("baseline: queue, recycled, 1 sender, ") + via[g], "",
        Format("%.0f/s", base_one[kRecycled][g].per_second) +
            Format(", %.0f MB/s at 40 KB", base_large[kRecycled][g].mb_per_second),
        "", "", -1);
  }
  Row("baseline: UDP ping-pong one way, p50 / p99", "",
      Format("%.1f", ping_pong.p50_ns / 1e3) + Format(" / %.1f us", ping_pong.p99_ns / 1e3), "", "",
      -1);
  Row("baseline: locked queue hand-off, p50 / p99", "",
      Format("%.1f", hand_off_p50 / 1e3) + Format(" / %.1f us", shared_->latency.p99_ns / 1e3), "",
      "", -1);
  Row("baseline: 1 us nanosleep, default / 1 ns slack", "",
      Format("%.1f", pause_default.p50_ns / 1e3) + Format(" / %.1f us", pause_precise.p50_ns / 1e3),
      "", "", -1);
  Row("baseline: memcpy of 1 MB blocks", Format("%.0f MB/s", lib_large[0].mb_per_second),
      Format("%.0f MB/s", memcpy_mbps), Format("%.3f", lib_large[0].mb_per_second / memcpy_mbps),
      "", -1);

  std::printf("| %-52s | %-15s | %-34s | %-7s | %-26s | %-4s |\n", "figure", "library", "baseline",
              "ratio", "goal", "");
  std::printf("|%s|%s|%s|%s|%s|%s|\n", std::string(54, '-').c_str(), std::string(17, '-').c_str(),
              std::string(36, '-').c_str(), std::string(9, '-').c_str(),
              std::string(28, '-').c_str(), std::string(6, '-').c_str());
  for (const std::string& row : rows_) std::printf("%s\n", row.c_str());
  std::printf("goals missed: %d\n", goals_missed_);
  std::printf(
      "* answers retransmission requests from its last %zu records (the library's "
      "sender keeps %zu);\n",
      kept_records_, kSendCacheRecords);
  std::printf(
      "  MB/s counts the content delivered from the first record to the last, recovered "
      "ones included.\n");
  for (int g = 0; g < 2; ++g) {
    for (int paced = 0; paced < 2; ++paced) {
      const Outcome& lib = paced ? lib_paced[g] : lib_large[g];
      const SendTotals& sent = lib.answers;
      std::printf("  1 MB, %s%s: %" PRIu64 " records lost; %" PRIu64 " requests for %" PRIu64
                  " records, %" PRIu64 " packets resent, %" PRIu64 " asked for no longer kept\n",
                  paced ? "pausing, " : "", via[g], lib.sent - std::min(lib.delivered, lib.sent),
                  sent.requests, sent.records_asked, sent.packets_resent, sent.packets_not_kept);
    }
  }
  return 0;
}

}  // namespace
}  // namespace bench
}  // namespace kesp
}  // namespace qelto

int main(int argc, char** argv) {
  using namespace qelto::kesp::bench;
  std::string receiver;
  std::string only;
  double scale = 1.0;
  int repeat = 1;
  long kept_records = static_cast<long>(kSendCacheRecords);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--receiver" && i + 1 < argc) {
      receiver = argv[++i];
    } else if (arg == "--scale" && i + 1 < argc) {
      scale = std::atof(argv[++i]);
    } else if (arg == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else if (arg == "--repeat" && i + 1 < argc) {
      repeat = std::atoi(argv[++i]);
    } else if (arg == "--kept-records" && i + 1 < argc) {
      kept_records = std::atol(argv[++i]);
    } else {
      receiver.clear();
      break;
    }
  }
  // Each kept record costs a sender 1 MB.
  if (receiver.empty() || scale <= 0 || repeat < 1 || kept_records < 1 || kept_records > 1000) {
    std::fprintf(stderr,
                 "usage: kesp_bench_e2e --receiver PATH [--scale F] [--repeat N] [--only GROUP] "
                 "[--kept-records 1..1000]\n");
    return 2;
  }
  if (!InPrivateNetworkNamespace()) {
    std::fprintf(stderr,
                 "kesp_bench_e2e: run me inside a private network namespace "
                 "(scripts/bench does)\n");
    return 2;
  }
  return Driver(receiver, scale, only, repeat, static_cast<size_t>(kept_records)).Run();
}
