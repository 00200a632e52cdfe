#include "support/private_network.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

namespace qelto {
namespace kesp {
namespace testing {
namespace {

// The test main's namespace must carry multicast over loopback, or every
// group test would fail for reasons of the set-up.
TEST(PrivateNetworkTest, LoopsMulticastBackOnTheTestNamespace) {
  KESP_REQUIRE_PRIVATE_NETWORK();
  int receiver = socket(AF_INET, SOCK_DGRAM, 0);
  int sender = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(receiver, 0);
  ASSERT_GE(sender, 0);
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_port = htons(28001);
  ASSERT_EQ(bind(receiver, reinterpret_cast<sockaddr*>(&bound), sizeof(bound)), 0);
  ip_mreq membership{};
  membership.imr_multiaddr.s_addr = inet_addr("224.0.0.99");
  ASSERT_EQ(setsockopt(receiver, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)),
            0);
  timeval timeout{2, 0};
  setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));

  sockaddr_in group = bound;
  group.sin_addr.s_addr = inet_addr("224.0.0.99");
  ASSERT_EQ(sendto(sender, "ping", 4, 0, reinterpret_cast<sockaddr*>(&group), sizeof(group)), 4);
  char buffer[8] = {};
  EXPECT_EQ(recv(receiver, buffer, sizeof(buffer), 0), 4);
  EXPECT_EQ(std::memcmp(buffer, "ping", 4), 0);
  close(receiver);
  close(sender);
}

}  // namespace
}  // namespace testing
}  // namespace kesp
}  // namespace qelto
