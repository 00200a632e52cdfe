/*
 * Turns option text into checked values, waits for stop requests, and writes timestamps and
 * output. ParseCommandLine drives getopt_long and passes each option to the caller's handler,
 * which can use the number parsers. A stop signal travels from its handler through a process-wide
 * pointer to StopRequest::Raise, whose byte in a pipe wakes WaitFor; SIGHUP just sets a flag that
 * TakeHangup collects. Construct the StopRequest before installing its handlers.
 */
#include "tool_support/cli.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

namespace qelto {
namespace kesp {
namespace tools {

namespace {

// The signal handlers' way to the one StopRequest of the process.
StopRequest* g_stop_request = nullptr;
// volatile sig_atomic_t is a type that a signal handler may write while the interrupted code reads
// it.
volatile sig_atomic_t g_signal_number = 0;
volatile sig_atomic_t g_hangup = 0;

// Nothing goes into the pipe here, so a hangup does not end WaitFor; the caller has to ask
// TakeHangup.
void OnHangup(int) { g_hangup = 1; }

void OnStopSignal(int signal_number) {
  // Stored before the pipe is written, so that a woken waiter finds the number in place.
  g_signal_number = signal_number;
  if (g_stop_request != nullptr) g_stop_request->Raise();
}

}  // namespace

bool ParseUint64(const std::string& text, uint64_t min, uint64_t max, uint64_t* value) {
  // strtoull accepts leading blanks and a minus sign; refuse both up front.
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  // strtoull sets errno on overflow but does not clear it on success, so an old error would
  // otherwise refuse a good number.
  errno = 0;
  char* end = nullptr;
  unsigned long long parsed = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || parsed < min || parsed > max) return false;
  *value = parsed;
  return true;
}

bool ParseDouble(const std::string& text, double min, double max, double* value) {
  // The first character rules out signs, blanks, "inf" and "nan". A lone "." gets past this, but
  // strtod converts nothing and leaves end on it, so it is refused below.
  if (text.empty() || !((text[0] >= '0' && text[0] <= '9') || text[0] == '.')) return false;
  errno = 0;
  char* end = nullptr;
  double parsed = std::strtod(text.c_str(), &end);
  if (errno != 0 || *end != '\0' || !std::isfinite(parsed) || parsed < min || parsed > max) {
    return false;
  }
  *value = parsed;
  return true;
}

bool ParseByteSize(const std::string& text, uint64_t min, uint64_t max, uint64_t* value) {
  std::string digits = text;
  int shift = 0;
  if (!digits.empty()) {
    switch (digits.back()) {
      case 'k':
      case 'K':
        shift = 10;
        break;
      case 'm':
      case 'M':
        shift = 20;
        break;
      case 'g':
      case 'G':
        shift = 30;
        break;
    }
    // A suffix alone, such as "k", leaves no digits, which ParseUint64 refuses.
    if (shift != 0) digits.pop_back();
  }
  uint64_t number = 0;
  // The upper limit keeps the shift from overflowing: with G it is 2^34 - 1. The caller's min and
  // max apply to the shifted number, so "64k" is compared as 65536.
  if (!ParseUint64(digits, 0, UINT64_MAX >> shift, &number)) return false;
  number <<= shift;
  if (number < min || number > max) return false;
  *value = number;
  return true;
}

int ParseCommandLine(int argc, char** argv, const char* program, const char* usage,
                     const char* short_options, const option* long_options,
                     const OptionHandler& handle) {
  auto bad = [program, usage](const std::string& what) {
    fprintf(stderr, "%s: %s\n%s", program, what.c_str(), usage);
    return 2;
  };
  // A leading ':' makes getopt tell a missing value from an unknown option.
  const std::string optstring = std::string(":") + short_options;
  // Silences getopt's own messages, since bad() prints them in this program's form.
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, optstring.c_str(), long_options, nullptr)) != -1) {
    switch (c) {
      case 'h':
        fputs(usage, stdout);
        return -1;
      case 'V':
        printf("%s %s\n", program, KESP_RECEIVER_VERSION);
        return -1;
      case ':':
        return bad(std::string("option ") + argv[optind - 1] + " needs a value");
      case '?':
        return bad(std::string("unknown option ") + argv[optind - 1]);
      default: {
        // optarg is null for an option without a value, and a std::string must not be built from
        // null.
        std::string problem = handle(c, optarg != nullptr ? optarg : "");
        if (!problem.empty()) return bad(problem);
      }
    }
  }
  if (optind < argc) return bad(std::string("unexpected argument '") + argv[optind] + "'");
  return 0;
}

StopRequest::StopRequest() {
  // Non-blocking, so Raise() never blocks in a signal handler when the pipe
  // is already full of earlier requests.
  if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
    fds_[0] = fds_[1] = -1;
  }
  g_stop_request = this;
}

// The signals go back to their defaults before the pointer is cleared and the pipe closed, so that
// a later signal does not reach a handler whose pipe is gone.
StopRequest::~StopRequest() {
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  g_stop_request = nullptr;
  for (int fd : fds_) {
    if (fd >= 0) close(fd);
  }
}

void StopRequest::InstallSignalHandlers() {
  struct sigaction action = {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

// WaitFor polls for the byte without reading it, so a raised request stays raised and later waits
// return at once.
void StopRequest::Raise() {
  const char byte = 1;
  // A full pipe already holds a request; nothing more to say.
  ssize_t ignored = write(fds_[1], &byte, 1);
  (void)ignored;
}

bool StopRequest::WaitFor(std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const bool forever = timeout.count() < 0;
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    int wait_ms = -1;
    if (!forever) {
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
      // Rounds up to whole milliseconds: 1500 us left gives 2. Rounding down would make the last
      // part of a millisecond a busy loop of zero waits.
      int64_t ms = left.count() > 0 ? (left.count() + 999) / 1000 : 0;
      // The cap of 2^30 ms, about 12 days, fits poll's int; a longer wait goes round the loop
      // again.
      wait_ms = static_cast<int>(std::min<int64_t>(ms, 1 << 30));
    }
    pollfd entry = {fds_[0], POLLIN, 0};
    int ready = poll(&entry, 1, wait_ms);
    if (ready > 0) return true;
    // A signal interrupts poll with EINTR. After a stop signal the next poll finds the byte; after
    // any other, the wait goes on for the time left.
    if (ready < 0 && errno != EINTR) return false;
    if (!forever && Clock::now() >= deadline) return false;
  }
}

bool StopRequest::Raised() { return WaitFor(std::chrono::milliseconds(0)); }

int StopRequest::signal_number() const { return g_signal_number; }

void InstallHangupHandler() {
  struct sigaction action = {};
  action.sa_handler = OnHangup;
  sigemptyset(&action.sa_mask);
  // Unlike the stop signals, a hangup lets restartable system calls such as a blocking read carry
  // on instead of failing with EINTR.
  action.sa_flags = SA_RESTART;
  sigaction(SIGHUP, &action, nullptr);
}

bool TakeHangup() {
  if (g_hangup == 0) return false;
  g_hangup = 0;
  return true;
}

std::string UtcTimestamp(std::chrono::system_clock::time_point when) {
  auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
  time_t seconds = static_cast<time_t>(micros / 1000000);
  long fraction = static_cast<long>(micros % 1000000);
  if (fraction < 0) {  // before 1970: keep the fraction positive
    // One microsecond before 1970 divides into second 0 and fraction -1, which becomes second -1
    // and fraction 999999.
    fraction += 1000000;
    --seconds;
  }
  // Records come many a second: the date and time of the latest second are
  // kept per thread, so most calls only print the fraction.
  thread_local time_t cached_seconds = -1;
  thread_local std::string cached_text;
  // The test for an empty text is needed because -1, the starting value, is also a real second,
  // the last of 1969.
  if (seconds != cached_seconds || cached_text.empty()) {
    tm utc = {};
    gmtime_r(&seconds, &utc);
    char text[40];
    size_t n = strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &utc);
    cached_text.assign(text, n);
    cached_seconds = seconds;
  }
  // ".uuuuuuZ" by hand: printf would cost more than all the rest.
  char tail[] = ".000000Z";
  // Fills the digits from the right, between the point at 0 and the Z at 7, so small fractions
  // keep their leading zeros.
  for (int i = 6; i >= 1; --i) {
    tail[i] = static_cast<char>('0' + fraction % 10);
    fraction /= 10;
  }
  std::string result;
  result.reserve(cached_text.size() + sizeof(tail) - 1);
  result += cached_text;
  result.append(tail, sizeof(tail) - 1);
  return result;
}

bool WriteAll(int fd, const char* data, size_t len) {
  while (len > 0) {
    // write may take part of the data, so the loop moves on by what was accepted. On a false
    // return, some bytes may already be out.
    ssize_t n = write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace tools
}  // namespace kesp
}  // namespace qelto
