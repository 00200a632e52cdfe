#include "sink/raw_socket/memory_give_back_policy.h"

#include <cstdint>

#include <gtest/gtest.h>

namespace qelto {
namespace kesp {
namespace {

constexpr int kTicksPerPolicyWindow = 4;
constexpr uint64_t kQuietBytes = 1000;
constexpr uint64_t kBurst = 10000;
constexpr uint64_t kIdleBytes = 100;
constexpr uint64_t kSettle = 2000;

class MemoryGiveBackPolicyTest : public ::testing::Test {
 protected:
  // Runs one window of ticks with `bytes` more received, evenly; returns how
  // often the policy gave memory back.
  int Window(uint64_t bytes) {
    int given = 0;
    for (int tick = 0; tick < kTicksPerPolicyWindow; ++tick) {
      received_ += bytes / kTicksPerPolicyWindow;
      given += policy_.OnTick(received_) ? 1 : 0;
    }
    return given;
  }

  uint64_t received_ = 0;
  int give_backs_ = 0;
  MemoryGiveBackPolicy policy_{MemoryGiveBackPolicy::Thresholds{kTicksPerPolicyWindow, kQuietBytes,
                                                                kBurst, kIdleBytes, kSettle},
                               [this] { ++give_backs_; }};
};

TEST_F(MemoryGiveBackPolicyTest, GivesBackOnceAfterABurstWhenAWholeWindowWasQuiet) {
  EXPECT_EQ(Window(0), 0) << "nothing received: nothing to give back";
  EXPECT_EQ(Window(2 * kBurst), 0) << "a busy window waits";
  EXPECT_TRUE(policy_.Due(received_));
  EXPECT_EQ(Window(4 * kQuietBytes), 0) << "still not quiet";
  EXPECT_EQ(Window(0), 1);
  EXPECT_EQ(give_backs_, 1);
  EXPECT_FALSE(policy_.Due(received_));
  EXPECT_EQ(Window(0), 0) << "once per burst";
}

TEST_F(MemoryGiveBackPolicyTest, ThinTrafficIsGivenBackOnlyOnceItStops) {
  // Windows busy enough not to be idle, quiet, adding up to more than a
  // settle's worth but less than a burst.
  for (int window = 0; window < 4; ++window) EXPECT_EQ(Window(kBurst / 5), 0) << window;
  EXPECT_TRUE(policy_.Due(received_)) << "the ticks must go on";
  EXPECT_EQ(Window(kIdleBytes * 2), 0) << "quiet is not idle";
  EXPECT_EQ(Window(kIdleBytes / 2), 1);
  EXPECT_FALSE(policy_.Due(received_));
  // Less than a settle's worth, then idle: nothing to give back.
  EXPECT_EQ(Window(kSettle / 2), 0);
  EXPECT_FALSE(policy_.Due(received_));
  EXPECT_EQ(Window(0), 0);
  EXPECT_EQ(give_backs_, 1);
}

}  // namespace
}  // namespace kesp
}  // namespace qelto
