// The thread and lock machinery of IOWatcher, driven through a fake whose
// pass is a plain sleep, so that a test knows when a pass is in progress.
#include "sink/raw_socket/connection/io_watcher/io_watcher.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/thread_count.h"
#include "support/private_network.h"

namespace qelto {
namespace kesp {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

class FakeWatcher : public IOWatcher {
 public:
  // Each pass lasts `pass_time`, standing in for an idle epoll wait.
  explicit FakeWatcher(milliseconds pass_time) : pass_time_(pass_time) {}
  ~FakeWatcher() override { Stop(); }

  void DoIoMonitor() override {
    ++passes_;
    in_pass_ = true;
    std::this_thread::sleep_for(pass_time_);
    in_pass_ = false;
  }

  // Spins until a pass has begun; false after two seconds.
  bool WaitForPass() {
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(2);
    while (!in_pass_) {
      if (Clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }

  const milliseconds pass_time_;
  std::atomic<bool> in_pass_{false};
  std::atomic<int> passes_{0};
  // passes_ as NewIoData saw it, with io_mutex_ held.
  std::atomic<int> passes_at_registration_{-1};

 protected:
  bool NewIoData(const IOEvent&) override {
    passes_at_registration_ = passes_.load();
    return true;
  }
  bool DeleteIoData(int) override { return true; }
};

TEST(IOWatcherTest, StopOnANeverStartedWatcherReturnsAtOnce) {
  FakeWatcher watcher(milliseconds(100));
  const size_t threads = testing::BaselineThreadCount();
  const Clock::time_point begin = Clock::now();
  watcher.Stop();
  EXPECT_LT(Clock::now() - begin, milliseconds(50));
  EXPECT_TRUE(testing::WaitForThreadCount(threads));
  EXPECT_EQ(watcher.passes_, 0);
}

TEST(IOWatcherTest, StartOnARunningWatcherStartsNoSecondThread) {
  FakeWatcher watcher(milliseconds(5));
  const size_t threads = testing::BaselineThreadCount();
  watcher.Start();
  watcher.Start();
  EXPECT_TRUE(testing::WaitForThreadCount(threads + 1));
  watcher.Stop();
}

TEST(IOWatcherTest, EveryConcurrentStopReturnsOnlyAfterThePassInProgress) {
  FakeWatcher watcher(milliseconds(100));
  watcher.Start();
  ASSERT_TRUE(watcher.WaitForPass());

  std::atomic<int> returned_during_pass{0};
  std::vector<std::thread> stoppers;
  for (int i = 0; i < 2; ++i) {
    stoppers.emplace_back([&] {
      watcher.Stop();
      if (watcher.in_pass_) ++returned_during_pass;
    });
  }
  for (std::thread& stopper : stoppers) stopper.join();
  EXPECT_EQ(returned_during_pass, 0);

  const int passes = watcher.passes_;
  std::this_thread::sleep_for(milliseconds(150));
  EXPECT_EQ(watcher.passes_, passes) << "a pass ran after Stop returned";
}

TEST(IOWatcherTest, RegistrationGetsInAtThePauseAfterThePassInProgress) {
  FakeWatcher watcher(milliseconds(30));
  watcher.Start();
  for (int round = 0; round < 5; ++round) {
    ASSERT_TRUE(watcher.WaitForPass());
    const int passes = watcher.passes_;
    ASSERT_TRUE(watcher.AddIoData(IOEvent{round, {}}, [](const IOEvent&) {}));
    // Only the pass that was running when AddIoData began may end first.
    EXPECT_LE(watcher.passes_at_registration_ - passes, 0) << "round " << round;
    std::this_thread::sleep_for(milliseconds(round * 7));
  }
  watcher.Stop();
}

TEST(IOWatcherTest, StartAfterStopRunsPassesAgain) {
  FakeWatcher watcher(milliseconds(5));
  watcher.Start();
  ASSERT_TRUE(watcher.WaitForPass());
  watcher.Stop();
  const int passes = watcher.passes_;
  watcher.Start();
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(2);
  while (watcher.passes_ == passes && Clock::now() < deadline) std::this_thread::yield();
  EXPECT_GT(watcher.passes_, passes);
  watcher.Stop();
}

}  // namespace
}  // namespace kesp
}  // namespace qelto
