// Readiness monitoring of descriptors on one thread of the watcher's own.
//
//   auto watcher = std::make_shared<IOWatcherUnix>();
//   if (!watcher->Init()) { ... }            // once, before Start
//   watcher->Start();                        // the thread named "IOWatcher"
//   IOEvent io{fd, {}};
//   io.event.events = EPOLLIN | EPOLLET;
//   io.event.data.u64 = static_cast<uint32_t>(fd);  // comes back as IOEvent::fd
//   watcher->AddIoData(io, [](const IOEvent& ready) { ... });
//   ...
//   watcher->Stop();                         // before anything the callbacks use goes away
//
// IOWatcher keeps the registrations and runs the thread; a derived class
// supplies the waiting (see io_watcher_unix.h).
#ifndef KESP_RECEIVER_SINK_RAW_SOCKET_CONNECTION_IO_WATCHER_IO_WATCHER_H_
#define KESP_RECEIVER_SINK_RAW_SOCKET_CONNECTION_IO_WATCHER_IO_WATCHER_H_

#include <sys/epoll.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>

namespace qelto {
namespace kesp {

// What is registered with a watcher and what a callback receives.
struct IOEvent {
  // The descriptor; the key of its registration.
  int32_t fd;
  // Given to AddIoData: the events to watch and the data to get back, whose
  // low 32 bits must hold `fd`.  Given to a callback: the event as reported.
  struct epoll_event event;
};

class IOWatcher {
 public:
  using Callback = std::function<void(const IOEvent&)>;

  IOWatcher();
  // Stops the thread if it still runs.  A derived class whose DoIoMonitor
  // uses its own members must call Stop in its own destructor first.
  virtual ~IOWatcher();

  IOWatcher(const IOWatcher&) = delete;
  IOWatcher& operator=(const IOWatcher&) = delete;

  // Prepares the waiting; called once, before Start.  False: the watcher
  // cannot wait and must not be started.  The base has nothing to prepare.
  virtual bool Init();

  // Starts the monitoring thread unless one runs.  After Stop, starts a new
  // one; the registrations are kept.  False, with one error message, when
  // the system refuses the thread (the watcher then counts as stopped).
  bool Start();

  // Makes the monitoring thread leave its loop and returns once it has done
  // so: after the pass in progress (at most about 100 ms of waiting plus the
  // callbacks it runs).  Returns at once when no thread runs.  Never takes
  // io_mutex_.  Concurrent calls all return once the thread has ended.  Must
  // not be called from a callback of this watcher, nor concurrently with
  // Start.
  void Stop();

  // Watches `io.fd` for `io.event` and calls `callback` on the monitoring
  // thread for each event reported for it.  False (and the registrations
  // are unchanged) when the descriptor cannot be watched, e.g. it is already
  // watched.  Called from any thread but a callback of this watcher; while
  // the thread runs, waits for the pass in progress to end.
  bool AddIoData(const IOEvent& io, Callback callback);

  // Stops watching `fd` and drops its callback.  False when `fd` was not
  // registered.  Same threading rules as AddIoData.
  bool RemoveIoData(int fd);

  // Has a registration of `io.fd` (`io` as it was registered) reported
  // again if the descriptor is ready now, as though its readiness had just
  // begun: for an edge-triggered reader that stopped before it had read
  // everything.  False when that cannot be done (the descriptor is not
  // registered, or this watcher cannot re-arm); the reader must then read
  // on by itself.  Safe from any thread, callbacks included; takes no lock
  // and logs nothing.  The base cannot re-arm.
  virtual bool Rearm(const IOEvent& io) {
    (void)io;
    return false;
  }

  // One monitoring pass: waits for events and runs the callbacks of the
  // ready descriptors.  The monitoring thread runs it with io_mutex_ held;
  // a test may call it directly while no thread runs and no other thread
  // registers.
  virtual void DoIoMonitor() = 0;

 protected:
  // Adds `io` to the waiting; false on failure (logged).  Called with
  // io_mutex_ held.
  virtual bool NewIoData(const IOEvent& io) = 0;
  // Removes `fd` from the waiting; false on failure (logged).  Called with
  // io_mutex_ held.
  virtual bool DeleteIoData(int fd) = 0;
  // Makes a pass in progress return soon instead of at its time-out; Stop
  // and registration changes call it from their own threads.  The base has
  // nothing to wake.
  virtual void WakeUp() {}

  // Guarded by io_mutex_, which the monitoring thread holds for every pass:
  // DoIoMonitor reads the map without locking.
  std::unordered_map<int, Callback> io_callback_maps;
  std::mutex io_mutex_;

 private:
  void MonitorLoop();
  // Takes io_mutex_ for a registration change, announced through
  // registrations_waiting_ so that the monitoring thread lets it in.
  std::unique_lock<std::mutex> LockForRegistration();

  // Threads blocked in LockForRegistration.
  std::atomic<int> registrations_waiting_;
  // True while no monitoring thread runs.
  std::atomic<bool> is_stopped_;
  // Set by Stop until the thread has acknowledged it.
  std::atomic<bool> stop_requested_;
  // stop_mutex_ guards the stop hand-shake: the thread sets is_stopped_ and
  // signals stop_cond_ under it, Stop waits on it.
  std::condition_variable stop_cond_;
  std::mutex stop_mutex_;
};

}  // namespace kesp
}  // namespace qelto

#endif  // KESP_RECEIVER_SINK_RAW_SOCKET_CONNECTION_IO_WATCHER_IO_WATCHER_H_
