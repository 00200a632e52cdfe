// kesp_bench_hostile: a receiver (kesp_bench_receiver, a child process)
// under the forged traffic a host on its network can send without any
// privilege, while a valid sender sends it timed records.  For each attack
// it prints one line: the attack and its rate, the receiver's resident
// memory (idle, peak, 10 s after the attack), the valid records' latency
// and delivery, the receiver's CPU during the attack and the diagnostics it
// wrote per second.
//
//   kesp_bench_hostile --receiver PATH [--seconds S] [--case NAME]...
//                      [--withhold N] [--receiver-netns PATH --sender-netns PATH
//                      --sender-ip IP --forger-netns PATH --forged-ip IP]
//                      [-- RECEIVER_ARGUMENTS]
//
// Runs only inside a private network namespace (scripts/hostile makes one):
// on its own, every datagram goes to the loopback.  With the three netns
// paths (scripts/hostile --lan) the receiver runs on one host of a LAN of
// namespaces, the valid sender's socket is opened on another (its packets
// name --sender-ip, its own address) and the forger's on a third, so that
// forged datagrams carry the forger's source address whatever address
// their packets name (--forged-ip); none of the namespaces may be the one
// the run was started in (named by KESP_BENCH_OUTSIDE_NETNS).  --withhold overrides
// the cases' withheld share of valid datagrams (0 when the link loses them).
#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/bench_net.h"
#include "e2e/private_namespace.h"
#include "e2e/shared_region.h"
#include "sink/raw_socket/protocol/raw_socket_format.h"
#include "sink/raw_socket/protocol/raw_socket_protocol.h"
#include "support/record_stamp.h"

namespace qelto {
namespace kesp {
namespace bench {
namespace {

namespace wire = raw_socket_format;

sockaddr_in Address(const std::string& ip, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
  return address;
}

void SleepUntil(uint64_t deadline_ns) {
  timespec at{static_cast<time_t>(deadline_ns / 1000000000ull),
              static_cast<long>(deadline_ns % 1000000000ull)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
  }
}

// Moves the calling thread into the network namespace at `path` (a file of
// ip netns); sockets it opens from then on belong there.  Empty: stays.
bool EnterNetworkNamespace(const std::string& path) {
  if (path.empty()) return true;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool entered = setns(fd, CLONE_NEWNET) == 0;
  close(fd);
  return entered;
}

// The receiver as a child: commands on its stdin, answers on its stdout,
// its diagnostics (stderr) in a file whose lines are counted.
class ReceiverChild {
 public:
  ReceiverChild(const std::string& path, const std::vector<std::string>& args,
                const std::string& log_path, const std::string& netns) {
    int to_child[2];
    int from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) std::exit(1);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(to_child[0], 0);
      dup2(from_child[1], 1);
      const int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(log, 2);
      if (!EnterNetworkNamespace(netns)) _exit(126);
      std::vector<char*> argv{const_cast<char*>(path.c_str())};
      for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      execv(path.c_str(), argv.data());
      _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    in_ = fdopen(to_child[1], "w");
    out_ = fdopen(from_child[0], "r");
  }
  ~ReceiverChild() {
    Command("quit");
    fclose(in_);
    fclose(out_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  ReceiverChild(const ReceiverChild&) = delete;
  ReceiverChild& operator=(const ReceiverChild&) = delete;

  std::string ReadLine() {
    char line[2048];
    if (fgets(line, sizeof(line), out_) == nullptr) return "";
    std::string text = line;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  std::string Command(const std::string& command) {
    std::fprintf(in_, "%s\n", command.c_str());
    std::fflush(in_);
    return ReadLine();
  }
  // The fields of a "report" answer.
  std::map<std::string, uint64_t> Report() {
    std::map<std::string, uint64_t> fields;
    std::istringstream words(Command("report"));
    std::string word;
    while (words >> word) {
      const size_t eq = word.find('=');
      if (eq != std::string::npos) fields[word.substr(0, eq)] = std::strtoull(&word[eq + 1], 0, 10);
    }
    return fields;
  }
  long RssKb() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.compare(0, 6, "VmRSS:") == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
};

size_t CountLines(const std::string& path) {
  std::ifstream in(path);
  size_t lines = 0;
  std::string line;
  while (std::getline(in, line)) ++lines;
  return lines;
}

// Forged datagrams, built field by field as any host could.
class Forger {
 public:
  // Opens its socket in the network namespace at `netns` (empty: the
  // caller's); its packets name `named_ip` as their sender's address.
  Forger(const ReceiverIdentity& receiver, const std::string& netns, const std::string& named_ip)
      : named_ip_(named_ip),
        unicast_(Address(receiver.ip, receiver.port)),
        group_(Address(kGroupIp, kGroupPort)) {
    // The socket is opened by a thread of its own in that namespace: the
    // caller's thread stays where it is.
    std::thread([this, &netns] {
      if (EnterNetworkNamespace(netns)) fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    }).join();
    if (fd_ < 0) {
      std::fprintf(stderr, "kesp_bench_hostile: no forging socket in %s\n", netns.c_str());
      std::exit(1);
    }
    int big = 4 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
  }
  ~Forger() { close(fd_); }
  Forger(const Forger&) = delete;
  Forger& operator=(const Forger&) = delete;

  // A normal-data packet of `slice` bytes claiming (pack_id, pack_num),
  // naming a sender address where nobody answers the port.
  std::string Packet(uint64_t uuid_number, uint16_t pack_id, uint16_t pack_num,
                     size_t slice) const {
    std::string bytes(slice, 'f');
    auto record = std::make_shared<RawSocketNormalData>();
    char uuid[37];
    std::snprintf(uuid, sizeof(uuid), "0000f0f0-0000-4000-8000-%012" PRIx64, uuid_number);
    record->uuid = uuid;
    record->domain_name = "default";
    record->ip = named_ip_;
    record->port = 29999;
    record->pack_id = pack_id;
    record->pack_num = pack_num;
    record->data = &bytes[0];
    record->data_len = static_cast<uint16_t>(slice);
    RawSocketProtocol().BuildNormalData(record);
    return std::string(record->raw_data->data.get(), static_cast<size_t>(record->raw_data->len));
  }
  // Rewrites the uuid's last 12 digits, so that one built packet serves
  // for many payloads.
  // Where a packet of the domain "default" holds its pack_id: found by
  // building two that differ only there.
  size_t PackIdOffset() const {
    const std::string a = Packet(0, 0x0102, 0x0fff, 1);
    const std::string b = Packet(0, 0x0304, 0x0fff, 1);
    size_t at = 0;
    while (at < a.size() && a[at] == b[at]) ++at;
    return at;
  }
  static void StampUuid(uint64_t n, std::string* packet) {
    static const char kDigits[] = "0123456789abcdef";
    char* last = &(*packet)[wire::kUuidOffset + wire::kUuidSize - 1];
    for (int i = 0; i < 12; ++i, n >>= 4) *last-- = kDigits[n & 0xF];
  }

  void Send(const std::string& datagram, bool to_group) {
    const sockaddr_in& to = to_group ? group_ : unicast_;
    while (sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                  sizeof(to)) < 0 &&
           errno == ENOBUFS) {
      usleep(50);
    }
    ++sent_;
    bytes_ += datagram.size();
  }
  uint64_t sent() const { return sent_; }
  uint64_t bytes() const { return bytes_; }

 private:
  std::string named_ip_;
  int fd_ = -1;
  sockaddr_in unicast_;
  sockaddr_in group_;
  uint64_t sent_ = 0;
  uint64_t bytes_ = 0;
};

// `count` datagrams made by `make(i)`, spread evenly over `seconds`.
void Paced(Forger& forger, uint64_t count, double seconds,
           const std::function<const std::string&(uint64_t)>& make, bool to_group) {
  const uint64_t start = MonotonicNs();
  for (uint64_t i = 0; i < count; ++i) {
    if (i % 64 == 0) {
      SleepUntil(start + static_cast<uint64_t>(seconds * 1e9 * static_cast<double>(i) /
                                               static_cast<double>(count)));
    }
    forger.Send(make(i), to_group);
  }
}

struct Case {
  std::string name;
  std::string what;
  // The valid traffic: records per second, content bytes, every n-th
  // datagram withheld (0: none).
  uint64_t rate = 200;
  size_t content = 150;
  unsigned withhold_every = 0;
  // Sends the attack for `seconds`; returns its rate in words.
  std::function<std::string(Forger&, double seconds)> attack;
};

std::vector<Case> Cases() {
  std::vector<Case> cases;
  cases.push_back({"none", "no attack", 200, 150, 0, [](Forger&, double seconds) {
                     usleep(static_cast<useconds_t>(seconds * 1e6));
                     return std::string("-");
                   }});
  const auto many_ids = [](int uuids) {
    return [uuids](Forger& forger, double seconds) {
      // 25000 distinct pack_ids of 40000 bytes under each uuid, claiming
      // pack_num 65535, each uuid in 0.6 s.
      std::string packet = forger.Packet(1, 0, 65535, 40000);
      const size_t pack_id_at = forger.PackIdOffset();
      const uint64_t per_uuid = 25000;
      Paced(
          forger, per_uuid * static_cast<uint64_t>(uuids), 0.6 * uuids,
          [&packet, per_uuid, pack_id_at](uint64_t i) -> const std::string& {
            Forger::StampUuid(1 + i / per_uuid, &packet);
            const auto id = static_cast<uint16_t>(i % per_uuid);
            packet[pack_id_at] = static_cast<char>(id >> 8);
            packet[pack_id_at + 1] = static_cast<char>(id & 0xFF);
            return packet;
          },
          false);
      usleep(static_cast<useconds_t>(std::max(0.0, seconds - 0.6 * uuids) * 1e6));
      return std::to_string(uuids) + " x 25000 x 40 kB in " + std::to_string(6 * uuids / 10) + "." +
             std::to_string(6 * uuids % 10) + " s";
    };
  };
  cases.push_back({"ids1", "one uuid, pack_num 65535, 25000 pack_ids", 200, 150, 0, many_ids(1)});
  cases.push_back({"ids3", "three uuids, the same", 200, 150, 0, many_ids(3)});
  cases.push_back({"packnum", "bursts of 1024 one-packet payloads claiming pack_num 65535", 200,
                   150, 0, [](Forger& forger, double seconds) {
                     std::string packet = forger.Packet(0, 0, 65535, 500);
                     uint64_t n = 1 << 20;
                     const uint64_t start = MonotonicNs();
                     for (int burst = 0; burst < static_cast<int>(seconds); ++burst) {
                       SleepUntil(start + static_cast<uint64_t>(burst) * 1000000000ull);
                       for (int i = 0; i < 1024; ++i) {
                         Forger::StampUuid(n++, &packet);
                         forger.Send(packet, false);
                       }
                     }
                     return std::to_string(1024 * packet.size() / 1000) + " kB/s";
                   }});
  const auto first_packets = [](uint64_t per_second) {
    return [per_second](Forger& forger, double seconds) {
      std::string packet = forger.Packet(0, 0, 2, 16);
      uint64_t n = 2 << 20;
      Paced(
          forger, static_cast<uint64_t>(per_second * seconds), seconds,
          [&packet, &n](uint64_t) -> const std::string& {
            Forger::StampUuid(n++, &packet);
            return packet;
          },
          false);
      const auto sent = static_cast<uint64_t>(static_cast<double>(forger.sent()) / seconds);
      return std::to_string(sent) + "/s, " + std::to_string(sent * packet.size() / 1000) + " kB/s";
    };
  };
  cases.push_back({"loss", "no attack, 10 % of the valid packets withheld", 20, 100000, 10,
                   [](Forger&, double seconds) {
                     usleep(static_cast<useconds_t>(seconds * 1e6));
                     return std::string("-");
                   }});
  cases.push_back({"firsts", "forged first packets, 10 % of the valid packets withheld", 20, 100000,
                   10, first_packets(26000)});
  cases.push_back({"firsts180k", "small forged first packets", 200, 150, 0, first_packets(180000)});
  cases.push_back({"empty", "empty datagrams", 200, 150, 0, [](Forger& forger, double seconds) {
                     const std::string empty;
                     Paced(
                         forger, static_cast<uint64_t>(100000 * seconds), seconds,
                         [&empty](uint64_t) -> const std::string& { return empty; }, false);
                     return std::to_string(static_cast<uint64_t>(
                                static_cast<double>(forger.sent()) / seconds)) +
                            "/s";
                   }});
  return cases;
}

struct Result {
  long idle_kb = 0;
  long peak_kb = 0;
  long after_kb = 0;
  double back_s = -1;  // seconds after the attack until within 4 MiB of idle
  std::map<std::string, uint64_t> report;
  uint64_t sent = 0;
  double cpu = 0;
  double log_lines_per_s = 0;
  std::string rate;
};

int Run(int argc, char** argv) {
  std::string receiver_path;
  double seconds = 10;
  std::vector<std::string> only;
  std::vector<std::string> receiver_args;
  bool record_case = false;
  int withhold = -1;
  std::string receiver_netns;
  std::string sender_netns;
  std::string sender_ip = kLoopbackIp;
  std::string forger_netns;
  std::string forged_ip = kLoopbackIp;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--receiver" && i + 1 < argc) {
      receiver_path = argv[++i];
    } else if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (arg == "--case" && i + 1 < argc) {
      only.push_back(argv[++i]);
    } else if (arg == "--withhold" && i + 1 < argc) {
      withhold = std::atoi(argv[++i]);
    } else if (arg == "--receiver-netns" && i + 1 < argc) {
      receiver_netns = argv[++i];
    } else if (arg == "--sender-netns" && i + 1 < argc) {
      sender_netns = argv[++i];
    } else if (arg == "--sender-ip" && i + 1 < argc) {
      sender_ip = argv[++i];
    } else if (arg == "--forger-netns" && i + 1 < argc) {
      forger_netns = argv[++i];
    } else if (arg == "--forged-ip" && i + 1 < argc) {
      forged_ip = argv[++i];
    } else if (arg == "--") {
      receiver_args.assign(argv + i + 1, argv + argc);
      break;
    } else {
      std::fprintf(stderr,
                   "usage: kesp_bench_hostile --receiver PATH [--seconds S] [--case NAME]... "
                   "[--withhold N] [--receiver-netns PATH --sender-netns PATH --sender-ip IP "
                   "--forger-netns PATH --forged-ip IP] [-- RECEIVER_ARGUMENTS]\n");
      return 2;
    }
  }
  if (receiver_path.empty() || seconds <= 0 || seconds > 300) return 2;
  // Alone, the driver needs a namespace with loopback only; on a LAN of
  // namespaces, its own and every host it uses must be another than the
  // machine's.
  const bool lan = !receiver_netns.empty() || !sender_netns.empty() || !forger_netns.empty();
  if (lan ? !(OtherThanOutsideNamespace("/proc/thread-self/ns/net") &&
              OtherThanOutsideNamespace(receiver_netns) &&
              OtherThanOutsideNamespace(sender_netns) && OtherThanOutsideNamespace(forger_netns))
          : !InPrivateNetworkNamespace()) {
    std::fprintf(stderr, "kesp_bench_hostile: run me inside a private network namespace\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  std::vector<Case> cases = Cases();
  cases.push_back({"record200", "one valid 200 MB record (no attack)", 1, 200000000, 0,
                   [](Forger&, double seconds) {
                     usleep(static_cast<useconds_t>(seconds * 1e6));
                     return std::string("-");
                   }});
  std::printf("%-11s %-22s %8s %8s %8s %6s %9s %9s %9s %9s %6s %7s  %s\n", "case", "rate",
              "idle_MiB", "peak_MiB", "10s_MiB", "back_s", "p50_ms", "p99_ms", "max_ms", "delivery",
              "cpu_%", "diag/s", "attack");
  for (const Case& c : cases) {
    if (!only.empty() && std::find(only.begin(), only.end(), c.name) == only.end()) continue;
    record_case = c.name == "record200";
    const std::string log_path = "/tmp/kesp_bench_hostile." + std::to_string(getpid()) + ".log";
    ReceiverChild receiver(receiver_path, receiver_args, log_path, receiver_netns);
    if (receiver.ReadLine().compare(0, 7, "started") != 0) {
      std::fprintf(stderr, "kesp_bench_hostile: the receiver did not start\n");
      return 1;
    }
    ReceiverIdentity identity;
    bool heard = false;
    // Heard on the receiver's host: the group's datagrams are looped back there.
    std::thread([&] {
      heard = EnterNetworkNamespace(receiver_netns) && LearnReceiver(3000, &identity);
    }).join();
    if (!heard) {
      std::fprintf(stderr, "kesp_bench_hostile: no heartbeat\n");
      return 1;
    }
    usleep(1000000);
    Result result;
    result.idle_kb = receiver.RssKb();
    result.peak_kb = result.idle_kb;

    SendCounters counters;
    std::atomic<bool> go{false};
    SendPlan plan;
    plan.to = Endpoint{kGroupIp, kGroupPort, true};
    plan.source_ip = sender_ip;
    plan.receiver_uuid = identity.uuid;
    plan.content_size = c.content;
    plan.rate = c.rate;
    plan.records = record_case ? 1 : static_cast<uint64_t>(c.rate * seconds);
    plan.timed = true;
    plan.answer_requests = true;
    plan.kept_records = record_case ? 1 : 64;
    plan.withhold_every =
        withhold >= 0 && c.withhold_every != 0 ? static_cast<unsigned>(withhold) : c.withhold_every;
    plan.max_duration_ms = static_cast<uint64_t>(seconds * 1000) + 5000;
    plan.max_answer_ms = 3000;
    plan.pause_ns = record_case ? 2000 : 0;
    std::thread sender([&] {
      if (!EnterNetworkNamespace(sender_netns)) {
        std::fprintf(stderr, "kesp_bench_hostile: cannot enter %s\n", sender_netns.c_str());
        std::exit(1);
      }
      RunSender(plan, go, &counters);
    });
    while (!counters.ready.load()) usleep(1000);

    std::atomic<bool> sampling{true};
    std::atomic<long> peak{result.peak_kb};
    std::thread sampler([&] {
      while (sampling.load()) {
        const long kb = receiver.RssKb();
        if (kb > peak.load()) peak = kb;
        usleep(20000);
      }
    });
    receiver.Command("reset");
    const size_t lines_before = CountLines(log_path);
    const auto before = receiver.Report();
    const uint64_t attack_start = MonotonicNs();
    go = true;
    Forger forger(identity, forger_netns, forged_ip);
    result.rate = c.attack(forger, seconds);
    const double attack_s = static_cast<double>(MonotonicNs() - attack_start) / 1e9;
    const auto after = receiver.Report();
    const size_t lines_after = CountLines(log_path);
    while (!counters.sent.load()) usleep(10000);
    // Ten seconds for the memory to come back, watched every 100 ms.
    const uint64_t attack_end = MonotonicNs();
    for (int i = 0; i < 100; ++i) {
      usleep(100000);
      const long kb = receiver.RssKb();
      if (result.back_s < 0 && kb - result.idle_kb <= 4096) {
        result.back_s = static_cast<double>(MonotonicNs() - attack_end) / 1e9;
      }
    }
    counters.stop = true;
    sender.join();
    sampling = false;
    sampler.join();
    result.after_kb = receiver.RssKb();
    result.peak_kb = peak.load();
    result.report = receiver.Report();
    result.sent = counters.records.load();
    const double cpu_us = static_cast<double>(after.at("user_us") + after.at("system_us") -
                                              before.at("user_us") - before.at("system_us"));
    result.cpu = cpu_us / 1e4 / attack_s;
    result.log_lines_per_s = static_cast<double>(lines_after - lines_before) / attack_s;
    unlink(log_path.c_str());

    const auto ms = [&result](const char* field) {
      const auto it = result.report.find(field);
      return it == result.report.end() ? -1.0 : static_cast<double>(it->second) / 1e6;
    };
    const uint64_t delivered = result.report["delivered"];
    const double sent = static_cast<double>(std::max<uint64_t>(plan.records, 1));
    std::printf("%-11s %-22s %8.1f %8.1f %8.1f %6.1f %9.3f %9.3f %9.3f %8.1f%% %6.1f %7.1f  %s\n",
                c.name.c_str(), result.rate.c_str(), result.idle_kb / 1024.0,
                result.peak_kb / 1024.0, result.after_kb / 1024.0, result.back_s, ms("p50_ns"),
                ms("p99_ns"), ms("max_ns"), 100.0 * static_cast<double>(delivered) / sent,
                result.cpu, result.log_lines_per_s,
                (c.what + (withhold >= 0 && c.withhold_every != 0
                               ? " (here: " +
                                     (withhold == 0 ? std::string("none")
                                                    : "every " + std::to_string(withhold) + "th") +
                                     " withheld)"
                               : std::string()))
                    .c_str());
    // The receiver's repair and eviction counters over the whole case, where
    // it reports them (an older build may not).
    static const char* const kCounters[] = {"requests_sent",          "requests_over_budget",
                                            "payloads_expired",       "payloads_evicted",
                                            "payloads_unrequestable", "packets_over_budget",
                                            "late_packets",           "datagrams_overflowed"};
    std::string counters_line;
    for (const char* name : kCounters) {
      const auto it = result.report.find(name);
      const auto was = before.find(name);
      if (it == result.report.end() || was == before.end()) continue;
      counters_line += " " + std::string(name) + "=" + std::to_string(it->second - was->second);
    }
    if (!counters_line.empty()) std::printf("  %-9s%s\n", "counters", counters_line.c_str());
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace
}  // namespace bench
}  // namespace kesp
}  // namespace qelto

int main(int argc, char** argv) { return qelto::kesp::bench::Run(argc, argv); }
