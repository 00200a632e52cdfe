/*
 * Drives IOWatcherUnix against real eventfds and a loopback UDP socket. Some tests start the
 * watcher's thread and wait for its callbacks; others call DoIoMonitor themselves, so that one
 * pass runs on the test's own thread with a predictable result. Callbacks record what they saw in
 * a CallLog, and logged messages are compared through LogCapture. The fixture gives each test an
 * initialised watcher and two eventfds, while the lifetime tests build their own watcher so that
 * descriptors and threads can be counted around it.
 */
#include "sink/raw_socket/connection/io_watcher/io_watcher_unix.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/private_network.h"
#include "support/thread_count.h"

namespace qelto {
namespace kesp {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using testing::LogCapture;

// What one callback call saw.
struct Call {
  int32_t fd;
  uint32_t events;
  std::string thread_name;
};

// Collects callback calls from the monitoring thread.
class CallLog {
 public:
  // The returned callback keeps a pointer to this log, so the log has to outlive every pass that
  // can still run the callback.
  IOWatcher::Callback Recorder() {
    return [this](const IOEvent& io) {
      // PR_GET_NAME writes up to 16 bytes including the terminating null, so the array may not be
      // smaller.
      char name[16] = {};
      // prctl reads the name of the calling thread, so the recorded name tells which thread ran
      // the callback.
      prctl(PR_GET_NAME, name, 0, 0, 0);
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back(Call{io.fd, io.event.events, name});
      cond_.notify_all();
    };
  }

  // False when fewer than `count` calls came within two seconds.
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is checked before the first sleep, so calls that came before WaitFor count
    // too, and a spurious wake-up does not end the wait early.
    return cond_.wait_for(lock, std::chrono::seconds(2), [&] { return calls_.size() >= count; });
  }

  // Returns a copy, so a test can look through the calls without the lock while the monitoring
  // thread may still add more.
  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  // mutex_ guards the following.
  std::vector<Call> calls_;
};

// The registration every UDP server makes: edge-triggered reads, the
// descriptor as data.
IOEvent ReadEvent(int fd) {
  IOEvent io{fd, {}};
  io.event.events = EPOLLIN | EPOLLET;
  // The cast to 32 bits keeps the upper half of u64 zero: -1 is stored as 0x00000000FFFFFFFF
  // instead of being sign-extended over all 64 bits.
  io.event.data.u64 = static_cast<uint32_t>(fd);
  return io;
}

// Adds 1 to the eventfd's counter. Nothing here reads the counter back, so the descriptor stays
// readable, yet each further write still raises a new edge. A failed ASSERT leaves only this
// helper, not the calling test.
void MakeReadable(int event_fd) {
  const uint64_t one = 1;
  // An eventfd takes writes of 8 bytes, hence the uint64_t.
  ASSERT_EQ(write(event_fd, &one, sizeof(one)), static_cast<ssize_t>(sizeof(one)));
}

class IOWatcherUnixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(watcher_->Init());
    for (int& fd : event_fds_) {
      fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
      ASSERT_NE(fd, -1);
    }
  }
  void TearDown() override {
    // Destroying the watcher ends its thread while the descriptors are still open, so no pass can
    // meet a closed or reused number.
    watcher_.reset();
    for (int fd : event_fds_) {
      // -1 marks a descriptor that was never opened because SetUp stopped early, or one that the
      // test closed itself.
      if (fd != -1) close(fd);
    }
  }

  LogCapture capture_;
  CallLog calls_;
  int event_fds_[2] = {-1, -1};
  // Last, so that it goes first: its thread uses the members above.
  std::unique_ptr<IOWatcherUnix> watcher_ = std::make_unique<IOWatcherUnix>();
};

// The epoll descriptor and the eventfd that wakes it for Stop.
TEST(IOWatcherUnixLifetimeTest, OwnsItsTwoDescriptorsFromInitToDestruction) {
  const size_t fds = testing::CountOpenFds();
  {
    IOWatcherUnix watcher;
    // Construction alone opens nothing; both descriptors come from Init.
    EXPECT_EQ(testing::CountOpenFds(), fds);
    ASSERT_TRUE(watcher.Init());
    EXPECT_EQ(testing::CountOpenFds(), fds + 2);
  }
  EXPECT_EQ(testing::CountOpenFds(), fds);
}

TEST(IOWatcherUnixLifetimeTest, PassWithoutInitLogsTheFailedWait) {
  LogCapture capture;
  IOWatcherUnix watcher;
  // Called directly, without Start, so the failed wait is met once and logs one message instead of
  // repeating in a loop.
  watcher.DoIoMonitor();
  EXPECT_EQ(capture.Messages(),
            std::vector<std::string>{"IOWatcherUnix::DoIoMonitor epoll_wait failed.nfds = -1"});
}

// No Stop is called here: leaving the scope has to end the thread and close both descriptors by
// itself.
TEST(IOWatcherUnixLifetimeTest, DestroyingARunningWatcherEndsItsThread) {
  const size_t threads = testing::BaselineThreadCount();
  const size_t fds = testing::CountOpenFds();
  {
    IOWatcherUnix watcher;
    ASSERT_TRUE(watcher.Init());
    watcher.Start();
    EXPECT_TRUE(testing::WaitForThreadCount(threads + 1));
  }
  EXPECT_TRUE(testing::WaitForThreadCount(threads));
  EXPECT_EQ(testing::CountOpenFds(), fds);
}

TEST_F(IOWatcherUnixTest, ReadableDescriptorRunsItsCallbackOnTheIOWatcherThread) {
  ASSERT_TRUE(watcher_->AddIoData(ReadEvent(event_fds_[0]), calls_.Recorder()));
  watcher_->Start();
  MakeReadable(event_fds_[0]);
  ASSERT_TRUE(calls_.WaitFor(1));
  // After Stop no pass is running, so the count checked below is final.
  watcher_->Stop();

  const std::vector<Call> calls = calls_.Calls();
  ASSERT_EQ(calls.size(), 1u);  // edge-triggered: one event per change
  EXPECT_EQ(calls[0].fd, event_fds_[0]);
  EXPECT_TRUE(calls[0].events & EPOLLIN);
  EXPECT_EQ(calls[0].thread_name, "IOWatcher");
  EXPECT_TRUE(capture_.Messages().empty());
}

TEST_F(IOWatcherUnixTest, ReadableUdpSocketRunsItsCallbackWithItsDescriptor) {
  KESP_REQUIRE_PRIVATE_NETWORK();
  const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_NE(sock, -1);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // The bind used port 0, so the kernel chose a free port; getsockname puts it into address, and
  // the socket can then send to itself.
  ASSERT_EQ(getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length), 0);

  ASSERT_TRUE(watcher_->AddIoData(ReadEvent(sock), calls_.Recorder()));
  watcher_->Start();
  ASSERT_EQ(sendto(sock, "x", 1, 0, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 1);
  EXPECT_TRUE(calls_.WaitFor(1));
  // The thread is stopped before the socket is closed, because the registration is still in place
  // and the number could be reused.
  watcher_->Stop();
  close(sock);

  const std::vector<Call> calls = calls_.Calls();
  // Guards the indexing below. The number of calls is left open here; only the first is examined.
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].fd, sock);
  EXPECT_EQ(calls[0].thread_name, "IOWatcher");
}

TEST_F(IOWatcherUnixTest, PassDispatchesEachReadyDescriptorToItsOwnCallback) {
  // This log is destroyed before TearDown destroys the watcher that holds its recorder, so no pass
  // may run after the test body. The thread is therefore never started here.
  CallLog other;
  ASSERT_TRUE(watcher_->AddIoData(ReadEvent(event_fds_[0]), calls_.Recorder()));
  ASSERT_TRUE(watcher_->AddIoData(ReadEvent(event_fds_[1]), other.Recorder()));
  MakeReadable(event_fds_[0]);
  MakeReadable(event_fds_[1]);
  // Both descriptors are readable before the pass begins, so a single pass has to dispatch both.
  watcher_->DoIoMonitor();

  ASSERT_EQ(calls_.Calls().size(), 1u);
  EXPECT_EQ(calls_.Calls()[0].fd, event_fds_[0]);
  ASSERT_EQ(other.Calls().size(), 1u);
  EXPECT_EQ(other.Calls()[0].fd, event_fds_[1]);
}

TEST_F(IOWatcherUnixTest, RefusedRegistrationLogsBothMessagesAndKeepsTheFirstCallback) {
  ASSERT_TRUE(watcher_->AddIoData(ReadEvent(event_fds_[0]), calls_.Recorder()));
  char path[] = "/tmp/io_watcher_test_XXXXXX";
  const int regular_file = mkstemp(path);
  ASSERT_NE(regular_file, -1);
  // With the name removed at once, the file lives only as long as its descriptor, and nothing
  // stays in /tmp if a later assertion fails.
  unlink(path);

  const int kRefused[] = {
      event_fds_[0],  // already watched
      -1,             // not a descriptor
      regular_file,   // epoll cannot watch regular files
  };
  for (int fd : kRefused) {
    // Cleared in each turn, so that the comparison sees only the two messages of this refusal.
    capture_.Clear();
    bool replaced = false;
    EXPECT_FALSE(watcher_->AddIoData(ReadEvent(fd), [&](const IOEvent&) { replaced = true; }));
    EXPECT_EQ(capture_.Messages(),
              (std::vector<std::string>{
                  "IOWatcherUnix::NewIoData epoll_ctl failed. sockfd " + std::to_string(fd),
                  "IOWatcher::AddIoData IO_KEY " + std::to_string(fd) + " failed"}))
        << fd;
    // A new write raises a new edge on the descriptor registered first; the pass must run its
    // original callback and not the refused one.
    MakeReadable(event_fds_[0]);
    watcher_->DoIoMonitor();
    EXPECT_FALSE(replaced) << fd;
  }
  close(regular_file);
  // Three refusals, each followed by one write and one pass, give three calls to the first
  // callback.
  EXPECT_EQ(calls_.Calls().size(), 3u);
}

TEST_F(IOWatcherUnixTest, RemoveIoDataOfAnUnknownDescriptorFails) {
  EXPECT_FALSE(watcher_->RemoveIoData(event_fds_[0]));
  EXPECT_EQ(capture_.Messages(),
            std::vector<std::string>{"IOWatcher::RemoveIoData can not find key " +
                                     std::to_string(event_fds_[0])});
}

TEST_F(IOWatcherUnixTest, RemovedDescriptorIsNoLongerWatchedAndCanBeAddedAgain) {
  ASSERT_TRUE(watcher_->AddIoData(ReadEvent(event_fds_[0]), calls_.Recorder()));
  EXPECT_TRUE(watcher_->RemoveIoData(event_fds_[0]));
  MakeReadable(event_fds_[0]);
  // The descriptor is readable but no longer registered, so this pass must neither run the
  // callback nor log a lookup failure.
  watcher_->DoIoMonitor();
  EXPECT_TRUE(calls_.Calls().empty());
  EXPECT_TRUE(capture_.Messages().empty());

  EXPECT_TRUE(watcher_->AddIoData(ReadEvent(event_fds_[0]), calls_.Recorder()));
  // No second write is needed: the counter is still above zero, and epoll reports a descriptor
  // that is already readable when it is added.
  watcher_->DoIoMonitor();
  EXPECT_EQ(calls_.Calls().size(), 1u);
}

TEST_F(IOWatcherUnixTest, RemovingADescriptorClosedMeanwhileStillDropsItsRegistration) {
  const int fd = event_fds_[0];
  ASSERT_TRUE(watcher_->AddIoData(ReadEvent(fd), calls_.Recorder()));
  // Closing the last descriptor of an open file also takes it out of the epoll set, which is why
  // the removal below logs a failed delete and yet succeeds in dropping the callback.
  close(fd);
  // Keeps TearDown from closing the number a second time, when it may belong to something else.
  event_fds_[0] = -1;

  EXPECT_TRUE(watcher_->RemoveIoData(fd));
  EXPECT_EQ(capture_.Messages(),
            std::vector<std::string>{"IOWatcherUnix::DeleteIoData epoll_ctl del " +
                                     std::to_string(fd) + " failed"});
  // The second removal fails, which shows that the first one dropped the entry.
  EXPECT_FALSE(watcher_->RemoveIoData(fd));
}

TEST_F(IOWatcherUnixTest, EventOfAnUnregisteredDescriptorIsLoggedAndTheOthersStillRun) {
  // The data names a descriptor without a registration.
  const int32_t unregistered = event_fds_[0] + 1000;
  IOEvent stray = ReadEvent(event_fds_[0]);
  // Dispatch goes by the event's data, not by the descriptor given to epoll: if event_fds_[0] is
  // 8, the pass looks for a callback under 1008 and finds none.
  stray.event.data.u64 = static_cast<uint32_t>(unregistered);
  ASSERT_TRUE(watcher_->AddIoData(stray, calls_.Recorder()));
  ASSERT_TRUE(watcher_->AddIoData(ReadEvent(event_fds_[1]), calls_.Recorder()));
  MakeReadable(event_fds_[0]);
  MakeReadable(event_fds_[1]);
  watcher_->DoIoMonitor();

  EXPECT_EQ(capture_.Messages(),
            std::vector<std::string>{"IOWatcherUnix::DoIoMonitor io_callback_maps find " +
                                     std::to_string(unregistered) + " failed"});
  // Both registrations share one recorder, so a single call carrying the second descriptor shows
  // that the stray event ran nothing.
  ASSERT_EQ(calls_.Calls().size(), 1u);
  EXPECT_EQ(calls_.Calls()[0].fd, event_fds_[1]);
}

TEST_F(IOWatcherUnixTest, StopWaitsForTheRunningCallbackAndTheThreadEnds) {
  const size_t threads = testing::BaselineThreadCount();
  std::atomic<bool> entered{false};
  std::atomic<bool> finished{false};
  ASSERT_TRUE(watcher_->AddIoData(ReadEvent(event_fds_[0]), [&](const IOEvent&) {
    entered = true;
    std::this_thread::sleep_for(milliseconds(150));
    finished = true;
  }));
  watcher_->Start();
  EXPECT_TRUE(testing::WaitForThreadCount(threads + 1));
  MakeReadable(event_fds_[0]);
  // The deadline turns a callback that never comes into a failed assertion instead of a hang.
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(2);
  while (!entered && Clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(entered);

  const Clock::time_point begin = Clock::now();
  watcher_->Stop();
  // The callback sets this only after its 150 ms sleep, so it is true here only if Stop waited for
  // it.
  EXPECT_TRUE(finished);
  // The rest of the callback plus, at most, a pass that began meanwhile.
  EXPECT_LT(Clock::now() - begin, milliseconds(150 + 100 + 500));
  EXPECT_TRUE(testing::WaitForThreadCount(threads));
}

// Stop wakes the wait in progress: an idle watcher would otherwise take up
// to its whole 100 ms wait to notice.
TEST_F(IOWatcherUnixTest, IdleWatcherStopsWithoutWaitingOutItsWait) {
  watcher_->Start();
  std::this_thread::sleep_for(milliseconds(5));
  const Clock::time_point begin = Clock::now();
  watcher_->Stop();
  // About 95 of the 100 ms wait remain after the 5 ms sleep, so returning in under 60 ms shows
  // that the wait was cut short.
  EXPECT_LT(Clock::now() - begin, milliseconds(60));
  // Restarted, it blocks in its waits again: the wake-up was consumed.
  watcher_->Start();
  std::this_thread::sleep_for(milliseconds(5));
  const Clock::time_point again = Clock::now();
  watcher_->Stop();
  EXPECT_LT(Clock::now() - again, milliseconds(60));
}

TEST_F(IOWatcherUnixTest, RestartAfterStopKeepsTheRegistrations) {
  ASSERT_TRUE(watcher_->AddIoData(ReadEvent(event_fds_[0]), calls_.Recorder()));
  watcher_->Start();
  watcher_->Stop();
  watcher_->Start();
  // Written only after the restart, so the first run cannot have used up the edge.
  MakeReadable(event_fds_[0]);
  ASSERT_TRUE(calls_.WaitFor(1));
  watcher_->Stop();
  EXPECT_EQ(calls_.Calls()[0].fd, event_fds_[0]);
  EXPECT_EQ(calls_.Calls()[0].thread_name, "IOWatcher");
}

// A registration change wakes the wait in progress as Stop does: on a quiet
// network it would otherwise wait out the whole 100 ms (and a receiver's stop,
// which removes its sockets, with it).
TEST_F(IOWatcherUnixTest, RegistrationWhileRunningDoesNotWaitOutTheWait) {
  watcher_->Start();
  std::this_thread::sleep_for(milliseconds(20));
  const Clock::time_point begin = Clock::now();
  ASSERT_TRUE(watcher_->AddIoData(ReadEvent(event_fds_[0]), calls_.Recorder()));
  // About 80 of the 100 ms wait remain when AddIoData is called, so the 60 ms limit tells a
  // wake-up from a time-out.
  EXPECT_LT(Clock::now() - begin, milliseconds(60));
  MakeReadable(event_fds_[0]);
  EXPECT_TRUE(calls_.WaitFor(1));
  // Lets the thread settle into a new wait, so that the removal is timed against an idle watcher
  // too.
  std::this_thread::sleep_for(milliseconds(20));
  const Clock::time_point removal = Clock::now();
  EXPECT_TRUE(watcher_->RemoveIoData(event_fds_[0]));
  EXPECT_LT(Clock::now() - removal, milliseconds(60));
  watcher_->Stop();
}

}  // namespace
}  // namespace kesp
}  // namespace qelto
