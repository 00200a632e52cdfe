#include "sink/raw_socket/connection/io_watcher/io_watcher_unix.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "common/kesp_log.h"

namespace qelto {
namespace kesp {

IOWatcherUnix::~IOWatcherUnix() {
  // The thread must leave DoIoMonitor before epoll_fd_ closes and before the
  // base part is all that is left of this object.
  Stop();
  if (epoll_fd_ != -1) close(epoll_fd_);
  if (wake_fd_ != -1) close(wake_fd_);
}

bool IOWatcherUnix::Init() {
  epoll_fd_ = epoll_create(kEpollSize);
  if (epoll_fd_ == -1) return false;
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ != -1) {
    struct epoll_event event {};
    event.events = EPOLLIN;
    event.data.u64 = kWakeUpKey;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &event) == -1) {
      close(wake_fd_);
      wake_fd_ = -1;
    }
  }
  return true;
}

void IOWatcherUnix::WakeUp() {
  if (wake_fd_ == -1) return;
  const uint64_t one = 1;
  // A full counter already wakes the wait; nothing to do on failure.
  ssize_t written = write(wake_fd_, &one, sizeof(one));
  (void)written;
}

bool IOWatcherUnix::NewIoData(const IOEvent& io) {
  struct epoll_event event = io.event;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, io.fd, &event) == -1) {
    KESP_LOG_ERROR("IOWatcherUnix::NewIoData epoll_ctl failed. sockfd %d", io.fd);
    return false;
  }
  return true;
}

bool IOWatcherUnix::Rearm(const IOEvent& io) {
  if (epoll_fd_ < 0) return false;
  struct epoll_event event = io.event;
  return epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, io.fd, &event) == 0;
}

bool IOWatcherUnix::DeleteIoData(int fd) {
  // Kernels before 2.6.9 insist on a non-null event even for a removal.
  struct epoll_event unused {};
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, &unused) == -1) {
    KESP_LOG_ERROR("IOWatcherUnix::DeleteIoData epoll_ctl del %d failed", fd);
    return false;
  }
  return true;
}

void IOWatcherUnix::DoIoMonitor() {
  struct epoll_event events[kMaxEvents];
  const int nfds = epoll_wait(epoll_fd_, events, kMaxEvents, kWaitTimeoutMs);
  if (nfds == -1) {
    KESP_LOG_ERROR("IOWatcherUnix::DoIoMonitor epoll_wait failed.nfds = %d", nfds);
    return;
  }
  for (int i = 0; i < nfds; ++i) {
    if (events[i].data.u64 == kWakeUpKey) {
      // Level-triggered: drained here so that later waits block again.
      uint64_t count = 0;
      ssize_t got = read(wake_fd_, &count, sizeof(count));
      (void)got;
      continue;
    }
    // The descriptor travels in the low 32 bits of data.u64; registrations
    // write it there through u64, since data.fd is the high half on a
    // big-endian machine.
    IOEvent io{static_cast<int32_t>(static_cast<uint32_t>(events[i].data.u64)), events[i]};
    auto it = io_callback_maps.find(io.fd);
    if (it == io_callback_maps.end()) {
      KESP_LOG_ERROR("IOWatcherUnix::DoIoMonitor io_callback_maps find %d failed", io.fd);
      continue;
    }
    it->second(io);
  }
}

}  // namespace kesp
}  // namespace qelto
