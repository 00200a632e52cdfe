// Pieces both command-line tools share: strict parsing of option values, a
// stop request that signal handlers and other threads can raise safely, and
// wall-clock timestamps for output.  Depends on nothing of the library.
#ifndef KESP_RECEIVER_TOOLS_TOOL_SUPPORT_CLI_H_
#define KESP_RECEIVER_TOOLS_TOOL_SUPPORT_CLI_H_

#include <getopt.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace qelto {
namespace kesp {
namespace tools {

// Parse the whole of `text`; false (leaving `*value` alone) on an empty
// text, trailing characters, a sign where none fits, or a value outside
// [min, max].
bool ParseUint64(const std::string& text, uint64_t min, uint64_t max, uint64_t* value);
// A decimal number such as "2", "0.5" or "1e-3"; no infinities, no NaN.
bool ParseDouble(const std::string& text, double min, double max, double* value);
// A number of bytes: whole, with an optional k, M or G (powers of 1024,
// either case), such as "4096", "64k" or "1G".
bool ParseByteSize(const std::string& text, uint64_t min, uint64_t max, uint64_t* value);

// Takes one option (getopt's code, its value or "") and returns "" when it
// is fine, or what is wrong with it.
using OptionHandler = std::function<std::string(int code, const std::string& value)>;

// Runs getopt_long over argv with `short_options` and `long_options`
// (terminated by a zero entry), handing each option to `handle`.  -h and
// --help print `usage` on stdout and give -1; so does the code 'V' (give
// --version that code), after printing "PROGRAM VERSION" on stdout.  A problem (a handler's
// complaint, a missing value, an unknown option, a stray argument) prints
// "PROGRAM: problem" and `usage` on stderr and gives 2.  0 when every option
// was taken.
int ParseCommandLine(int argc, char** argv, const char* program, const char* usage,
                     const char* short_options, const option* long_options,
                     const OptionHandler& handle);

// A stop request that any thread or a signal handler may raise, and that
// the main thread waits for.  Built on a pipe, so raising it is one
// async-signal-safe write().  One per process (signal handlers reach it
// through a process-wide pointer).
class StopRequest {
 public:
  StopRequest();
  ~StopRequest();

  StopRequest(const StopRequest&) = delete;
  StopRequest& operator=(const StopRequest&) = delete;

  // Makes SIGINT and SIGTERM raise this request, and ignores SIGPIPE so a
  // closed output shows as a write error instead of killing the process.
  // Call once, from the main thread, before other threads start.
  void InstallSignalHandlers();

  // Safe from any thread and from a signal handler.
  void Raise();

  // Waits until the request is raised or `timeout` has passed (forever when
  // `timeout` is negative).  True when raised.
  bool WaitFor(std::chrono::milliseconds timeout);
  bool Raised();

  // The read end, for a caller that polls it together with other fds.
  int fd() const { return fds_[0]; }

  // The signal that raised the request, 0 for none.
  int signal_number() const;

 private:
  int fds_[2] = {-1, -1};
};

// Makes SIGHUP set a flag, which TakeHangup reads and clears, instead of
// ending the process.
void InstallHangupHandler();
bool TakeHangup();

// "2024-05-01T12:34:56.123456Z", from the system clock.
std::string UtcTimestamp(std::chrono::system_clock::time_point when);

// Writes all of `len` bytes to `fd`, retrying short writes and EINTR.
// False on any other error (EPIPE for a closed pipe, for one).
bool WriteAll(int fd, const char* data, size_t len);

}  // namespace tools
}  // namespace kesp
}  // namespace qelto

#endif  // KESP_RECEIVER_TOOLS_TOOL_SUPPORT_CLI_H_
