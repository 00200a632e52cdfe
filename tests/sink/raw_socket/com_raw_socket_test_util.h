// Pieces shared by the transport's tests: the configurations the front end
// uses, a collector of delivered payloads, a clock a test steps by hand and
// the peer that reaches the transport's receive cache and timer.
#ifndef KESP_RECEIVER_TESTS_SINK_RAW_SOCKET_COM_RAW_SOCKET_TEST_UTIL_H_
#define KESP_RECEIVER_TESTS_SINK_RAW_SOCKET_COM_RAW_SOCKET_TEST_UTIL_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_sender.h"
#include "sink/raw_socket/com_raw_socket.h"
#include "sink/raw_socket/connection/udp_connection/udp_server_impl/udp_server_unix.h"
#include "sink/raw_socket/data_cache/data_recver_cache.h"
#include "support/private_network.h"
#include "support/thread_count.h"

namespace qelto {
namespace kesp {

// Reaches what the public interface keeps private, for tests only.
class ComRawSocketTestPeer {
 public:
  explicit ComRawSocketTestPeer(ComRawSocket& transport) : transport_(transport) {}

  // Gives the receive cache the clock `now`.  Only before Init.
  void UseRecverClock(DataRecverCache::Clock now) {
    transport_.data_recver_cache_ = std::make_shared<DataRecverCache>(std::move(now));
  }

  // As if `ip` had sent this side `bytes` before, in packets naming it:
  // the history a real sender has, which lets tiny test payloads be asked
  // for.
  void GiveHistory(const std::string& ip, uint64_t bytes) {
    transport_.request_budget_.Earn(Ipv4FromText(ip), bytes);
  }

  // Ends the maintenance thread, so that the test runs every tick itself.
  void StopMaintenanceTimer() { transport_.timer_->stop(); }

 private:
  ComRawSocket& transport_;
};

namespace testing {

inline GroupConnectionParam GroupParam(const std::string& ip = kGroupIp) {
  GroupConnectionParam param;
  param.type = kUdpMulticast;
  param.ip = ip;
  param.port = kGroupPort;
  return param;
}

inline SingleConnectionParam SingleParam() {
  SingleConnectionParam param;
  param.ip = kLoopbackIp;
  param.use_port_range = true;
  param.port_range_begin = 18900;
  param.port_range_end = 19000;
  return param;
}

// The ids first, first + 1, ..., end - 1.
inline std::vector<uint16_t> Ids(uint16_t first, uint16_t end) {
  std::vector<uint16_t> ids;
  for (uint16_t id = first; id < end; ++id) ids.push_back(id);
  return ids;
}

// Polls `done` every millisecond until it holds or `timeout` passes.
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The process's descriptors and threads when constructed, for checking that
// a transport gives all of them back.
class ResourceCount {
 public:
  ResourceCount() {
    threads_ = BaselineThreadCount();
    fds_ = CountOpenFds();
  }

  // True once both are back, give or take `extra_fds` descriptors opened
  // since, within a second: a thread leaves the task list a moment after
  // its hand-shake returns.
  bool Restored(size_t extra_fds = 0) const {
    return WaitUntil(
        [&] { return CountThreads() == threads_ && CountOpenFds() == fds_ + extra_fds; },
        std::chrono::milliseconds(1000));
  }

 private:
  size_t fds_ = 0;
  size_t threads_ = 0;
};

// What a transport said of a payload it handed on, copied.
struct PayloadOrigin {
  std::string uuid;
  std::string sender_ip;
  uint16_t sender_port = 0;
  DatagramSource source;
  std::chrono::system_clock::time_point first_arrival;
  std::chrono::system_clock::time_point last_arrival;
  uint32_t packets = 0;
  bool repaired = false;
};

// Keeps every payload a transport hands on, from any delivery thread.
class PayloadCollector {
 public:
  ComRawSocket::PayloadCallback Callback() {
    return [this](const ReceivedPayload& payload) {
      std::lock_guard<std::mutex> lock(mutex_);
      payloads_.emplace_back(payload.data, payload.len);
      origins_.push_back(PayloadOrigin{std::string(payload.uuid), std::string(payload.sender_ip),
                                       payload.sender_port, payload.source, payload.first_arrival,
                                       payload.last_arrival, payload.packets, payload.repaired});
      cond_.notify_all();
    };
  }

  std::vector<PayloadOrigin> Origins() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return origins_;
  }

  // True once at least `n` payloads arrived within `timeout`.
  bool WaitForCount(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, timeout, [&] { return payloads_.size() >= n; });
  }

  std::vector<std::string> Payloads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return payloads_;
  }
  size_t Count() const { return Payloads().size(); }

 private:
  mutable std::mutex mutex_;
  // mutex_ guards the following.
  std::condition_variable cond_;
  std::vector<std::string> payloads_;
  std::vector<PayloadOrigin> origins_;
};

// A steady clock that moves only when the test sets it.  Read from any
// thread.
class ManualClock {
 public:
  DataRecverCache::Clock Function() {
    return [this] { return std::chrono::steady_clock::time_point(kStart + Elapsed()); };
  }
  // Sets the time since the clock's start.
  void Set(std::chrono::nanoseconds since_start) { nanos_ = since_start.count(); }

 private:
  // Well after the epoch, so that no idleness is measured from zero.
  static constexpr std::chrono::hours kStart{1000};

  std::chrono::nanoseconds Elapsed() const { return std::chrono::nanoseconds(nanos_.load()); }

  std::atomic<int64_t> nanos_{0};
};

}  // namespace testing
}  // namespace kesp
}  // namespace qelto

#endif  // KESP_RECEIVER_TESTS_SINK_RAW_SOCKET_COM_RAW_SOCKET_TEST_UTIL_H_
