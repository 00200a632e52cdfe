/*
 * Checks GroupConnection over real sockets on the local host for multicast, broadcast and unicast:
 * what Send returns, what arrives and what is logged. A test builds a parameter with Param, starts
 * the connection through Init and sends; the fixture's collector then shows what the connection
 * itself received, while a TestSocket stands for another receiver. Failure tests compare the
 * complete list of messages, so an extra or reordered line fails them. The ports are fixed, so two
 * of these tests running at once in one network namespace can collide.
 */
#include "sink/raw_socket/group_connection.h"

#include <cerrno>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "sink/raw_socket/connection/udp_connection/udp_server_impl/udp_server_unix.h"
#include "sink/raw_socket/connection/udp_connection/udp_test_helpers.h"
#include "support/log_capture.h"
#include "support/private_network.h"

namespace qelto {
namespace kesp {
namespace testing {
namespace {

constexpr char kGroup[] = "224.0.0.89";
constexpr uint16_t kPort = 28700;
// Peers use this port and the two above it, which must stay clear of kPort.
constexpr uint16_t kPeerPort = 28710;

GroupConnectionParam Param(int32_t type, const std::string& ip,
                           std::vector<UnicastPeer> peers = {}) {
  GroupConnectionParam param;
  param.type = type;
  param.ip = ip;
  param.port = kPort;
  param.unicast_peers = std::move(peers);
  return param;
}

using GroupConnectionTest = ConnectionTest<GroupConnection, GroupConnectionParam>;

// The system loops the group's datagrams back to the local member, so the
// connection hears its own send.
TEST_F(GroupConnectionTest, MulticastSendsToTheGroupItJoined) {
  ASSERT_TRUE(Init(Param(kUdpMulticast, kGroup)));
  EXPECT_EQ(connection_->Send(MakeData("to the group")), 12);
  ASSERT_TRUE(collector_.WaitForCount(1));
  EXPECT_EQ(collector_.Payloads(), std::vector<std::string>{"to the group"});
  EXPECT_TRUE(log_.Messages().empty());
}

TEST_F(GroupConnectionTest, BroadcastSendsToTheLimitedBroadcastAddress) {
  if (!RouteBroadcastThroughLoopback()) GTEST_SKIP() << "cannot route broadcast through lo";
  TestSocket listener;  // a second listener, bound to the same port the shared way
  int on = 1;
  // Both options must be set before Bind: the connection's server binds kPort afterwards, and a
  // port held without reuse makes that bind fail with EADDRINUSE.
  ASSERT_EQ(setsockopt(listener.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)), 0);
  ASSERT_EQ(setsockopt(listener.fd(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)), 0);
  ASSERT_TRUE(listener.Bind(kPort));

  ASSERT_TRUE(Init(Param(kUdpBroadcast, "127.0.0.1")));
  EXPECT_EQ(connection_->Send(MakeData("to all")), 6);
  ASSERT_TRUE(collector_.WaitForCount(1));
  EXPECT_EQ(collector_.Payloads(), std::vector<std::string>{"to all"});
  std::string received;
  // One broadcast reaches every socket sharing the port, so the listener gets its own copy
  // although the connection has already received one.
  ASSERT_TRUE(listener.Receive(&received));
  EXPECT_EQ(received, "to all");
}

TEST_F(GroupConnectionTest, UnicastSendsToEveryPeerPastOneThatFailsAndReturnsTheLength) {
  TestSocket first;
  TestSocket third;
  ASSERT_TRUE(first.Bind(kPeerPort));
  ASSERT_TRUE(third.Bind(kPeerPort + 2));
  // The second peer's text is no address: sending to it fails at once.
  ASSERT_TRUE(Init(Param(
      kUdpUnicast, "127.0.0.1",
      {{"127.0.0.1", kPeerPort}, {"not-an-ip", kPeerPort + 1}, {"127.0.0.1", kPeerPort + 2}})));
  // The failing peer sits in the middle, so a loop that stopped at the first error would leave the
  // third socket empty. The result is the payload's 8 bytes whatever became of single peers.
  EXPECT_EQ(connection_->Send(MakeData("to peers")), 8);
  std::string received;
  ASSERT_TRUE(first.Receive(&received));
  EXPECT_EQ(received, "to peers");
  ASSERT_TRUE(third.Receive(&received));
  EXPECT_EQ(received, "to peers");

  // The server receives on the group's port.
  ASSERT_EQ(first.SendTo("127.0.0.1", kPort, "back"), 4);
  ASSERT_TRUE(collector_.WaitForCount(1));
  EXPECT_EQ(collector_.Payloads(), std::vector<std::string>{"back"});
  EXPECT_TRUE(log_.Messages().empty());
}

TEST_F(GroupConnectionTest, UnicastWithoutPeersSendsNothingAndReturnsTheLength) {
  ASSERT_TRUE(Init(Param(kUdpUnicast, "127.0.0.1")));
  EXPECT_EQ(connection_->Send(MakeData("nobody")), 6);
  EXPECT_TRUE(log_.Messages().empty());
}

TEST_F(GroupConnectionTest, UnicastReportsAPeerClientItCannotMake) {
  KESP_REQUIRE_DESCRIPTOR_LIMIT();
  TestSocket first;
  ASSERT_TRUE(first.Bind(kPeerPort));
  // Made by hand instead of through the fixture's Init, so that the descriptor limit below covers
  // only the connection's own Init.
  connection_ = std::make_shared<GroupConnection>(
      Param(kUdpUnicast, "127.0.0.1", {{"127.0.0.1", kPeerPort}, {"127.0.0.1", kPeerPort + 1}}),
      collector_.Callback());
  {
    // Room for the server's socket and the first peer's.
    ScopedDescriptorLimit two_more(2);
    EXPECT_FALSE(connection_->Init(watcher_));
  }
  // With two descriptors left, the server takes one and the peer at 28710 the other; the peer at
  // 28711 gets EMFILE. The client logs first, then the connection, which names that peer's port.
  EXPECT_EQ(
      log_.Messages(),
      (std::vector<std::string>{
          fmt::format("UdpClientUnicastUnix::Init make socket failed.{}", EMFILE),
          fmt::format("GroupConnection::Init UdpClientUnicast init failed ip 127.0.0.1 port {}",
                      kPeerPort + 1)}));
  // The first peer's client went with the failure: nobody is sent to.
  EXPECT_EQ(connection_->Send(MakeData("none")), 4);
  std::string received;
  // The socket is still bound, so a datagram sent to it would be waiting; the short timeout only
  // bounds the wait for nothing.
  EXPECT_FALSE(first.Receive(&received, std::chrono::milliseconds(50)));
}

struct InitFailure {
  // Also becomes the test's name, so it must be unique and made of letters and digits.
  const char* name;
  int32_t type;
  const char* ip;
  bool take_port;  // bind the group's port without reuse first
  std::vector<std::string> messages;
};

void PrintTo(const InitFailure& failure, std::ostream* os) { *os << failure.name; }

class GroupConnectionInitFailureTest : public GroupConnectionTest,
                                       public ::testing::WithParamInterface<InitFailure> {};

TEST_P(GroupConnectionInitFailureTest, ReportsFalseWithItsMessages) {
  const InitFailure& failure = GetParam();
  if (failure.take_port) TakePorts(kPort, kPort + 1);
  // Starts as true so that only a false returned by Init can pass the check below. Init must also
  // not let the unicast server's bind exception out.
  bool ok = true;
  EXPECT_NO_THROW(ok = Init(Param(failure.type, failure.ip, {{"127.0.0.1", kPeerPort}})));
  EXPECT_FALSE(ok);
  EXPECT_EQ(log_.Messages(), failure.messages);
}

// Messages are listed in the order they are logged, from the failing system call with its errno
// out to GroupConnection. The expected texts include the server's numeric type, 0 for multicast
// and 1 for broadcast.
INSTANTIATE_TEST_SUITE_P(
    Table, GroupConnectionInitFailureTest,
    ::testing::Values(
        // The server's own messages come first.
        InitFailure{
            "MulticastGroupThatIsNoAddress",
            kUdpMulticast,
            "not-an-ip",
            false,
            {fmt::format("UdpServerMulticastUnix::Init IP_ADD_MEMBERSHIP failed {}.", EINVAL),
             "UdpServerUnix::Init MakeSocket failed. udp_server_type_ 0",
             fmt::format(
                 "GroupConnection::Init UdpServerMulticast init failed ip not-an-ip port {}",
                 kPort)}},
        InitFailure{
            "BroadcastPortHeldExclusively",
            kUdpBroadcast,
            "127.0.0.1",
            true,
            {fmt::format("UdpServerBroadcastUnix::Init bind failed.{}", EADDRINUSE),
             "UdpServerUnix::Init MakeSocket failed. udp_server_type_ 1",
             fmt::format(
                 "GroupConnection::Init UdpServerBroadcast init failed ip 127.0.0.1 port {}",
                 kPort)}},
        // The unicast server throws without a message of its own.
        InitFailure{"UnicastPortTaken",
                    kUdpUnicast,
                    "127.0.0.1",
                    true,
                    {fmt::format("GroupConnection::Init UdpServerUnicast init catch "
                                 "BindFailedException ip 127.0.0.1 port {}",
                                 kPort)}},
        InitFailure{"UnknownType", 3, "127.0.0.1", false, {"GroupConnection::Init type is wrong"}}),
    [](const ::testing::TestParamInfo<InitFailure>& info) { return info.param.name; });

// Init is not called, so there is no client either; getting the message about the type shows that
// the type is judged before the client.
TEST_F(GroupConnectionTest, SendForAnUnknownTypeFails) {
  GroupConnection connection(Param(3, "127.0.0.1"), collector_.Callback());
  EXPECT_EQ(connection.Send(MakeData("x")), -1);
  EXPECT_EQ(log_.Messages(), std::vector<std::string>{"GroupConnection::Send type is wrong"});
}

TEST_F(GroupConnectionTest, SendWithoutAClientFails) {
  for (int32_t type : {kUdpMulticast, kUdpBroadcast}) {
    // Without this the second round would still hold the first one's message and the exact
    // comparison would fail. Unicast is left out of the loop because having no clients is no error
    // there: Send returns the length.
    log_.Clear();
    GroupConnection connection(Param(type, kGroup), collector_.Callback());
    EXPECT_EQ(connection.Send(MakeData("x")), -1);
    EXPECT_EQ(log_.Messages(), std::vector<std::string>{fmt::format(
                                   "GroupConnection::Send client_ is not ready type {}", type)});
  }
}

}  // namespace
}  // namespace testing
}  // namespace kesp
}  // namespace qelto
