// kesp-receive: receives the log records addressed to it and writes them to
// stdout or to a file.
//
// Built like any program that uses the library: only the public header and
// the shared library, plus the kesp logging facility for the diagnostics.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kesp/qelto_log.h"
#include "kesp_receive/batch_writer.h"
#include "kesp_receive/output_file.h"
#include "kesp_receive/record_format.h"
#include "kesp_receive/syslog_forwarder.h"
#include "kesp_receiver/kesp_receiver.h"
#include "tool_support/cli.h"

namespace qelto {
namespace kesp {
namespace tools {
namespace {

constexpr char kProgram[] = "kesp-receive";
// The kesp module under which the library logs.
constexpr char kLibraryLogModule[] = "kesp_receiver";

// Repeats numbers that are set elsewhere: the 8M of --forward-queue in Options, the 1 MiB, 10 ms
// and 16 MiB of BatchWriter::Limits, the 0.7 s drain in Run and the 10 s of LossReporter. A change
// to one of them needs a change here.
constexpr char kUsage[] = R"(usage: kesp-receive [OPTION]...
Receive the log records that kesp log senders address to this receiver and
write each one as it arrives: to stdout, or to a file that can rotate.  Runs
until SIGINT or SIGTERM (Ctrl-C), or until --count or --duration is reached;
the receiver then stops cleanly and sends its final heartbeat.  Records come
in the order their payloads completed, which need not be the order they were
sent in; the time on each one (when its last packet arrived, on this host's
clock) is there to sort by.

Identity (passed to the receiver as given; empty picks the library default):
  --id IP:PID          log source to ask for (default "", i.e. "0.0.0.0:0")
  --module NAME        log module to ask for (default "default")
  --host-ip ADDRESS    this host's IPv4 address to announce (default: the
                       first IPv4 interface that is up and multicast-capable)

Limits (KespReceiverOptions; default 64 MiB each):
      --max-pending-bytes N  memory held by incomplete payloads in all
      --max-record-bytes N   the largest record taken

Output:
  -f, --format FORMAT  text    one line per record: the UTC time its last
                               packet arrived, a space, the sender as
                               IP:PORT (as its packets name it; "-" when
                               not known), a space, the record with
                               newline, tab, CR and backslash as
                               \n \t \r \\, other control bytes and bytes
                               that are not UTF-8 as \xNN (default)
                       json    one JSON object per line: "time" (the last
                               packet's arrival), "first_time" (the
                               first's), "sender" and "source" (the
                               address the packets name, and the one the
                               first packet's datagram came from, as
                               "IP:PORT" or null), "uuid" (the payload's),
                               "packets", "repaired" (true when missing
                               packets were asked for again), "len", and
                               "text", or "base64" instead when the record
                               is not valid UTF-8
                       raw     the record's bytes exactly, nothing added
                               (byte-exact for a single record only)
                       framed  per record a 12-byte header (its length, 4
                               bytes, and its last packet's arrival in
                               microseconds since 1970, 8 bytes, both
                               big-endian), then its bytes; any number of
                               records stay byte-exact, and --read turns
                               them back (without the origin)
  -o, --output FILE    append to FILE instead of stdout; SIGHUP reopens it
                       (for logrotate)
      --rotate-size SIZE  with --output: before a record would take FILE
                       past SIZE bytes (k, M, G allowed), FILE becomes
                       FILE.1, FILE.1 becomes FILE.2 and so on; no record is
                       ever split
      --rotate-keep N  how many rotated files to keep (default 5; 0 keeps
                       none)
      --forward URL    send each record to a syslog server as an RFC 5424
                       message (the sender as HOSTNAME; its payload uuid,
                       source, packets and repaired as structured data
                       [kesp@32473 ...]): syslog+udp://HOST:PORT, or
                       syslog+tcp://HOST:PORT (octet counting; the
                       connection is made again when it breaks, and what
                       the server had not acknowledged is sent again).
                       Without --output, nothing is written locally
      --forward-queue SIZE  how much may wait for the server (default 8M);
                       records beyond it are dropped and counted
      --read FILE      no network: read the framed records in FILE ("-" for
                       stdin) and write them in --format
  -n, --count N        stop after N records
  -d, --duration SECS  stop after SECS seconds (fractions allowed)
  -q, --quiet          no diagnostics on stderr once the receiver runs, but
                       write errors
      --stats          at exit, print the counters on stderr, one "name
                       value" line each (even with --quiet)
      --stats-interval SECS  every SECS seconds, print on stderr how the
                       counters changed
  -h, --help           show this help
  -V, --version        show the version

Records are written in batches: a batch goes out when it holds 1 MiB, or
10 ms after its first record, so a record is written within about 10 ms.
When the output cannot keep up, up to 16 MiB wait; beyond that the receiver
waits for the output.  On a stop, what is waiting is written for up to
0.7 s; what the output does not take by then is dropped and counted.
Write errors (a full disk, say) are reported on stderr, counted, and the
records of the failed write are lost; a closed pipe on stdout ends the
program as a stop does.  Diagnostics (the library's error messages, start
and end notes, payloads that expired or datagrams that overflowed, at most
every 10 s) go to stderr.

Exit status: 0 after a clean stop, 1 when the receiver cannot start (the
reason is printed), when records were lost to write errors, or when --read
cannot read its file, 2 for a bad option.
)";

// What the command line asked for, with the defaults in place before parsing. Empty strings and
// zeros double as "not given". That works because the parser refuses an empty --output or --read
// and a --count or --duration of 0, so such a value can't come from the user. The id, module and
// host ip may be empty and go to the receiver as they are.
struct Options {
  std::string id;
  std::string module = "default";
  std::string host_ip;
  RecordFormat format = RecordFormat::kText;
  std::string output;  // empty: stdout
  Rotation rotation;
  // Kept apart from `rotation` because a given value may equal the default: --rotate-keep 5
  // changes nothing there, yet it still needs --output.
  bool rotation_given = false;
  std::string read;     // empty: receive from the network
  std::string forward;  // empty: no forwarding
  SyslogTarget forward_target;
  // 8 << 20 is 8,388,608 bytes.
  uint64_t forward_queue = 8 << 20;
  uint64_t count = 0;     // 0: no limit
  double duration = 0.0;  // 0: no limit
  bool quiet = false;
  bool stats = false;
  double stats_interval = 0.0;  // 0: none
  kesp_receiver::KespReceiverOptions limits;
};

// Parses argv into `options`: 0 to go on, -1 after --help, 2 after
// printing what is wrong.
int ParseOptions(int argc, char** argv, Options* options) {
  // Codes for the options without a short letter. They start at 256, above any single-byte
  // character, so that none can equal the code of a short option such as 'f'.
  enum {
    kId = 256,
    kModule,
    kHostIp,
    kStats,
    kStatsInterval,
    kRotateSize,
    kRotateKeep,
    kRead,
    kForward,
    kForwardQueue,
    kMaxPending,
    kMaxRecord
  };
  // The table is read up to its all-zero entry, so a new option goes before that one. Options with
  // a short letter use the letter as their code and so share one case below with the short form.
  static const option kLongOptions[] = {
      {"id", required_argument, nullptr, kId},
      {"module", required_argument, nullptr, kModule},
      {"host-ip", required_argument, nullptr, kHostIp},
      {"format", required_argument, nullptr, 'f'},
      {"output", required_argument, nullptr, 'o'},
      {"rotate-size", required_argument, nullptr, kRotateSize},
      {"rotate-keep", required_argument, nullptr, kRotateKeep},
      {"read", required_argument, nullptr, kRead},
      {"forward", required_argument, nullptr, kForward},
      {"forward-queue", required_argument, nullptr, kForwardQueue},
      {"count", required_argument, nullptr, 'n'},
      {"duration", required_argument, nullptr, 'd'},
      {"quiet", no_argument, nullptr, 'q'},
      {"stats", no_argument, nullptr, kStats},
      {"stats-interval", required_argument, nullptr, kStatsInterval},
      {"max-pending-bytes", required_argument, nullptr, kMaxPending},
      {"max-record-bytes", required_argument, nullptr, kMaxRecord},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  // Stores one option's value in `options`. The result is the complaint to show, or an empty
  // string when the value was taken. A value that appears twice is simply stored twice, so the
  // later one counts.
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
          return "unknown format '" + value + "' (text, json, raw or framed)";
        }
        break;
      case 'o':
        if (value.empty()) return "--output needs a file name";
        options->output = value;
        break;
      case kRotateSize:
        if (!ParseByteSize(value, 1, UINT64_MAX, &options->rotation.max_bytes)) {
          return "--rotate-size needs a size in bytes of at least 1 (k, M, G allowed), not '" +
                 value + "'";
        }
        options->rotation_given = true;
        break;
      case kRotateKeep:
        if (!ParseUint64(value, 0, 1000, &options->rotation.keep)) {
          return "--rotate-keep needs a number from 0 to 1000, not '" + value + "'";
        }
        options->rotation_given = true;
        break;
      case kForward: {
        std::string problem = ParseSyslogTarget(value, &options->forward_target);
        if (!problem.empty()) return problem;
        // Run uses this text only to see that forwarding is on; the address it connects to is the
        // parsed forward_target.
        options->forward = value;
        break;
      }
      case kForwardQueue:
        if (!ParseByteSize(value, 1 << 10, uint64_t{1} << 40, &options->forward_queue)) {
          return "--forward-queue needs a size of at least 1k (k, M, G allowed), not '" + value +
                 "'";
        }
        break;
      case kRead:
        if (value.empty()) return "--read needs a file name, or - for stdin";
        options->read = value;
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
      case kStatsInterval:
        // The lower bound equals the 100 ms tick of the loop in Run, which could not keep a
        // shorter interval.
        if (!ParseDouble(value, 0.1, 366.0 * 86400, &options->stats_interval)) {
          return "--stats-interval needs a number of seconds of at least 0.1, not '" + value + "'";
        }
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
  // A letter followed by a colon in the short list takes a value. The list and kLongOptions must
  // agree on this, or -f and --format would be read differently.
  int parsed = ParseCommandLine(argc, argv, kProgram, kUsage, "f:o:n:d:qhV", kLongOptions, handle);
  if (parsed != 0) return parsed;
  // Tested after the whole line is parsed, because --output may stand after the rotation options.
  if (options->rotation_given && options->output.empty()) {
    fprintf(stderr, "%s: --rotate-size and --rotate-keep need --output\n%s", kProgram, kUsage);
    return 2;
  }
  return 0;
}

// Takes the records from the library's delivery threads (two may call at
// once), formats them and queues them for the writer.
class RecordPrinter {
 public:
  // `writer` and `forwarder` may be null.
  RecordPrinter(RecordFormat format, uint64_t limit, BatchWriter* writer,
                SyslogForwarder* forwarder, StopRequest* stop)
      : format_(format), limit_(limit), writer_(writer), forwarder_(forwarder), stop_(stop) {}

  // Not copyable: the receiver's callback holds a reference to one printer, and the count in
  // taken_ must be shared by every delivery thread.
  RecordPrinter(const RecordPrinter&) = delete;
  RecordPrinter& operator=(const RecordPrinter&) = delete;

  // The view is valid during the call only: what is kept is copied.
  void Print(const kesp_receiver::KespRecordView& view) {
    // With limit_ at 3, fetch_add hands out 0, 1, 2, 3 and so on. The records that get 0, 1 and 2
    // are printed, the one with 2 also raises the stop, and later ones return. Each index goes out
    // once even when two threads call together, so a single record raises the stop. With no limit
    // the counter isn't touched.
    if (limit_ != 0) {
      // Records past the limit are not taken: the main thread is already
      // stopping the receiver.
      uint64_t index = taken_.fetch_add(1);
      if (index >= limit_) return;
      // Raised before the record is queued. The record can still be written, since a stopping
      // BatchWriter goes on taking records while it has room, and Run calls Finish only after
      // StopReceiver has returned.
      if (index + 1 == limit_) stop_->Raise();
    }
    if (format_ == RecordFormat::kRaw) {
      // Nothing to format: the bytes go from the library's buffer into the
      // batch.
      if (writer_ != nullptr) writer_->Add(view.content);
      // With a forwarder the work goes on, because it takes a ReceivedRecord and not the bare
      // bytes.
      if (forwarder_ == nullptr) return;
    }
    // One per delivery thread, so that its strings keep their capacity from
    // record to record.
    thread_local ReceivedRecord record;
    thread_local std::string formatted;
    CopyRecord(view, &record);
    // The forwarder gets the record itself; format_ shapes the local output alone.
    if (forwarder_ != nullptr) forwarder_->Add(record);
    // Raw bytes were queued above; without this test they would be written a second time.
    if (writer_ != nullptr && format_ != RecordFormat::kRaw) {
      // The string still holds this thread's previous record. clear() drops the text but keeps the
      // memory, which is the point of making it thread_local.
      formatted.clear();
      AppendRecord(format_, record, &formatted);
      writer_->Add(formatted);
    }
    // A rare huge record must not stay held by every delivery thread.
    ReleaseIfHuge(&record.bytes);
    ReleaseIfHuge(&formatted);
  }

 private:
  // What a delivery thread's buffers keep between records: enough for
  // records of a few MB to reuse their memory instead of faulting it in.
  static constexpr size_t kKeptCapacity = 4 << 20;

  // Swapping with a temporary gives the memory back, which clear() would not. The content goes
  // too, so this comes last in Print. The bound is 4 << 20, or 4,194,304 bytes: a buffer of just
  // that capacity is kept, a larger one is released.
  static void ReleaseIfHuge(std::string* buffer) {
    if (buffer->capacity() > kKeptCapacity) std::string().swap(*buffer);
  }

  const RecordFormat format_;
  const uint64_t limit_;
  BatchWriter* const writer_;
  SyslogForwarder* const forwarder_;
  StopRequest* const stop_;
  // Records offered so far while a limit is set, including those turned away, so it may end above
  // limit_. Atomic because delivery threads may call Print at the same time.
  std::atomic<uint64_t> taken_{0};
};

// Takes the library's diagnostics from the kesp logging facility: while the
// receiver starts they are kept, to explain a failed start; afterwards they
// go to stderr unless quiet.
class DiagnosticSink {
 public:
  // The sink holds `this` until the destructor removes it, so the object must outlive the threads
  // that log. Run declares it before the receiver, which is therefore destroyed first.
  DiagnosticSink() {
    QeltoLog::Instance().SetSink([this](const LogRecord& record) { Take(record.message); });
  }
  ~DiagnosticSink() { QeltoLog::Instance().SetSink(nullptr); }

  DiagnosticSink(const DiagnosticSink&) = delete;
  DiagnosticSink& operator=(const DiagnosticSink&) = delete;

  // Ends the start phase; returns what was said during it.
  std::vector<std::string> FinishStart(bool quiet) {
    // The switch and the hand-over happen under one lock. A message from another thread thus lands
    // either in the returned list or in the running phase, and can't slip between the two.
    std::lock_guard<std::mutex> lock(mutex_);
    starting_ = false;
    quiet_ = quiet;
    // The list isn't filled again, because Take stops adding to it once starting_ is false.
    return std::move(start_messages_);
  }

 private:
  // Runs on whichever thread logs. Printing with the lock held keeps the lines in the order in
  // which Take got the lock.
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
  // Has no effect while starting_ is true: what is said during the start is kept even for a quiet
  // run, since it may have to explain a failure.
  bool quiet_ = false;
  std::vector<std::string> start_messages_;
};

using Counter = std::pair<const char*, uint64_t>;

// The library's counters and the writer's, in the order --stats prints
// them.
std::vector<Counter> AllCounters(const kesp_receiver::KespReceiverStatistics& s,
                                 const BatchWriter::Counters& w, SyslogForwarder* forwarder) {
  // The order matters beyond the printout: DescribeChanges pairs two of these lists by position,
  // so an entry must be present in every call of a run or in none. Counter holds bare pointers,
  // which stay valid because the names are string literals.
  std::vector<Counter> counters = {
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
      {"payloads_unrequestable", s.payloads_unrequestable},
      {"requests_forged", s.requests_forged},
      {"answers_withheld", s.answers_withheld},
      {"payloads_for_others", s.payloads_for_others},
      {"system_reassembly_failures", s.system_reassembly_failures},
      {"records_written", w.records_written},
      {"records_dropped", w.records_dropped},
      {"records_lost_to_write_errors", w.records_lost_to_errors},
      {"write_errors", w.write_errors},
      {"payloads_unassembled", s.payloads_unassembled},
      {"callback_exceptions", s.callback_exceptions},
  };
  // Run creates its forwarder, if there is one, before the first call and keeps it to the end, so
  // the lists it compares have the same length.
  if (forwarder != nullptr) {
    const SyslogForwarder::Counters f = forwarder->counters();
    counters.insert(counters.end(), {
                                        {"forward_sent", f.forwarded},
                                        {"forward_dropped", f.dropped},
                                        {"forward_dropped_at_stop", f.dropped_at_stop},
                                        {"forward_resent", f.resent},
                                        {"forward_connects", f.connects},
                                        {"forward_send_errors", f.send_errors},
                                        {"forward_truncated", f.truncated},
                                    });
  }
  return counters;
}

void PrintCounters(const std::vector<Counter>& counters) {
  // Each entry becomes its name, a space and its value, for example "records_written 1200".
  std::string out;
  for (const Counter& counter : counters) {
    out += std::string(counter.first) + " " + std::to_string(counter.second) + "\n";
  }
  // One write, so that the block is not interleaved with other output.
  WriteAll(STDERR_FILENO, out.data(), out.size());
}

// One line of the counters that changed since `before`, or "no change".
std::string DescribeChanges(const std::vector<Counter>& before, const std::vector<Counter>& now) {
  std::string out;
  for (size_t i = 0; i < now.size() && i < before.size(); ++i) {
    if (now[i].second == before[i].second) continue;
    // If requests_sent went from 5 to 8, this adds "requests_sent +3"; counters that stood still
    // are left out. The difference is unsigned, so it relies on totals that don't go down.
    out += (out.empty() ? "" : ", ") + std::string(now[i].first) + " +" +
           std::to_string(now[i].second - before[i].second);
  }
  return out.empty() ? "no change" : out;
}

// Reports payloads that expired incomplete and datagrams that overflowed
// the queue as they happen, at most once per kGap.  Main thread.
class LossReporter {
 public:
  static constexpr std::chrono::seconds kGap{10};

  // `now` the steady time; `expired` and `overflowed` the library's
  // running totals.  Returns the message to print, or "".
  std::string Observe(std::chrono::steady_clock::time_point now, uint64_t expired,
                      uint64_t overflowed) {
    // Say 2 payloads have expired at 3 s, 4 at 5 s and still 4 at 13 s. The first call reports 2
    // at once, the second falls within the 10 s gap and returns "", and the third reports the
    // other 2 for the last 10 s. Without new losses there is no message, however long the gap has
    // been.
    if (expired == reported_expired_ && overflowed == reported_overflowed_) return "";
    if (reported_once_ && now - last_report_ < kGap) return "";
    std::string out = "in the last " +
                      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                         now - (reported_once_ ? last_report_ : start_))
                                         .count()) +
                      " s: " + std::to_string(expired - reported_expired_) +
                      " payload(s) expired incomplete, " +
                      std::to_string(overflowed - reported_overflowed_) +
                      " datagram(s) overflowed the receive queue";
    reported_once_ = true;
    last_report_ = now;
    // The totals are stored only when a message goes out, so losses held back by the gap are part
    // of the next one's difference.
    reported_expired_ = expired;
    reported_overflowed_ = overflowed;
    return out;
  }

 private:
  // Stands in for last_report_ in the first message, whose time span starts when the reporter was
  // made.
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last_report_;
  // Until this is set, last_report_ holds no real time and must not be used.
  bool reported_once_ = false;
  uint64_t reported_expired_ = 0;
  uint64_t reported_overflowed_ = 0;
};

// Null when the file can't be opened. The reason has been printed by then, so a caller only has to
// return its exit status.
std::unique_ptr<OutputFile> OpenOutput(const Options& options) {
  if (options.output.empty()) return OutputFile::ForStdout();
  std::string error;
  std::unique_ptr<OutputFile> out = OutputFile::Open(options.output, options.rotation, &error);
  if (!out) fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
  return out;
}

// Also the report callback of the BatchWriter and the SyslogForwarder, so it doesn't run on the
// main thread alone. One fprintf per message keeps each line whole, as stdio locks the stream
// during a call.
void PrintLine(const std::string& text) { fprintf(stderr, "%s: %s\n", kProgram, text.c_str()); }

// --read: framed records from a file (or stdin) to the output, no network.
int ReadFramed(const Options& options) {
  // Input goes into `pending` in chunks of up to 64 KiB; the whole frames in it are decoded,
  // formatted and given to a BatchWriter. Its Add waits while 16 MiB are queued, so a slow output
  // slows the reading down and a long input isn't gathered in memory.
  std::unique_ptr<OutputFile> out = OpenOutput(options);
  if (!out) return 1;
  int fd = STDIN_FILENO;
  if (options.read != "-") {
    fd = open(options.read.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      PrintLine("cannot open " + options.read + ": " + strerror(errno));
      return 1;
    }
  }
  // The null callback is allowed: BatchWriter tests on_closed_ before it calls it.
  BatchWriter writer(out.get(), BatchWriter::Limits{}, PrintLine, nullptr);
  writer.Start();
  std::string pending;
  std::string formatted;
  uint64_t offset = 0;  // of pending's start in the input
  uint64_t records = 0;
  int status = 0;
  for (bool eof = false; !eof;) {
    char chunk[1 << 16];
    ssize_t n = read(fd, chunk, sizeof(chunk));
    // A signal that interrupts the read is not an error; the read is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      PrintLine("cannot read " + options.read + ": " + strerror(errno));
      status = 1;
      break;
    }
    // Zero bytes mean the end of the input. The rest of the body still runs, so that what remains
    // in `pending` is looked at one last time.
    eof = n == 0;
    pending.append(chunk, static_cast<size_t>(n));
    size_t pos = 0;
    ReceivedRecord record;
    size_t used = 0;
    FrameStatus frame;
    // `pos` moves past each whole frame until DecodeFrame returns something else. kDamaged ends
    // the reading, since a frame's header is what tells where the next frame starts. Otherwise the
    // frame is still incomplete and waits for the next chunk.
    while ((frame = DecodeFrame(pending.data() + pos, pending.size() - pos, &record, &used)) ==
           FrameStatus::kFrame) {
      formatted.clear();
      AppendRecord(options.format, record, &formatted);
      writer.Add(formatted);
      pos += used;
      ++records;
      if (options.count != 0 && records == options.count) eof = true;
    }
    if (frame == FrameStatus::kDamaged) {
      // `offset` counts the input already removed from `pending`: with 1000 bytes removed and
      // `pos` at 40, the damaged frame starts at byte 1040.
      PrintLine(options.read + ": damaged frame at byte " + std::to_string(offset + pos));
      status = 1;
      break;
    }
    // Done once per chunk instead of once per frame, so the tail is moved a single time. If a
    // chunk ends 5 bytes into a 12-byte header, those 5 move to the front and the next read
    // completes them.
    pending.erase(0, pos);
    offset += pos;
    if (eof && !pending.empty() && (options.count == 0 || records < options.count)) {
      PrintLine(options.read + ": the last frame, at byte " + std::to_string(offset) +
                ", is cut short");
      status = 1;
    }
  }
  if (fd != STDIN_FILENO) close(fd);
  // Nothing presses here as it does when a receiver stops, so the limit is long enough that a slow
  // output still gets its records.
  writer.Finish(std::chrono::hours(24));
  BatchWriter::Counters counters = writer.counters();
  // Read after Finish has joined the writer thread, so the failures of the last batch are
  // included.
  if (counters.records_lost_to_errors > 0) status = 1;
  return status;
}

int Run(int argc, char** argv) {
  Options options;
  int parsed = ParseOptions(argc, argv, &options);
  // A negative result means that the help text was asked for and shown, which counts as success.
  if (parsed != 0) return parsed < 0 ? 0 : parsed;
  // Ignore SIGPIPE before anything is written.
  StopRequest stop;
  stop.InstallSignalHandlers();
  if (!options.read.empty()) return ReadFramed(options);
  // Installed after the --read branch because only the loop below asks TakeHangup.
  InstallHangupHandler();

  // The order of these declarations matters. Locals are destroyed in reverse, so the receiver goes
  // first, then the printer it calls, then the diagnostics, the forwarder, the writer and at last
  // the output the writer uses. `stop`, which the printer and the writer's callback raise,
  // outlives them all.
  std::unique_ptr<OutputFile> out = OpenOutput(options);
  if (!out) return 1;
  BatchWriter writer(out.get(), BatchWriter::Limits{}, PrintLine,
                     // A reader that went away ends the run as a stop does.
                     [&stop] { stop.Raise(); });
  writer.Start();
  std::unique_ptr<SyslogForwarder> forwarder;
  if (!options.forward.empty()) {
    forwarder.reset(new SyslogForwarder(options.forward_target,
                                        static_cast<size_t>(options.forward_queue), PrintLine));
    forwarder->Start();
  }
  // With --forward alone, nothing is written locally.
  BatchWriter* local = forwarder && options.output.empty() ? nullptr : &writer;

  // Per-module levels decide from now on, so that --quiet can later silence
  // the library through the facility's locked module table; the global
  // level itself must not change once library threads read it.
  QeltoLog::global_level_ = kLogByModule;
  // In place before StartReceiver, so that the library's reasons for a failed start are caught.
  DiagnosticSink diagnostics;
  // `local` is null when records are only forwarded. The writer still exists and its thread runs
  // idle, so the code below can use it without asking; its counters then stay at 0.
  RecordPrinter printer(options.format, options.count, local, forwarder.get(), &stop);
  kesp_receiver::KespReceiver receiver(
      [&printer](const kesp_receiver::KespRecordView& record) { printer.Print(record); },
      options.id, options.module, options.host_ip, options.limits);

  bool started = receiver.StartReceiver();
  std::vector<std::string> start_messages = diagnostics.FinishStart(options.quiet);
  if (!started) {
    std::string reason;
    for (const std::string& message : start_messages) {
      // Two messages "a" and "b" become "a; b", so that the whole reason fits on one line.
      reason += (reason.empty() ? "" : "; ") + message;
    }
    fprintf(stderr, "%s: cannot start the receiver: %s\n", kProgram,
            reason.empty() ? "no reason given" : reason.c_str());
    return 1;
  }
  // A start that succeeded may still have warned (of IP fragments): said
  // once, even with --quiet, which silences what comes while it runs.
  for (const std::string& message : start_messages) {
    fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
  }
  if (options.quiet) {
    // Only fatal records of the library's module pass now: its errors are
    // not even formatted.
    QeltoLog::Instance().SetModuleLevel(kLibraryLogModule, kLogFatal);
  } else {
    for (const std::string& message : start_messages) PrintLine(message);
    fprintf(stderr, "%s: receiving (id \"%s\", module \"%s\", host ip \"%s\"); Ctrl-C stops\n",
            kProgram, options.id.c_str(), options.module.c_str(), options.host_ip.c_str());
  }

  using SteadyClock = std::chrono::steady_clock;
  const SteadyClock::time_point start = SteadyClock::now();
  const bool timed = options.duration > 0;
  // A duration of 1.5 gives 1500 ms. Without --duration this equals `start`, so it is used only
  // where `timed` holds.
  const SteadyClock::time_point end =
      start + std::chrono::milliseconds(static_cast<int64_t>(options.duration * 1000));
  const auto stats_period =
      std::chrono::milliseconds(static_cast<int64_t>(options.stats_interval * 1000));
  // Has a meaning only with --stats-interval; otherwise the period is 0, and the loop tests the
  // option first.
  SteadyClock::time_point next_stats = start + stats_period;
  SteadyClock::time_point next_loss_check = start + std::chrono::seconds(1);
  // The first interval is compared with this snapshot, so what was counted while the receiver
  // started isn't shown as a change.
  std::vector<Counter> stats_before =
      AllCounters(receiver.GetStatistics(), writer.counters(), forwarder.get());
  LossReporter losses;
  // Wakes at least every 100 ms, for SIGHUP, the counters and the end.
  constexpr std::chrono::milliseconds kTick{100};
  // The library's threads do the receiving; this loop only keeps watch. It ends when the duration
  // has passed or the stop is raised, by the last record of --count or a closed output for
  // instance, and both ways lead through the same shutdown below.
  for (;;) {
    SteadyClock::time_point now = SteadyClock::now();
    if (timed && now >= end) break;
    auto wait = kTick;
    if (timed) {
      // The cast rounds down, so one millisecond is added: with 30.4 ms left the wait is 31 ms and
      // ends after `end`. A wait of 30 ms would wake too early and go round again for the rest.
      wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(end - now) +
                                std::chrono::milliseconds(1));
    }
    if (stop.WaitFor(wait)) break;
    // Only a request: the writer's own thread reopens the file between two writes, so the output
    // isn't exchanged while a batch is going out.
    if (TakeHangup()) writer.RequestReopen();
    now = SteadyClock::now();
    if (options.stats_interval > 0 && now >= next_stats) {
      std::vector<Counter> stats_now =
          AllCounters(receiver.GetStatistics(), writer.counters(), forwarder.get());
      char period[32];
      // %g gives "60" or "0.5", where std::to_string would give "60.000000" and "0.500000".
      snprintf(period, sizeof(period), "%g", options.stats_interval);
      PrintLine("last " + std::string(period) + " s: " + DescribeChanges(stats_before, stats_now));
      // Becomes the base of the next comparison, so each line covers one interval and not the
      // whole run.
      stats_before = std::move(stats_now);
      next_stats += stats_period;
      // Adding the period keeps the lines on a steady beat. If the loop fell behind, the missed
      // beats are skipped: with a period of 1 s, a beat due at 5 s and handled at 8.2 s would next
      // be 6 s, already past, so 9.2 s is taken.
      if (next_stats < now) next_stats = now + stats_period;
    }
    // Looks once a second; LossReporter itself keeps the messages 10 s apart. --quiet turns this
    // off but leaves the --stats-interval lines on.
    if (!options.quiet && now >= next_loss_check) {
      kesp_receiver::KespReceiverStatistics s = receiver.GetStatistics();
      std::string message = losses.Observe(now, s.payloads_expired, s.datagrams_overflowed);
      if (!message.empty()) PrintLine(message);
      next_loss_check = now + std::chrono::seconds(1);
    }
  }
  // Delivery threads must not wait for the output while the receiver
  // stops; then what is queued gets a bounded time to be written.
  writer.BeginStop();
  // Stopping here, on the main thread, sends the final heartbeat and ends
  // every library thread; no record is taken after it returns.
  receiver.StopReceiver();
  // The file and the forwarding drain side by side, within one deadline.
  const SteadyClock::time_point drain_end = SteadyClock::now() + std::chrono::milliseconds(700);
  // The time left until the common deadline, held at zero once it has passed. If the writer takes
  // 450 of the 700 ms, the forwarder gets about 250; if it takes them all, the forwarder is given
  // 0.
  auto left = [drain_end] {
    return std::max(
        std::chrono::milliseconds(0),
        std::chrono::duration_cast<std::chrono::milliseconds>(drain_end - SteadyClock::now()));
  };
  writer.Finish(left());
  if (forwarder) forwarder->Finish(left());
  // Finish has joined the writer thread, so these numbers are final and serve the counters, the
  // closing line and the exit status alike.
  const BatchWriter::Counters written = writer.counters();
  if (options.stats) {
    PrintCounters(AllCounters(receiver.GetStatistics(), written, forwarder.get()));
  }

  if (!options.quiet) {
    // Zero when something other than a signal ended the run, such as --count, --duration or a
    // closed output.
    int signal_number = stop.signal_number();
    std::string tail;
    if (written.records_dropped > 0) {
      // Each part is added only when it has something to tell, giving for example "stopped by
      // signal after 1200 record(s), 3 dropped unwritten".
      tail += ", " + std::to_string(written.records_dropped) + " dropped unwritten";
    }
    if (written.records_lost_to_errors > 0) {
      tail += ", " + std::to_string(written.records_lost_to_errors) + " lost to " +
              std::to_string(written.write_errors) + " failed write(s)";
    }
    if (forwarder) {
      const SyslogForwarder::Counters f = forwarder->counters();
      tail += "; forwarded " + std::to_string(f.forwarded);
      // The closing line adds up the two kinds of drop, which --stats lists separately.
      if (f.dropped + f.dropped_at_stop > 0) {
        tail += ", " + std::to_string(f.dropped + f.dropped_at_stop) + " not forwarded";
      }
    }
    // The number counts local writes. With --forward and no --output it is 0, and the forwarded
    // count in `tail` tells what was done.
    fprintf(stderr, "%s: stopped%s after %llu record(s)%s\n", kProgram,
            signal_number != 0 ? " by signal" : "",
            static_cast<unsigned long long>(written.records_written), tail.c_str());
  } else if (written.records_lost_to_errors > 0) {
    // Lost records are named even in a quiet run, because they also turn the exit status to 1.
    PrintLine(std::to_string(written.records_lost_to_errors) + " record(s) lost to " +
              std::to_string(written.write_errors) + " failed write(s)");
  }
  // Records dropped at the stop or not forwarded leave the status at 0; only those lost to failed
  // writes change it.
  return written.records_lost_to_errors > 0 ? 1 : 0;
}

}  // namespace
}  // namespace tools
}  // namespace kesp
}  // namespace qelto

int main(int argc, char** argv) { return qelto::kesp::tools::Run(argc, argv); }
