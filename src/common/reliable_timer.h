// Calls one callback periodically on a thread of the timer's own.
//
//   ReliableTimer timer(1000, [this] { SendHeartbeat(); });
//   timer.start();   // first call one interval from now
//   ...
//   timer.stop();    // returns once the thread has ended
//
// Each wait is measured from the end of the previous call, on the monotonic
// clock: the period is the interval plus the time the callback takes, and a
// late call is never made up.  Changes of the wall clock do not matter.
//
// An owner whose callback has nothing to do most of the time may let the
// thread sleep through those periods instead of waking every interval:
//
//   timer.SetIdleCheck([this] { return NothingPending(); });   // before start()
//   ...
//   AddPending(x);
//   timer.Wake();    // the next call comes one interval from now
#ifndef KESP_RECEIVER_COMMON_RELIABLE_TIMER_H_
#define KESP_RECEIVER_COMMON_RELIABLE_TIMER_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace qelto {
namespace kesp {

class ReliableTimer {
 public:
  // `callback` may be empty: the timer then runs and calls nothing.  Nothing
  // runs before start().
  ReliableTimer(int interval_ms, std::function<void()> callback);
  // Stops and joins a running thread.  Must not run on the timer's own
  // thread (from its callback).
  ~ReliableTimer();

  ReliableTimer(const ReliableTimer&) = delete;
  ReliableTimer& operator=(const ReliableTimer&) = delete;

  // Starts the thread unless it runs; after stop(), a fresh thread whose
  // first call comes one interval later.  Not concurrent with stop().
  // False, with one error message, when the system refuses the thread; the
  // timer is then as before and may be started again.
  bool start();

  // Ends the thread and joins it: a wait in progress ends at once, a call in
  // progress is finished first.  No call of the callback runs after stop()
  // returns.  Returns at once when no thread runs.  From the timer's own
  // callback it only marks the thread to end after that call; the join is
  // then left to a later stop() or the destructor on another thread.
  void stop();

  // Lets the thread park: whenever `idle` returns true (asked on the timer's
  // thread, at start and after each call, with a lock of the timer held, so
  // it must not call into the timer), the thread waits without a deadline
  // until Wake() or stop().  Without an idle check (the default) the timer
  // calls every interval.  Set it before start().
  void SetIdleCheck(std::function<bool()> idle);

  // Ends a park, or the next one that `idle` would begin before this call
  // is seen: the next call then comes one interval after Wake().  Call it
  // after the change that makes `idle` false; from any thread but the
  // timer's own callback.  Cheap: one uncontended lock, and a wake-up of the
  // thread only when it is parked.
  void Wake();

 private:
  enum State : int { kIdle = 0, kRunning = 1, kStopping = 2 };

  // The body of the thread.
  void Run();
  // Waits, with `lock` held, until Wake() or stop() when the idle check
  // says so.  False once the timer is stopping.
  bool ParkWhileIdle(std::unique_lock<std::mutex>& lock);

  const int64_t interval_ms_;
  const std::function<void()> callback_;
  std::function<bool()> idle_;
  std::atomic<int> state_;
  // mutex_ guards the wait on cond_, the change to kStopping, woken_ and parked_.
  std::condition_variable cond_;
  std::mutex mutex_;
  // Set by Wake(), cleared by the thread each time it asks the idle check.
  bool woken_ = false;
  // Whether the thread waits in a park, the only wait Wake() ends.
  bool parked_ = false;
  // Touched only by start(), stop() and the destructor.
  std::thread thread_;
};

}  // namespace kesp
}  // namespace qelto

#endif  // KESP_RECEIVER_COMMON_RELIABLE_TIMER_H_
