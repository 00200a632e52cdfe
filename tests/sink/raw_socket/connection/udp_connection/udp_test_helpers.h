// Helpers of the endpoint and connection tests: a collector for receive
// callbacks, a plain socket to take ports and exchange datagrams with the
// code under test, and checks that nothing leaks.  Every helper that opens
// a socket is for tests that began with KESP_REQUIRE_PRIVATE_NETWORK().
#ifndef KESP_RECEIVER_TESTS_SINK_RAW_SOCKET_CONNECTION_UDP_CONNECTION_UDP_TEST_HELPERS_H_
#define KESP_RECEIVER_TESTS_SINK_RAW_SOCKET_CONNECTION_UDP_CONNECTION_UDP_TEST_HELPERS_H_

#include <arpa/inet.h>
#include <net/route.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/raw_data.h"
#include "sink/raw_socket/connection/io_watcher/io_watcher_unix.h"
#include "support/log_capture.h"
#include "support/private_network.h"
#include "support/thread_count.h"

namespace qelto {
namespace kesp {
namespace testing {

inline std::shared_ptr<RawData> MakeData(const std::string& bytes) {
  auto data = std::make_shared<RawData>(static_cast<int32_t>(bytes.size()));
  if (!bytes.empty()) std::memcpy(data->data.get(), bytes.data(), bytes.size());
  data->SetLen(static_cast<int32_t>(bytes.size()));
  return data;
}

inline std::string Bytes(const RawData& data) { return std::string(data.data.get(), data.len); }

// Stands behind a receive callback; records every datagram and the name of
// the thread that delivered it.
class DatagramCollector {
 public:
  std::function<void(std::shared_ptr<RawData>)> Callback() {
    return [this](std::shared_ptr<RawData> data) { Add(std::move(data)); };
  }

  // True once `count` datagrams have arrived, false after `timeout`.
  bool WaitForCount(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, timeout, [&] { return datas_.size() >= count; });
  }

  std::vector<std::shared_ptr<RawData>> Datas() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return datas_;
  }

  std::vector<std::string> Payloads() const {
    std::vector<std::string> payloads;
    for (const std::shared_ptr<RawData>& data : Datas()) payloads.push_back(Bytes(*data));
    return payloads;
  }

  std::vector<std::string> ThreadNames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return thread_names_;
  }

 private:
  void Add(std::shared_ptr<RawData> data) {
    char name[16] = {};
    prctl(PR_GET_NAME, name, 0, 0, 0);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      datas_.push_back(std::move(data));
      thread_names_.emplace_back(name);
    }
    cond_.notify_all();
  }

  mutable std::mutex mutex_;
  // mutex_ guards the following.
  std::condition_variable cond_;
  std::vector<std::shared_ptr<RawData>> datas_;
  std::vector<std::string> thread_names_;
};

// A plain IPv4 UDP socket of the test's own, closed with the object.
class TestSocket {
 public:
  TestSocket() : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {}
  ~TestSocket() {
    if (fd_ >= 0) close(fd_);
  }
  TestSocket(const TestSocket&) = delete;
  TestSocket& operator=(const TestSocket&) = delete;

  // Binds 0.0.0.0:port without any reuse option, so that the port is taken
  // for every other socket.
  bool Bind(uint16_t port) {
    sockaddr_in local = Address("0.0.0.0", port);
    return bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) == 0;
  }

  ssize_t SendTo(const std::string& ip, uint16_t port, const std::string& bytes) {
    sockaddr_in remote = Address(ip, port);
    return sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&remote),
                  sizeof(remote));
  }

  // Waits up to `timeout` for one datagram and stores its bytes in `out`.
  bool Receive(std::string* out, std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
    pollfd ready{fd_, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(timeout.count())) != 1) return false;
    std::vector<char> buffer(65536);
    ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
    if (n < 0) return false;
    out->assign(buffer.data(), static_cast<size_t>(n));
    return true;
  }

  int fd() const { return fd_; }

  static sockaddr_in Address(const std::string& ip, uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = inet_addr(ip.c_str());
    address.sin_port = htons(port);
    return address;
  }

 private:
  int fd_;
};

// A watcher that is set up; Start it for a running thread, or call
// DoIoMonitor to run single passes from the test.
inline std::shared_ptr<IOWatcherUnix> MakeWatcher() {
  auto watcher = std::make_shared<IOWatcherUnix>();
  if (!watcher->Init()) return nullptr;
  return watcher;
}

// Counts descriptors and threads at construction.  Restored() waits a
// little for threads that are still finishing after their hand-shake.
class ResourceBaseline {
 public:
  ResourceBaseline() : fds_(WarmUp()), threads_(CountThreads()) {}

  ::testing::AssertionResult Restored() const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
      size_t fds = CountOpenFds();
      size_t threads = CountThreads();
      if (fds == fds_ && threads == threads_) return ::testing::AssertionSuccess();
      if (std::chrono::steady_clock::now() > deadline) {
        return ::testing::AssertionFailure() << "descriptors " << fds_ << " -> " << fds
                                             << ", threads " << threads_ << " -> " << threads;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  size_t fds() const { return fds_; }
  size_t threads() const { return threads_; }

 private:
  // A sanitizer may start a helper thread of its own with the first thread
  // the process creates; it must be in the count before the test starts.
  static size_t WarmUp() {
    BaselineThreadCount();
    return CountOpenFds();
  }

  size_t fds_;
  size_t threads_;
};

// Lets this process open only `extra` more descriptors until destroyed.
class ScopedDescriptorLimit {
 public:
  // The undefined-behaviour checks that come with the address sanitizer
  // open a pipe to probe memory; without a free descriptor they report
  // false errors.
  static bool Usable() {
#if defined(__SANITIZE_ADDRESS__)
    return false;
#else
    return true;
#endif
  }

  explicit ScopedDescriptorLimit(int extra) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    // New descriptors take the lowest free number: a limit just above it
    // leaves room for `extra` of them.
    int lowest_free = dup(0);
    close(lowest_free);
    rlimit limited = saved_;
    limited.rlim_cur = static_cast<rlim_t>(lowest_free + extra);
    setrlimit(RLIMIT_NOFILE, &limited);
  }
  ~ScopedDescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
  ScopedDescriptorLimit(const ScopedDescriptorLimit&) = delete;
  ScopedDescriptorLimit& operator=(const ScopedDescriptorLimit&) = delete;

 private:
  rlimit saved_{};
};

// A private namespace has no route for the limited broadcast address;
// this adds one through the loopback interface.  False when it cannot
// (no privilege), true also when the route is already there.
inline bool RouteBroadcastThroughLoopback() {
  if (!InPrivateNetworkNamespace()) return false;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  rtentry route{};
  sockaddr_in destination = TestSocket::Address("255.255.255.255", 0);
  sockaddr_in mask = TestSocket::Address("255.255.255.255", 0);
  std::memcpy(&route.rt_dst, &destination, sizeof(destination));
  std::memcpy(&route.rt_genmask, &mask, sizeof(mask));
  route.rt_flags = RTF_UP | RTF_HOST;
  char device[] = "lo";
  route.rt_dev = device;
  bool ok = ioctl(fd, SIOCADDRT, &route) == 0 || errno == EEXIST;
  close(fd);
  return ok;
}

// Fixture of the connection tests: a running watcher, a collector behind
// the connection's receive callback, ports held for the test, and the leak
// check at the end.
template <typename ConnectionType, typename ParamType>
class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KESP_REQUIRE_PRIVATE_NETWORK();
    watcher_ = MakeWatcher();
    ASSERT_NE(watcher_, nullptr);
    watcher_->Start();
  }

  void TearDown() override {
    // As the transport does: the watcher stops before the connection goes.
    if (watcher_ != nullptr) watcher_->Stop();
    connection_.reset();
    watcher_.reset();
    holders_.clear();
    EXPECT_TRUE(baseline_.Restored()) << "a descriptor or a thread outlived the test";
  }

  bool Init(const ParamType& param) {
    connection_ = std::make_shared<ConnectionType>(param, collector_.Callback());
    return connection_->Init(watcher_);
  }

  // Binds every port of [begin, end) exclusively until the test ends.
  void TakePorts(uint16_t begin, uint16_t end) {
    for (uint16_t port = begin; port < end; ++port) {
      holders_.push_back(std::make_unique<TestSocket>());
      ASSERT_TRUE(holders_.back()->Bind(port)) << port;
    }
  }

  ResourceBaseline baseline_;
  LogCapture log_;
  std::vector<std::unique_ptr<TestSocket>> holders_;
  DatagramCollector collector_;
  std::shared_ptr<IOWatcherUnix> watcher_;
  std::shared_ptr<ConnectionType> connection_;
};

}  // namespace testing
}  // namespace kesp
}  // namespace qelto

#define KESP_REQUIRE_DESCRIPTOR_LIMIT()                                         \
  do {                                                                          \
    if (!::qelto::kesp::testing::ScopedDescriptorLimit::Usable()) {             \
      GTEST_SKIP() << "running out of descriptors upsets this sanitizer build"; \
    }                                                                           \
  } while (0)

#endif  // KESP_RECEIVER_TESTS_SINK_RAW_SOCKET_CONNECTION_UDP_CONNECTION_UDP_TEST_HELPERS_H_
