// Reordered and repeated packets over real sockets: a stand-in sender sends
// the packets of many payloads interleaved, shuffled and repeated, each copy
// to the group or to the receiving transport's own port at random, so that
// both delivery threads race to complete the same payloads.  Then it sends
// every packet once more, long after its payload was delivered.  Each
// payload is handed on exactly once, byte-exact.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sink/raw_socket/com_raw_socket.h"
#include "sink/raw_socket/com_raw_socket_test_util.h"
#include "sink/raw_socket/fake_sender.h"
#include "support/log_capture.h"
#include "support/private_network.h"

namespace qelto {
namespace kesp {
namespace {

using std::chrono::milliseconds;
using testing::kDomain;
using testing::kGroupIp;
using testing::kGroupPort;
using testing::kLoopbackIp;

constexpr int kPayloads = 300;
// Small slices make payloads of 1 to 10 packets cheap; the receiving side
// takes packets of any slice size.
constexpr int kSlice = 1000;
// Payloads whose packets are mixed together: a window is sent within a
// millisecond, far below the 40 ms after which a stalled payload is asked
// for.
constexpr int kWindow = 4;

// Payload `i`: its number, then bytes that follow from it, of a length that
// makes 1 + i % 10 packets.
std::string Payload(int i) {
  std::string payload = "payload " + std::to_string(i) + ":";
  const size_t size = static_cast<size_t>(kSlice * (i % 10) + 1 + (i * 37) % (kSlice - 1));
  for (size_t n = payload.size(); n < size; ++n) {
    payload.push_back(static_cast<char>((n * 131 + static_cast<size_t>(i) * 7) & 0xFF));
  }
  return payload;
}

class ReorderDuplicateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KESP_REQUIRE_PRIVATE_NETWORK();
    ASSERT_TRUE(transport_.Init());
    ASSERT_TRUE(sender_.ok());
    ASSERT_TRUE(requests_.ok());
  }

  // Sends `datagram` to the group or to the transport's own port.
  void Send(const RawData& datagram, bool to_group) {
    if (to_group) {
      sender_.SendTo(datagram, kGroupIp, kGroupPort);
    } else {
      sender_.SendTo(datagram, kLoopbackIp, transport_.GetSinglePort());
    }
  }

  kesp::testing::LogCapture capture_;
  testing::PayloadCollector payloads_;
  ComRawSocket transport_{testing::GroupParam(), testing::SingleParam(), payloads_.Callback(),
                          kDomain};
  testing::UdpSocket sender_{kLoopbackIp, 0};
  // Where the packets say requests should go; nothing is lost, so whatever
  // arrives here is only read away.
  testing::UdpSocket requests_{kLoopbackIp, 0};
};

TEST_F(ReorderDuplicateTest, ShuffledRepeatedPacketsDeliverEachPayloadOnceByteExact) {
  std::mt19937 random(20250611);
  std::vector<std::vector<std::shared_ptr<RawSocketNormalData>>> packets;
  for (int i = 0; i < kPayloads; ++i) {
    packets.push_back(
        testing::BuildPackets(Payload(i), kSlice, kDomain, kLoopbackIp, requests_.port()));
    ASSERT_EQ(packets.back().size(), static_cast<size_t>(1 + i % 10));
  }

  size_t copies = 0;
  for (int first = 0; first < kPayloads; first += kWindow) {
    // Every packet of the window once, a third of them twice or three times.
    std::vector<const RawData*> window;
    for (int i = first; i < std::min(first + kWindow, kPayloads); ++i) {
      for (const auto& packet : packets[static_cast<size_t>(i)]) {
        const int times = 1 + (random() % 3 == 0 ? 1 + static_cast<int>(random() % 2) : 0);
        for (int t = 0; t < times; ++t) window.push_back(packet->raw_data.get());
      }
    }
    std::shuffle(window.begin(), window.end(), random);
    for (const RawData* datagram : window) Send(*datagram, random() % 2 == 0);
    copies += window.size();
    // One window at a time keeps the socket buffers from overflowing and
    // every payload far from expiry, on a slow machine too: nothing here may
    // be lost.
    const size_t done = static_cast<size_t>(std::min(first + kWindow, kPayloads));
    ASSERT_TRUE(payloads_.WaitForCount(done, milliseconds(5000))) << "window at " << first;
  }
  ASSERT_GT(copies, static_cast<size_t>(kPayloads * 11 / 2 * 4 / 3));

  // Every packet once more, after its payload was delivered.
  for (const auto& payload : packets) {
    for (const auto& packet : payload) Send(*packet->raw_data, random() % 2 == 0);
  }
  // Late copies would complete at once or stall and expire: past both.
  std::this_thread::sleep_for(milliseconds(300));

  std::map<std::string, int> delivered;
  for (const std::string& payload : payloads_.Payloads()) ++delivered[payload];
  EXPECT_EQ(payloads_.Count(), static_cast<size_t>(kPayloads));
  for (int i = 0; i < kPayloads; ++i) {
    EXPECT_EQ(delivered[Payload(i)], 1) << "payload " << i;
  }
  EXPECT_EQ(capture_.Messages(), std::vector<std::string>{});
}

}  // namespace
}  // namespace kesp
}  // namespace qelto
