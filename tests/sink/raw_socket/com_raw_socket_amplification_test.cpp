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
    ASSERT_TRUE(probe_.ok());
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

  // Sends the forged request and returns the bytes that reached the victim.
  // Requests are handled one after another, each answer sent before the
  // next request is looked at: once the answer to a probe that follows the
  // forged request has come, every answer to it is in the victim's socket.
  size_t BytesDrawnBy(const RawData& request, const std::string& probe_uuid) {
    const uint16_t port = transport_.GetSinglePort();
    EXPECT_TRUE(attacker_.SendTo(request, kLoopbackIp, port));
    EXPECT_TRUE(attacker_.SendTo(
        *BuildRequest(probe_uuid, {0}, kDomain, kLoopbackIp, probe_.port()), kLoopbackIp, port));
    EXPECT_NE(probe_.Receive(kArrival), nullptr);
    size_t bytes = 0;
    while (std::shared_ptr<RawData> answer = victim_.Receive(milliseconds(0))) {
      bytes += static_cast<size_t>(answer->len);
    }
    return bytes;
  }

  // A request for `ids` of `uuid` whose answers are to go to the victim.
  std::shared_ptr<RawData> Forged(const std::string& uuid, const std::vector<uint16_t>& ids) {
    return BuildRequest(uuid, ids, kDomain, kLoopbackIp, victim_.port());
  }

  UdpSocket member_{"0.0.0.0", kGroupPort, kGroupIp};
  UdpSocket attacker_{kLoopbackIp, 0};
  UdpSocket victim_{kLoopbackIp, 0};
  UdpSocket probe_{kLoopbackIp, 0};
  PayloadCollector collector_;
  LogCapture capture_;
  ComRawSocket transport_{GroupParam(), SingleParam(), collector_.Callback(), kDomain};
};

// A receiver's send cache holds its last five heartbeats, one packet each.
// Whatever a request names, at most that one packet answers it.
TEST_F(ComRawSocketAmplificationTest, AReceiverSendsAtMostThreeTimesWhatARequestBrings) {
  const std::string heartbeat = HeartbeatMessage().Encode();
  std::vector<std::string> cached;
  for (int i = 0; i < ComRawSocket::kSendCachePayloads; ++i)
    cached.push_back(SendToGroup(heartbeat));
  const size_t heartbeat_packet = 59 + 7 + heartbeat.size();
  ASSERT_EQ(heartbeat_packet, 171u);

  struct Case {
    const char* what;
    std::vector<uint16_t> ids;
    size_t answered_bytes;  // for a cached uuid
  };
  const std::vector<Case> cases = {
      {"the packet, once", {0}, heartbeat_packet},
      {"the packet 255 times", std::vector<uint16_t>(255, 0), heartbeat_packet},
      {"255 different ids", Ids(0, 255), heartbeat_packet},
      {"no id", {}, 0},
  };
  double worst = 0;
  size_t total_drawn = 0;
  size_t probes = 0;
  const uint64_t sent_before = transport_.GetStatistics().bytes_sent;
  for (const std::string& uuid : cached) {
    ASSERT_EQ(uuid.size(), 36u);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      std::shared_ptr<RawData> request = Forged(uuid, c.ids);
      const size_t drawn = BytesDrawnBy(*request, uuid);
      EXPECT_EQ(drawn, c.answered_bytes);
      EXPECT_LE(drawn, 3 * static_cast<size_t>(request->len));
      total_drawn += drawn;
      ++probes;
      worst = std::max(worst, static_cast<double>(drawn) / request->len);
    }
  }
  // The smallest request that draws anything: 63 bytes for 171.
  EXPECT_NEAR(worst, 171.0 / 63.0, 1e-9);
  // A uuid it never sent draws nothing.
  EXPECT_EQ(BytesDrawnBy(*Forged(std::string(36, '0'), {0}), cached[0]), 0u);
  ++probes;
  // The counters saw the same bytes, the probes' answers among them.
  EXPECT_TRUE(WaitUntil(
      [&] {
        return transport_.GetStatistics().bytes_sent - sent_before ==
               total_drawn + probes * heartbeat_packet;
      },
      kArrival));
  // Its own, looped back: handed on by the transport's thread, which may
  // still be at the last of them.
  EXPECT_TRUE(collector_.WaitForCount(ComRawSocket::kSendCachePayloads, kArrival));
  EXPECT_EQ(collector_.Count(), ComRawSocket::kSendCachePayloads);
}

// A sender of large payloads answers with whole 40000-byte slices: the
// figure a deployment has to weigh.
TEST_F(ComRawSocketAmplificationTest, ASenderOfLargePayloadsAnswersWithWholePackets) {
  const std::string uuid = SendToGroup(PatternPayload(80001));
  std::shared_ptr<RawData> request = Forged(uuid, {0, 1, 2});
  ASSERT_EQ(request->len, 54 + 7 + 2 * 3);

  EXPECT_EQ(BytesDrawnBy(*request, uuid), 2 * (59 + 7 + 40000) + (59 + 7 + 1u));
}

}  // namespace
}  // namespace testing
}  // namespace kesp
}  // namespace qelto
