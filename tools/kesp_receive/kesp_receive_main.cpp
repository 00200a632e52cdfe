// kesp-receive: receives the log records addressed to it and prints them.
//
// Built like any program that uses the library: only the public header and
// the shared library, plus the kesp logging facility for the diagnostics.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kesp/qelto_log.h"
#include "kesp_receive/record_format.h"
#include "kesp_receiver/kesp_receiver.h"
#include "tool_support/cli.h"

namespace qelto {
namespace kesp {
namespace tools {
namespace {

constexpr char kProgram[] = "kesp-receive";
// The kesp module under which the library logs.
constexpr char kLibraryLogModule[] = "kesp_receiver";

constexpr char kUsage[] = R"(usage: kesp-receive [OPTION]...
Receive the log records that kesp log senders address to this receiver and
print each one as it arrives.  Runs until SIGINT or SIGTERM (Ctrl-C), or until
--count or --duration is reached; the receiver then stops cleanly and sends
its final heartbeat.

Identity (passed to the receiver as given; empty picks the library default):
  --id IP:PID          log source to ask for (default "", i.e. "0.0.0.0:0")
  --module NAME        log module to ask for (default "default")
  --host-ip ADDRESS    this host's IPv4 address to announce (default: the
                       first IPv4 interface that is up and multicast-capable)

Limits (KespReceiverOptions; default 64 MiB each):
      --max-pending-bytes N  memory held by incomplete payloads in all
      --max-record-bytes N   the largest record taken

Output:
  -f, --format FORMAT  text  one line per record; newline, tab, CR and
                             backslash as \n \t \r \\, other control bytes
                             and bytes that are not UTF-8 as \xNN (default)
                       json  one JSON object per line:
                             {"time":"<UTC receive time>","len":N,"text":"..."}
                             or "base64":"..." instead of "text" when the
                             record is not valid UTF-8
                       raw   the record's bytes exactly, nothing added
  -n, --count N        stop after N records
  -d, --duration SECS  stop after SECS seconds (fractions allowed)
  -q, --quiet          no diagnostics on stderr once the receiver runs
      --stats          at exit, print the receiver's counters on stderr, one
                       "name value" line each (even with --quiet)
  -h, --help           show this help

Records go to stdout, one write per record.  Diagnostics (the library's
error messages, start and end notes) go to stderr.

Exit status: 0 after a clean stop, 1 when the receiver cannot start (the
reason is printed), 2 for a bad option.
)";

struct Options {
  std::string id;
  std::string module = "default";
  std::string host_ip;
  RecordFormat format = RecordFormat::kText;
  uint64_t count = 0;     // 0: no limit
  double duration = 0.0;  // 0: no limit
  bool quiet = false;
  bool stats = false;
  kesp_receiver::KespReceiverOptions limits;
};

// Parses argv into `options`: 0 to go on, -1 after --help, 2 after
// printing what is wrong.
int ParseOptions(int argc, char** argv, Options* options) {
  enum { kId = 256, kModule, kHostIp, kStats, kMaxPending, kMaxRecord };
  static const option kLongOptions[] = {
      {"id", required_argument, nullptr, kId},
      {"module", required_argument, nullptr, kModule},
      {"host-ip", required_argument, nullptr, kHostIp},
      {"format", required_argument, nullptr, 'f'},
      {"count", required_argument, nullptr, 'n'},
      {"duration", required_argument, nullptr, 'd'},
      {"quiet", no_argument, nullptr, 'q'},
      {"stats", no_argument, nullptr, kStats},
      {"max-pending-bytes", required_argument, nullptr, kMaxPending},
      {"max-record-bytes", required_argument, nullptr, kMaxRecord},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  auto handle = [options](int code, const std::string& value) -> std::string {
    switch (code) {
      case kId:
        options->id = value;
        break;
      case kModule:
        options->module = value;
        break;
      case kHostIp:
        options->host_ip = value;
        break;
      case 'f':
        if (!ParseRecordFormat(value, &options->format)) {
          return "unknown format '" + value + "' (text, json or raw)";
        }
        break;
      case 'n':
        if (!ParseUint64(value, 1, std::numeric_limits<uint64_t>::max(), &options->count)) {
          return "--count needs a whole number of at least 1, not '" + value + "'";
        }
        break;
      case 'd':
        // Up to a year, which keeps every conversion to milliseconds exact.
        if (!ParseDouble(value, 0.001, 366.0 * 86400, &options->duration)) {
          return "--duration needs a number of seconds above 0, not '" + value + "'";
        }
        break;
      case 'q':
        options->quiet = true;
        break;
      case kStats:
        options->stats = true;
        break;
      case kMaxPending:
        if (!ParseUint64(value, 1, std::numeric_limits<uint64_t>::max(),
                         &options->limits.max_pending_bytes)) {
          return "--max-pending-bytes needs a whole number of at least 1, not '" + value + "'";
        }
        break;
      case kMaxRecord:
        if (!ParseUint64(value, 1, std::numeric_limits<uint64_t>::max(),
                         &options->limits.max_record_bytes)) {
          return "--max-record-bytes needs a whole number of at least 1, not '" + value + "'";
        }
        break;
    }
    return "";
  };
  return ParseCommandLine(argc, argv, kProgram, kUsage, "f:n:d:qh", kLongOptions, handle);
}

// Receives the records from the library's delivery threads (two may call at
// once) and writes each whole, in one write, under one lock.
class RecordPrinter {
 public:
  RecordPrinter(RecordFormat format, uint64_t limit, StopRequest* stop)
      : format_(format), limit_(limit), stop_(stop) {}

  RecordPrinter(const RecordPrinter&) = delete;
  RecordPrinter& operator=(const RecordPrinter&) = delete;

  void Print(const std::string& record) {
    std::string timestamp =
        format_ == RecordFormat::kJson ? UtcTimestamp(std::chrono::system_clock::now()) : "";
    std::string out = FormatRecord(format_, record, timestamp);
    std::lock_guard<std::mutex> lock(mutex_);
    // Records that arrive after the limit, or after output failed, are
    // dropped: the main thread is already stopping the receiver.
    if (output_failed_ || (limit_ != 0 && printed_ >= limit_)) return;
    if (!WriteAll(STDOUT_FILENO, out.data(), out.size())) {
      output_failed_ = true;
      stop_->Raise();
      return;
    }
    ++printed_;
    if (limit_ != 0 && printed_ == limit_) stop_->Raise();
  }

  uint64_t printed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return printed_;
  }
  bool output_failed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return output_failed_;
  }

 private:
  const RecordFormat format_;
  const uint64_t limit_;
  StopRequest* const stop_;
  std::mutex mutex_;
  // mutex_ guards the following.
  uint64_t printed_ = 0;
  bool output_failed_ = false;
};

// Takes the library's diagnostics from the kesp logging facility: while the
// receiver starts they are kept, to explain a failed start; afterwards they
// go to stderr unless quiet.
class DiagnosticSink {
 public:
  DiagnosticSink() {
    QeltoLog::Instance().SetSink([this](const LogRecord& record) { Take(record.message); });
  }
  ~DiagnosticSink() { QeltoLog::Instance().SetSink(nullptr); }

  DiagnosticSink(const DiagnosticSink&) = delete;
  DiagnosticSink& operator=(const DiagnosticSink&) = delete;

  // Ends the start phase; returns what was said during it.
  std::vector<std::string> FinishStart(bool quiet) {
    std::lock_guard<std::mutex> lock(mutex_);
    starting_ = false;
    quiet_ = quiet;
    return std::move(start_messages_);
  }

 private:
  void Take(const std::string& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (starting_) {
      start_messages_.push_back(message);
    } else if (!quiet_) {
      fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
    }
  }

  std::mutex mutex_;
  // mutex_ guards the following.
  bool starting_ = true;
  bool quiet_ = false;
  std::vector<std::string> start_messages_;
};

void PrintStatistics(const kesp_receiver::KespReceiverStatistics& s) {
  const std::pair<const char*, uint64_t> counters[] = {
      {"datagrams_received", s.datagrams_received},
      {"bytes_received", s.bytes_received},
      {"datagrams_overflowed", s.datagrams_overflowed},
      {"datagrams_refused", s.datagrams_refused},
      {"refused_no_data", s.refused_no_data},
      {"refused_too_short", s.refused_too_short},
      {"refused_bad_header", s.refused_bad_header},
      {"refused_bad_version", s.refused_bad_version},
      {"refused_bad_type", s.refused_bad_type},
      {"refused_bad_total_length", s.refused_bad_total_length},
      {"refused_bad_end_byte", s.refused_bad_end_byte},
      {"refused_bad_domain_length", s.refused_bad_domain_length},
      {"refused_bad_extension_length", s.refused_bad_extension_length},
      {"refused_bad_data_length", s.refused_bad_data_length},
      {"datagrams_other_domain", s.datagrams_other_domain},
      {"datagrams_wrong_type", s.datagrams_wrong_type},
      {"duplicate_packets", s.duplicate_packets},
      {"late_packets", s.late_packets},
      {"invalid_packets", s.invalid_packets},
      {"oversized_packets", s.oversized_packets},
      {"packets_over_budget", s.packets_over_budget},
      {"payloads_completed", s.payloads_completed},
      {"payloads_expired", s.payloads_expired},
      {"payloads_evicted", s.payloads_evicted},
      {"records_delivered", s.records_delivered},
      {"packets_sent", s.packets_sent},
      {"bytes_sent", s.bytes_sent},
      {"requests_sent", s.requests_sent},
      {"requests_over_budget", s.requests_over_budget},
      {"requests_received", s.requests_received},
      {"requests_answered", s.requests_answered},
      {"packets_resent", s.packets_resent},
      {"requested_packets_not_cached", s.requested_packets_not_cached},
      {"send_failures", s.send_failures},
      {"payloads_unassembled", s.payloads_unassembled},
      {"callback_exceptions", s.callback_exceptions},
  };
  std::string out;
  for (const auto& counter : counters) {
    out += std::string(counter.first) + " " + std::to_string(counter.second) + "\n";
  }
  // One write, so that the block is not interleaved with other output.
  WriteAll(STDERR_FILENO, out.data(), out.size());
}

int Run(int argc, char** argv) {
  Options options;
  int parsed = ParseOptions(argc, argv, &options);
  if (parsed != 0) return parsed < 0 ? 0 : parsed;

  StopRequest stop;
  stop.InstallSignalHandlers();
  // Per-module levels decide from now on, so that --quiet can later silence
  // the library through the facility's locked module table; the global
  // level itself must not change once library threads read it.
  QeltoLog::global_level_ = kLogByModule;
  DiagnosticSink diagnostics;
  RecordPrinter printer(options.format, options.count, &stop);
  kesp_receiver::KespReceiver receiver([&printer](std::string record) { printer.Print(record); },
                                       options.id, options.module, options.host_ip, options.limits);

  bool started = receiver.StartReceiver();
  std::vector<std::string> start_messages = diagnostics.FinishStart(options.quiet);
  if (!started) {
    std::string reason;
    for (const std::string& message : start_messages) {
      reason += (reason.empty() ? "" : "; ") + message;
    }
    fprintf(stderr, "%s: cannot start the receiver: %s\n", kProgram,
            reason.empty() ? "no reason given" : reason.c_str());
    return 1;
  }
  if (options.quiet) {
    // Only fatal records of the library's module pass now: its errors are
    // not even formatted.
    QeltoLog::Instance().SetModuleLevel(kLibraryLogModule, kLogFatal);
  } else {
    for (const std::string& message : start_messages) {
      fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
    }
    fprintf(stderr, "%s: receiving (id \"%s\", module \"%s\", host ip \"%s\"); Ctrl-C stops\n",
            kProgram, options.id.c_str(), options.module.c_str(), options.host_ip.c_str());
  }

  auto timeout = options.duration > 0
                     ? std::chrono::milliseconds(static_cast<int64_t>(options.duration * 1000))
                     : std::chrono::milliseconds(-1);
  stop.WaitFor(timeout);
  // Stopping here, on the main thread, sends the final heartbeat and ends
  // every library thread; no record is printed after it returns.
  receiver.StopReceiver();
  if (options.stats) PrintStatistics(receiver.GetStatistics());

  if (!options.quiet && !printer.output_failed()) {
    int signal_number = stop.signal_number();
    fprintf(stderr, "%s: stopped%s after %llu record(s)\n", kProgram,
            signal_number != 0 ? " by signal" : "",
            static_cast<unsigned long long>(printer.printed()));
  }
  return 0;
}

}  // namespace
}  // namespace tools
}  // namespace kesp
}  // namespace qelto

int main(int argc, char** argv) { return qelto::kesp::tools::Run(argc, argv); }
