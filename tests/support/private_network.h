// Socket tests must never reach the machine's real network.  scripts/test
// runs the suite inside a network namespace of its own; a socket test starts
// with KESP_REQUIRE_PRIVATE_NETWORK() and is skipped anywhere else.
#ifndef KESP_RECEIVER_TESTS_SUPPORT_PRIVATE_NETWORK_H_
#define KESP_RECEIVER_TESTS_SUPPORT_PRIVATE_NETWORK_H_

#include <cstddef>

#include <gtest/gtest.h>

namespace qelto {
namespace kesp {
namespace testing {

// True when this process's network namespace is not the one of PID 1.
bool InPrivateNetworkNamespace();

// Moves the process into a new network namespace with a loopback that is
// up, multicast-capable and routes 224.0.0.0/4.  Does nothing (and returns
// false) without the privilege to do so.  Must run before any thread starts.
bool EnterPrivateNetworkNamespace();

// Gives the private namespace's loopback the further address `ip` under
// the alias `label` ("lo:1"), for tests that need host addresses of their
// own, until the object is destroyed.
class LoopbackAddress {
 public:
  LoopbackAddress(const char* label, const char* ip);
  ~LoopbackAddress();
  LoopbackAddress(const LoopbackAddress&) = delete;
  LoopbackAddress& operator=(const LoopbackAddress&) = delete;
  bool ok() const { return ok_; }

 private:
  const char* label_;
  bool ok_ = false;
};

// True when a socket can choose the interface of its group sends
// (IP_MULTICAST_IF).  Without it (user-mode emulators lack the option) group
// packets on the loopback carry no source address, so they earn no
// retransmission requests.
bool GroupSendsCarryTheirSource();

// Entries of /proc/self/fd and /proc/self/task, for leak checks.
size_t CountOpenFds();
size_t CountThreads();

}  // namespace testing
}  // namespace kesp
}  // namespace qelto

#define KESP_REQUIRE_PRIVATE_NETWORK()                                        \
  do {                                                                        \
    if (!::qelto::kesp::testing::InPrivateNetworkNamespace()) {               \
      GTEST_SKIP() << "needs a private network namespace (run scripts/test)"; \
    }                                                                         \
  } while (0)

// For tests whose group packets must be asked for again.
#define KESP_REQUIRE_GROUP_SOURCE_ADDRESS()                                           \
  do {                                                                                \
    if (!::qelto::kesp::testing::GroupSendsCarryTheirSource()) {                      \
      GTEST_SKIP() << "this system cannot choose the interface of group sends "       \
                      "(IP_MULTICAST_IF): group packets carry no source and earn no " \
                      "requests";                                                     \
    }                                                                                 \
  } while (0)

#endif  // KESP_RECEIVER_TESTS_SUPPORT_PRIVATE_NETWORK_H_
