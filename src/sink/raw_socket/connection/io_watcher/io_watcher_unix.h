// The I/O watcher on Linux epoll.
#ifndef KESP_RECEIVER_SINK_RAW_SOCKET_CONNECTION_IO_WATCHER_IO_WATCHER_UNIX_H_
#define KESP_RECEIVER_SINK_RAW_SOCKET_CONNECTION_IO_WATCHER_IO_WATCHER_UNIX_H_

#include <cstdint>

#include "sink/raw_socket/connection/io_watcher/io_watcher.h"

namespace qelto {
namespace kesp {

class IOWatcherUnix : public IOWatcher {
 public:
  // Size hint given to epoll_create.
  static constexpr int kEpollSize = 512;
  // Events taken from one wait.
  static constexpr int kMaxEvents = 512;
  // Longest wait of one pass.
  static constexpr int kWaitTimeoutMs = 100;

  IOWatcherUnix() = default;
  // Stops the monitoring thread, then closes the epoll and wake-up
  // descriptors.
  ~IOWatcherUnix() override;

  IOWatcherUnix(const IOWatcherUnix&) = delete;
  IOWatcherUnix& operator=(const IOWatcherUnix&) = delete;

  // Creates the epoll descriptor and an eventfd that Stop signals to end a
  // wait at once.  False when epoll_create fails; without the eventfd, Stop
  // still works and waits out the pass in progress.
  bool Init() override;

  // Waits up to kWaitTimeoutMs for events and, in the order reported, calls
  // the callback registered for each event's descriptor.  A failed wait and
  // an event of an unregistered descriptor are logged.
  void DoIoMonitor() override;

  // An EPOLL_CTL_MOD with the registered event: the kernel then reports the
  // descriptor at the next wait if it is readable.
  bool Rearm(const IOEvent& io) override;

 protected:
  bool NewIoData(const IOEvent& io) override;
  bool DeleteIoData(int fd) override;
  void WakeUp() override;

 private:
  // Marks the wake-up descriptor's events; its low 32 bits (-1) are no
  // descriptor, so no registration can carry it.
  static constexpr uint64_t kWakeUpKey = 0xFFFFFFFFull;

  // -1 until Init succeeds.
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
};

}  // namespace kesp
}  // namespace qelto

#endif  // KESP_RECEIVER_SINK_RAW_SOCKET_CONNECTION_IO_WATCHER_IO_WATCHER_UNIX_H_
