#include "sink/raw_socket/connection/io_watcher/io_watcher.h"

#include <sys/prctl.h>

#include <cerrno>
#include <ctime>
#include <thread>
#include <utility>

#include "common/kesp_log.h"
#include "common/thread_start.h"

namespace qelto {
namespace kesp {
namespace {

constexpr long kPauseNs = 1000;

// Sleeps through the pause between passes, giving the processor away: for a
// thread that waits to register.
void SleepBetweenPasses() {
  timespec left{0, kPauseNs};
  while (nanosleep(&left, &left) == -1 && errno == EINTR) {
  }
}

// The same pause without leaving the processor.  A 1 us nanosleep lasts
// several microseconds even with the thread's timer slack at 1 ns (the timer
// interrupt and two context switches, dearer still in a virtual machine),
// and under a steady stream of datagrams it comes after every pass; waiting
// on the monotonic clock lasts the 1 us meant and costs only that.
void SpinBetweenPasses() {
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long elapsed = (now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec);
    if (elapsed >= kPauseNs) return;
  }
}

}  // namespace

IOWatcher::IOWatcher() : registrations_waiting_(0), is_stopped_(true), stop_requested_(false) {}

// A running thread would call DoIoMonitor of a half-destroyed object; derived
// destructors stop it first, so this Stop normally returns at once.
IOWatcher::~IOWatcher() { Stop(); }

bool IOWatcher::Init() { return true; }

bool IOWatcher::Start() {
  bool stopped = true;
  if (!is_stopped_.compare_exchange_strong(stopped, false)) return true;
  // Two Stops racing for the same thread may leave the request set after
  // both have returned; a stale request would end the new thread at once.
  stop_requested_ = false;
  // Detached: Stop's hand-shake, not a join, tells the owner that the thread
  // no longer touches this object.
  std::thread thread;
  if (!StartThread(thread, [this] { MonitorLoop(); })) {
    KESP_LOG_ERROR("IOWatcher::Start thread creation failed errno %d", errno);
    is_stopped_ = true;
    return false;
  }
  thread.detach();
  return true;
}

void IOWatcher::Stop() {
  if (is_stopped_) return;
  stop_requested_ = true;
  // Without a wake-up the thread would notice only when its wait times out.
  WakeUp();
  std::unique_lock<std::mutex> lock(stop_mutex_);
  // A second concurrent Stop waits here too, so that every caller may rely
  // on the thread having ended when Stop returns.
  stop_cond_.wait(lock, [this] { return is_stopped_.load(); });
  stop_requested_ = false;
}

bool IOWatcher::AddIoData(const IOEvent& io, Callback callback) {
  std::unique_lock<std::mutex> lock = LockForRegistration();
  if (!NewIoData(io)) {
    KESP_LOG_ERROR("IOWatcher::AddIoData IO_KEY %d failed", io.fd);
    return false;
  }
  io_callback_maps[io.fd] = std::move(callback);
  return true;
}

bool IOWatcher::RemoveIoData(int fd) {
  std::unique_lock<std::mutex> lock = LockForRegistration();
  auto it = io_callback_maps.find(fd);
  if (it == io_callback_maps.end()) {
    KESP_LOG_ERROR("IOWatcher::RemoveIoData can not find key %d", fd);
    return false;
  }
  // The registration goes even when the descriptor has already left the
  // waiting (a closed descriptor leaves epoll by itself).
  DeleteIoData(fd);
  io_callback_maps.erase(it);
  return true;
}

std::unique_lock<std::mutex> IOWatcher::LockForRegistration() {
  ++registrations_waiting_;
  // The thread holds io_mutex_ through its wait: without a wake-up a
  // registration change on a quiet network would wait out the time-out.
  WakeUp();
  std::unique_lock<std::mutex> lock(io_mutex_);
  --registrations_waiting_;
  return lock;
}

void IOWatcher::MonitorLoop() {
  prctl(PR_SET_NAME, "IOWatcher", 0, 0, 0);
  // The default slack of 50 us would stretch the pauses that sleep (while a
  // registration waits); the slack is per thread, so only this thread's
  // timers get precise.
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  while (true) {
    if (stop_requested_) {
      std::lock_guard<std::mutex> lock(stop_mutex_);
      is_stopped_ = true;
      stop_cond_.notify_all();
      // Stop may return and the object may go as soon as the lock is
      // released: nothing of it is touched after this point.
      return;
    }
    {
      std::lock_guard<std::mutex> lock(io_mutex_);
      DoIoMonitor();
    }
    // The pause, outside io_mutex_, lets AddIoData and RemoveIoData in.  A
    // thread woken by the unlock above needs longer than the 1 us pause to
    // take the lock; without waiting for it, it would lose the race to the
    // next pass and wait through another full epoll time-out.  While one
    // waits, the pauses sleep, so that it gets the processor.
    if (registrations_waiting_ == 0) SpinBetweenPasses();
    while (registrations_waiting_ > 0 && !stop_requested_) SleepBetweenPasses();
  }
}

}  // namespace kesp
}  // namespace qelto
