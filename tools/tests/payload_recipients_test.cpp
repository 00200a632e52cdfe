/*
 * Checks who may answer for a payload: only the receiver it was sent to, and only while that
 * receiver is live at the address the answer comes from. Sent records the recipient, and MayAnswer
 * compares it with the caller's list of live receivers. The memory is bounded.
 */
#include "kesp_send/payload_recipients.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qelto {
namespace kesp {
namespace tools {
namespace {

ReceiverInfo Receiver(const std::string& uuid, const std::string& ip, uint16_t port) {
  ReceiverInfo info;
  info.uuid = uuid;
  info.ip = ip;
  info.port = port;
  return info;
}

TEST(PayloadRecipientsTest, AnswersOnlyTheLiveReceiverAPayloadWentTo) {
  const ReceiverInfo a = Receiver("a", "10.0.0.1", 18900);
  const ReceiverInfo b = Receiver("b", "10.0.0.2", 18901);
  PayloadRecipients recipients;
  // The only payload sent; each case below changes one thing about the answer or the live list.
  recipients.Sent("p", a);
  struct Case {
    const char* what;
    std::string uuid;
    std::string ip;
    uint16_t port;
    std::vector<ReceiverInfo> live;
    bool answered;
  };
  const std::vector<Case> cases = {
      {"its recipient", "p", "10.0.0.1", 18900, {a, b}, true},
      {"another live receiver", "p", "10.0.0.2", 18901, {a, b}, false},
      {"its recipient's host, another port", "p", "10.0.0.1", 9, {a, b}, false},
      {"a host that is no receiver", "p", "10.9.9.9", 18900, {a, b}, false},
      {"its recipient, gone silent", "p", "10.0.0.1", 18900, {b}, false},
      {"its recipient, moved", "p", "10.0.0.1", 18900, {Receiver("a", "10.0.0.3", 18900)}, false},
      {"a payload never sent", "q", "10.0.0.1", 18900, {a, b}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(recipients.MayAnswer(c.uuid, c.ip, c.port, c.live), c.answered) << c.what;
  }
}

TEST(PayloadRecipientsTest, ForgetsTheOldestPayloadsBeyondItsSize) {
  const ReceiverInfo a = Receiver("a", "10.0.0.1", 18900);
  PayloadRecipients recipients;
  // The `<=` sends one payload more than is kept, so exactly the oldest, "p0", is pushed out and
  // "p1" is the oldest one left.
  for (size_t i = 0; i <= PayloadRecipients::kKeptPayloads; ++i) {
    recipients.Sent("p" + std::to_string(i), a);
  }
  EXPECT_FALSE(recipients.MayAnswer("p0", a.ip, a.port, {a}));
  EXPECT_TRUE(recipients.MayAnswer("p1", a.ip, a.port, {a}));
}

}  // namespace
}  // namespace tools
}  // namespace kesp
}  // namespace qelto
