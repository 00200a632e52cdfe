/*
 * Sends datagrams through the UDP clients to a receiver on loopback and checks the returned byte
 * counts, the received text and the log. Each test builds its client as a local, so it is gone
 * before TearDown compares descriptors and threads with the baseline. The cases run from plain
 * sends, through missing destinations and broadcast permission, to kinds and sockets that cannot
 * be set up.
 */
#include "sink/raw_socket/connection/udp_connection/udp_client_impl/udp_client_unix.h"

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "sink/raw_socket/connection/udp_connection/udp_test_helpers.h"
#include "support/log_capture.h"
#include "support/private_network.h"

namespace qelto {
namespace kesp {
namespace testing {
namespace {

constexpr uint16_t kPort = 28500;

class UdpClientUnixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KESP_REQUIRE_PRIVATE_NETWORK();
    // Bound before the test sends anything, so that a datagram waits in this socket until Receive
    // is called.
    ASSERT_TRUE(receiver_.Bind(kPort));
  }

  void TearDown() override {
    EXPECT_TRUE(baseline_.Restored()) << "a descriptor or a thread outlived the test";
  }

  // Opened before the baseline is taken: it lives as long as the fixture.
  TestSocket receiver_;
  ResourceBaseline baseline_;
  LogCapture log_;
};

TEST_F(UdpClientUnixTest, WritesToItsFixedDestination) {
  UdpClientUnicastUnix client("127.0.0.1", kPort);
  ASSERT_TRUE(client.Init());
  EXPECT_EQ(client.Write(MakeData("hello")), 5);
  std::string received;
  ASSERT_TRUE(receiver_.Receive(&received));
  EXPECT_EQ(received, "hello");
  EXPECT_TRUE(log_.Messages().empty());
}

TEST_F(UdpClientUnixTest, WriteOfNoBytesSendsAnEmptyDatagram) {
  UdpClientUnicastUnix client("127.0.0.1", kPort);
  ASSERT_TRUE(client.Init());
  // With a buffer whose len is 0, and with no buffer at all.
  for (std::shared_ptr<RawData> data : {std::make_shared<RawData>(16), MakeData("")}) {
    EXPECT_EQ(client.Write(data), 0);
    // Starts with other text, so that the comparison below passes only if Receive really stored an
    // empty datagram.
    std::string received = "not empty";
    ASSERT_TRUE(receiver_.Receive(&received));
    EXPECT_EQ(received, "");
  }
}

// Built without an address or without a port, a unicast client has no
// default destination: Write fails, SendTo names the peer.
TEST_F(UdpClientUnixTest, UnicastClientWithoutDestinationSendsOnlyThroughSendTo) {
  struct Case {
    const char* ip;
    int32_t port;
  };
  for (const Case& c : {Case{"", kPort}, Case{"127.0.0.1", 0}}) {
    SCOPED_TRACE(fmt::format("ip '{}' port {}", c.ip, c.port));
    UdpClientUnicastUnix client(c.ip, c.port);
    ASSERT_TRUE(client.Init());
    // The failed write is reported only by the return value; the log stays empty, as the end of
    // the test checks.
    EXPECT_EQ(client.Write(MakeData("lost")), -1);
    EXPECT_EQ(client.SendTo("127.0.0.1", kPort, MakeData("named")), 5);
    std::string received;
    ASSERT_TRUE(receiver_.Receive(&received));
    // Had the first text been sent after all, it would be queued ahead and be received here
    // instead.
    EXPECT_EQ(received, "named");
  }
  EXPECT_TRUE(log_.Messages().empty());
}

TEST_F(UdpClientUnixTest, OnlyTheBroadcastClientMaySendToTheBroadcastAddress) {
  // Skips where the route cannot be set up, since the broadcast would then not reach the receiver.
  if (!RouteBroadcastThroughLoopback()) GTEST_SKIP() << "cannot route broadcast through lo";
  UdpClientBroadcastUnix broadcast("255.255.255.255", kPort);
  ASSERT_TRUE(broadcast.Init());
  EXPECT_EQ(broadcast.Write(MakeData("to all")), 6);
  std::string received;
  ASSERT_TRUE(receiver_.Receive(&received));
  EXPECT_EQ(received, "to all");

  // Without SO_BROADCAST the system refuses the same destination; text that
  // is no address means that destination too.
  UdpClientUnicastUnix unicast("not-an-ip", kPort);
  ASSERT_TRUE(unicast.Init());
  int32_t result = unicast.Write(MakeData("to all"));
  // Copied straight after the call, because the checks that follow may change errno.
  int error = errno;
  EXPECT_EQ(result, -1);
  EXPECT_EQ(error, EACCES);
}

// 3 is none of the three kinds, so Init has to return false before it opens a descriptor.
TEST_F(UdpClientUnixTest, UnknownKindFailsSilentlyWithoutSocket) {
  size_t fds = CountOpenFds();
  UdpClientUnix client("127.0.0.1", kPort, 3);
  EXPECT_FALSE(client.Init());
  EXPECT_EQ(CountOpenFds(), fds);
  EXPECT_TRUE(log_.Messages().empty());
}

TEST_F(UdpClientUnixTest, EveryKindReportsASocketItCannotMake) {
  KESP_REQUIRE_DESCRIPTOR_LIMIT();
  struct Case {
    int32_t kind;
    std::string message;
  };
  const Case cases[] = {
      {kUdpMulticast, fmt::format("UdpClientMulticastUnix::Init make socket failed.{}", EMFILE)},
      {kUdpBroadcast, fmt::format("UdpClientBroadcastUnix::Init make socket failed.{}", EMFILE)},
      {kUdpUnicast, fmt::format("UdpClientUnicastUnix::Init make socket failed.{}", EMFILE)},
  };
  for (const Case& c : cases) {
    // Each kind has its own message, so the log starts empty in every turn.
    log_.Clear();
    UdpClientUnix client("127.0.0.1", kPort, c.kind);
    // With a limit of 0 no new descriptor can be opened, so making the socket fails with EMFILE.
    // The limit ends with each turn, before the client is destroyed, as locals go in reverse
    // order.
    ScopedDescriptorLimit no_more(0);
    EXPECT_FALSE(client.Init());
    EXPECT_EQ(log_.Messages(), std::vector<std::string>{c.message});
  }
}

}  // namespace
}  // namespace testing
}  // namespace kesp
}  // namespace qelto
