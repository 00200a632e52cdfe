/*
 * Drives a ReceiverTable with made-up heartbeats and a clock that moves only when a test steps it,
 * so the time limits are checked to the millisecond without sleeping. Beat builds a heartbeat,
 * Hear passes it to Observe at the current test time, and Step moves that time on. The later tests
 * need no table: they check target matching, the choice of records by source and module, and the
 * escaping of text from the network.
 */
#include "kesp_send/receiver_table.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "sink/messages/heartbeat_message.h"

namespace qelto {
namespace kesp {
namespace tools {
namespace {

using Clock = ReceiverTable::Clock;
using Change = ReceiverTable::Change;
using std::chrono::milliseconds;

// The first sorts before the second, which is the order Live would list them in.
constexpr char kUuidA[] = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr char kUuidB[] = "bbbbbbbb-0000-4000-8000-000000000002";

// A heartbeat as a receiver at `ip`:`port` would send it.
class Beat {
 public:
  Beat(const char* uuid, const char* ip, uint16_t port) {
    snprintf(message_.uuid_, sizeof(message_.uuid_), "%s", uuid);
    snprintf(message_.ip_, sizeof(message_.ip_), "%s", ip);
    snprintf(message_.id_, sizeof(message_.id_), "%s", "0.0.0.0:0");
    message_.port_ = port;
  }
  // Returns the object itself so that it can be chained on a temporary, as in
  // Hear(Beat(...).Stopping()). The temporary lives until the whole expression ends, so the
  // reference stays valid during the call.
  Beat& Stopping() {
    message_.is_stopping_ = true;
    return *this;
  }
  Beat& Port(uint16_t port) {
    message_.port_ = port;
    return *this;
  }
  const HeartbeatMessage& message() const { return message_; }

 private:
  HeartbeatMessage message_;
};

class ReceiverTableTest : public ::testing::Test {
 protected:
  Change Hear(const Beat& beat) { return table_.Observe(beat.message(), now_, nullptr); }
  void Step(milliseconds by) { now_ += by; }

  ReceiverTable table_;
  // Starts away from the clock's epoch, so that a time left at its default value would not look
  // recent.
  Clock::time_point now_ = Clock::time_point() + std::chrono::hours(1);
};

TEST_F(ReceiverTableTest, FirstHeartbeatJoinsAndRepeatsChangeNothing) {
  ReceiverInfo info;
  // Calls Observe directly, since Hear passes null for `info`.
  EXPECT_EQ(table_.Observe(Beat(kUuidA, "10.0.0.1", 18900).message(), now_, &info),
            Change::kJoined);
  EXPECT_EQ(info.uuid, kUuidA);
  EXPECT_EQ(info.ip, "10.0.0.1");
  EXPECT_EQ(info.port, 18900);
  EXPECT_EQ(info.id, "0.0.0.0:0");
  Step(milliseconds(1000));
  EXPECT_EQ(Hear(Beat(kUuidA, "10.0.0.1", 18900)), Change::kNone);
  // The table is keyed by UUID, so a new port updates the known receiver instead of adding a
  // second one.
  EXPECT_EQ(Hear(Beat(kUuidA, "10.0.0.1", 18901)), Change::kUpdated);
  ASSERT_EQ(table_.Live().size(), 1u);
  EXPECT_EQ(table_.Live()[0].port, 18901);
  EXPECT_EQ(table_.SeenCount(), 1u);
}

TEST_F(ReceiverTableTest, IgnoresHeartbeatWithoutUuidOrPort) {
  EXPECT_EQ(Hear(Beat("", "10.0.0.1", 18900)), Change::kNone);
  // The same UUID with a usable port would join; port 0 alone makes it ignored.
  EXPECT_EQ(Hear(Beat(kUuidA, "10.0.0.1", 0)), Change::kNone);
  EXPECT_TRUE(table_.Live().empty());
}

TEST_F(ReceiverTableTest, StoppingHeartbeatForgetsTheReceiverAtOnce) {
  Hear(Beat(kUuidA, "10.0.0.1", 18900));
  Hear(Beat(kUuidB, "10.0.0.2", 18900));
  EXPECT_EQ(Hear(Beat(kUuidA, "10.0.0.1", 18900).Stopping()), Change::kLeft);
  ASSERT_EQ(table_.Live().size(), 1u);
  EXPECT_EQ(table_.Live()[0].uuid, kUuidB);
  // A second stopping heartbeat, or one from a stranger, is no news.
  EXPECT_EQ(Hear(Beat(kUuidA, "10.0.0.1", 18900).Stopping()), Change::kNone);
  // Leaving takes a receiver out of Live but not out of the count of those seen.
  EXPECT_EQ(table_.SeenCount(), 2u);
}

TEST_F(ReceiverTableTest, PeriodicHeartbeatRightAfterStoppingOneDoesNotRevive) {
  Hear(Beat(kUuidA, "10.0.0.1", 18900));
  Hear(Beat(kUuidA, "10.0.0.1", 18900).Stopping());
  // The stopping receiver's timer had one more in flight.
  Step(milliseconds(5));
  // 5 ms after the stop is well inside the 1000 ms quiet period.
  EXPECT_EQ(Hear(Beat(kUuidA, "10.0.0.1", 18900)), Change::kNone);
  EXPECT_TRUE(table_.Live().empty());
  // Started again, it announces itself a second later and is back.
  Step(ReceiverTable::kStopQuiet);
  // Now 1005 ms after the stop. The heartbeat ignored at 5 ms did not restart the quiet period; if
  // it had done so with a later limit, this one could be ignored too.
  EXPECT_EQ(Hear(Beat(kUuidA, "10.0.0.1", 18900)), Change::kJoined);
}

TEST_F(ReceiverTableTest, SilenceOfThreeSecondsForgetsTheReceiver) {
  Hear(Beat(kUuidA, "10.0.0.1", 18900));
  Hear(Beat(kUuidB, "10.0.0.2", 18900));
  Step(milliseconds(2000));
  Hear(Beat(kUuidB, "10.0.0.2", 18900));
  Step(milliseconds(999));
  // A has been silent for 2999 ms, one short of the limit, and B for 999 ms.
  EXPECT_TRUE(table_.Expire(now_).empty());
  Step(milliseconds(1));
  // At exactly 3000 ms A goes, because the limit itself counts as silence. B is at 1000 ms and
  // stays.
  std::vector<ReceiverInfo> gone = table_.Expire(now_);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].uuid, kUuidA);
  ASSERT_EQ(table_.Live().size(), 1u);
  EXPECT_EQ(table_.Live()[0].uuid, kUuidB);
  // Heard again, it joins anew.
  EXPECT_EQ(Hear(Beat(kUuidA, "10.0.0.1", 18900)), Change::kJoined);
}

TEST(ReceiverTargetTest, MatchesByUuidAddressOrAddressAndPort) {
  ReceiverInfo receiver;
  receiver.uuid = kUuidA;
  receiver.ip = "10.0.0.1";
  receiver.port = 18901;
  EXPECT_TRUE(TargetMatches(kUuidA, receiver));
  EXPECT_TRUE(TargetMatches("10.0.0.1", receiver));
  EXPECT_TRUE(TargetMatches("10.0.0.1:18901", receiver));
  EXPECT_FALSE(TargetMatches("10.0.0.1:18900", receiver));
  // The whole text is compared, so an address that merely begins with the receiver's does not
  // match.
  EXPECT_FALSE(TargetMatches("10.0.0.11", receiver));
  EXPECT_FALSE(TargetMatches(kUuidB, receiver));
}

TEST(ReceiverTargetTest, AsksForTheRecordsOfItsSourceAndModuleOrOfAny) {
  // All 64 bits set, written out here so that the test does not lean on the constant that AsksFor
  // uses.
  constexpr uint64_t kAnyModule = ~uint64_t{0};
  constexpr uint64_t kAppModule = 0x1234;
  struct Case {
    const char* receiver_id;
    uint64_t receiver_module;
    const char* source_id;  // of the records; "" names none
    bool has_module;
    uint64_t module;
    bool asks;
  };
  // Source and module are judged apart and both must agree. In the last row the module is open, as
  // the sender names none, yet the differing source alone refuses the records.
  const Case cases[] = {
      // A sender that names neither source nor module reaches everyone.
      {"10.0.0.5:42", kAppModule, "", false, 0, true},
      {"10.0.0.5:42", kAppModule, "10.0.0.5:42", true, kAppModule, true},
      {"10.0.0.5:42", kAppModule, "10.0.0.5:43", true, kAppModule, false},  // other process
      {"10.0.0.5:42", kAppModule, "10.0.0.5:42", true, 0, false},           // other module
      // "0.0.0.0:0" asks for every source.
      {"0.0.0.0:0", kAppModule, "10.0.0.9:1", true, kAppModule, true},
      // Key 0 is the module "default", nothing else.
      {"0.0.0.0:0", 0, "10.0.0.9:1", true, 0, true},
      {"0.0.0.0:0", 0, "10.0.0.9:1", true, kAppModule, false},
      // The empty module name's key, all ones, asks for every module.
      {"0.0.0.0:0", kAnyModule, "10.0.0.9:1", true, kAppModule, true},
      {"0.0.0.0:0", kAnyModule, "10.0.0.9:1", true, 0, true},
      // A module alone still filters; a source alone too.
      {"10.0.0.5:42", 0, "", true, kAppModule, false},
      {"10.0.0.5:42", 0, "10.0.0.6:42", false, 0, false},
  };
  for (const Case& c : cases) {
    ReceiverInfo receiver;
    receiver.id = c.receiver_id;
    receiver.module_key = c.receiver_module;
    RecordOrigin origin;
    origin.source_id = c.source_id;
    origin.has_module = c.has_module;
    // Copied even when has_module is false, in which case AsksFor does not look at it.
    origin.module_key = c.module;
    EXPECT_EQ(AsksFor(receiver, origin), c.asks)
        << c.receiver_id << " " << c.receiver_module << " <- " << c.source_id << " " << c.module;
  }
}

TEST(DescribeReceiverTest, EscapesWhatTheHeartbeatCarried) {
  // An escape sequence that would clear a terminal, in every text field.
  const std::string clear = "\x1b[2J\x07";
  ReceiverInfo receiver;
  receiver.uuid = "u" + clear;
  receiver.ip = "10.0.0.1" + clear;
  receiver.port = 18901;
  receiver.id = "id" + clear;
  const std::string line = DescribeReceiver(receiver);
  // Only the control bytes are rewritten; "[2J" is printable and stays. The key was left at its
  // default of 0 and still prints all 16 digits.
  EXPECT_EQ(line,
            "u\\x1B[2J\\x07 10.0.0.1\\x1B[2J\\x07:18901 id id\\x1B[2J\\x07 module_key "
            "0x0000000000000000");
  // Where char is signed, a byte of 0x80 or more would be negative; the cast keeps the comparison
  // on the byte's real value.
  for (char c : line) EXPECT_GE(static_cast<unsigned char>(c), 0x20u);
}

}  // namespace
}  // namespace tools
}  // namespace kesp
}  // namespace qelto
