// The receiver process (kesp_bench_receiver) as the drivers see it: started
// as a child, steered line by line over its stdin and stdout, asked for its
// counters.  Used from one thread of the driver.
#ifndef KESP_RECEIVER_BENCH_E2E_RECEIVER_PROCESS_H_
#define KESP_RECEIVER_BENCH_E2E_RECEIVER_PROCESS_H_

#include <sched.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qelto {
namespace kesp {
namespace bench {

class ReceiverProcess {
 public:
  struct Report {
    uint64_t delivered = 0;
    uint64_t bytes = 0;
    uint64_t first_ns = 0;
    uint64_t last_ns = 0;
    uint64_t cpu_us = 0;
    uint64_t rss_kb = 0;
    uint64_t hwm_kb = 0;
    uint64_t latency_n = 0;
    uint64_t p50_ns = 0;
    uint64_t p99_ns = 0;
    uint64_t p999_ns = 0;
  };

  ReceiverProcess() = default;
  ~ReceiverProcess() { Quit(); }
  ReceiverProcess(const ReceiverProcess&) = delete;
  ReceiverProcess& operator=(const ReceiverProcess&) = delete;

  // Starts `path` and waits up to 5 s for it to say it started; with
  // `cpus`, the process and every thread it makes run on those CPUs only;
  // `args` go to it as its arguments.
  bool Start(const std::string& path, const cpu_set_t* cpus = nullptr,
             const std::vector<std::string>& args = {});

  // One command line, its one answer line ("" on time-out or a closed pipe).
  std::string Command(const std::string& command);

  Report Ask();

  // Stops the receiver and waits for its end; nothing once it has quit.
  void Quit();

 private:
  std::string ReadLine(int timeout_ms);

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string pending_;
};

}  // namespace bench
}  // namespace kesp
}  // namespace qelto

#endif  // KESP_RECEIVER_BENCH_E2E_RECEIVER_PROCESS_H_
