/*
 * Runs ReliableTimer against the real steady clock and checks when its callback begins, how
 * stopping and restarting behave, and how an idle check parks the thread until a wake. The
 * callback made by CallTimes notes its start time on the timer's thread, while the test's thread
 * waits for a number of starts and then compares the times. Thread counts measured against a
 * baseline show whether a timer thread is running or gone. Timers are locals of the test bodies,
 * so they are destroyed before the fixture's CallTimes that their callbacks point to.
 */
#include "common/reliable_timer.h"

#include <sys/prctl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/thread_count.h"

namespace qelto {
namespace kesp {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Wide enough for a loaded machine or a sanitizer build; the lower bounds
// of the timing checks are exact.
constexpr milliseconds kSlack(400);

// Records when each call of a timer's callback began.
class CallTimes {
 public:
  // A callback that records its start, then runs `work`.
  std::function<void()> Callback(std::function<void()> work = {}) {
    // Captures `this` but copies `work`, so the CallTimes must outlive the timer that holds the
    // callback.
    return [this, work] {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        starts_.push_back(Clock::now());
        cond_.notify_all();
      }
      // Runs after the lock is released: `work` may call Count(), which takes the same
      // non-recursive mutex and would otherwise deadlock. It also means that WaitFor can return
      // while `work` is still running.
      if (work) work();
    };
  }

  // False when fewer than `count` calls began within three seconds.
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is tested before waiting, so calls that began earlier count too and a
    // notification sent before this point is not missed.
    return cond_.wait_for(lock, std::chrono::seconds(3), [&] { return starts_.size() >= count; });
  }

  // Returns a copy, so a test can index the times without the lock while the timer goes on adding
  // to them.
  std::vector<Clock::time_point> Starts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return starts_;
  }
  size_t Count() { return Starts().size(); }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  // mutex_ guards the following.
  std::vector<Clock::time_point> starts_;
};

class ReliableTimerTest : public ::testing::Test {
 protected:
  CallTimes calls_;
  // Taken when the fixture is built, before the test body makes its timer, so `threads_ + 1` means
  // exactly one timer thread.
  const size_t threads_ = testing::BaselineThreadCount();
};

TEST_F(ReliableTimerTest, FirstCallComesOneIntervalAfterStart) {
  ReliableTimer timer(200, calls_.Callback());
  const Clock::time_point begin = Clock::now();
  timer.start();
  ASSERT_TRUE(calls_.WaitFor(1));
  const Clock::duration first = calls_.Starts()[0] - begin;
  EXPECT_GE(first, milliseconds(200));
  EXPECT_LT(first, milliseconds(200) + kSlack);
  timer.stop();
}

TEST_F(ReliableTimerTest, PeriodIsTheIntervalPlusTheCallbackTime) {
  ReliableTimer timer(100, calls_.Callback([] { std::this_thread::sleep_for(milliseconds(30)); }));
  timer.start();
  ASSERT_TRUE(calls_.WaitFor(4));
  timer.stop();
  const std::vector<Clock::time_point> starts = calls_.Starts();
  for (size_t i = 1; i < starts.size(); ++i) {
    // Starts are noted before the 30 ms of work, so two neighbours lie 30 + 100 = 130 ms apart; a
    // timer with a fixed rate would show about 100 and fail.
    EXPECT_GE(starts[i] - starts[i - 1], milliseconds(130)) << "call " << i;
    EXPECT_LT(starts[i] - starts[i - 1], milliseconds(130) + kSlack) << "call " << i;
  }
}

TEST_F(ReliableTimerTest, StopDuringAWaitReturnsPromptlyWithoutACall) {
  // The interval is far longer than kSlack, so a stop that sat out the wait would fail the bound
  // below.
  ReliableTimer timer(10000, calls_.Callback());
  timer.start();
  std::this_thread::sleep_for(milliseconds(20));
  const Clock::time_point begin = Clock::now();
  timer.stop();
  EXPECT_LT(Clock::now() - begin, kSlack);
  EXPECT_EQ(calls_.Count(), 0u);
  EXPECT_TRUE(testing::WaitForThreadCount(threads_));
}

TEST_F(ReliableTimerTest, StopDuringTheCallbackReturnsRightAfterItAndNothingFollows) {
  std::atomic<bool> finished{false};
  ReliableTimer timer(10, calls_.Callback([&] {
    std::this_thread::sleep_for(milliseconds(150));
    finished = true;
  }));
  timer.start();
  // Returns as soon as the call has begun, so the stop below falls within the callback's 150 ms
  // sleep.
  ASSERT_TRUE(calls_.WaitFor(1));
  const Clock::time_point begin = Clock::now();
  timer.stop();
  // Set at the end of the callback, so it is true here only if stop() waited for the running call.
  EXPECT_TRUE(finished);
  EXPECT_LT(Clock::now() - begin, milliseconds(150) + kSlack);
  // Five intervals of 10 ms, time enough for a further call to show up.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(calls_.Count(), 1u);
}

TEST_F(ReliableTimerTest, StopRightAfterStartEndsTheThreadWithoutACall) {
  ReliableTimer timer(50, calls_.Callback());
  timer.start();
  timer.stop();
  EXPECT_TRUE(testing::WaitForThreadCount(threads_));
  std::this_thread::sleep_for(milliseconds(150));
  EXPECT_EQ(calls_.Count(), 0u);
}

TEST_F(ReliableTimerTest, StartOnARunningTimerStartsNoSecondThread) {
  ReliableTimer timer(100, calls_.Callback());
  timer.start();
  timer.start();
  EXPECT_TRUE(testing::WaitForThreadCount(threads_ + 1));
  ASSERT_TRUE(calls_.WaitFor(2));
  timer.stop();
  const std::vector<Clock::time_point> starts = calls_.Starts();
  // A second thread would make its first call at nearly the same time as the first one, and the
  // gap would fall below the interval.
  EXPECT_GE(starts[1] - starts[0], milliseconds(100));
}

TEST_F(ReliableTimerTest, StartAfterStopRunsAFreshThreadWhoseFirstCallComesOneIntervalLater) {
  ReliableTimer timer(100, calls_.Callback());
  timer.start();
  ASSERT_TRUE(calls_.WaitFor(1));
  timer.stop();
  EXPECT_TRUE(testing::WaitForThreadCount(threads_));

  const Clock::time_point restart = Clock::now();
  timer.start();
  EXPECT_TRUE(testing::WaitForThreadCount(threads_ + 1));
  // The count runs on across the restart: with one call from the first run, the second start is
  // the new thread's first.
  ASSERT_TRUE(calls_.WaitFor(2));
  EXPECT_GE(calls_.Starts()[1] - restart, milliseconds(100));
  timer.stop();
}

TEST_F(ReliableTimerTest, StopOnANeverStartedTimerReturnsAtOnceAndStartStillWorks) {
  ReliableTimer timer(50, calls_.Callback());
  const Clock::time_point begin = Clock::now();
  timer.stop();
  EXPECT_LT(Clock::now() - begin, milliseconds(50));
  timer.start();
  EXPECT_TRUE(calls_.WaitFor(1));
  timer.stop();
}

TEST_F(ReliableTimerTest, EmptyCallbackRunsTheThreadAndCallsNothing) {
  // Invoking an empty std::function throws std::bad_function_call, so the thread has to test for
  // it at every interval; the 30 ms below span several.
  ReliableTimer timer(5, std::function<void()>());
  timer.start();
  EXPECT_TRUE(testing::WaitForThreadCount(threads_ + 1));
  std::this_thread::sleep_for(milliseconds(30));
  timer.stop();
  EXPECT_TRUE(testing::WaitForThreadCount(threads_));
}

TEST_F(ReliableTimerTest, DestroyingARunningTimerStopsAndJoinsIt) {
  {
    ReliableTimer timer(5, calls_.Callback());
    timer.start();
    ASSERT_TRUE(calls_.WaitFor(1));
  }
  EXPECT_TRUE(testing::WaitForThreadCount(threads_));
  // Read after the destructor has returned, so any later increase would mean a call outlived the
  // timer.
  const size_t calls = calls_.Count();
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_EQ(calls_.Count(), calls);
}

TEST_F(ReliableTimerTest, StopFromTheCallbackEndsTheThreadAfterThatCall) {
  ReliableTimer* self = nullptr;
  // The callback is built before the timer exists, so it reaches the timer through `self`, which
  // must be set before start() lets the thread read it.
  ReliableTimer timer(5, calls_.Callback([&] { self->stop(); }));
  self = &timer;
  timer.start();
  ASSERT_TRUE(calls_.WaitFor(1));
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(calls_.Count(), 1u);
  // A thread cannot join itself, so the thread count is checked only after this second stop from
  // the test's own thread.
  timer.stop();
  EXPECT_TRUE(testing::WaitForThreadCount(threads_));
}

TEST_F(ReliableTimerTest, ThreadPausesWithoutTheDefaultTimerSlack) {
  std::atomic<long> slack{-1};
  // PR_GET_TIMERSLACK reports the slack of the calling thread, in nanoseconds, so it has to be
  // read inside the callback.
  ReliableTimer timer(5, calls_.Callback([&] { slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0); }));
  timer.start();
  ASSERT_TRUE(calls_.WaitFor(1));
  // WaitFor returns before the callback's work is done; stopping first makes sure that `slack` has
  // been stored when it is read.
  timer.stop();
  EXPECT_EQ(slack.load(), 1);
}

// An idle check that reports idle while `idle` is set, counting the checks.
struct IdleSwitch {
  // The check runs on the timer's thread and points to this object, hence the atomics; the tests
  // declare the switch before the timer so that it is destroyed after it.
  std::function<bool()> Check() {
    return [this] {
      ++checks;
      return idle.load();
    };
  }
  std::atomic<bool> idle{true};
  std::atomic<int> checks{0};
};

TEST_F(ReliableTimerTest, IdleTimerCallsNothingUntilWokenThenOneIntervalLater) {
  IdleSwitch idle;
  ReliableTimer timer(30, calls_.Callback());
  timer.SetIdleCheck(idle.Check());
  timer.start();
  // Five intervals of 30 ms, so a thread that polled would have raised the check count above 1.
  std::this_thread::sleep_for(milliseconds(150));
  EXPECT_EQ(calls_.Count(), 0u);
  EXPECT_EQ(idle.checks.load(), 1) << "a parked thread does not poll";

  // Cleared before the wake, so that the woken thread finds work and goes on to a second call
  // instead of parking after one.
  idle.idle = false;
  const Clock::time_point woken = Clock::now();
  timer.Wake();
  ASSERT_TRUE(calls_.WaitFor(2));
  const std::vector<Clock::time_point> starts = calls_.Starts();
  EXPECT_GE(starts[0] - woken, milliseconds(30));
  EXPECT_LT(starts[0] - woken, milliseconds(30) + kSlack);
  EXPECT_GE(starts[1] - starts[0], milliseconds(30));
  timer.stop();
}

TEST_F(ReliableTimerTest, TimerParksAgainOnceItsWorkIsDoneAndAWakeGivesOneMoreCall) {
  IdleSwitch idle;
  idle.idle = false;
  // The third call finishes the work.
  ReliableTimer timer(5, calls_.Callback([&] {
    // The running call is already counted, since its start is noted before this work runs; the
    // third call therefore sees 3.
    if (calls_.Count() >= 3) idle.idle = true;
  }));
  timer.SetIdleCheck(idle.Check());
  timer.start();
  ASSERT_TRUE(calls_.WaitFor(3));
  // Twenty intervals of 5 ms, in which a timer that had not parked would have called again.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(calls_.Count(), 3u);

  // Still idle: the wake is honoured with one call, then the thread parks.
  timer.Wake();
  ASSERT_TRUE(calls_.WaitFor(4));
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(calls_.Count(), 4u);
  timer.stop();
}

TEST_F(ReliableTimerTest, StopEndsAParkedTimerPromptly) {
  IdleSwitch idle;
  ReliableTimer timer(1000, calls_.Callback());
  timer.SetIdleCheck(idle.Check());
  timer.start();
  // Gives the new thread time to run its idle check and park before the stop.
  std::this_thread::sleep_for(milliseconds(20));
  const Clock::time_point before = Clock::now();
  timer.stop();
  EXPECT_LT(Clock::now() - before, kSlack);
  EXPECT_EQ(calls_.Count(), 0u);
  EXPECT_TRUE(testing::WaitForThreadCount(threads_));
}

}  // namespace
}  // namespace kesp
}  // namespace qelto
