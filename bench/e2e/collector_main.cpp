// kesp_bench_collector: kesp-receive writing a file beside rsyslog (imudp to
// omfile, stock and tuned) writing one, in one run on one machine, each fed
// by three blasting senders of 150-byte records; then kesp-receive writing
// 1 MB records beside a raw receiver that writes each 40 KB datagram as it
// comes.  Counts the records (or bytes) that reached the file, the rate
// from the first send to the file's last growth, and the CPU time of the
// receiving process per record.  Starts rsyslogd itself; run in a private
// network namespace (scripts/bench-collector does).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/bench_net.h"
#include "e2e/private_namespace.h"
#include "e2e/shared_region.h"

namespace qelto {
namespace kesp {
namespace bench {
namespace {

// Each of these sender processes sends the full scaled count, so the 150-byte cases offer 3 x
// 300000 = 900000 records at scale 1. The big-record cases use one sender.
constexpr int kSenders = 3;
// Used in three places that must agree: the rsyslog configuration, the check that the port is
// bound, and the senders' destination.
constexpr uint16_t kSyslogPort = 10516;
constexpr uint16_t kRawPort = 19600;
constexpr size_t kRecordSize = 150;
// 1048576 bytes, so a rate of 1000 records per second offers slightly more than the 1 GB/s shown
// in the table.
constexpr size_t kBigRecord = 1 << 20;
// The file has settled once it has not grown for this long.
constexpr uint64_t kSettleNs = 700ull * 1000 * 1000;
// Bounds Settle for a file that keeps growing and so never has a quiet period.
constexpr uint64_t kMaxSettleNs = 30ull * 1000 * 1000 * 1000;

// Monotonic, so a change of the wall clock cannot distort an interval. LibraryAlone subtracts a
// time taken here from the last_ns its receiver reports, so both must come from the same clock.
uint64_t NowNs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// A file that does not exist yet counts as empty, which lets Settle start watching before the
// receiver has created it.
uint64_t FileSize(const std::string& path) {
  struct stat st = {};
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Counts newline bytes in 1 MiB reads. It equals the number of records only while each record is
// written as exactly one line; an unterminated last line is not counted, and a file that cannot be
// opened gives 0.
uint64_t CountLines(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::vector<char> buffer(1 << 20);
  uint64_t lines = 0;
  ssize_t n;
  while ((n = read(fd, buffer.data(), buffer.size())) > 0) {
    for (ssize_t i = 0; i < n; ++i) lines += buffer[static_cast<size_t>(i)] == '\n';
  }
  close(fd);
  return lines;
}

// Waits until `path` has stopped growing; returns when it last grew.
uint64_t Settle(const std::string& path) {
  const uint64_t start = NowNs();
  uint64_t size = FileSize(path);
  // A file that is already complete never grows here, so the call's own start time is returned as
  // its last growth.
  uint64_t grew = start;
  // The quiet period itself is not part of the result: if the last growth is seen 0.3 s after the
  // call, the loop ends at about 1.0 s but returns the 0.3 s mark. Polling every 20 ms limits the
  // precision to about that much.
  while (NowNs() - grew < kSettleNs && NowNs() - start < kMaxSettleNs) {
    usleep(20000);
    uint64_t now_size = FileSize(path);
    if (now_size != size) {
      size = now_size;
      grew = NowNs();
    }
  }
  return grew;
}

// Runs `argv` as a child (its stderr to `log`), which dies with the driver.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& log) {
  // These point into the strings of `argv`, which outlives the fork because ForkChild is called
  // before this function returns. The cast only satisfies execv's signature.
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  return ForkChild([&args, &log] {
    // Appends, so a caller that wants only this run's output has to remove the log first, as
    // RunKesp does. The descriptor itself closes on exec, while the copies dup2 makes stay open.
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
    }
    execv(args[0], args.data());
    // Reached only if execv failed; stderr already points at the log, so the message lands there.
    std::perror("kesp_bench_collector: exec");
    // _exit skips the exit handlers and the stdio buffers inherited from the driver, which would
    // otherwise be run or flushed a second time.
    _exit(127);
  });
}

// Adds user and system time. The two microsecond parts may sum to more than a second, which does
// no harm in floating point: 1.6 s user and 0.7 s system give 1 + 1.3 = 2.3.
double CpuSeconds(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Looks the port up in the kernel's table of IPv4 UDP sockets, where ports are four upper-case hex
// digits: 10516 is searched for as ":2914".
bool UdpPortBound(uint16_t port) {
  std::ifstream table("/proc/net/udp");
  std::string line;
  char wanted[8];
  std::snprintf(wanted, sizeof(wanted), ":%04X", port);
  while (std::getline(table, line)) {
    // "  sl  local_address ...": the local address is the second field.
    size_t colon = line.find(':');
    // The table's heading has no colon and is skipped here.
    if (colon == std::string::npos) continue;
    size_t local = line.find_first_not_of(' ', colon + 1);
    // The address is eight hex digits, so the port's colon sits eight characters in. In "  12:
    // 0100007F:2914" the first colon is at 4, the address at 6 and ":2914" at 14. Comparing at
    // that place keeps a remote port from matching.
    if (local != std::string::npos && line.compare(local + 8, 5, wanted) == 0) return true;
  }
  return false;
}

// A counter from the --stats block kesp-receive printed at its end.
uint64_t StatFromLog(const std::string& log, const std::string& name) {
  std::ifstream in(log);
  std::string line;
  uint64_t value = 0;
  while (std::getline(in, line)) {
    // The space after the name is part of the match, so a longer counter name with the same
    // beginning is not taken. If a name appears more than once the last line wins; if it is absent
    // the result is 0.
    if (line.compare(0, name.size() + 1, name + " ") == 0) {
      value = std::strtoull(line.c_str() + name.size() + 1, nullptr, 10);
    }
  }
  return value;
}

// Results of one case. It starts as all zeros, which is also what a case returns when its receiver
// could not be started, so the three calculations below guard their divisors. Sent and written
// must be in the same unit for Lost() to mean anything.
struct Outcome {
  // Where kesp-receive's records were lost: the library's counters.
  uint64_t delivered = 0;   // records_delivered: what reached the tool
  uint64_t overflowed = 0;  // datagrams_overflowed: the library's queue was full
  uint64_t sent = 0;        // records (or bytes) the senders sent
  uint64_t written = 0;     // records (or bytes) in the file
  double seconds = 0;       // from the start signal to the file's last growth
  double cpu_seconds = 0;
  double Rate() const { return seconds > 0 ? static_cast<double>(written) / seconds : 0; }
  // A percentage: 900000 sent and 891000 written give 1.0.
  double Lost() const {
    return sent > 0 ? 100.0 * (1.0 - static_cast<double>(written) / static_cast<double>(sent)) : 0;
  }
  // 4.5 CPU seconds for 900000 records give 5 us each. The divisor is what reached the file, so
  // lost records make the survivors look dearer.
  double CpuUsPerRecord() const {
    return written > 0 ? cpu_seconds * 1e6 / static_cast<double>(written) : 0;
  }
};

// Runs the cases one after another over a single shared memory region. The region is mapped in the
// constructor, before any fork, so the driver and its children see the same flags and counters;
// each case resets the ones it uses.
class CollectorBench {
 public:
  CollectorBench(std::string kesp_receive, std::string library_receiver, std::string rsyslogd,
                 std::string work, double scale, std::string only)
      : only_(std::move(only)),
        library_receiver_(std::move(library_receiver)),
        kesp_receive_(std::move(kesp_receive)),
        rsyslogd_(std::move(rsyslogd)),
        work_(std::move(work)),
        scale_(scale),
        shared_(MapSharedRegion()) {}

  int Run();

 private:
  // Never returns 0, so a tiny scale still sends something: 2000 x 0.0001 = 0.2 is cut to 0 and
  // raised to 1.
  uint64_t Scaled(uint64_t n) const {
    return std::max<uint64_t>(1, static_cast<uint64_t>(static_cast<double>(n) * scale_));
  }

  // Starts `senders` children running `send(index, counters)` together;
  // returns the records they sent, once all are done.
  uint64_t Blast(int senders, const std::function<void(int, SendCounters*)>& send,
                 uint64_t* start_ns);
  // kesp-receive with `options` writing `file`, fed by `senders` running
  // `plan` to its unicast port; counts lines, or bytes.
  Outcome RunKesp(const std::vector<std::string>& options, const std::string& file, SendPlan plan,
                  int senders, bool count_lines);
  Outcome KespSmallRecords();
  // The same blast into the library alone, counted in its callback.
  Outcome LibraryAlone();
  Outcome RsyslogSmallRecords(bool tuned);
  Outcome KespBigRecords();
  Outcome RawBigRecords();

  const std::string only_;              // "small", "big" or "" for both
  const std::string library_receiver_;  // kesp_bench_receiver, or "" to skip
  const std::string kesp_receive_;
  const std::string rsyslogd_;
  const std::string work_;
  const double scale_;
  SharedRegion* const shared_;
};

// Start and stop go through shared flags: each child reports ready, the driver raises `go` for all
// of them at once, waits for their `sent`, then sets `stop` and reaps them. Process creation and
// setup thus stay outside the measured time.
uint64_t CollectorBench::Blast(int senders, const std::function<void(int, SendCounters*)>& send,
                               uint64_t* start_ns) {
  // Must be lowered before the first fork; it is still true from the previous blast, and a child
  // seeing that would start at once.
  shared_->go = false;
  std::vector<pid_t> pids;
  for (int i = 0; i < senders; ++i) {
    SendCounters* counters = &shared_->senders[i];
    // The slots are reused by every blast. A `ready`, `sent` or `stop` left over from the last one
    // would break the handshake, so they are cleared before the child exists.
    counters->records = 0;
    counters->ready = false;
    counters->sent = false;
    counters->stop = false;
    // The child works on its own copy of the driver's memory, so the reference to `send` stays
    // valid there, while `counters` points into the region both share.
    pids.push_back(ForkChild([i, counters, &send] { send(i, counters); }));
  }
  for (int i = 0; i < senders; ++i) {
    while (!shared_->senders[i].ready.load()) usleep(1000);
  }
  *start_ns = NowNs();
  // Raised only after the start time is taken, so no send can come before it.
  shared_->go = true;
  uint64_t records = 0;
  for (int i = 0; i < senders; ++i) {
    SendCounters& counters = shared_->senders[i];
    // waitpid with WNOHANG returns 0 while the child still runs, so a sender that died without
    // setting `sent` ends this wait too.
    while (!counters.sent.load() && waitpid(pids[static_cast<size_t>(i)], nullptr, WNOHANG) == 0) {
      usleep(1000);
    }
  }
  for (int i = 0; i < senders; ++i) {
    shared_->senders[i].stop = true;
    WaitChild(pids[static_cast<size_t>(i)]);
    // Read after the child is reaped, when its count can no longer change.
    records += shared_->senders[i].records.load();
  }
  return records;
}

Outcome CollectorBench::RunKesp(const std::vector<std::string>& options, const std::string& file,
                                SendPlan plan, int senders, bool count_lines) {
  // Whatever an earlier run left in the file would be counted as written by this one.
  unlink(file.c_str());
  const std::string log = work_ + "/kesp-receive.err";
  unlink(log.c_str());
  // --stats makes the tool print its counters; they arrive in the log, where StatFromLog finds
  // them after the tool has ended.
  std::vector<std::string> argv = {kesp_receive_, "--quiet", "--stats", "--output", file};
  argv.insert(argv.end(), options.begin(), options.end());
  pid_t receiver = Spawn(argv, log);
  ReceiverIdentity identity;
  Outcome out;
  // The heartbeat serves two purposes: it shows that the receiver is up, and it supplies the
  // address, port and UUID the senders need. Without one the case gives an all-zero outcome and
  // the benchmark goes on.
  if (!LearnReceiver(5000, &identity)) {
    std::fprintf(stderr, "kesp_bench_collector: kesp-receive sent no heartbeat\n");
    kill(receiver, SIGKILL);
    WaitChild(receiver);
    return out;
  }
  // The last field marks a multicast group; false means plain unicast.
  plan.to = Endpoint{identity.ip, identity.port, false};
  plan.receiver_uuid = identity.uuid;
  uint64_t start = 0;
  out.sent = Blast(
      senders,
      [this, plan](int index, SendCounters* counters) {
        // The captured plan is const inside the lambda, so each sender takes a copy to set its own
        // index.
        SendPlan mine = plan;
        mine.sender_index = static_cast<uint32_t>(index);
        RunSender(mine, shared_->go, counters);
      },
      &start);
  // The receiver has to stay alive until the file is quiet, or records still queued inside it
  // would be cut off.
  const uint64_t last = Settle(file);
  kill(receiver, SIGTERM);
  // Waiting for the exit comes before the file and the log are read, because both may still
  // receive output during shutdown. The CPU time covers the process's whole life, start-up and the
  // quiet wait included.
  out.cpu_seconds = CpuSeconds(WaitChild(receiver));
  out.written = count_lines ? CountLines(file) : FileSize(file);
  out.seconds = static_cast<double>(last - start) / 1e9;
  out.delivered = StatFromLog(log, "records_delivered");
  out.overflowed = StatFromLog(log, "datagrams_overflowed");
  return out;
}

Outcome CollectorBench::LibraryAlone() {
  Outcome out;
  // With nothing written, Run leaves the library-alone rows out of the table.
  if (library_receiver_.empty()) return out;
  // The benchmark's own receiver: the library and a callback that counts,
  // steered over its stdin and stdout.
  int to_child[2];
  int from_child[2];
  if (pipe(to_child) != 0 || pipe(from_child) != 0) return out;
  pid_t receiver = ForkChild([&] {
    dup2(to_child[0], STDIN_FILENO);
    dup2(from_child[1], STDOUT_FILENO);
    // The child drops the driver's end of the command pipe; holding it would keep its own stdin
    // from ever reaching end of file.
    close(to_child[1]);
    close(from_child[0]);
    execl(library_receiver_.c_str(), library_receiver_.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  });
  // The driver gives up the child's ends, so that fgets below sees end of file if the receiver
  // dies instead of blocking on a pipe the driver itself holds open.
  close(to_child[0]);
  close(from_child[1]);
  FILE* answers = fdopen(from_child[0], "r");
  char line[512] = {};
  ReceiverIdentity identity;
  // The checks run in this order: the "started" line is awaited first, and only then the
  // heartbeat.
  if (answers == nullptr || fgets(line, sizeof(line), answers) == nullptr ||
      std::strncmp(line, "started", 7) != 0 || !LearnReceiver(5000, &identity)) {
    kill(receiver, SIGKILL);
    WaitChild(receiver);
    if (answers != nullptr) fclose(answers);
    close(to_child[1]);
    return out;
  }
  SendPlan plan;
  plan.to = Endpoint{identity.ip, identity.port, false};
  plan.receiver_uuid = identity.uuid;
  plan.content_size = kRecordSize;
  plan.records = Scaled(300000);
  uint64_t start = 0;
  out.sent = Blast(
      kSenders,
      [this, plan](int index, SendCounters* counters) {
        SendPlan mine = plan;
        mine.sender_index = static_cast<uint32_t>(index);
        RunSender(mine, shared_->go, counters);
      },
      &start);
  // There is no file to watch here, so a fixed 700 ms lets the last records arrive. It does not
  // count in the rate, which uses the receiver's own time of last delivery.
  usleep(static_cast<useconds_t>(kSettleNs / 1000));
  const char report[] = "report\nquit\n";
  // The size less one leaves out the terminating zero byte. Both commands go in one write; the
  // report is read back before the child is reaped.
  if (write(to_child[1], report, sizeof(report) - 1) < 0) std::perror("kesp_bench_collector");
  std::string words;
  if (fgets(line, sizeof(line), answers) != nullptr) words = line;
  auto value = [&words](const std::string& name) -> uint64_t {
    // The answer is read as " name=number" words. The leading space stops a name from matching the
    // tail of a longer one, and the 2 added below skips that space and the equals sign. A missing
    // name gives 0.
    size_t at = words.find(" " + name + "=");
    return at == std::string::npos
               ? 0
               : std::strtoull(words.c_str() + at + name.size() + 2, nullptr, 10);
  };
  out.written = value("delivered");
  const uint64_t last = value("last_ns");
  // A receiver that got nothing may report a time before the start; the test keeps the unsigned
  // subtraction from wrapping.
  out.seconds = last > start ? static_cast<double>(last - start) / 1e9 : 0;
  // Taken from the receiver's own report, unlike the file cases, which use the exit usage of the
  // child.
  out.cpu_seconds = static_cast<double>(value("user_us") + value("system_us")) / 1e6;
  close(to_child[1]);
  WaitChild(receiver);
  fclose(answers);
  return out;
}

// The count of lines stands for the count of records, and `records` is per sender, so the file
// should hold three times the scaled number.
Outcome CollectorBench::KespSmallRecords() {
  SendPlan plan;
  plan.content_size = kRecordSize;
  plan.records = Scaled(300000);
  return RunKesp({}, work_ + "/kesp.log", plan, kSenders, true);
}

Outcome CollectorBench::RsyslogSmallRecords(bool tuned) {
  const std::string file = work_ + (tuned ? "/rsyslog-tuned.log" : "/rsyslog-stock.log");
  const std::string conf = work_ + "/rsyslog.conf";
  unlink(file.c_str());
  {
    // The inner block closes the stream, and so flushes the configuration, before rsyslogd is
    // started to read it.
    std::ofstream out(conf);
    out << "global(workDirectory=\"" << work_ << "\")\n";
    if (tuned) {
      // The usual advice for a fast UDP-to-file path: two input threads, a
      // large receive buffer, big batches through a fixed-array queue,
      // buffered asynchronous writing.
      out << "main_queue(queue.type=\"FixedArray\" queue.size=\"500000\" "
             "queue.dequeueBatchSize=\"4096\" queue.workerThreads=\"1\")\n"
             "module(load=\"imudp\" threads=\"2\" batchSize=\"256\")\n"
             "input(type=\"imudp\" port=\""
          << kSyslogPort
          << "\" rcvbufSize=\"4m\")\n"
             "*.* action(type=\"omfile\" file=\""
          << file
          << "\" asyncWriting=\"on\" ioBufferSize=\"1m\" flushOnTXEnd=\"off\" "
             "flushInterval=\"1\")\n";
    } else {
      out << "module(load=\"imudp\")\n"
             "input(type=\"imudp\" port=\""
          << kSyslogPort << "\")\n*.* action(type=\"omfile\" file=\"" << file << "\")\n";
    }
  }
  const std::string pid_file = work_ + "/rsyslogd.pid";
  unlink(pid_file.c_str());
  // -n keeps rsyslogd in the foreground. Otherwise it would detach, and the pid held here would be
  // neither the process to signal nor the one whose CPU time is wanted.
  pid_t daemon = Spawn({rsyslogd_, "-n", "-f", conf, "-i", pid_file}, work_ + "/rsyslogd.err");
  Outcome out;
  // UDP gives a sender no sign that anyone is listening, so datagrams sent before the bind would
  // be counted as lost. The bind is awaited for up to 5 s.
  const uint64_t wait_start = NowNs();
  while (!UdpPortBound(kSyslogPort) && NowNs() - wait_start < 5000000000ull) usleep(20000);
  // The loop ends on either condition, so the port is looked up once more to tell success from
  // running out of time.
  if (!UdpPortBound(kSyslogPort)) {
    std::fprintf(stderr, "kesp_bench_collector: rsyslogd did not bind its port\n");
    kill(daemon, SIGKILL);
    WaitChild(daemon);
    return out;
  }
  const uint64_t records = Scaled(300000);
  uint64_t start = 0;
  out.sent = Blast(
      kSenders,
      [this, records](int index, SendCounters* counters) {
        // An RFC 5424 message around a 150-byte text, sent as fast as
        // sendto returns, as the kesp senders do.
        std::string message =
            "<14>1 2026-01-01T00:00:00.000000Z bench app " + std::to_string(index) + " - - ";
        // Padded to exactly 150 bytes with letters chosen by position: the prefix is 7 long, so
        // the first is 'h'. The text contains no newline, which keeps one message to one line in
        // the file.
        std::string text = "record ";
        while (text.size() < kRecordSize) text += static_cast<char>('a' + text.size() % 26);
        message += text;
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(kSyslogPort);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Set once the message and socket exist, so only sending falls within the measured time.
        counters->ready = true;
        while (!shared_->go.load()) usleep(100);
        // Ends the sender after 20 s even if sendto keeps failing.
        const uint64_t give_up = NowNs() + 20000000000ull;
        uint64_t sent = 0;
        while (sent < records && NowNs() < give_up) {
          // Only accepted datagrams are counted, and a failed one is tried again, so the loss in
          // the table is what vanished after sendto took it.
          if (sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof(to)) > 0) {
            ++sent;
          }
        }
        // Stored before `sent` is raised, so that whoever sees the flag also finds the final
        // count.
        counters->records = sent;
        counters->sent = true;
        close(fd);
      },
      &start);
  const uint64_t last = Settle(file);
  kill(daemon, SIGTERM);
  out.cpu_seconds = CpuSeconds(WaitChild(daemon));
  out.written = CountLines(file);
  out.seconds = static_cast<double>(last - start) / 1e9;
  return out;
}

// One sender paced at 1000 records per second, so the 2000 records of scale 1 take about two
// seconds to offer.
Outcome CollectorBench::KespBigRecords() {
  SendPlan plan;
  plan.content_size = kBigRecord;
  plan.records = Scaled(2000);
  plan.rate = 1000;  // 1 GB/s offered
  plan.answer_requests = true;
  Outcome out = RunKesp({"--format", "raw"}, work_ + "/kesp-big.bin", plan, 1, false);
  // RunKesp measured the file in bytes here while Blast counted records; 2000 records become
  // 2097152000 bytes, the same unit as `written`.
  out.sent *= kBigRecord;
  return out;
}

// The yardstick for big records: a child that does no reassembly and copies each datagram to the
// file. Like the senders, it is steered through flags in the shared region.
Outcome CollectorBench::RawBigRecords() {
  const std::string file = work_ + "/raw-big.bin";
  unlink(file.c_str());
  ReceiveCounters* counters = &shared_->receiver;
  counters->ready = false;
  counters->stop = false;
  pid_t receiver = ForkChild([file, counters] {
    // One thread, one buffer: each datagram written to the file as it comes.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int size = kReceiveBufferBytes;
    // The FORCE variant may exceed the system's receive buffer limit, but needs the CAP_NET_ADMIN
    // capability.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
    sockaddr_in at = {};
    at.sin_family = AF_INET;
    at.sin_port = htons(kRawPort);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0) _exit(1);
    // recv gives up after 50 ms, so the loop below gets to look at `stop` even when no datagrams
    // come.
    timeval timeout{0, 50000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    int out = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    std::vector<char> buffer(kDatagramBuffer);
    // Raised after the bind and the open, since the driver starts sending as soon as it sees this.
    counters->ready = true;
    while (!counters->stop.load()) {
      ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
      // A timed-out recv returns -1 and writes nothing; only a failed write ends the loop early.
      if (n > 0 && write(out, buffer.data(), static_cast<size_t>(n)) < 0) break;
    }
    close(out);
    close(fd);
  });
  while (!counters->ready.load()) usleep(1000);
  SendPlan plan;
  plan.to = Endpoint{kLoopbackIp, kRawPort, false};
  plan.receiver_uuid = "00000000-0000-4000-8000-000000000000";
  plan.content_size = kBigRecord;
  plan.records = Scaled(2000);
  plan.rate = 1000;
  Outcome out;
  uint64_t start = 0;
  // The number of records sent is not kept, so `sent` stays 0 and Lost() says nothing for this
  // case; Run uses only its rate.
  Blast(
      1, [this, plan](int, SendCounters* sender) { RunSender(plan, shared_->go, sender); }, &start);
  const uint64_t last = Settle(file);
  // Stopped only after the file is quiet, so datagrams still in the socket buffer have been
  // written.
  counters->stop = true;
  out.cpu_seconds = CpuSeconds(WaitChild(receiver));
  // Whole datagrams are counted, including anything they carry besides record content.
  out.written = FileSize(file);
  out.seconds = static_cast<double>(last - start) / 1e9;
  return out;
}

// The column widths must match those of the heading printed in Run.
void Row(const char* figure, const std::string& kesp, const std::string& other,
         const std::string& ratio, const std::string& goal, const char* verdict) {
  std::printf("| %-44s | %-12s | %-26s | %-6s | %-28s | %-4s |\n", figure, kesp.c_str(),
              other.c_str(), ratio.c_str(), goal.c_str(), verdict);
}

// `format` must take exactly one double. Text beyond 63 characters is cut off.
std::string Format(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof(text), format, value);
  return text;
}

// Runs the chosen cases first and prints afterwards, so the table comes out in one piece. Cases
// that were not chosen keep zero outcomes, which still appear in the closing totals.
int CollectorBench::Run() {
  const bool small = only_.empty() || only_ == "small";
  const bool big = only_.empty() || only_ == "big";
  Outcome kesp, library, stock, tuned, kesp_big, raw_big;
  if (small) {
    kesp = KespSmallRecords();
    library = LibraryAlone();
    stock = RsyslogSmallRecords(false);
    tuned = RsyslogSmallRecords(true);
  }
  if (big) {
    kesp_big = KespBigRecords();
    raw_big = RawBigRecords();
  }
  int missed = 0;
  // Has a side effect: each call with false adds to the missed goals, so it belongs only in rows
  // that have a goal. Rows for comparison pass an empty string.
  auto verdict = [&missed](bool met) {
    if (!met) ++missed;
    return met ? "met" : "MISS";
  };
  std::printf("| %-44s | %-12s | %-26s | %-6s | %-28s | %-4s |\n", "figure", "kesp-receive",
              "baseline", "ratio", "goal", "");
  // Each run of dashes is its column's width plus the two spaces around it: 44 + 2 = 46, 12 + 2 =
  // 14, and so on.
  std::printf("|%s|%s|%s|%s|%s|%s|\n", std::string(46, '-').c_str(), std::string(14, '-').c_str(),
              std::string(28, '-').c_str(), std::string(8, '-').c_str(),
              std::string(30, '-').c_str(), std::string(6, '-').c_str());
  if (small) {
    // A tuned baseline that wrote nothing gives a ratio of 0, which counts as a missed goal.
    const double rate_ratio = tuned.Rate() > 0 ? kesp.Rate() / tuned.Rate() : 0;
    Row("150 B, 3 senders, to a file: records/s", Format("%.0f", kesp.Rate()),
        Format("%.0f (rsyslog tuned)", tuned.Rate()), Format("%.2f", rate_ratio), ">= 1.2 x tuned",
        verdict(rate_ratio >= 1.2));
    Row("150 B, 3 senders, to a file: records/s", Format("%.0f", kesp.Rate()),
        Format("%.0f (rsyslog stock)", stock.Rate()),
        Format("%.2f", stock.Rate() > 0 ? kesp.Rate() / stock.Rate() : 0), "", "");
    if (library.written > 0) {
      Row("150 B, 3 senders: records/s", Format("%.0f", kesp.Rate()),
          Format("%.0f (library alone)", library.Rate()),
          Format("%.2f", library.Rate() > 0 ? kesp.Rate() / library.Rate() : 0), "", "");
    }
    // The 0.01 is in percentage points, so that a tiny difference between two nearly lossless runs
    // is not a miss.
    Row("150 B, 3 senders, to a file: lost", Format("%.2f %%", kesp.Lost()),
        Format("%.2f %% (rsyslog tuned)", tuned.Lost()), "", "<= tuned's loss",
        verdict(kesp.Lost() <= tuned.Lost() + 0.01));
    Row("150 B, 3 senders, to a file: lost", Format("%.2f %%", kesp.Lost()),
        Format("%.2f %% (rsyslog stock)", stock.Lost()), "", "", "");
    const double cpu_ratio =
        stock.CpuUsPerRecord() > 0 ? kesp.CpuUsPerRecord() / stock.CpuUsPerRecord() : 0;
    Row("150 B, 3 senders, to a file: CPU us/record", Format("%.2f", kesp.CpuUsPerRecord()),
        Format("%.2f (rsyslog stock)", stock.CpuUsPerRecord()), Format("%.2f", cpu_ratio),
        "<= stock's", verdict(cpu_ratio <= 1.0));
    if (library.written > 0) {
      Row("150 B, 3 senders: lost", Format("%.2f %%", kesp.Lost()),
          Format("%.2f %% (library alone)", library.Lost()), "", "", "");
      Row("150 B, 3 senders: CPU us/record", Format("%.2f", kesp.CpuUsPerRecord()),
          Format("%.2f (library alone)", library.CpuUsPerRecord()),
          Format("%.2f", library.CpuUsPerRecord() > 0
                             ? kesp.CpuUsPerRecord() / library.CpuUsPerRecord()
                             : 0),
          "", "");
    }
    Row("150 B, 3 senders, to a file: CPU us/record", Format("%.2f", kesp.CpuUsPerRecord()),
        Format("%.2f (rsyslog tuned)", tuned.CpuUsPerRecord()),
        Format("%.2f",
               tuned.CpuUsPerRecord() > 0 ? kesp.CpuUsPerRecord() / tuned.CpuUsPerRecord() : 0),
        "", "");
  }
  if (big) {
    const double mb = 1e6;
    const double big_ratio = raw_big.Rate() > 0 ? kesp_big.Rate() / raw_big.Rate() : 0;
    Row("1 MB at 1 GB/s offered, to a file: MB/s", Format("%.0f", kesp_big.Rate() / mb),
        Format("%.0f (raw, 40 KB writes)", raw_big.Rate() / mb), Format("%.2f", big_ratio),
        ">= 0.9 x raw", verdict(big_ratio >= 0.9));
    // Demands byte-for-byte equal totals rather than a rounded percentage, and a non-zero amount
    // sent, so a run that never started cannot meet the goal.
    Row("1 MB at 1 GB/s offered, to a file: lost", Format("%.2f %%", kesp_big.Lost()), "", "",
        "0 %", verdict(kesp_big.written == kesp_big.sent && kesp_big.sent > 0));
  }
  std::printf("sent: kesp %" PRIu64 ", rsyslog stock %" PRIu64 ", tuned %" PRIu64
              " records; 1 MB: %" PRIu64 " of %" PRIu64 " bytes written\n",
              kesp.sent, stock.sent, tuned.sent, kesp_big.written, kesp_big.sent);
  std::printf("kesp-receive, 150 B: the library delivered %" PRIu64 " records (%" PRIu64
              " datagrams overflowed its queue), the file got %" PRIu64 "; 1 MB: delivered %" PRIu64
              " records (%" PRIu64 " datagrams overflowed)\n",
              kesp.delivered, kesp.overflowed, kesp.written, kesp_big.delivered,
              kesp_big.overflowed);
  std::printf("goals missed: %d\n", missed);
  // Missed goals do not change the exit status; a script has to read the line above.
  return 0;
}

}  // namespace
}  // namespace bench
}  // namespace kesp
}  // namespace qelto

int main(int argc, char** argv) {
  using namespace qelto::kesp::bench;
  std::string kesp_receive;
  std::string library_receiver;
  std::string rsyslogd = "/usr/sbin/rsyslogd";
  std::string work;
  double scale = 1.0;
  std::string only;
  // Options come in pairs of name and value; the bound keeps argv[i + 1] within the arguments.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--kesp-receive") {
      kesp_receive = argv[i + 1];
    } else if (arg == "--library-receiver") {
      library_receiver = argv[i + 1];
    } else if (arg == "--rsyslogd") {
      rsyslogd = argv[i + 1];
    } else if (arg == "--work") {
      work = argv[i + 1];
    } else if (arg == "--scale") {
      scale = std::atof(argv[i + 1]);
    } else if (arg == "--only") {
      only = argv[i + 1];
    }
  }
  // atof gives 0 for text that is not a number, so a malformed scale is refused here too.
  if (kesp_receive.empty() || work.empty() || scale <= 0) {
    std::fprintf(
        stderr,
        "usage: kesp_bench_collector --kesp-receive PATH --work DIR [--library-receiver PATH] "
        "[--rsyslogd PATH] "
        "[--scale F] [--only small|big]\n");
    return 2;
  }
  // Checked before any process is started or datagram sent.
  if (!InPrivateNetworkNamespace()) {
    std::fprintf(stderr, "kesp_bench_collector: run me inside a private network namespace\n");
    return 2;
  }
  return CollectorBench(kesp_receive, library_receiver, rsyslogd, work, scale, only).Run();
}
