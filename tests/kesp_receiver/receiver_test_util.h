// Pieces shared by the front end's tests: payloads a sender would send, and
// a collector of the records a receiver hands to its callback.
#ifndef KESP_RECEIVER_TESTS_KESP_RECEIVER_RECEIVER_TEST_UTIL_H_
#define KESP_RECEIVER_TESTS_KESP_RECEIVER_RECEIVER_TEST_UTIL_H_

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sink/messages/log_content_message.h"
#include "sink/raw_socket/com_raw_socket_test_util.h"

namespace qelto {
namespace kesp {
namespace kesp_receiver {
namespace testing {

// A UUID that no receiver draws: its version digit is 0.
constexpr char kOtherUuid[] = "00000000-0000-0000-0000-000000000000";

// The log content payload that carries `content` to the receiver `uuid`.
inline std::string LogContent(const std::string& uuid, const std::string& content) {
  LogContentMessage message;
  std::memcpy(message.uuid_, uuid.data(), std::min(uuid.size(), sizeof(message.uuid_)));
  message.SetContent(content.data(), static_cast<uint32_t>(content.size()));
  return message.Encode();
}

// Keeps every record handed to Callback(), from any thread.
class RecordCollector {
 public:
  std::function<void(std::string)> Callback() {
    return [this](std::string record) {
      std::lock_guard<std::mutex> lock(mutex_);
      records_.push_back(std::move(record));
      cond_.notify_all();
    };
  }

  // True once at least `n` records arrived within `timeout`.
  bool WaitForCount(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, timeout, [&] { return records_.size() >= n; });
  }

  std::vector<std::string> Records() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }

 private:
  mutable std::mutex mutex_;
  // mutex_ guards the following.
  std::condition_variable cond_;
  std::vector<std::string> records_;
};

// Single connection of a test sender beside a receiver: the receiver's
// configuration but for the ports, so that the two never contend for one.
inline SingleConnectionParam SenderSingleParam() {
  SingleConnectionParam param = kesp::testing::SingleParam();
  param.port_range_begin = 28900;
  param.port_range_end = 29000;
  return param;
}

}  // namespace testing
}  // namespace kesp_receiver
}  // namespace kesp
}  // namespace qelto

#endif  // KESP_RECEIVER_TESTS_KESP_RECEIVER_RECEIVER_TEST_UTIL_H_
