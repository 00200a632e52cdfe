/*
 * Checks how often Take lets a packet be answered to one requester: after each grant it refuses
 * for kAnswerInFlight, and after kMaxAnswersPerPacket grants for as long as the payload is
 * remembered. The fixture's clock moves only through Step, so no test has to sleep.
 */
#include "sink/raw_socket/answer_ledger.h"

#include <chrono>

#include <gtest/gtest.h>

namespace qelto {
namespace kesp {
namespace {

using std::chrono::milliseconds;

class AnswerLedgerTest : public ::testing::Test {
 protected:
  void Step(milliseconds by) { now_ += by; }

  std::chrono::steady_clock::time_point now_{};
  // Remembers 2 payloads and reads now_, which is declared first so that it exists before the
  // ledger.
  AnswerLedger ledger_{2, [this] { return now_; }};
};

TEST_F(AnswerLedgerTest, AnswersAPacketABoundedNumberOfTimesAndNotWhileOneIsOnItsWay) {
  constexpr uint32_t kRequester = 0x0a000001;
  EXPECT_TRUE(ledger_.Take("p", 0, kRequester));
  // Asked again at once: the answer is still travelling.
  EXPECT_FALSE(ledger_.Take("p", 0, kRequester));
  Step(AnswerLedger::kAnswerInFlight - milliseconds(1));
  EXPECT_FALSE(ledger_.Take("p", 0, kRequester));
  Step(milliseconds(1));
  // Starts at 1 because the first answer was drawn above.
  for (int i = 1; i < AnswerLedger::kMaxAnswersPerPacket; ++i) {
    EXPECT_TRUE(ledger_.Take("p", 0, kRequester)) << i;
    Step(AnswerLedger::kAnswerInFlight);
  }
  // All answers drawn: never again, however late.
  Step(milliseconds(1000));
  EXPECT_FALSE(ledger_.Take("p", 0, kRequester));
  // Another packet, another requester: counted apart.
  EXPECT_TRUE(ledger_.Take("p", 1, kRequester));
  EXPECT_TRUE(ledger_.Take("p", 0, kRequester + 1));
}

TEST_F(AnswerLedgerTest, ForgetsTheOldestPayloadBeyondItsSize) {
  constexpr uint32_t kRequester = 0x0a000001;
  for (int i = 0; i < AnswerLedger::kMaxAnswersPerPacket; ++i) {
    EXPECT_TRUE(ledger_.Take("p", 0, kRequester));
    Step(AnswerLedger::kAnswerInFlight);
  }
  EXPECT_FALSE(ledger_.Take("p", 0, kRequester));
  EXPECT_TRUE(ledger_.Take("q", 0, kRequester));
  EXPECT_TRUE(ledger_.Take("r", 0, kRequester));  // "p" is let go
  // Forgetting p also forgets its count, so it may be answered afresh.
  EXPECT_TRUE(ledger_.Take("p", 0, kRequester));
}

}  // namespace
}  // namespace kesp
}  // namespace qelto
