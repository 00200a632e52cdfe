// Thread counts for checking that an object's threads have ended.
#ifndef KESP_RECEIVER_TESTS_SUPPORT_THREAD_COUNT_H_
#define KESP_RECEIVER_TESTS_SUPPORT_THREAD_COUNT_H_

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

#include "support/private_network.h"

namespace qelto {
namespace kesp {
namespace testing {

// The thread count before a test starts threads of its own.  The first thread
// a process creates makes ThreadSanitizer start its background thread; one
// short-lived thread first keeps that out of the count.  join() returns once
// that thread is done, which may be before it leaves the task list (under an
// emulator, well before), so the count waits for its entry to go.
inline size_t BaselineThreadCount() {
  pid_t tid = 0;
  std::thread([&tid] { tid = gettid(); }).join();
  const std::string entry = "/proc/self/task/" + std::to_string(tid);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (access(entry.c_str(), F_OK) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return CountThreads();
}

// True once the process has `count` threads, within two seconds.  A thread
// leaves the task list a moment after a join or a stop hand-shake returns.
inline bool WaitForThreadCount(size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (CountThreads() != count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace testing
}  // namespace kesp
}  // namespace qelto

#endif  // KESP_RECEIVER_TESTS_SUPPORT_THREAD_COUNT_H_
