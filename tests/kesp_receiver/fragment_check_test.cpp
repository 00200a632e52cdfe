/*
 * Checks when advice about IP fragmentation is given and what it says, and how the numbers behind
 * it are read. The advice tests pass hand-built settings, so their results don't depend on the
 * host. The last test reads the live settings of the loopback instead.
 */
#include "kesp_receiver/fragment_check.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/private_network.h"

namespace qelto {
namespace kesp {
namespace kesp_receiver {
namespace {

constexpr int kPacket = 40066;  // a 40000-byte slice and its 66 header bytes
constexpr int kHeader = 66;

// The interface name is fixed because the full-text expectation below quotes it.
FragmentSettings Settings(int mtu, int64_t time, int64_t thresh) {
  FragmentSettings settings;
  settings.interface = "eth0";
  settings.mtu = mtu;
  settings.ipfrag_time = time;
  settings.ipfrag_high_thresh = thresh;
  return settings;
}

TEST(FragmentAdviceTest, WarnsOnlyOfFragmentsThatTheSettingsLose) {
  struct Case {
    const char* what;
    FragmentSettings settings;
    bool warned;
  };
  // At MTU 1500 the warning stays until both the time and the memory are tuned. The exact fit is
  // 40066 + 28 = 40094, the 28 being 20 bytes of IP header and 8 of UDP. An MTU of 0 or settings
  // of -1 mean unknown and give no warning.
  const std::vector<Case> cases = {
      {"MTU 1500, kernel defaults", Settings(1500, 30, 4 << 20), true},
      {"MTU 1500, short time only", Settings(1500, 1, 4 << 20), true},
      {"MTU 1500, memory only", Settings(1500, 30, 64 << 20), true},
      {"MTU 1500, both tuned", Settings(1500, 1, 64 << 20), false},
      {"MTU 9000, defaults", Settings(9000, 30, 4 << 20), true},
      {"packets fit: MTU 65536 (loopback)", Settings(65536, 30, 4 << 20), false},
      {"packet plus headers exactly the MTU", Settings(kPacket + 28, 30, 4 << 20), false},
      {"MTU unknown", Settings(0, 30, 4 << 20), false},
      {"settings unknown", Settings(1500, -1, -1), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(!FragmentAdvice(c.settings, kPacket, kHeader).empty(), c.warned) << c.what;
  }
  // The slice size follows from the MTU: 1500 - 28 - 66 = 1406.
  EXPECT_EQ(FragmentAdvice(Settings(1500, 30, 4194304), kPacket, kHeader),
            "warning: interface eth0 has MTU 1500, so packets of 40066 bytes arrive as IP "
            "fragments, and with net.ipv4.ipfrag_time 30 and net.ipv4.ipfrag_high_thresh "
            "4194304 a little frame loss loses most large records; set net.ipv4.ipfrag_time=1 "
            "and net.ipv4.ipfrag_high_thresh=67108864, or have senders cut packets within the "
            "MTU (kesp-send --slice-size 1406)");
}

TEST(FragmentAdviceTest, ReadsReassemblyFailuresFromTheSystemsTable) {
  const std::string snmp =
      "Ip: Forwarding DefaultTTL InReceives InHdrErrors ReasmReqds ReasmOKs ReasmFails\n"
      "Ip: 2 64 1000 0 280 10 17\n"
      "Icmp: InMsgs InErrors\n"
      "Icmp: 0 0\n";
  // Names and values pair up by position: ReasmFails is the seventh name, 17 the seventh value. A
  // table without that column, or an empty one, counts as 0.
  EXPECT_EQ(ParseReassemblyFailures(snmp), 17u);
  EXPECT_EQ(ParseReassemblyFailures("Ip: Forwarding\nIp: 2\n"), 0u);
  EXPECT_EQ(ParseReassemblyFailures(""), 0u);
}

TEST(FragmentAdviceTest, ReadsTheLoopbacksSettings) {
  KESP_REQUIRE_PRIVATE_NETWORK();
  const FragmentSettings settings = ReadFragmentSettings("127.0.0.1");
  EXPECT_EQ(settings.interface, "lo");
  EXPECT_GE(settings.mtu, 1500);
  EXPECT_GT(settings.ipfrag_time, 0);
  EXPECT_GT(settings.ipfrag_high_thresh, 0);
  // An address that no interface holds gives an empty interface name.
  EXPECT_EQ(ReadFragmentSettings("192.0.2.1").interface, "");
}

}  // namespace
}  // namespace kesp_receiver
}  // namespace kesp
}  // namespace qelto
