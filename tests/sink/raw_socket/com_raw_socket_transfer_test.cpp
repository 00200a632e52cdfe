// Two transports in one process, a sending and a receiving one, each with
// its own single port and both members of the group: payloads over the
// group and over unicast, what goes on the wire, answers to retransmission
// requests, and teardown while traffic flows.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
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

constexpr milliseconds kDelivery(3000);
// Time given to a second, wrong delivery to show up.
constexpr milliseconds kSettle(60);

// One transport and what it hands on.
struct Side {
  explicit Side(const std::string& domain = kDomain)
      : transport(std::make_unique<ComRawSocket>(GroupParam(), SingleParam(), collector.Callback(),
                                                 domain)) {}

  PayloadCollector collector;
  std::unique_ptr<ComRawSocket> transport;
};

// The parsed normal-data packets a plain group member reads, up to `n`.
std::vector<std::shared_ptr<RawSocketNormalData>> ReadGroupPackets(UdpSocket& member, size_t n) {
  RawSocketProtocol protocol;
  std::vector<std::shared_ptr<RawSocketNormalData>> packets;
  while (packets.size() < n) {
    std::shared_ptr<RawData> datagram = member.Receive(kDelivery);
    if (!datagram) break;
    auto packet = std::dynamic_pointer_cast<RawSocketNormalData>(protocol.ParseData(datagram));
    if (packet) packets.push_back(packet);
  }
  return packets;
}

class ComRawSocketTransferTest : public ::testing::Test {
 protected:
  void SetUp() override { KESP_REQUIRE_PRIVATE_NETWORK(); }

  LogCapture capture_;
};

enum class Route { kGroup, kUnicast };

struct Transfer {
  Route route;
  size_t size;
};

std::string RouteName(Route route) { return route == Route::kGroup ? "Group" : "Unicast"; }

void PrintTo(const Transfer& transfer, std::ostream* os) {
  *os << RouteName(transfer.route) << " " << transfer.size << " bytes";
}

class ComRawSocketPayloadTest : public ComRawSocketTransferTest,
                                public ::testing::WithParamInterface<Transfer> {};

TEST_P(ComRawSocketPayloadTest, DeliversThePayloadOnceWithItsExactBytes) {
  Side sender;
  Side receiver;
  ASSERT_TRUE(sender.transport->Init());
  ASSERT_TRUE(receiver.transport->Init());
  const std::string payload = PatternPayload(GetParam().size);
  const int len = static_cast<int>(payload.size());
  const auto sent = std::chrono::system_clock::now();

  if (GetParam().route == Route::kGroup) {
    EXPECT_EQ(sender.transport->GroupSend(payload.data(), len), len);
  } else {
    EXPECT_EQ(sender.transport->SingleSend(payload.data(), len, kLoopbackIp,
                                           receiver.transport->GetSinglePort()),
              len);
  }

  ASSERT_TRUE(receiver.collector.WaitForCount(1, kDelivery));
  // The group loops its packets back to the sender itself, which hands them
  // on like anybody else's.
  const size_t own_copies = GetParam().route == Route::kGroup ? 1 : 0;
  ASSERT_TRUE(sender.collector.WaitForCount(own_copies, kDelivery));
  std::this_thread::sleep_for(kSettle);
  ASSERT_EQ(receiver.collector.Count(), 1u);
  EXPECT_TRUE(receiver.collector.Payloads()[0] == payload);
  // Where it came from and when, as the packets and the system tell.
  const PayloadOrigin origin = receiver.collector.Origins()[0];
  EXPECT_EQ(origin.packets, (GetParam().size + ComRawSocket::kMaxSliceSize - 1) /
                                static_cast<size_t>(ComRawSocket::kMaxSliceSize));
  EXPECT_EQ(origin.uuid.size(), 36u);
  EXPECT_EQ(origin.sender_ip, kLoopbackIp);
  EXPECT_EQ(origin.sender_port, sender.transport->GetSinglePort());
  // (Where group sends cannot choose their interface, their datagrams come
  // from no address.)
  if (GetParam().route == Route::kUnicast || GroupSendsCarryTheirSource()) {
    EXPECT_EQ(origin.source.ip, 0x7F000001u);
  }
  EXPECT_FALSE(origin.repaired);
  EXPECT_LE(sent - std::chrono::seconds(1), origin.first_arrival);
  EXPECT_LE(origin.first_arrival, origin.last_arrival);
  EXPECT_LE(origin.last_arrival, std::chrono::system_clock::now());
  ASSERT_EQ(sender.collector.Count(), own_copies);
  if (own_copies == 1) {
    EXPECT_TRUE(sender.collector.Payloads()[0] == payload);
  }
}

std::string TransferName(const ::testing::TestParamInfo<Transfer>& info) {
  return RouteName(info.param.route) + std::to_string(info.param.size) + "Bytes";
}

// One byte; exactly one slice; one byte over into a second packet; a
// megabyte in 27 packets.
INSTANTIATE_TEST_SUITE_P(
    Sizes, ComRawSocketPayloadTest,
    ::testing::Values(Transfer{Route::kGroup, 1}, Transfer{Route::kGroup, 40000},
                      Transfer{Route::kGroup, 40001}, Transfer{Route::kGroup, 1 << 20},
                      Transfer{Route::kUnicast, 1}, Transfer{Route::kUnicast, 40000},
                      Transfer{Route::kUnicast, 40001}, Transfer{Route::kUnicast, 1 << 20}),
    TransferName);

TEST_F(ComRawSocketTransferTest, BindsTheNextPortWhenTheFirstIsTakenAndItsPacketsCarryIt) {
  UdpSocket taken("0.0.0.0", 18900);
  ASSERT_TRUE(taken.ok());
  UdpSocket member("0.0.0.0", kGroupPort, kGroupIp);
  ASSERT_TRUE(member.ok());
  Side side;
  ASSERT_TRUE(side.transport->Init());
  EXPECT_EQ(side.transport->GetSinglePort(), 18901);

  const std::string heartbeat = "a heartbeat of a few dozen bytes";
  side.transport->GroupSend(heartbeat.data(), static_cast<int>(heartbeat.size()));
  const std::string payload = PatternPayload(40001);
  side.transport->GroupSend(payload.data(), static_cast<int>(payload.size()));

  auto packets = ReadGroupPackets(member, 3);
  ASSERT_EQ(packets.size(), 3u);
  for (const auto& packet : packets) {
    EXPECT_EQ(packet->domain_name, kDomain);
    EXPECT_EQ(packet->ip, kLoopbackIp);
    EXPECT_EQ(packet->port, 18901);
  }
  EXPECT_EQ(packets[0]->pack_num, 1);
  EXPECT_EQ(packets[0]->data_len, heartbeat.size());
  EXPECT_NE(packets[1]->uuid, packets[0]->uuid);
  EXPECT_EQ(packets[1]->uuid, packets[2]->uuid);
  EXPECT_EQ(packets[1]->pack_num, 2);
  EXPECT_EQ(packets[2]->pack_num, 2);
  EXPECT_EQ(packets[1]->pack_id, 0);
  EXPECT_EQ(packets[2]->pack_id, 1);
  EXPECT_EQ(packets[1]->data_len, 40000);
  EXPECT_EQ(packets[2]->data_len, 1);
}

TEST_F(ComRawSocketTransferTest, AnswersRequestsWithTheCachedPacketsOfItsLastFivePayloads) {
  UdpSocket member("0.0.0.0", kGroupPort, kGroupIp);
  ASSERT_TRUE(member.ok());
  FakeSender requester;
  ASSERT_TRUE(requester.ok());
  Side side;
  ASSERT_TRUE(side.transport->Init());
  const uint16_t port = side.transport->GetSinglePort();
  const std::string payload = PatternPayload(80001);
  side.transport->GroupSend(payload.data(), static_cast<int>(payload.size()));
  auto sent = ReadGroupPackets(member, 3);
  ASSERT_EQ(sent.size(), 3u);
  const std::string uuid = sent[0]->uuid;

  // An id asked for twice is sent once; one the payload never had is
  // reported.
  requester.SendRaw(
      *BuildRequest(uuid, {2, 0, 2, 7}, kDomain, kLoopbackIp, requester.listen_port()), kLoopbackIp,
      port);
  for (int index : {2, 0}) {
    std::shared_ptr<RawData> answer = requester.listen_socket().Receive(kDelivery);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(std::string(answer->data.get(), answer->len),
              std::string(sent[index]->raw_data->data.get(), sent[index]->raw_data->len));
  }
  EXPECT_EQ(requester.listen_socket().Receive(kSettle), nullptr);
  EXPECT_EQ(requester.send_socket().Receive(milliseconds(0)), nullptr);
  EXPECT_EQ(capture_.Messages(),
            std::vector<std::string>{"ComRawSocket::HandleRecvedRequestData GetData failed.uuid " +
                                     uuid + " pack_id 7"});

  // A request naming an address it did not come from goes unanswered.
  capture_.Clear();
  requester.SendRaw(*BuildRequest(uuid, {1}, kDomain, "255.255.255.255", 9), kLoopbackIp, port);
  EXPECT_TRUE(
      WaitUntil([&] { return side.transport->GetStatistics().requests_forged == 1; }, kDelivery));
  EXPECT_TRUE(capture_.Messages().empty());

  // Five later payloads push the first out of the send cache.
  capture_.Clear();
  std::string second_uuid;
  for (int i = 0; i < 5; ++i) {
    side.transport->GroupSend("x", 1);
    auto packets = ReadGroupPackets(member, 1);
    ASSERT_EQ(packets.size(), 1u);
    if (i == 0) second_uuid = packets[0]->uuid;
  }
  requester.SendRaw(*BuildRequest(uuid, {0}, kDomain, kLoopbackIp, requester.listen_port()),
                    kLoopbackIp, port);
  requester.SendRaw(*BuildRequest(second_uuid, {0}, kDomain, kLoopbackIp, requester.listen_port()),
                    kLoopbackIp, port);
  std::shared_ptr<RawData> answer = requester.listen_socket().Receive(kDelivery);
  ASSERT_NE(answer, nullptr);
  RawSocketProtocol protocol;
  auto answered = std::dynamic_pointer_cast<RawSocketNormalData>(protocol.ParseData(answer));
  ASSERT_NE(answered, nullptr);
  EXPECT_EQ(answered->uuid, second_uuid);
  EXPECT_EQ(requester.listen_socket().Receive(kSettle), nullptr);
  EXPECT_EQ(capture_.Messages(),
            std::vector<std::string>{"ComRawSocket::HandleRecvedRequestData GetData failed.uuid " +
                                     uuid + " pack_id 0"});
}

TEST_F(ComRawSocketTransferTest, RecoversPacketsItsSendFilterWithheldAndCountsTheWork) {
  KESP_REQUIRE_GROUP_SOURCE_ADDRESS();
  Side sender;
  Side receiver;
  sender.transport->SetSendFilter(
      [](const RawSocketNormalData& packet) { return packet.pack_id != 1; });
  ASSERT_TRUE(sender.transport->Init());
  ASSERT_TRUE(receiver.transport->Init());
  const std::string payload = PatternPayload(80001);

  sender.transport->GroupSend(payload.data(), static_cast<int>(payload.size()));

  // Both members miss packet 1 and ask the sender for it, the sender itself
  // included; the answer is not filtered.
  ASSERT_TRUE(receiver.collector.WaitForCount(1, kDelivery));
  ASSERT_TRUE(sender.collector.WaitForCount(1, kDelivery));
  EXPECT_TRUE(receiver.collector.Payloads()[0] == payload);
  EXPECT_TRUE(sender.collector.Payloads()[0] == payload);
  // A send is counted once it has returned, which may be after its answer
  // completed the payload on another thread.
  EXPECT_TRUE(WaitUntil(
      [&] {
        const ComRawSocket::Statistics s = sender.transport->GetStatistics();
        const ComRawSocket::Statistics r = receiver.transport->GetStatistics();
        return s.requests_sent >= 1 && s.packets_resent >= 2 && r.requests_sent >= 1;
      },
      kDelivery));
  const ComRawSocket::Statistics sent = sender.transport->GetStatistics();
  const ComRawSocket::Statistics received = receiver.transport->GetStatistics();
  EXPECT_EQ(sent.packets_sent, 2u);
  EXPECT_GE(sent.requests_received, 2u);
  EXPECT_GE(sent.packets_resent, 2u);
  EXPECT_GE(sent.requests_sent, 1u);
  EXPECT_EQ(sent.payloads_delivered, 1u);
  EXPECT_EQ(received.packets_sent, 0u);
  EXPECT_GE(received.requests_sent, 1u);
  EXPECT_EQ(received.requests_received, 0u);
  EXPECT_GE(received.datagrams_received, 3u);
  EXPECT_EQ(received.payloads_delivered, 1u);
}

// Packets that fit a 1500-byte MTU, or any other slice size a sender picks:
// the receiving side takes them all, and asks for what it misses in them.
TEST_F(ComRawSocketTransferTest, ReceivesPayloadsCutIntoSlicesOfAnySize) {
  KESP_REQUIRE_GROUP_SOURCE_ADDRESS();
  UdpSocket member("0.0.0.0", kGroupPort, kGroupIp);
  ASSERT_TRUE(member.ok());
  Side sender;
  Side receiver;
  ASSERT_TRUE(receiver.transport->Init());
  sender.transport->SetSliceSize(1400);
  sender.transport->SetSendFilter(
      [](const RawSocketNormalData& packet) { return packet.pack_id != 3; });
  ASSERT_TRUE(sender.transport->Init());
  const std::string payload = PatternPayload(100000);
  sender.transport->GroupSend(payload.data(), static_cast<int>(payload.size()));
  ASSERT_TRUE(receiver.collector.WaitForCount(1, kDelivery));
  EXPECT_TRUE(receiver.collector.Payloads()[0] == payload);
  auto packets = ReadGroupPackets(member, 1);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0]->data_len, 1400);
  EXPECT_EQ(packets[0]->pack_num, (100000 + 1399) / 1400);
  EXPECT_EQ(packets[0]->raw_data->len, 59 + 7 + 1400);

  // Other sizes, down to one byte a packet; out of range is clamped.
  for (int slice : {1, 977, 39999, 0, 50000}) {
    SCOPED_TRACE(slice);
    Side other_sender;
    other_sender.transport->SetSliceSize(slice);
    ASSERT_TRUE(other_sender.transport->Init());
    // A few hundred packets at the smallest slices: enough to cross the
    // UDP server's hand-over of a backlog, little enough for a starved
    // machine under a sanitizer.
    const std::string small =
        "sliced " + std::to_string(slice) + PatternPayload(slice <= 1 ? 300 : 3000);
    const size_t before = receiver.collector.Count();
    other_sender.transport->GroupSend(small.data(), static_cast<int>(small.size()));
    ASSERT_TRUE(receiver.collector.WaitForCount(before + 1, kDelivery));
    EXPECT_EQ(receiver.collector.Payloads().back(), small);
  }
}

TEST_F(ComRawSocketTransferTest, SingleSendReportsEveryPacketItCouldNotSend) {
  Side side;
  ASSERT_TRUE(side.transport->Init());
  const std::string payload = PatternPayload(40001);

  EXPECT_EQ(side.transport->SingleSend(payload.data(), static_cast<int>(payload.size()),
                                       "not-an-ip", 18999),
            40001);

  const std::string message =
      "ComRawSocket::SingleSend single_connection_ Send failed ret -1 remote_ip not-an-ip "
      "remote_port 18999";
  EXPECT_EQ(capture_.Messages(), (std::vector<std::string>{message, message}));
}

TEST_F(ComRawSocketTransferTest, SendsNothingUnderADomainNameThePacketsCannotCarry) {
  UdpSocket member("0.0.0.0", kGroupPort, kGroupIp);
  ASSERT_TRUE(member.ok());
  Side side(std::string(256, 'd'));
  ASSERT_TRUE(side.transport->Init());
  const std::string payload = PatternPayload(40001);

  EXPECT_EQ(side.transport->GroupSend(payload.data(), static_cast<int>(payload.size())), 0);

  EXPECT_EQ(
      capture_.Messages(),
      std::vector<std::string>{"RawSocketProtocol::BuildNormalData domain_name size 256 over 255"});
  EXPECT_EQ(member.Receive(kSettle), nullptr);
  EXPECT_EQ(side.transport->GetStatistics().packets_sent, 0u);
}

TEST_F(ComRawSocketTransferTest, EachConnectionReportsADatagramThatDoesNotParse) {
  Side side;
  ASSERT_TRUE(side.transport->Init());
  FakeSender peer;
  ASSERT_TRUE(peer.ok());

  peer.SendRaw(*BytesDatagram(std::string("\x00\x01zzzzzzzz", 10)), kGroupIp, kGroupPort);
  EXPECT_TRUE(WaitUntil([&] { return capture_.Messages().size() >= 2; }, kDelivery));
  EXPECT_EQ(capture_.Messages(),
            (std::vector<std::string>{"RawSocketProtocol::ParseData header is wrong 0 1",
                                      "ComRawSocket::GroupDataRecvCallback ParseData failed"}));

  capture_.Clear();
  peer.SendRaw(*BytesDatagram("ab"), kLoopbackIp, side.transport->GetSinglePort());
  EXPECT_TRUE(WaitUntil([&] { return capture_.Messages().size() >= 2; }, kDelivery));
  EXPECT_EQ(capture_.Messages(),
            (std::vector<std::string>{"RawSocketProtocol::ParseData total_data_len is less 2",
                                      "ComRawSocket::SingleDataRecvCallback ParseData failed"}));
}

TEST_F(ComRawSocketTransferTest, IgnoresOtherDomainsAndRefusesRequestsOnTheGroup) {
  Side side;
  ASSERT_TRUE(side.transport->Init());
  const uint16_t port = side.transport->GetSinglePort();
  FakeSender peer;
  ASSERT_TRUE(peer.ok());

  peer.Prepare("of another domain", 5, "other");
  peer.SendPackets(kGroupIp, kGroupPort);
  peer.SendPackets(kLoopbackIp, port);
  peer.SendRaw(*BuildRequest(peer.uuid(), {0}, kDomain, kLoopbackIp, peer.listen_port()), kGroupIp,
               kGroupPort);
  // Datagrams of one connection are handled in order: once these are
  // delivered, the ones before them on the same connection were handled.
  peer.Prepare("ours on the group", 5);
  peer.SendPackets(kGroupIp, kGroupPort);
  peer.Prepare("ours on the single connection", 5);
  peer.SendPackets(kLoopbackIp, port);

  ASSERT_TRUE(side.collector.WaitForCount(2, kDelivery));
  std::this_thread::sleep_for(kSettle);
  auto payloads = side.collector.Payloads();
  std::sort(payloads.begin(), payloads.end());
  EXPECT_EQ(payloads,
            (std::vector<std::string>{"ours on the group", "ours on the single connection"}));
  EXPECT_EQ(capture_.Messages(),
            std::vector<std::string>{"ComRawSocket::GroupDataRecvCallback msg_type wrong 1"});
}

TEST_F(ComRawSocketTransferTest, RunsNoCallbackOnceDestroyedWhileTrafficFlows) {
  const ResourceCount before;
  FakeSender peer;
  ASSERT_TRUE(peer.ok());
  std::atomic<bool> destroyed{false};
  std::atomic<int> late_calls{0};
  std::atomic<int> delivered{0};
  auto side = std::make_unique<ComRawSocket>(
      GroupParam(), SingleParam(),
      [&](char*, unsigned) {
        if (destroyed) ++late_calls;
        ++delivered;
      },
      kDomain);
  ComRawSocketTestPeer(*side).GiveHistory(kLoopbackIp, 1 << 20);
  ASSERT_TRUE(side->Init());
  const uint16_t port = side->GetSinglePort();

  // A stalled payload keeps the maintenance tick asking the peer.
  peer.Prepare(PatternPayload(30), 10);
  peer.SendPackets(kGroupIp, kGroupPort, {1});
  ASSERT_NE(peer.ReceiveRequest(kDelivery), nullptr);

  std::atomic<bool> stop{false};
  std::thread traffic([&] {
    UdpSocket socket(kLoopbackIp, 0);
    auto packets = BuildPackets("tick", 4, kDomain, kLoopbackIp, socket.port());
    const auto deadline = std::chrono::steady_clock::now() + milliseconds(3000);
    for (int i = 0; i < 200000 && !stop && std::chrono::steady_clock::now() < deadline; ++i) {
      socket.SendTo(*packets[0]->raw_data, i % 2 == 0 ? kGroupIp : kLoopbackIp,
                    i % 2 == 0 ? kGroupPort : port);
      // A fresh uuid now and then, so that deliveries go on.
      if (i % 8 == 0) packets = BuildPackets("tick", 4, kDomain, kLoopbackIp, socket.port());
      // Paced, so that the servers' unbounded queues stay short.
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  EXPECT_TRUE(WaitUntil([&] { return delivered > 20; }, kDelivery));
  side.reset();
  destroyed = true;
  // A request sent before the destructor returned is already queued.
  peer.listen_socket().Drain();
  std::this_thread::sleep_for(kSettle);
  stop = true;
  traffic.join();

  EXPECT_EQ(late_calls, 0);
  EXPECT_EQ(peer.ReceiveRequest(milliseconds(0)), nullptr);
  EXPECT_TRUE(before.Restored(2));  // the peer's two sockets stay
}

}  // namespace
}  // namespace testing
}  // namespace kesp
}  // namespace qelto
