// Loss recovery on the real clock: a fake sender sends a payload's packets
// itself, withholds some, and watches the retransmission requests that the
// receiving transport's maintenance timer sends it.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "com_raw_socket_test_util.h"
#include "fake_sender.h"
#include "sink/raw_socket/com_raw_socket.h"
#include "support/log_capture.h"
#include "support/private_network.h"

namespace qelto {
namespace kesp {
namespace testing {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr milliseconds kRepairDelivery(3000);

class ComRawSocketRecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KESP_REQUIRE_PRIVATE_NETWORK();
    ASSERT_TRUE(sender_.ok());
    // A sender heard before (see ComRawSocketMaintenanceTest).
    ComRawSocketTestPeer(transport_).GiveHistory(kLoopbackIp, 1 << 20);
    ASSERT_TRUE(transport_.Init());
  }

  // Sends the prepared packets but `withheld` to the group; returns when the
  // last one went out.
  Clock::time_point SendToGroup(const std::set<uint16_t>& withheld) {
    sender_.SendPackets(kGroupIp, kGroupPort, withheld);
    return Clock::now();
  }

  // Checks what every request of this payload carries.
  void ExpectRequestFromTransport(const RawSocketRequestData& request) {
    EXPECT_EQ(request.uuid, sender_.uuid());
    EXPECT_EQ(request.domain_name, kDomain);
    EXPECT_EQ(request.ip, kLoopbackIp);
    EXPECT_EQ(request.port, transport_.GetSinglePort());
  }

  FakeSender sender_;
  PayloadCollector collector_;
  LogCapture capture_;
  ComRawSocket transport_{GroupParam(), SingleParam(), collector_.Callback(), kDomain};
};

TEST_F(ComRawSocketRecoveryTest, RequestsWithheldIdsFrom40MsOnAndStopsAfter160Ms) {
  sender_.Prepare(PatternPayload(50), 10);
  // The payload's idleness counts from when the transport took in its last
  // packet (id 4): not before that packet left here, and on a starved
  // machine perhaps before the send returned.
  SendToGroup({1, 3, 4});
  const Clock::time_point before_last = Clock::now();
  const Clock::time_point last_sent = SendToGroup({0, 1, 2, 3});

  Clock::time_point first_arrival{};
  std::vector<milliseconds> arrivals;
  while (Clock::now() - last_sent < milliseconds(400)) {
    auto request = sender_.ReceiveRequest(milliseconds(10));
    if (!request) continue;
    if (arrivals.empty()) first_arrival = Clock::now();
    arrivals.push_back(std::chrono::duration_cast<milliseconds>(Clock::now() - last_sent));
    ExpectRequestFromTransport(*request);
    EXPECT_EQ(request->pack_ids, (std::vector<uint16_t>{1, 3}));
  }

  // Requests go to the address written in the packets, not to the socket
  // they came from.
  EXPECT_EQ(sender_.send_socket().Receive(milliseconds(0)), nullptr);
  // One every 5 ms from 40 ms to 160 ms; the bounds are wide for loaded
  // machines.
  ASSERT_GE(arrivals.size(), 3u);
  EXPECT_GE(first_arrival - before_last, milliseconds(40));
  EXPECT_LE(arrivals.front(), milliseconds(150));
  EXPECT_LE(arrivals.back(), milliseconds(260));
  EXPECT_EQ(collector_.Count(), 0u);
  EXPECT_TRUE(capture_.Messages().empty());
}

TEST_F(ComRawSocketRecoveryTest, DeliversThePayloadOnceWhenTheSenderAnswers) {
  const std::string payload = PatternPayload(50);
  sender_.Prepare(payload, 10);
  SendToGroup({1, 3});

  auto request = sender_.ReceiveRequest(kRepairDelivery);
  ASSERT_NE(request, nullptr);
  ExpectRequestFromTransport(*request);
  sender_.Answer(*request);

  ASSERT_TRUE(collector_.WaitForCount(1, kRepairDelivery));
  EXPECT_EQ(collector_.Payloads(), std::vector<std::string>{payload});
  // Repaired, and its packets spread over at least the request delay.
  const PayloadOrigin origin = collector_.Origins()[0];
  EXPECT_TRUE(origin.repaired);
  EXPECT_EQ(origin.packets, 5u);
  EXPECT_EQ(origin.uuid, sender_.uuid());
  EXPECT_GE(origin.last_arrival - origin.first_arrival, milliseconds(40));
  // A request already under way may still come; none after that.
  std::this_thread::sleep_for(milliseconds(20));
  sender_.listen_socket().Drain();
  EXPECT_EQ(sender_.ReceiveRequest(milliseconds(60)), nullptr);
  EXPECT_EQ(collector_.Count(), 1u);
}

TEST_F(ComRawSocketRecoveryTest, CompletesAPayloadMissingMoreThan255Packets) {
  const std::string payload = PatternPayload(900);
  sender_.Prepare(payload, 3);
  ASSERT_EQ(sender_.packets().size(), 300u);
  const std::vector<uint16_t> missing = Ids(20, 300);
  SendToGroup(std::set<uint16_t>(missing.begin(), missing.end()));

  std::vector<std::vector<uint16_t>> requested;
  const Clock::time_point deadline = Clock::now() + kRepairDelivery;
  while (collector_.Count() == 0 && Clock::now() < deadline) {
    auto request = sender_.ReceiveRequest(milliseconds(10));
    if (!request) continue;
    ExpectRequestFromTransport(*request);
    requested.push_back(request->pack_ids);
    sender_.Answer(*request);
  }

  ASSERT_TRUE(collector_.WaitForCount(1, kRepairDelivery));
  EXPECT_TRUE(collector_.Payloads()[0] == payload);
  // The first tick's two requests split the 280 missing ids.
  ASSERT_GE(requested.size(), 2u);
  EXPECT_EQ(requested[0], Ids(20, 275));
  EXPECT_EQ(requested[1], Ids(275, 300));
  std::this_thread::sleep_for(milliseconds(60));
  EXPECT_EQ(collector_.Count(), 1u);
}

// Payloads of three packets whose middle one the sender withholds: every
// member of the group asks for it, and the sender can answer only while the
// payload is among the five its send cache keeps.  The counters account for
// every payload on each member: delivered exactly once, or given up.
TEST(ComRawSocketLossTest, EveryPayloadIsDeliveredOnceOrCountedAsGivenUp) {
  KESP_REQUIRE_PRIVATE_NETWORK();
  KESP_REQUIRE_GROUP_SOURCE_ADDRESS();
  constexpr size_t kPayloads = 20;
  PayloadCollector sender_collector;
  PayloadCollector receiver_collector;
  ComRawSocket sender(GroupParam(), SingleParam(), sender_collector.Callback(), kDomain);
  ComRawSocket receiver(GroupParam(), SingleParam(), receiver_collector.Callback(), kDomain);
  sender.SetSendFilter([](const RawSocketNormalData& packet) { return packet.pack_id != 1; });
  ASSERT_TRUE(sender.Init());
  ASSERT_TRUE(receiver.Init());

  std::set<std::string> sent;
  for (size_t i = 0; i < kPayloads; ++i) {
    const std::string payload = std::to_string(i) + PatternPayload(80000);
    sent.insert(payload);
    sender.GroupSend(payload.data(), static_cast<int>(payload.size()));
  }

  for (ComRawSocket* member : {&sender, &receiver}) {
    const auto settled = [member] {
      const ComRawSocket::Statistics s = member->GetStatistics();
      return s.payloads_delivered + s.payloads_expired + s.payloads_evicted >= kPayloads;
    };
    EXPECT_TRUE(WaitUntil(settled, milliseconds(5000)));
  }
  // Nothing may change once every payload is settled.
  std::this_thread::sleep_for(milliseconds(300));

  for (const PayloadCollector* collector : {&sender_collector, &receiver_collector}) {
    const ComRawSocket::Statistics s =
        (collector == &sender_collector ? sender : receiver).GetStatistics();
    SCOPED_TRACE(collector == &sender_collector ? "sender" : "receiver");
    EXPECT_EQ(s.payloads_delivered + s.payloads_expired + s.payloads_evicted, kPayloads);
    EXPECT_EQ(s.payloads_evicted, 0u);
    const std::vector<std::string> delivered = collector->Payloads();
    EXPECT_EQ(delivered.size(), s.payloads_delivered);
    const std::set<std::string> distinct(delivered.begin(), delivered.end());
    EXPECT_EQ(distinct.size(), delivered.size()) << "a payload was delivered twice";
    for (const std::string& payload : delivered) EXPECT_EQ(sent.count(payload), 1u);
    // The last five are in the send cache when they are asked for.
    EXPECT_GE(s.payloads_delivered, 5u);
  }
  // Each member got its missing packets by answers of its own.
  const ComRawSocket::Statistics sent_side = sender.GetStatistics();
  const ComRawSocket::Statistics received_side = receiver.GetStatistics();
  EXPECT_GE(sent_side.requests_answered,
            sent_side.payloads_delivered + received_side.payloads_delivered);
  // Which requests find their payload gone depends on the pace, not on the
  // design: a slow sender keeps each payload cached until it is asked for, a
  // request repeated before the answer arrived may find it gone, and on a
  // starved machine an answer may come after the payload expired.  What
  // holds at any pace is checked above: once or given up, and never a wrong
  // byte.
}

// A sender whose first sending of every packet is lost (withheld here) still
// gets its payloads through when it repeats their last packets: the first
// repeat completes a one-packet payload, and tells the receiver of a longer
// one, which asks for the rest.  Later repeats are refused as late copies.
TEST(ComRawSocketRepeatTest, RepeatedLastPacketsRecoverPayloadsWhosePacketsWereAllLost) {
  KESP_REQUIRE_PRIVATE_NETWORK();
  KESP_REQUIRE_GROUP_SOURCE_ADDRESS();
  for (const bool to_group : {true, false}) {
    SCOPED_TRACE(to_group ? "to the group" : "to the receiver's port");
    PayloadCollector sender_collector;
    PayloadCollector receiver_collector;
    ComRawSocket sender(GroupParam(), SingleParam(), sender_collector.Callback(), kDomain);
    ComRawSocket receiver(GroupParam(), SingleParam(), receiver_collector.Callback(), kDomain);
    sender.SetSendFilter([](const RawSocketNormalData&) { return false; });
    sender.SetLastPacketRepeats(2);
    // A sender the receiver has heard before: the one small packet that
    // arrives could not pay for the requests of a stranger.
    ComRawSocketTestPeer(receiver).GiveHistory(kLoopbackIp, 1 << 20);
    ASSERT_TRUE(sender.Init());
    ASSERT_TRUE(receiver.Init());

    const std::vector<std::string> payloads = {"x", PatternPayload(80001)};
    for (const std::string& payload : payloads) {
      if (to_group) {
        sender.GroupSend(payload.data(), static_cast<int>(payload.size()));
      } else {
        sender.SingleSend(payload.data(), static_cast<int>(payload.size()), kLoopbackIp,
                          receiver.GetSinglePort());
      }
    }

    EXPECT_TRUE(receiver_collector.WaitForCount(payloads.size(), kRepairDelivery));
    std::this_thread::sleep_for(milliseconds(100));
    std::vector<std::string> delivered = receiver_collector.Payloads();
    std::sort(delivered.begin(), delivered.end());
    std::vector<std::string> expected = payloads;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(delivered, expected) << "each payload once";
    const ComRawSocket::Statistics sent = sender.GetStatistics();
    EXPECT_EQ(sent.packets_sent, 0u);
    EXPECT_EQ(sent.packets_repeated, 2 * payloads.size());
    EXPECT_GE(sent.packets_resent, 2u) << "the longer payload's first two packets";
    EXPECT_GE(receiver.GetStatistics().late_packets, 1u);
  }
}

}  // namespace
}  // namespace testing
}  // namespace kesp
}  // namespace qelto
