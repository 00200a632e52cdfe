// The maintenance tick run by hand on a stepped clock: which payloads it
// asks for, when, and how the requests look on the wire.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "com_raw_socket_test_util.h"
#include "fake_sender.h"
#include "sink/raw_socket/com_raw_socket.h"
#include "sink/raw_socket/data_cache/data_recver_cache.h"
#include "support/log_capture.h"
#include "support/private_network.h"

namespace qelto {
namespace kesp {
namespace testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// How long the fake sender waits for a request that should come at once,
// and for one that should not come at all.
constexpr milliseconds kRequestArrival(1000);
constexpr milliseconds kSilence(20);

class ComRawSocketMaintenanceTest : public ::testing::Test {
 protected:
  // Whether the fake sender has sent the transport a megabyte before, as
  // any real sender has: the allowance for asking it (a tenth of what it
  // sent) then pays for every request of a test's small payloads.
  static constexpr uint64_t kHistoryBytes = 1 << 20;
  virtual bool WithHistory() const { return true; }

  void SetUp() override {
    KESP_REQUIRE_PRIVATE_NETWORK();
    ASSERT_TRUE(sender_.ok());
    ComRawSocketTestPeer peer(transport_);
    peer.UseRecverClock(clock_.Function());
    if (WithHistory()) peer.GiveHistory(kLoopbackIp, kHistoryBytes);
    ASSERT_TRUE(transport_.Init());
    peer.StopMaintenanceTimer();
  }

  // Hands the transport the sender's packets, all but `withheld`, at time
  // `at`.
  void Receive(milliseconds at, const std::set<uint16_t>& withheld = {}) {
    clock_.Set(at);
    for (const auto& packet : sender_.packets()) {
      if (withheld.count(packet->pack_id) == 0) transport_.HandleRecvedNormalData(packet);
    }
  }

  void TickAt(nanoseconds at) {
    clock_.Set(at);
    transport_.OnTimterIntervalCallback();
  }

  // The ids of the one request the last tick sent, checked for what every
  // request of this transport carries.
  std::vector<uint16_t> RequestedIds() {
    auto request = sender_.ReceiveRequest(kRequestArrival);
    if (!request) return {};
    EXPECT_EQ(request->uuid, sender_.uuid());
    EXPECT_EQ(request->domain_name, kDomain);
    EXPECT_EQ(request->ip, kLoopbackIp);
    EXPECT_EQ(request->port, transport_.GetSinglePort());
    return request->pack_ids;
  }

  bool NoRequest() { return sender_.ReceiveRequest(kSilence) == nullptr; }

  ManualClock clock_;
  FakeSender sender_;
  PayloadCollector collector_;
  LogCapture capture_;
  ComRawSocket transport_{GroupParam(), SingleParam(), collector_.Callback(), kDomain};
};

TEST_F(ComRawSocketMaintenanceTest, AsksForMissingIdsFrom40MsOfIdlenessUntil160Ms) {
  TickAt(milliseconds(500));
  EXPECT_TRUE(NoRequest()) << "nothing pending";

  sender_.Prepare(PatternPayload(30), 10);
  Receive(milliseconds(0), {1});
  TickAt(nanoseconds(39999999));
  EXPECT_TRUE(NoRequest());
  TickAt(milliseconds(40));
  EXPECT_EQ(RequestedIds(), std::vector<uint16_t>{1});
  TickAt(milliseconds(45));
  EXPECT_EQ(RequestedIds(), std::vector<uint16_t>{1});

  // A repeated packet refreshes the payload's idleness.
  transport_.HandleRecvedNormalData(sender_.packets()[0]);  // at 45 ms
  TickAt(milliseconds(84));
  EXPECT_TRUE(NoRequest());
  TickAt(nanoseconds(204999999));
  EXPECT_EQ(RequestedIds(), std::vector<uint16_t>{1});
  TickAt(milliseconds(205));
  EXPECT_TRUE(NoRequest()) << "dropped after 160 ms";
  TickAt(milliseconds(250));
  EXPECT_TRUE(NoRequest());

  // The payload was given up: its missing packet completes nothing.
  transport_.HandleRecvedNormalData(sender_.packets()[1]);
  EXPECT_EQ(collector_.Count(), 0u);
  EXPECT_TRUE(capture_.Messages().empty());
  const ComRawSocket::Statistics stats = transport_.GetStatistics();
  EXPECT_EQ(stats.payloads_expired, 1u);
  EXPECT_EQ(stats.late_packets, 1u);
  EXPECT_EQ(stats.requests_sent, 3u);
}

TEST_F(ComRawSocketMaintenanceTest, AsksForExactlyTheMissingTailInAscendingOrder) {
  sender_.Prepare(PatternPayload(60), 10);
  Receive(milliseconds(0), {5, 3});
  TickAt(milliseconds(40));
  EXPECT_EQ(RequestedIds(), (std::vector<uint16_t>{3, 5}));

  // Once the payload completes it is no longer asked for.
  for (uint16_t id : {3, 5}) transport_.HandleRecvedNormalData(sender_.packets()[id]);
  ASSERT_EQ(collector_.Count(), 1u);
  EXPECT_EQ(collector_.Payloads()[0], PatternPayload(60));
  TickAt(milliseconds(90));
  EXPECT_TRUE(NoRequest());
}

TEST_F(ComRawSocketMaintenanceTest, SpreadsMoreThan255MissingIdsOverSeveralRequests) {
  struct Case {
    uint16_t packets;
    uint16_t received;  // the first ones; the rest are missing
    std::vector<std::vector<uint16_t>> requests;
  };
  const std::vector<Case> cases = {
      {256, 1, {Ids(1, 256)}},                 // exactly 255 missing: one full request
      {257, 1, {Ids(1, 256), Ids(256, 257)}},  // one more spills over
      {300, 20, {Ids(20, 275), Ids(275, 300)}},
  };
  milliseconds now(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.packets);
    // Slices large enough that the packets received pay for every request.
    sender_.Prepare(PatternPayload(c.packets * 200u), 200);
    ASSERT_EQ(sender_.packets().size(), c.packets);
    const std::vector<uint16_t> missing = Ids(c.received, c.packets);
    Receive(now, std::set<uint16_t>(missing.begin(), missing.end()));
    TickAt(now + milliseconds(40));
    for (const auto& ids : c.requests) EXPECT_EQ(RequestedIds(), ids);
    EXPECT_TRUE(NoRequest());
    // Lets this payload expire before the next one.
    now += milliseconds(1000);
    TickAt(now);
  }
}

// The allowance itself: a sender this side has heard nothing from before.
class ComRawSocketAllowanceTest : public ComRawSocketMaintenanceTest {
 protected:
  bool WithHistory() const override { return false; }
};

TEST_F(ComRawSocketAllowanceTest, AsksAnAddressForNoMoreThanATenthOfTheBytesItSent) {
  // One-byte slices: each packet is 67 bytes, a request for k ids 61 + 2k.
  sender_.Prepare(PatternPayload(300), 1);
  const auto& packets = sender_.packets();
  ASSERT_EQ(packets[0]->raw_data->len, 67);
  const std::vector<uint16_t> missing = Ids(1, 250);
  Receive(milliseconds(0), std::set<uint16_t>(missing.begin(), missing.end()));

  // 51 packets, 3417 bytes: 341.7 bytes of allowance buy one request for
  // the 140 lowest ids, then none.
  TickAt(milliseconds(40));
  EXPECT_EQ(RequestedIds(), Ids(1, 141));
  EXPECT_TRUE(NoRequest());
  TickAt(milliseconds(45));
  EXPECT_TRUE(NoRequest());

  // The packets that answer it pay for asking the rest.
  clock_.Set(milliseconds(50));
  for (uint16_t id = 1; id < 141; ++id) transport_.HandleRecvedNormalData(packets[id]);
  TickAt(milliseconds(90));
  EXPECT_EQ(RequestedIds(), Ids(141, 250));

  const ComRawSocket::Statistics stats = transport_.GetStatistics();
  EXPECT_EQ(stats.requests_sent, 2u);
  EXPECT_EQ(stats.requests_over_budget, 2u);
  EXPECT_EQ(stats.bytes_sent, 61u + 2u * 140u + 61u + 2u * 109u);
  EXPECT_TRUE(capture_.Messages().empty());
}

TEST_F(ComRawSocketMaintenanceTest, NeverAsksAnAddressItsPacketsDidNotComeFrom) {
  // Packets naming the fake sender as their source of retransmissions, sent
  // by another host: a forger aiming this side's requests at a victim.
  sender_.Prepare(PatternPayload(60), 10);
  for (const auto& packet : sender_.packets()) packet->raw_data->source.ip = 0x0a090909;
  Receive(milliseconds(0), {3});
  for (int at = 40; at < 160; at += 5) TickAt(milliseconds(at));
  EXPECT_TRUE(NoRequest());
  EXPECT_EQ(transport_.GetStatistics().payloads_unrequestable, 1u);
  EXPECT_EQ(transport_.GetStatistics().requests_sent, 0u);
  // Left to expire, as a payload nobody can be asked for.
  TickAt(milliseconds(160));
  EXPECT_EQ(transport_.GetStatistics().payloads_expired, 1u);
  EXPECT_EQ(collector_.Count(), 0u);
}

TEST_F(ComRawSocketAllowanceTest, AnAddressesAllowanceIsSharedByAllItsPayloads) {
  // A first payload of 10 x 1000 bytes, received whole, earns the address
  // a tenth of its bytes...
  sender_.Prepare(PatternPayload(10000), 1000);
  uint64_t received = 0;
  for (const auto& packet : sender_.packets()) received += packet->raw_data->len;
  Receive(milliseconds(0));
  ASSERT_EQ(collector_.Count(), 1u);
  // ... which pays for the requests of a second one of which a single
  // 67-byte packet came (alone, at a tenth, it would pay for none): as many
  // as the cache lets one payload be asked for before answers come: three
  // bytes of ids for each of its own 67, at two bytes an id the 100 lowest.
  sender_.Prepare(PatternPayload(300), 1);
  const std::vector<uint16_t> missing = Ids(1, 300);
  Receive(milliseconds(10), std::set<uint16_t>(missing.begin(), missing.end()));
  received += 67;
  TickAt(milliseconds(50));
  EXPECT_EQ(RequestedIds(), Ids(1, 101));
  EXPECT_TRUE(NoRequest());
  // And however long it stalls, the address is asked for no more than a
  // tenth of what came from it.
  for (int at = 55; at < 170; at += 5) TickAt(milliseconds(at));
  while (!NoRequest()) {
  }
  const ComRawSocket::Statistics stats = transport_.GetStatistics();
  EXPECT_LE(stats.bytes_sent, received / 10);
  EXPECT_GT(stats.requests_over_budget, 0u);
}

// The start of a log content message for `uuid`, written out by hand: type
// field 01 01 01, UUID field 04 25 with 36 characters and a zero byte.
std::string LogContentStart(const std::string& uuid) {
  return std::string("\x01\x01\x01\x04\x25", 5) + uuid + std::string(1, '\0');
}

// What the front end tells the transport: a log content message whose UUID
// is not `ours`.
ComRawSocket::NotForUsFilter AddressedToOtherThan(const std::string& ours) {
  return [ours](const char* data, size_t len) {
    return len >= 42 && std::string(data, 5) == LogContentStart(ours).substr(0, 5) &&
           std::string(data, 42) != LogContentStart(ours);
  };
}

TEST_F(ComRawSocketMaintenanceTest, DropsAPayloadForAnotherReceiverAtItsFirstPacket) {
  const std::string ours = "11111111-2222-4333-8444-555555555555";
  const std::string other = "99999999-2222-4333-8444-555555555555";
  transport_.SetNotForUsFilter(AddressedToOtherThan(ours));
  // Another receiver's payload of 3 packets: the first drops what is held
  // of it (packet 2), and what comes later is refused.
  sender_.Prepare(LogContentStart(other) + PatternPayload(100), 50);
  clock_.Set(milliseconds(0));
  transport_.HandleRecvedNormalData(sender_.packets()[2]);
  transport_.HandleRecvedNormalData(sender_.packets()[0]);
  transport_.HandleRecvedNormalData(sender_.packets()[1]);
  for (int at = 40; at < 200; at += 5) TickAt(milliseconds(at));
  EXPECT_TRUE(NoRequest());
  ComRawSocket::Statistics stats = transport_.GetStatistics();
  EXPECT_EQ(stats.payloads_for_others, 1u);
  EXPECT_EQ(stats.late_packets, 1u);
  EXPECT_EQ(stats.payloads_expired, 0u);

  // Ours, and a payload that is no log content message, are handled as
  // before: asked for and delivered.
  for (const std::string& start : {LogContentStart(ours), std::string(50, 'x')}) {
    sender_.Prepare(start + PatternPayload(100), 50);
    Receive(milliseconds(300), {1});
    TickAt(milliseconds(340));
    EXPECT_EQ(RequestedIds(), std::vector<uint16_t>{1});
    transport_.HandleRecvedNormalData(sender_.packets()[1]);
  }
  EXPECT_EQ(collector_.Count(), 2u);
  EXPECT_EQ(transport_.GetStatistics().payloads_for_others, 1u);
}

// On a busy group most one-packet payloads are somebody else's: they must
// not crowd this receiver's own out of the uuids it refuses copies of.
TEST_F(ComRawSocketMaintenanceTest, RefusesACopyOfItsOwnPayloadAfterManyOthersOnePacketOnes) {
  const std::string ours = "11111111-2222-4333-8444-555555555555";
  const std::string other = "99999999-2222-4333-8444-555555555555";
  transport_.SetNotForUsFilter(AddressedToOtherThan(ours));
  clock_.Set(milliseconds(0));
  sender_.Prepare(LogContentStart(ours) + PatternPayload(20), 1000);
  const std::shared_ptr<RawSocketNormalData> own = sender_.packets()[0];
  transport_.HandleRecvedNormalData(own);
  ASSERT_EQ(collector_.Count(), 1u);
  // Others' one-packet payloads, each under a uuid of its own: copies of one
  // built packet, since only the uuid differs.
  sender_.Prepare(LogContentStart(other) + PatternPayload(20), 1000);
  const RawSocketNormalData others = *sender_.packets()[0];
  for (size_t i = 0; i < 2 * DataRecverCache::kMaxDeliveredUuids; ++i) {
    auto packet = std::make_shared<RawSocketNormalData>(others);
    char uuid[37];
    std::snprintf(uuid, sizeof(uuid), "%08zx-2222-4333-8444-555555555555", i);
    packet->uuid = uuid;
    transport_.HandleRecvedNormalData(packet);
    // A copy of another's is dropped as the original was.
    transport_.HandleRecvedNormalData(packet);
  }
  EXPECT_EQ(collector_.Count(), 1u);
  transport_.HandleRecvedNormalData(own);
  EXPECT_EQ(collector_.Count(), 1u) << "a copy of our own payload was delivered again";
  EXPECT_EQ(transport_.GetStatistics().late_packets, 1u);
}

TEST_F(ComRawSocketMaintenanceTest, LogsEveryRequestItCouldNotSendWithTheSendersAddress) {
  const std::string message =
      "ComRawSocket::OnTimterIntervalCallback single_connection_ Send failed ret -1 remote_ip "
      "255.255.255.255 remote_port 9";
  auto packets = BuildPackets(PatternPayload(20), 10, kDomain, "255.255.255.255", 9);
  ComRawSocketTestPeer(transport_).GiveHistory("255.255.255.255", kHistoryBytes);
  clock_.Set(milliseconds(0));
  transport_.HandleRecvedNormalData(packets[0]);

  TickAt(milliseconds(40));
  TickAt(milliseconds(45));

  EXPECT_EQ(capture_.Messages(), (std::vector<std::string>{message, message}));
}

}  // namespace
}  // namespace testing
}  // namespace kesp
}  // namespace qelto
