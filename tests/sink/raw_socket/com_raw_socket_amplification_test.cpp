// What one forged retransmission request can make a transport send to the
// address the request names: the bytes that reach that address, against the
// bytes of the request.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "com_raw_socket_test_util.h"
#include "fake_sender.h"
#include "sink/messages/heartbeat_message.h"
#include "sink/raw_socket/com_raw_socket.h"
#include "support/log_capture.h"
#include "support/private_network.h"

namespace qelto {
namespace kesp {
namespace testing {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kArrival(2000);

class ComRawSocketAmplificationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KESP_REQUIRE_PRIVATE_NETWORK();
    ASSERT_TRUE(member_.ok());
    ASSERT_TRUE(attacker_.ok());
    ASSERT_TRUE(victim_.ok());
    ASSERT_TRUE(transport_.Init());
  }

  // Sends `payload` to the group and returns the uuid of its packets.
  std::string SendToGroup(const std::string& payload) {
    transport_.GroupSend(payload.data(), static_cast<int>(payload.size()));
    RawSocketProtocol protocol;
    std::shared_ptr<RawData> datagram = member_.Receive(kArrival);
    if (!datagram) return "";
    auto packet = std::dynamic_pointer_cast<RawSocketNormalData>(protocol.ParseData(datagram));
    member_.Drain();
    return packet ? packet->uuid : "";
  }

  // Sends `request` from `from` and returns the bytes that reached the
  // victim.  Requests are handled one after another, each answer sent
  // before the next request is looked at: once the answer to a probe that
  // follows has come, every answer to `request` is in the victim's socket.
  size_t BytesDrawnBy(UdpSocket& from, const RawData& request, const std::string& probe_uuid) {
    const uint16_t port = transport_.GetSinglePort();
    // A host of its own each time: a host draws a packet a few times only.
    const std::string probe_ip = "127.0.1." + std::to_string(++probes_);
    UdpSocket probe(probe_ip.c_str(), 0);
    EXPECT_TRUE(from.SendTo(request, kLoopbackIp, port));
    EXPECT_TRUE(probe.SendTo(*BuildRequest(probe_uuid, {0}, kDomain, probe_ip, probe.port()),
                             kLoopbackIp, port));
    EXPECT_NE(probe.Receive(kArrival), nullptr);
    size_t bytes = 0;
    while (std::shared_ptr<RawData> answer = victim_.Receive(milliseconds(0))) {
      bytes += static_cast<size_t>(answer->len);
    }
    return bytes;
  }

  // A request for `ids` of `uuid` whose answers are to go to the victim.
  std::shared_ptr<RawData> ForVictim(const std::string& uuid, const std::vector<uint16_t>& ids) {
    return BuildRequest(uuid, ids, kDomain, kLoopbackIp, victim_.port());
  }

  // Hosts on the loopback network: the victim (which sends requests of its
  // own too), an attacker, and the probes that mark the end of a case.
  static constexpr char kAttackerIp[] = "127.0.0.2";
  int probes_ = 0;
  UdpSocket member_{"0.0.0.0", kGroupPort, kGroupIp};
  UdpSocket attacker_{kAttackerIp, 0};
  UdpSocket victim_{kLoopbackIp, 0};
  PayloadCollector collector_;
  LogCapture capture_;
  ComRawSocket transport_{GroupParam(), SingleParam(), collector_.Callback(), kDomain};
};

// A request that names another host than the one it came from is not
// answered at all, whatever it asks for.
TEST_F(ComRawSocketAmplificationTest, ARequestIsAnsweredOnlyToTheHostItCameFrom) {
  const std::string heartbeat = HeartbeatMessage().Encode();
  const std::string uuid = SendToGroup(heartbeat);
  ASSERT_EQ(uuid.size(), 36u);
  const std::vector<std::vector<uint16_t>> cases = {
      {0}, std::vector<uint16_t>(255, 0), Ids(0, 255), {}};
  for (int round = 0; round < 2; ++round) {
    for (const auto& ids : cases)
      EXPECT_EQ(BytesDrawnBy(attacker_, *ForVictim(uuid, ids), uuid), 0u);
  }
  EXPECT_EQ(transport_.GetStatistics().requests_forged, 2 * cases.size());
  // The victim asking for itself is answered.
  EXPECT_EQ(BytesDrawnBy(victim_, *ForVictim(uuid, {0}), uuid), 59 + 7 + heartbeat.size());
}

// A requester draws each cached packet a bounded number of times, however
// often and however it asks (see AnswerLedger's own test for the count and
// the timing); each request draws at most one copy of each packet.
TEST_F(ComRawSocketAmplificationTest, ARequesterDrawsEachPacketABoundedNumberOfTimes) {
  const std::string heartbeat = HeartbeatMessage().Encode();
  std::vector<std::string> cached;
  for (int i = 0; i < ComRawSocket::kSendCachePayloads; ++i)
    cached.push_back(SendToGroup(heartbeat));
  const size_t heartbeat_packet = 59 + 7 + heartbeat.size();
  ASSERT_EQ(heartbeat_packet, 171u);

  const std::vector<std::vector<uint16_t>> cases = {
      {0}, std::vector<uint16_t>(255, 0), Ids(0, 255), {}, {0}, {0}};
  for (const std::string& uuid : cached) {
    ASSERT_EQ(uuid.size(), 36u);
    size_t drawn = 0;
    for (const auto& ids : cases) drawn += BytesDrawnBy(victim_, *ForVictim(uuid, ids), uuid);
    EXPECT_GE(drawn, heartbeat_packet);
    EXPECT_LE(drawn, AnswerLedger::kMaxAnswersPerPacket * heartbeat_packet);
  }
  // A uuid it never sent draws nothing.
  EXPECT_EQ(BytesDrawnBy(victim_, *ForVictim(std::string(36, '0'), {0}), cached[0]), 0u);
  // Its own, looped back: handed on by the transport's thread, which may
  // still be at the last of them.
  EXPECT_TRUE(collector_.WaitForCount(ComRawSocket::kSendCachePayloads, kArrival));
  EXPECT_EQ(collector_.Count(), ComRawSocket::kSendCachePayloads);
}

// A sender of large payloads answers with whole 40000-byte slices: the
// figure a deployment has to weigh.
TEST_F(ComRawSocketAmplificationTest, ASenderOfLargePayloadsAnswersWithWholePackets) {
  const std::string uuid = SendToGroup(PatternPayload(80001));
  std::shared_ptr<RawData> request = ForVictim(uuid, {0, 1, 2});
  ASSERT_EQ(request->len, 54 + 7 + 2 * 3);

  EXPECT_EQ(BytesDrawnBy(victim_, *request, uuid), 2 * (59 + 7 + 40000) + (59 + 7 + 1u));
}

}  // namespace
}  // namespace testing
}  // namespace kesp
}  // namespace qelto
