/*
 * Drives LastPacketRepeater on a clock the tests move by hand, so nothing sleeps and due times are
 * exact. Each test sets the number of copies, schedules one-byte packets, advances now_ and
 * compares the string from SendDue, which shows order, destination and packet at once.
 */
#include "sink/raw_socket/last_packet_repeater.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qelto {
namespace kesp {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kRepeatInterval{5};

std::shared_ptr<RawData> PacketNamed(uint8_t tag) {
  auto packet = std::make_shared<RawData>(1);
  packet->data[0] = static_cast<char>(tag);
  packet->SetLen(1);
  return packet;
}

class LastPacketRepeaterTest : public ::testing::Test {
 protected:
  // The tags of the packets sent by one SendDue, "g" or "p" for group or
  // peer before each.
  std::string SendDue() {
    std::string sent;
    repeater_.SendDue([&sent](const LastPacketRepeater::Repeat& repeat) {
      sent += repeat.to_group ? 'g' : 'p';
      sent += repeat.packet->data[0];
      if (!repeat.to_group) {
        EXPECT_EQ(repeat.peer.port, 18901);
      }
    });
    return sent;
  }

  // Declared before repeater_, whose clock reads it, so that it is initialized first.
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
  LastPacketRepeater repeater_{kRepeatInterval, 3, [this] { return now_; }};
};

TEST_F(LastPacketRepeaterTest, SendsEachCopyOneIntervalApartThenForgetsThePacket) {
  repeater_.SetCopies(2);
  EXPECT_TRUE(repeater_.Schedule(PacketNamed('a'), nullptr));
  const UnicastPeer peer{"10.0.0.2", 18901};
  now_ += milliseconds(1);
  EXPECT_TRUE(repeater_.Schedule(PacketNamed('b'), &peer));

  EXPECT_EQ(SendDue(), "") << "nothing before one interval";
  // Packet a was scheduled at 0 ms and b at 1 ms, so with a 5 ms interval a is due at 5 and 10, b
  // at 6 and 11. The steps below stop at 5, 6 and 11.
  now_ += kRepeatInterval - milliseconds(1);
  EXPECT_EQ(SendDue(), "ga");
  now_ += milliseconds(1);
  EXPECT_EQ(SendDue(), "pb");
  now_ += kRepeatInterval;
  EXPECT_EQ(SendDue(), "gapb") << "the second copies";
  EXPECT_FALSE(repeater_.Pending());
  now_ += kRepeatInterval;
  EXPECT_EQ(SendDue(), "");
}

TEST_F(LastPacketRepeaterTest, RepeatsNothingWithoutCopiesAndClampsTheirNumber) {
  EXPECT_FALSE(repeater_.Schedule(PacketNamed('a'), nullptr)) << "0 copies by default";
  EXPECT_FALSE(repeater_.Pending());
  repeater_.SetCopies(-3);
  EXPECT_EQ(repeater_.copies(), 0);
  repeater_.SetCopies(LastPacketRepeater::kMaxCopies + 5);
  EXPECT_EQ(repeater_.copies(), LastPacketRepeater::kMaxCopies);
  // Copies are at the maximum here, so the refusal comes from the null packet alone.
  EXPECT_FALSE(repeater_.Schedule(nullptr, nullptr));
}

TEST_F(LastPacketRepeaterTest, DropsTheOldestWhenMorePacketsWaitThanItKeeps) {
  repeater_.SetCopies(1);
  for (uint8_t tag : {'a', 'b', 'c', 'd'})
    EXPECT_TRUE(repeater_.Schedule(PacketNamed(tag), nullptr));
  // The repeater was built to keep 3, so the fourth packet pushed out a, yet Schedule returned
  // true for each.
  now_ += kRepeatInterval;
  EXPECT_EQ(SendDue(), "gbgcgd");
  EXPECT_FALSE(repeater_.Pending());
}

}  // namespace
}  // namespace kesp
}  // namespace qelto
