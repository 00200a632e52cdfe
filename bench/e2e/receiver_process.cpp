/*
 * Runs a receiver program as a child and talks to it through two pipes, one command line out and
 * one answer line back. Start forks, wires the pipes to the child's stdin and stdout and waits for
 * its greeting; Command and Ask then work over the same pipes, and Quit closes them and reaps the
 * child. ReadLine underlies every answer and keeps surplus bytes for the next call.
 */
#include "e2e/receiver_process.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

namespace qelto {
namespace kesp {
namespace bench {

bool ReceiverProcess::Start(const std::string& path, const cpu_set_t* cpus,
                            const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  int to_child[2];
  int from_child[2];
  if (pipe(to_child) != 0 || pipe(from_child) != 0) return false;
  std::fflush(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    // A copy of the write end left open here would keep the child's stdin from ever reporting end
    // of file.
    close(to_child[1]);
    close(from_child[0]);
    // The CPU mask survives execv and is inherited by new threads, so it is set before the program
    // starts.
    if (cpus != nullptr && sched_setaffinity(0, sizeof(*cpus), cpus) != 0) _exit(126);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  close(to_child[0]);
  // With this copy closed, a child that exits early gives end of file at once instead of a full
  // time-out.
  close(from_child[1]);
  to_ = to_child[1];
  from_ = from_child[0];
  return ReadLine(5000) == "started";
}

std::string ReceiverProcess::Command(const std::string& command) {
  const std::string line = command + "\n";
  if (write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "";
  return ReadLine(5000);
}

ReceiverProcess::Report ReceiverProcess::Ask() {
  Report report;
  std::istringstream words(Command("report"));
  std::string word;
  std::map<std::string, uint64_t> values;
  while (words >> word) {
    const size_t equals = word.find('=');
    if (equals == std::string::npos) continue;
    values[word.substr(0, equals)] = std::strtoull(word.c_str() + equals + 1, nullptr, 10);
  }
  // Missing keys read as 0, so a failed command yields an all-zero report.
  report.delivered = values["delivered"];
  report.bytes = values["bytes"];
  report.first_ns = values["first_ns"];
  report.last_ns = values["last_ns"];
  report.cpu_us = values["user_us"] + values["system_us"];
  report.rss_kb = values["rss_kb"];
  report.hwm_kb = values["hwm_kb"];
  report.latency_n = values["latency_n"];
  report.p50_ns = values["p50_ns"];
  report.p99_ns = values["p99_ns"];
  report.p999_ns = values["p999_ns"];
  return report;
}

void ReceiverProcess::Quit() {
  if (pid_ <= 0) return;
  Command("quit");
  close(to_);
  close(from_);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // Makes a second call, such as the destructor's after an explicit Quit, do nothing.
  pid_ = -1;
}

std::string ReceiverProcess::ReadLine(int timeout_ms) {
  std::string line;
  for (;;) {
    const size_t newline = pending_.find('\n');
    if (newline != std::string::npos) {
      line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return line;
    }
    // The time-out applies to each wait for more bytes; a partial line stays in `pending_`.
    pollfd ready{from_, POLLIN, 0};
    if (poll(&ready, 1, timeout_ms) <= 0) return "";
    char buffer[512];
    ssize_t n = read(from_, buffer, sizeof(buffer));
    if (n <= 0) return "";
    pending_.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace bench
}  // namespace kesp
}  // namespace qelto
