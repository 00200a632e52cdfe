#include "common/reliable_timer.h"

#include <sys/prctl.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "common/kesp_log.h"
#include "common/thread_start.h"

namespace qelto {
namespace kesp {

ReliableTimer::ReliableTimer(int interval_ms, std::function<void()> callback)
    : interval_ms_(interval_ms), callback_(std::move(callback)), state_(kIdle) {}

ReliableTimer::~ReliableTimer() { stop(); }

bool ReliableTimer::start() {
  if (state_ == kRunning) return true;
  // Left over only when stop() came from the callback: that thread has been
  // told to end and is joined before its slot is reused.
  if (thread_.joinable()) thread_.join();
  state_ = kRunning;
  if (!StartThread(thread_, [this] { Run(); })) {
    state_ = kIdle;
    KESP_LOG_ERROR("ReliableTimer::start thread creation failed errno %d", errno);
    return false;
  }
  return true;
}

void ReliableTimer::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = kStopping;
    cond_.notify_all();
  }
  // Joining itself would throw; the thread ends by itself once the callback
  // that called stop() returns.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void ReliableTimer::SetIdleCheck(std::function<bool()> idle) { idle_ = std::move(idle); }

void ReliableTimer::Wake() {
  bool parked = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    woken_ = true;
    parked = parked_;
  }
  // A thread that is not parked is waiting for its next call, which comes
  // anyway and sees woken_ after it; waking it early would only cost a
  // context switch, once per Wake().
  if (parked) cond_.notify_all();
}

bool ReliableTimer::ParkWhileIdle(std::unique_lock<std::mutex>& lock) {
  if (!idle_) return state_ != kStopping;
  // A Wake() since the last check skips one park: whatever it announced
  // gets at least one call.
  const bool park = !woken_ && idle_();
  woken_ = false;
  if (park) {
    parked_ = true;
    cond_.wait(lock, [this] { return woken_ || state_ == kStopping; });
    parked_ = false;
    woken_ = false;
  }
  return state_ != kStopping;
}

void ReliableTimer::Run() {
  using Clock = std::chrono::steady_clock;
  // Callbacks pause for microseconds (the group send's 1 us pause after
  // each packet); under the default 50 us timer slack each such pause would
  // last some 55 us.  The slack is per thread, so this changes nothing else.
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  while (state_ == kRunning) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!ParkWhileIdle(lock)) return;
      // The wall clock could be set back and stall the timer, or forward and
      // fire it early; the monotonic clock does neither.
      const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(interval_ms_);
      while (state_ != kStopping && Clock::now() < deadline) {
        cond_.wait_until(lock, deadline);
      }
      if (state_ == kStopping) return;
    }
    if (callback_) callback_();
  }
}

}  // namespace kesp
}  // namespace qelto
