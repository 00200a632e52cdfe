// kesp-send: a log sender for tests and demos.  It joins the group, learns
// the live receivers from their heartbeats and sends them log records (the
// lines of its standard input, whole files, or generated records) over the
// group or to each receiver's unicast port, answering their retransmission
// requests.  Built on the library's transport and messages.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "kesp/qelto_log.h"
#include "kesp_receiver/kesp_receiver_impl.h"
#include "kesp_send/payload_recipients.h"
#include "kesp_send/receiver_table.h"
#include "sink/messages/heartbeat_message.h"
#include "sink/messages/log_content_message.h"
#include "sink/raw_socket/com_raw_socket.h"
#include "sink/raw_socket/connection/udp_connection/udp_server_impl/udp_server_unix.h"
#include "tool_support/cli.h"

namespace qelto {
namespace kesp {
namespace tools {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kProgram[] = "kesp-send";
// The kesp module under which the library logs.
constexpr char kLibraryLogModule[] = "kesp_receiver";

// While packets are withheld, payloads leave at least this far apart: five
// payloads (all the transport keeps for answering requests) then span
// 200 ms, longer than a receiver keeps asking for a stalled payload.
constexpr std::chrono::milliseconds kLossyPayloadGap{40};
// A heartbeat period and room for its delivery: by then every live
// receiver has announced itself.
constexpr std::chrono::milliseconds kAllHeartbeatsHeard{1200};
// How often waits look at the receiver table again.
constexpr std::chrono::milliseconds kPollStep{20};
// Largest record: far below what the packet numbering allows, and more than
// any log line.
constexpr uint64_t kMaxRecordSize = 64ull << 20;

constexpr char kUsage[] = R"(usage: kesp-send [OPTION]...
Send log records to the kesp receivers on this network.  Joins the group
224.0.0.88:18888, learns the live receivers from their heartbeats (one
stopping, or silent for 3 s, is forgotten), and sends each record to every
live receiver, or to those named by --to.

Records (one source):
  (default)              each line of standard input, without its newline
  --file PATH            the whole file as one record (at most 64 MiB);
                         repeat for more
  -n, --count N          N generated records ("record I/N " and filler)
  -s, --size BYTES       size of each generated record (default 100)
  -r, --rate PER_SECOND  records per second (default: as fast as possible)

Where to:
  --to TARGET            only the receiver(s) with this UUID, IPv4 address,
                         or IP:PORT; repeat for more
  --via group|unicast    send over the multicast group (default), or to each
                         receiver's own address and port from its heartbeat
  --host-ip ADDRESS      this host's address, written into every packet so
                         receivers know where to ask for missing packets
                         (default: the first IPv4 interface that is up and
                         multicast-capable)
  --wait-receivers SECS  wait at most SECS for the receivers (default 5)
  --min-receivers N      how many matching receivers to wait for (default 1)
  --list                 print the live (matching) receivers on stdout, one
                         per line, and exit: once every receiver has had the
                         time for a heartbeat (1.2 s) and --min-receivers
                         are known, or after --wait-receivers
  --source-id IP:PID     the source the records come from: only receivers
                         asking for it, or for any ("0.0.0.0:0"), get them
  --module NAME          the module the records belong to: only receivers
                         asking for it ("default" has the key 0), or for any
                         (the empty module name), get them

Loss and recovery:
  --drop-percent P       withhold P% of the packets on their first
                         transmission, spread evenly (never the last packet
                         of a payload, so receivers learn of every payload);
                         receivers ask again and get them.  While withholding,
                         payloads leave at least 40 ms apart.
  --repeat-last N        send the last packet of every payload N more times
                         (at most 10), 5 ms apart, so that a payload whose
                         every packet is lost on a lossy network still
                         reaches its receivers (they ask for the rest).  For
                         receivers that drop copies of payloads they have
                         delivered, as kesp_receiver does (default 0)
  --linger SECS          keep answering requests this long after the last
                         send (default 1)
  --slice-size N         payload bytes per packet, 1 to 40000 (default
                         40000); 1400 keeps every packet within a 1500-byte
                         MTU, so that no packet travels as IP fragments

  -q, --quiet            no diagnostics but this program's errors and the
                         summary (none of the library's)
  -h, --help             show this help
  -V, --version          show the version

A summary (receivers seen, records, bytes, packets sent, withheld and
repeated, retransmission requests received, packets resent, requests sent)
goes to stderr at the end.  A sender takes no records: it asks nobody for
the packets of log records, its own or other senders'.

Exit status: 0 when done, 1 when no receiver came within --wait-receivers,
a --file cannot be read or is too large, --host-ip is not an address of
this host, or the transport cannot start, 2 for a bad option.
)";

enum class Via { kGroup, kUnicast };

struct Options {
  std::vector<std::string> files;
  uint64_t count = 0;  // 0: not generating
  uint64_t size = 100;
  double rate = 0.0;  // 0: unpaced
  std::vector<std::string> targets;
  Via via = Via::kGroup;
  std::string host_ip;
  double wait_receivers = 5.0;
  uint64_t min_receivers = 1;
  bool list = false;
  RecordOrigin origin;
  double drop_percent = 0.0;
  uint64_t repeat_last = 0;
  uint64_t slice_size = ComRawSocket::kMaxSliceSize;
  double linger = 1.0;
  bool quiet = false;
};

std::chrono::milliseconds Seconds(double seconds) {
  return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
}

// Parses argv into `options`: 0 to go on, -1 after --help, 2 after
// printing what is wrong.
int ParseOptions(int argc, char** argv, Options* options) {
  enum {
    kFile = 256,
    kTo,
    kVia,
    kHostIp,
    kWaitReceivers,
    kMinReceivers,
    kList,
    kDrop,
    kRepeatLast,
    kLinger,
    kSourceId,
    kModule,
    kSliceSize
  };
  static const option kLongOptions[] = {
      {"file", required_argument, nullptr, kFile},
      {"count", required_argument, nullptr, 'n'},
      {"size", required_argument, nullptr, 's'},
      {"rate", required_argument, nullptr, 'r'},
      {"to", required_argument, nullptr, kTo},
      {"via", required_argument, nullptr, kVia},
      {"host-ip", required_argument, nullptr, kHostIp},
      {"wait-receivers", required_argument, nullptr, kWaitReceivers},
      {"min-receivers", required_argument, nullptr, kMinReceivers},
      {"list", no_argument, nullptr, kList},
      {"drop-percent", required_argument, nullptr, kDrop},
      {"repeat-last", required_argument, nullptr, kRepeatLast},
      {"linger", required_argument, nullptr, kLinger},
      {"source-id", required_argument, nullptr, kSourceId},
      {"module", required_argument, nullptr, kModule},
      {"slice-size", required_argument, nullptr, kSliceSize},
      {"quiet", no_argument, nullptr, 'q'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  constexpr double kMaxSeconds = 366.0 * 86400;
  auto handle = [options](int code, const std::string& value) -> std::string {
    switch (code) {
      case kFile:
        options->files.push_back(value);
        break;
      case 'n':
        if (!ParseUint64(value, 1, std::numeric_limits<uint32_t>::max(), &options->count)) {
          return "--count needs a whole number of at least 1, not '" + value + "'";
        }
        break;
      case 's':
        if (!ParseUint64(value, 0, kMaxRecordSize, &options->size)) {
          return "--size needs a number of bytes up to " + std::to_string(kMaxRecordSize) +
                 ", not '" + value + "'";
        }
        break;
      case 'r':
        if (!ParseDouble(value, 0.001, 1e6, &options->rate)) {
          return "--rate needs a number of records per second above 0, not '" + value + "'";
        }
        break;
      case kTo:
        if (value.empty()) return "--to needs a UUID, an IPv4 address or IP:PORT";
        options->targets.push_back(value);
        break;
      case kVia:
        if (value == "group") {
          options->via = Via::kGroup;
        } else if (value == "unicast") {
          options->via = Via::kUnicast;
        } else {
          return "--via is group or unicast, not '" + value + "'";
        }
        break;
      case kHostIp:
        if (!kesp_receiver::IsValidIp(value)) {
          return "--host-ip needs an IPv4 address, not '" + value + "'";
        }
        options->host_ip = value;
        break;
      case kWaitReceivers:
        if (!ParseDouble(value, 0.0, kMaxSeconds, &options->wait_receivers)) {
          return "--wait-receivers needs a number of seconds, not '" + value + "'";
        }
        break;
      case kMinReceivers:
        if (!ParseUint64(value, 1, 1000, &options->min_receivers)) {
          return "--min-receivers needs a number from 1 to 1000, not '" + value + "'";
        }
        break;
      case kList:
        options->list = true;
        break;
      case kDrop:
        if (!ParseDouble(value, 0.0, 100.0, &options->drop_percent)) {
          return "--drop-percent needs a number from 0 to 100, not '" + value + "'";
        }
        break;
      case kRepeatLast:
        if (!ParseUint64(value, 0, ComRawSocket::kMaxLastPacketRepeats, &options->repeat_last)) {
          return "--repeat-last needs a number from 0 to " +
                 std::to_string(ComRawSocket::kMaxLastPacketRepeats) + ", not '" + value + "'";
        }
        break;
      case kLinger:
        if (!ParseDouble(value, 0.0, kMaxSeconds, &options->linger)) {
          return "--linger needs a number of seconds, not '" + value + "'";
        }
        break;
      case kSliceSize:
        if (!ParseUint64(value, 1, ComRawSocket::kMaxSliceSize, &options->slice_size)) {
          return "--slice-size needs a number from 1 to " +
                 std::to_string(ComRawSocket::kMaxSliceSize) + ", not '" + value + "'";
        }
        break;
      case 'q':
        options->quiet = true;
        break;
      case kSourceId: {
        // As a receiver splits the id it asks for: at the last colon.
        size_t colon = value.rfind(':');
        if (colon == std::string::npos || !kesp_receiver::IsValidIp(value.substr(0, colon)) ||
            !kesp_receiver::IsNumber(value.substr(colon + 1)) || value.size() > 26) {
          return "--source-id needs IP:PID (at most 26 characters), not '" + value + "'";
        }
        options->origin.source_id = value;
        break;
      }
      case kModule:
        if (value.empty()) return "--module needs a module name";
        options->origin.has_module = true;
        options->origin.module_key = kesp_receiver::ModuleKey(value);
        break;
    }
    return "";
  };
  int parsed = ParseCommandLine(argc, argv, kProgram, kUsage, "n:s:r:qhV", kLongOptions, handle);
  if (parsed != 0) return parsed;
  if (!options->files.empty() && options->count != 0) {
    fprintf(stderr, "%s: --file and --count are two sources of records; give one\n%s", kProgram,
            kUsage);
    return 2;
  }
  return 0;
}

// Notes for people on stderr, from the main thread and the transport's
// delivery threads alike.
class Notes {
 public:
  explicit Notes(bool quiet) : quiet_(quiet) {}

  Notes(const Notes&) = delete;
  Notes& operator=(const Notes&) = delete;

  void Info(const std::string& text) {
    if (!quiet_) Error(text);
  }
  void Error(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    fprintf(stderr, "%s: %s\n", kProgram, text.c_str());
  }

 private:
  const bool quiet_;
  std::mutex mutex_;  // keeps lines from two threads apart
};

// Installs a sink of the kesp logging facility for its lifetime.  Must be
// destroyed after every library object that may log.
class LogSinkScope {
 public:
  explicit LogSinkScope(LogSink sink) { QeltoLog::Instance().SetSink(std::move(sink)); }
  ~LogSinkScope() { QeltoLog::Instance().SetSink(nullptr); }

  LogSinkScope(const LogSinkScope&) = delete;
  LogSinkScope& operator=(const LogSinkScope&) = delete;
};

// Yields the records one by one; false when there are no more.
using RecordSource = std::function<bool(std::string*)>;

RecordSource GeneratedRecords(uint64_t count, uint64_t size) {
  auto next = std::make_shared<uint64_t>(0);
  return [count, size, next](std::string* record) {
    if (*next >= count) return false;
    ++*next;
    std::string text = "record " + std::to_string(*next) + "/" + std::to_string(count) + " ";
    static const char kFiller[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    while (text.size() < size) text += kFiller[text.size() % (sizeof(kFiller) - 1)];
    text.resize(size);
    *record = std::move(text);
    return true;
  };
}

// Lines of standard input, read without blocking a stop request.
RecordSource StdinLines(StopRequest* stop) {
  struct State {
    std::string pending;
    bool eof = false;
  };
  auto state = std::make_shared<State>();
  return [state, stop](std::string* record) {
    for (;;) {
      size_t newline = state->pending.find('\n');
      if (newline != std::string::npos) {
        record->assign(state->pending, 0, newline);
        state->pending.erase(0, newline + 1);
        return true;
      }
      if (state->eof) {
        if (state->pending.empty()) return false;
        *record = std::move(state->pending);  // a last line without newline
        state->pending.clear();
        return true;
      }
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {stop->fd(), POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (fds[1].revents != 0) return false;
      char buffer[65536];
      ssize_t n = read(STDIN_FILENO, buffer, sizeof(buffer));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        state->eof = true;
      } else {
        state->pending.append(buffer, static_cast<size_t>(n));
      }
    }
  };
}

// Reads a whole file as one record; "" when it worked, otherwise why not.
std::string ReadFile(const std::string& path, std::string* bytes) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  struct stat st = {};
  std::string problem;
  if (fstat(fd, &st) != 0) {
    problem = std::strerror(errno);
  } else if (S_ISDIR(st.st_mode)) {
    problem = "it is a directory";
  } else if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > kMaxRecordSize) {
    problem = "it holds " + std::to_string(st.st_size) + " bytes, more than the " +
              std::to_string(kMaxRecordSize) + " of the largest record";
  }
  bytes->clear();
  char buffer[65536];
  while (problem.empty()) {
    ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      problem = std::strerror(errno);
    } else if (n == 0) {
      break;
    } else if (bytes->size() + static_cast<size_t>(n) > kMaxRecordSize) {
      // Not a regular file, so its size was not known up front.
      problem = "it holds more than the " + std::to_string(kMaxRecordSize) +
                " bytes of the largest record";
    } else {
      bytes->append(buffer, static_cast<size_t>(n));
    }
  }
  close(fd);
  return problem;
}

// Withholds `percent` of the packets on their first transmission, spread
// evenly by carrying the fraction over from packet to packet.  The last
// packet of every payload always goes, so no payload is withheld whole: a
// receiver that got none of its packets would not know to ask for them.
// Called on the sending thread only.
class Withholder {
 public:
  explicit Withholder(double percent) : percent_(percent), credit_(100.0 - percent) {}

  bool Keep(const RawSocketNormalData& packet) {
    if (packet.pack_id + 1 >= packet.pack_num) return true;
    credit_ += percent_;
    if (credit_ < 100.0) return true;
    credit_ -= 100.0;
    ++withheld_;
    return false;
  }

  uint64_t withheld() const { return withheld_; }

 private:
  const double percent_;
  double credit_;
  uint64_t withheld_ = 0;
};

std::vector<ReceiverInfo> Targets(ReceiverTable& table, const std::vector<std::string>& targets,
                                  const RecordOrigin& origin) {
  std::vector<ReceiverInfo> chosen;
  for (const ReceiverInfo& receiver : table.Live()) {
    bool wanted = targets.empty();
    for (const std::string& target : targets) wanted = wanted || TargetMatches(target, receiver);
    if (wanted && AsksFor(receiver, origin)) chosen.push_back(receiver);
  }
  return chosen;
}

// Forgets the receivers that fell silent, saying so.
void ExpireSilent(ReceiverTable& table, Notes& notes) {
  for (const ReceiverInfo& gone : table.Expire(Clock::now())) {
    notes.Info("receiver gone (silent): " + DescribeReceiver(gone));
  }
}

int Run(int argc, char** argv) {
  Options options;
  int parsed = ParseOptions(argc, argv, &options);
  if (parsed != 0) return parsed < 0 ? 0 : parsed;

  Notes notes(options.quiet);
  StopRequest stop;
  stop.InstallSignalHandlers();
  // The library's own diagnostics, through the kesp logging facility.
  // Per-module levels decide, so that --quiet silences them (a lossy run
  // makes thousands); the global level must not change once library
  // threads read it.
  QeltoLog::global_level_ = kLogByModule;
  if (options.quiet) QeltoLog::Instance().SetModuleLevel(kLibraryLogModule, kLogFatal);
  LogSinkScope sink([&notes](const LogRecord& record) { notes.Error(record.message); });

  std::vector<std::string> file_records;
  for (const std::string& path : options.files) {
    file_records.emplace_back();
    std::string problem = ReadFile(path, &file_records.back());
    if (!problem.empty()) {
      notes.Error("cannot read " + path + ": " + problem);
      return 1;
    }
  }
  RecordSource records;
  if (!options.files.empty()) {
    auto next = std::make_shared<size_t>(0);
    records = [&file_records, next](std::string* record) {
      if (*next >= file_records.size()) return false;
      *record = file_records[(*next)++];
      return true;
    };
  } else if (options.count != 0) {
    records = GeneratedRecords(options.count, options.size);
  } else {
    records = StdinLines(&stop);
  }

  // The same choice as a receiver makes: the first address, or the one
  // given if the host has it.
  std::string host_ip = options.host_ip;
  std::vector<std::string> host_ips = kesp_receiver::GetHostIps();
  if (host_ips.empty()) {
    notes.Error("no IPv4 interface is up and multicast-capable");
    return 1;
  }
  if (host_ip.empty()) {
    host_ip = host_ips.front();
  } else if (std::find(host_ips.begin(), host_ips.end(), host_ip) == host_ips.end()) {
    notes.Error("--host-ip " + host_ip +
                " is not the address of an interface of this host that is up and "
                "multicast-capable");
    return 1;
  }

  ReceiverTable table;
  auto on_payload = [&table, &notes](char* data, unsigned len) {
    // Everything that reaches a sender whole is a heartbeat or a log record
    // of some sender (our own come back over the group); only heartbeats
    // decode as one.
    HeartbeatMessage heartbeat;
    if (!heartbeat.Decode(std::string(data, len))) return;
    ReceiverInfo info;
    switch (table.Observe(heartbeat, Clock::now(), &info)) {
      case ReceiverTable::Change::kJoined:
        notes.Info("receiver joined: " + DescribeReceiver(info));
        break;
      case ReceiverTable::Change::kUpdated:
        notes.Info("receiver changed: " + DescribeReceiver(info));
        break;
      case ReceiverTable::Change::kLeft:
        notes.Info("receiver left (stopping): " + DescribeReceiver(info));
        break;
      case ReceiverTable::Change::kNone:
        break;
    }
  };

  GroupConnectionParam group;
  group.type = kUdpMulticast;
  group.ip = kesp_receiver::kGroupIp;
  group.port = kesp_receiver::kGroupPort;
  SingleConnectionParam single;
  single.ip = host_ip;
  single.use_port_range = true;
  single.port_range_begin = kesp_receiver::kSinglePortRangeBegin;
  single.port_range_end = kesp_receiver::kSinglePortRangeEnd;
  // Declared before the transport, which calls it, so it outlives it.
  Withholder withholder(options.drop_percent);
  PayloadRecipients recipients;
  auto transport =
      std::make_shared<ComRawSocket>(group, single, on_payload, kesp_receiver::kDomainName);
  const bool lossy = options.drop_percent > 0;
  if (lossy) {
    transport->SetSendFilter(
        [&withholder](const RawSocketNormalData& packet) { return withholder.Keep(packet); });
  }
  transport->SetLastPacketRepeats(static_cast<int>(options.repeat_last));
  transport->SetSliceSize(static_cast<int>(options.slice_size));
  // A sender takes no records: the payloads of log records on the group,
  // its own included, are dropped at their first packet instead of being
  // put together and their missing packets asked for.
  transport->SetNotForUsFilter([](const char* data, size_t len) {
    return LogContentMessage::StartsAsAddressedToOther(data, len, std::string());
  });
  // Requests are answered only to the live receiver a payload went to.
  transport->SetAnswerFilter(
      [&recipients, &table](const std::string& uuid, const UnicastPeer& requester) {
        return recipients.MayAnswer(uuid, requester.ip, requester.port, table.Live());
      });
  if (!transport->Init()) {
    notes.Error("cannot set up the transport (see the messages above)");
    return 1;
  }
  notes.Info("joined " + std::string(kesp_receiver::kGroupIp) + ":" +
             std::to_string(kesp_receiver::kGroupPort) + " as " + host_ip + ":" +
             std::to_string(transport->GetSinglePort()));

  // Wait for the receivers.  Every live receiver sends a heartbeat each
  // second, so --list knows them all once a little more than that passed.
  const Clock::time_point wait_start = Clock::now();
  const Clock::time_point wait_end = wait_start + Seconds(options.wait_receivers);
  const Clock::time_point all_heard = wait_start + kAllHeartbeatsHeard;
  for (;;) {
    ExpireSilent(table, notes);
    size_t matching = Targets(table, options.targets, options.origin).size();
    bool enough = matching >= options.min_receivers;
    if (enough && (!options.list || Clock::now() >= all_heard)) break;
    if (Clock::now() >= wait_end) break;
    if (stop.WaitFor(kPollStep)) return 1;
  }
  std::vector<ReceiverInfo> initial = Targets(table, options.targets, options.origin);
  if (options.list) {
    for (const ReceiverInfo& receiver : initial) printf("%s\n", DescribeReceiver(receiver).c_str());
    fflush(stdout);
  }
  if (initial.size() < options.min_receivers) {
    notes.Error("no receiver" + std::string(options.targets.empty() ? "" : " matching --to") +
                " within " + std::to_string(options.wait_receivers) + " s (" +
                std::to_string(initial.size()) + " of " + std::to_string(options.min_receivers) +
                ")");
    return 1;
  }
  if (options.list) return 0;

  uint64_t records_sent = 0;
  uint64_t records_unsent = 0;
  uint64_t payloads = 0;
  uint64_t bytes = 0;
  const Clock::time_point send_start = Clock::now();
  Clock::time_point last_payload;
  std::string record;
  for (uint64_t index = 0; !stop.Raised() && records(&record); ++index) {
    if (options.rate > 0) {
      auto due = send_start + std::chrono::microseconds(static_cast<int64_t>(
                                  static_cast<double>(index) * 1e6 / options.rate));
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now());
      if (wait.count() > 0 && stop.WaitFor(wait)) break;
    }
    ExpireSilent(table, notes);
    std::vector<ReceiverInfo> targets = Targets(table, options.targets, options.origin);
    if (targets.empty()) {
      ++records_unsent;
      continue;
    }
    for (const ReceiverInfo& target : targets) {
      LogContentMessage message;
      snprintf(message.uuid_, sizeof(message.uuid_), "%s", target.uuid.c_str());
      message.SetContent(record.data(), static_cast<uint32_t>(record.size()));
      std::string payload = message.Encode();
      if (lossy && payloads > 0) {
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
            last_payload + kLossyPayloadGap - Clock::now());
        if (wait.count() > 0) stop.WaitFor(wait);
      }
      std::string payload_uuid;
      if (options.via == Via::kGroup) {
        transport->GroupSend(payload.data(), static_cast<int>(payload.size()), &payload_uuid);
      } else {
        transport->SingleSend(payload.data(), static_cast<int>(payload.size()), target.ip,
                              target.port, &payload_uuid);
      }
      recipients.Sent(payload_uuid, target);
      last_payload = Clock::now();
      ++payloads;
      bytes += record.size();
    }
    ++records_sent;
  }
  // The transport answers requests on its own threads; give them time.
  if (!stop.Raised()) stop.WaitFor(Seconds(options.linger));

  ComRawSocket::Statistics stats = transport->GetStatistics();
  char summary[512];
  snprintf(summary, sizeof(summary),
           "receivers seen %zu, records sent %" PRIu64 " (%" PRIu64
           " with no receiver), payloads %" PRIu64 ", bytes %" PRIu64 ", packets sent %" PRIu64
           " (%" PRIu64 " withheld), requests received %" PRIu64 ", packets resent %" PRIu64
           ", packets repeated %" PRIu64 ", requests sent %" PRIu64,
           table.SeenCount(), records_sent, records_unsent, payloads, bytes, stats.packets_sent,
           withholder.withheld(), stats.requests_received, stats.packets_resent,
           stats.packets_repeated, stats.requests_sent);
  notes.Error(summary);
  return 0;
}

}  // namespace
}  // namespace tools
}  // namespace kesp
}  // namespace qelto

int main(int argc, char** argv) { return qelto::kesp::tools::Run(argc, argv); }
