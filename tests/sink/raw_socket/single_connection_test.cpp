/*
 * Exercises SingleConnection over real loopback UDP sockets, with its port either fixed or
 * searched for in a range. Each test builds a parameter set, occupies ports or descriptors where
 * it needs a failure, runs Init, and then checks the bound port, the traffic or the exact log
 * text. The fixture supplies the shared state: the connection, the watcher passed to its Init, the
 * collector behind its receive callback and the log capture. Sending works only after a successful
 * Init.
 */
#include "sink/raw_socket/single_connection.h"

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

// The range is half-open: the ten ports 28600 to 28609 may be bound, while kEnd itself is not
// tried. That leaves kEnd free for a peer socket in the tests below.
constexpr uint16_t kBegin = 28600;
constexpr uint16_t kEnd = 28610;

SingleConnectionParam RangeParam(uint16_t begin, uint16_t end) {
  SingleConnectionParam param;
  param.ip = "127.0.0.1";
  param.port = 1234;  // ignored with a range, replaced by the bound port
  param.use_port_range = true;
  param.port_range_begin = begin;
  param.port_range_end = end;
  return param;
}

// Leaves use_port_range at its default, so Init takes the port as given and reports a bind failure
// by port instead of by range.
SingleConnectionParam FixedParam(uint16_t port) {
  SingleConnectionParam param;
  param.ip = "127.0.0.1";
  param.port = port;
  return param;
}

using SingleConnectionTest = ConnectionTest<SingleConnection, SingleConnectionParam>;

TEST_F(SingleConnectionTest, BindsTheFirstPortOfAFreeRangeAndReportsItInGetParam) {
  ASSERT_TRUE(Init(RangeParam(kBegin, kEnd)));
  EXPECT_EQ(connection_->GetPort(), kBegin);
  // The port is now 28600 instead of the 1234 passed in, while the range fields come back
  // unchanged.
  SingleConnectionParam param = connection_->GetParam();
  EXPECT_EQ(param.ip, "127.0.0.1");
  EXPECT_EQ(param.port, kBegin);
  EXPECT_TRUE(param.use_port_range);
  EXPECT_EQ(param.port_range_begin, kBegin);
  EXPECT_EQ(param.port_range_end, kEnd);
  EXPECT_TRUE(log_.Messages().empty());
}

TEST_F(SingleConnectionTest, SkipsTakenPortsAndReceivesAndSendsOnTheBoundOne) {
  // Occupies 28600 and 28601, so the search has to pass over two ports and settle on 28602.
  TakePorts(kBegin, kBegin + 2);
  ASSERT_TRUE(Init(RangeParam(kBegin, kEnd)));
  ASSERT_EQ(connection_->GetPort(), kBegin + 2);

  TestSocket peer;
  ASSERT_TRUE(peer.Bind(kEnd));
  ASSERT_EQ(peer.SendTo("127.0.0.1", kBegin + 2, "to single"), 9);
  // The datagram reaches the collector through the receive callback, so the payloads can be
  // compared only after this wait.
  ASSERT_TRUE(collector_.WaitForCount(1));
  EXPECT_EQ(collector_.Payloads(), std::vector<std::string>{"to single"});

  // Send returns the number of payload bytes, 5 for "reply".
  EXPECT_EQ(connection_->Send(UnicastPeer{"127.0.0.1", kEnd}, MakeData("reply")), 5);
  std::string received;
  ASSERT_TRUE(peer.Receive(&received));
  EXPECT_EQ(received, "reply");
  // Text that is no address means 255.255.255.255, which this socket may
  // not send to.
  EXPECT_EQ(connection_->Send(UnicastPeer{"not-an-ip", kEnd}, MakeData("reply")), -1);
  EXPECT_TRUE(log_.Messages().empty());
}

TEST_F(SingleConnectionTest, ReportsTheRangeWhenEveryPortIsTaken) {
  TakePorts(kBegin, kEnd);
  EXPECT_FALSE(Init(RangeParam(kBegin, kEnd)));
  // Exactly one message is expected for ten failed binds: a taken port is skipped silently, and
  // only the exhausted range is logged.
  EXPECT_EQ(log_.Messages(),
            std::vector<std::string>{
                fmt::format("SingleConnection::Init bind failed.range [{},{}]", kBegin, kEnd)});
}

TEST_F(SingleConnectionTest, RefusesARangeThatHoldsNoPortWithoutMakingASocket) {
  struct Case {
    uint16_t begin;
    uint16_t end;
  };
  const Case cases[] = {
      {kBegin, kBegin},      // empty: the end itself is never tried
      {kBegin + 1, kBegin},  // inverted
      {kBegin, 0},           // an end of 0 lies below every begin
  };
  for (const Case& c : cases) {
    log_.Clear();
    // Counted before Init, so that equal counts afterwards show the refusal left no descriptor
    // open.
    size_t fds = CountOpenFds();
    EXPECT_FALSE(Init(RangeParam(c.begin, c.end)));
    EXPECT_EQ(CountOpenFds(), fds);
    EXPECT_EQ(log_.Messages(),
              std::vector<std::string>{
                  fmt::format("SingleConnection::Init port_range wrong [{}, {}]", c.begin, c.end)});
  }
}

TEST_F(SingleConnectionTest, BindsAFixedPort) {
  ASSERT_TRUE(Init(FixedParam(kBegin + 5)));
  EXPECT_EQ(connection_->GetPort(), kBegin + 5);
  EXPECT_EQ(connection_->GetParam().port, kBegin + 5);
  TestSocket sender;
  ASSERT_EQ(sender.SendTo("127.0.0.1", kBegin + 5, "fixed"), 5);
  ASSERT_TRUE(collector_.WaitForCount(1));
}

TEST_F(SingleConnectionTest, ReportsATakenFixedPortAsFalseInsteadOfThrowing) {
  TakePorts(kBegin, kBegin + 1);
  // Starts as true so that the check below passes only if Init really returned false.
  bool ok = true;
  EXPECT_NO_THROW(ok = Init(FixedParam(kBegin)));
  EXPECT_FALSE(ok);
  EXPECT_EQ(log_.Messages(), std::vector<std::string>{fmt::format(
                                 "SingleConnection::Init bind failed port {}", kBegin)});
}

TEST_F(SingleConnectionTest, StopsTheSearchWhenNoSocketCanBeMade) {
  KESP_REQUIRE_DESCRIPTOR_LIMIT();
  // Constructed before the limit applies, so that only Init runs short of descriptors.
  connection_ = std::make_shared<SingleConnection>(RangeParam(kBegin, kEnd), collector_.Callback());
  {
    ScopedDescriptorLimit no_more(0);
    EXPECT_FALSE(connection_->Init(watcher_));
  }
  // One set of messages, naming 28600, shows that the search ended at the first port. A taken port
  // moves it on to the next, but a socket that cannot be made does not.
  EXPECT_EQ(
      log_.Messages(),
      (std::vector<std::string>{
          "UdpServerUnix::MakeUnicastSocket make socket failed",
          "UdpServerUnix::Init MakeSocket failed. udp_server_type_ 2",
          fmt::format("SingleConnection::Init UdpServerUnicast init failed ip 127.0.0.1 port {}",
                      kBegin)}));
}

TEST_F(SingleConnectionTest, ReportsAClientItCannotMake) {
  KESP_REQUIRE_DESCRIPTOR_LIMIT();
  connection_ = std::make_shared<SingleConnection>(FixedParam(kBegin), collector_.Callback());
  {
    // Room for the server's socket alone.
    ScopedDescriptorLimit one_more(1);
    EXPECT_FALSE(connection_->Init(watcher_));
  }
  // Init makes the server's socket first, which uses up the one spare descriptor, so the client's
  // socket is the one that fails with EMFILE.
  EXPECT_EQ(log_.Messages(),
            (std::vector<std::string>{
                fmt::format("UdpClientUnicastUnix::Init make socket failed.{}", EMFILE),
                "SingleConnection::Init UdpClientUnicast init failed"}));
}

TEST_F(SingleConnectionTest, SendBeforeInitFails) {
  SingleConnection connection(FixedParam(kBegin), collector_.Callback());
  EXPECT_EQ(connection.Send(UnicastPeer{"127.0.0.1", kEnd}, MakeData("early")), -1);
}

}  // namespace
}  // namespace testing
}  // namespace kesp
}  // namespace qelto
