// The exported receiver's counters, and bad input sent to both of a running
// receiver's sockets by a plain peer on the loopback of the test's private
// network namespace.
#include "kesp_receiver/kesp_receiver.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kesp_receiver/receiver_test_util.h"
#include "sink/messages/heartbeat_message.h"
#include "sink/raw_socket/com_raw_socket_test_util.h"
#include "sink/raw_socket/fake_sender.h"
#include "sink/raw_socket/malformed_datagrams.h"
#include "sink/raw_socket/protocol/raw_socket_protocol.h"
#include "support/log_capture.h"
#include "support/private_network.h"

namespace qelto {
namespace kesp {
namespace kesp_receiver {
namespace {

using kesp::testing::BuildPackets;
using kesp::testing::BytesDatagram;
using kesp::testing::kGroupIp;
using kesp::testing::kGroupPort;
using kesp::testing::kLoopbackIp;
using kesp::testing::LogCapture;
using kesp::testing::MalformedDatagram;
using kesp::testing::UdpSocket;
using std::chrono::milliseconds;
using testing::LogContent;
using testing::RecordCollector;

constexpr milliseconds kDelivery(3000);

// Where a running receiver is: its UUID and unicast port, from the first
// heartbeat a plain member of the group reads.
struct Whereabouts {
  std::string uuid;
  uint16_t port = 0;
};

Whereabouts FromFirstHeartbeat(UdpSocket& member) {
  RawSocketProtocol protocol;
  const auto deadline = std::chrono::steady_clock::now() + kDelivery;
  while (std::chrono::steady_clock::now() < deadline) {
    std::shared_ptr<RawData> datagram = member.Receive(milliseconds(100));
    if (!datagram) continue;
    auto packet = std::dynamic_pointer_cast<RawSocketNormalData>(protocol.ParseData(datagram));
    HeartbeatMessage heartbeat;
    if (packet && heartbeat.Decode(std::string(packet->data, packet->data_len))) {
      return {FieldText(heartbeat.uuid_), heartbeat.port_};
    }
  }
  return {};
}

class KespReceiverStatisticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KESP_REQUIRE_PRIVATE_NETWORK();
    ASSERT_TRUE(member_.ok());
    ASSERT_TRUE(peer_.ok());
  }

  // Sends `content` to `uuid` at (`ip`, `port`) from the peer, as a sender
  // would, in one packet.
  void SendRecord(const std::string& uuid, const std::string& content, const std::string& ip,
                  uint16_t port) {
    for (const auto& packet :
         BuildPackets(LogContent(uuid, content), 40000, "default", kLoopbackIp, peer_.port())) {
      ASSERT_TRUE(peer_.SendTo(*packet->raw_data, ip, port));
    }
  }

  UdpSocket member_{"0.0.0.0", kGroupPort, kGroupIp};
  UdpSocket peer_{kLoopbackIp, 0};
  LogCapture capture_;
  RecordCollector records_;
};

// Each bad datagram goes to the group and to the receiver's own port, and a
// valid record right after it on the same socket: the datagram gives its
// message, delivers nothing, and the record still arrives.
TEST_F(KespReceiverStatisticsTest, RefusesEveryMalformedDatagramOnBothSocketsAndGoesOn) {
  KespReceiver receiver(records_.Callback(), "", "default", "");
  ASSERT_TRUE(receiver.StartReceiver());
  const Whereabouts where = FromFirstHeartbeat(member_);
  ASSERT_EQ(where.uuid.size(), 36u);

  std::vector<MalformedDatagram> cases = kesp::testing::MalformedDatagrams();
  // Longer than a receive buffer: cut to 40960 bytes, short of its length.
  std::string slice(50000 - 66, 'o');
  auto oversized = std::make_shared<RawSocketNormalData>();
  oversized->uuid = std::string(36, 'u');
  oversized->domain_name = "default";
  oversized->ip = kLoopbackIp;
  oversized->pack_num = 1;
  oversized->data = &slice[0];
  oversized->data_len = static_cast<uint16_t>(slice.size());
  ASSERT_TRUE(RawSocketProtocol().BuildNormalData(oversized));
  cases.push_back({"longer than the receive buffer",
                   std::string(oversized->raw_data->data.get(), 50000),
                   "RawSocketProtocol::ParseNormalData data_total_len 50000 wrong. "
                   "buffer_total_len 40960",
                   ParseRefusal::kBadTotalLength});

  struct Socket {
    const char* callback;
    std::string ip;
    uint16_t port;
  };
  const Socket sockets[] = {{"GroupDataRecvCallback", kGroupIp, kGroupPort},
                            {"SingleDataRecvCallback", kLoopbackIp, where.port}};
  std::map<ParseRefusal, uint64_t> refusals;
  size_t delivered = 0;
  for (const Socket& socket : sockets) {
    for (const MalformedDatagram& c : cases) {
      SCOPED_TRACE(std::string(socket.callback) + ": " + c.what);
      capture_.Clear();
      ASSERT_TRUE(peer_.SendTo(*BytesDatagram(c.bytes), socket.ip, socket.port));
      SendRecord(where.uuid, c.what, socket.ip, socket.port);

      // One socket's datagrams are handled in order: once the record is
      // here, the bad datagram has been dealt with.
      ASSERT_TRUE(records_.WaitForCount(++delivered, kDelivery));
      EXPECT_EQ(records_.Records().back(), c.what);
      EXPECT_EQ(
          capture_.Messages(),
          (std::vector<std::string>{
              c.message, "ComRawSocket::" + std::string(socket.callback) + " ParseData failed"}));
      ++refusals[c.refusal];
    }
  }

  const KespReceiverStatistics s = receiver.GetStatistics();
  EXPECT_EQ(s.datagrams_refused, 2 * cases.size());
  EXPECT_EQ(s.refused_no_data, 0u);  // a socket always hands on a buffer
  EXPECT_EQ(s.refused_too_short, refusals[ParseRefusal::kTooShort]);
  EXPECT_EQ(s.refused_bad_header, refusals[ParseRefusal::kBadHeader]);
  EXPECT_EQ(s.refused_bad_version, refusals[ParseRefusal::kBadVersion]);
  EXPECT_EQ(s.refused_bad_type, refusals[ParseRefusal::kBadMsgType]);
  EXPECT_EQ(s.refused_bad_total_length, refusals[ParseRefusal::kBadTotalLength]);
  EXPECT_EQ(s.refused_bad_end_byte, refusals[ParseRefusal::kBadEndByte]);
  EXPECT_EQ(s.refused_bad_domain_length, refusals[ParseRefusal::kDomainTooLong]);
  EXPECT_EQ(s.refused_bad_extension_length, refusals[ParseRefusal::kExtensionTooLong]);
  EXPECT_EQ(s.refused_bad_data_length, refusals[ParseRefusal::kDataTooLong]);
  EXPECT_EQ(s.records_delivered, delivered);
  EXPECT_GE(s.datagrams_received, 4 * cases.size());
  EXPECT_EQ(records_.Records().size(), delivered);
}

TEST_F(KespReceiverStatisticsTest, CountsGoOnAcrossStartsAndCanBeReadFromTheCallback) {
  std::atomic<uint64_t> seen_in_callback{0};
  std::unique_ptr<KespReceiver> receiver;
  receiver = std::make_unique<KespReceiver>(
      [&](std::string) { seen_in_callback = receiver->GetStatistics().records_delivered; }, "",
      "default", "");
  const KespReceiverStatistics none = receiver->GetStatistics();
  EXPECT_EQ(none.datagrams_received, 0u);
  EXPECT_EQ(none.packets_sent, 0u);

  for (uint64_t start = 1; start <= 2; ++start) {
    ASSERT_TRUE(receiver->StartReceiver());
    const Whereabouts where = FromFirstHeartbeat(member_);
    SendRecord(where.uuid, "record", kLoopbackIp, where.port);
    ASSERT_TRUE(kesp::testing::WaitUntil([&] { return seen_in_callback == start; }, kDelivery));
    // Its own heartbeat, heard by the member, may still be on its way back
    // to it: a stop drops what was not yet taken in.
    ASSERT_TRUE(kesp::testing::WaitUntil(
        [&] { return receiver->GetStatistics().payloads_completed >= 2 * start; }, kDelivery));
    receiver->StopReceiver();
    member_.Drain();
  }

  const KespReceiverStatistics s = receiver->GetStatistics();
  EXPECT_EQ(s.records_delivered, 2u);
  // Each start: one periodic heartbeat at least and the final one, each a
  // packet of 171 bytes, all looped back to the receiver itself.
  EXPECT_GE(s.packets_sent, 4u);
  EXPECT_EQ(s.bytes_sent, 171 * s.packets_sent);
  EXPECT_GE(s.payloads_completed, 2u + 2u);
  EXPECT_EQ(s.datagrams_refused, 0u);
  EXPECT_EQ(s.send_failures, 0u);
  EXPECT_TRUE(capture_.Messages().empty());
}

// A bystander on a busy group: others' records of one packet stop in the
// kernel, so they are not even counted as received, while its own arrive.
TEST_F(KespReceiverStatisticsTest, TakesInNoneOfOthersOnePacketRecordsButAllOfItsOwn) {
  KespReceiver receiver(records_.Callback(), "", "default", "");
  ASSERT_TRUE(receiver.StartReceiver());
  const Whereabouts where = FromFirstHeartbeat(member_);
  ASSERT_EQ(where.uuid.size(), 36u);

  constexpr int kOthers = 200;
  constexpr int kOwn = 5;
  const KespReceiverStatistics before = receiver.GetStatistics();
  for (int own = 0; own < kOwn; ++own) {
    for (int i = 0; i < kOthers / kOwn; ++i) {
      SendRecord(testing::kOtherUuid, "for somebody else", kGroupIp, kGroupPort);
    }
    SendRecord(where.uuid, "mine " + std::to_string(own), kGroupIp, kGroupPort);
  }
  ASSERT_TRUE(records_.WaitForCount(kOwn, kDelivery));
  const KespReceiverStatistics after = receiver.GetStatistics();

  EXPECT_EQ(records_.Records(),
            (std::vector<std::string>{"mine 0", "mine 1", "mine 2", "mine 3", "mine 4"}));
  // Its own records, and its heartbeats looped back (one a second, and the
  // one that may be on its way).
  EXPECT_LE(after.datagrams_received - before.datagrams_received,
            kOwn + (after.packets_sent - before.packets_sent) + 1);
  EXPECT_EQ(after.datagrams_refused, 0u);
  EXPECT_EQ(after.datagrams_overflowed, 0u);
}

}  // namespace
}  // namespace kesp_receiver
}  // namespace kesp
}  // namespace qelto
