// Thread counts for checking that an object's threads have ended.
#ifndef KESP_RECEIVER_TESTS_SUPPORT_THREAD_COUNT_H_
#define KESP_RECEIVER_TESTS_SUPPORT_THREAD_COUNT_H_

#include <chrono>
#include <cstddef>
#include <thread>

#include "support/private_network.h"

namespace qelto {
namespace kesp {
namespace testing {

// The thread count before a test starts threads of its own.  The first thread
// a process creates makes ThreadSanitizer start its background thread; one
// short-lived thread first keeps that out of the count.
inline size_t BaselineThreadCount() {
  std::thread([] {}).join();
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
