#include "kesp_receive/syslog_forwarder.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace qelto {
namespace kesp {
namespace tools {
namespace {

using namespace std::string_literals;

TEST(SyslogForwarderTest, TakesUdpAndTcpTargetsWithAHostAndAPort) {
  struct Case {
    const char* url;
    bool ok;
    bool tcp;
    const char* ip;
    uint16_t port;
  };
  const Case cases[] = {
      {"syslog+udp://127.0.0.1:514", true, false, "127.0.0.1", 514},
      {"syslog+tcp://10.0.0.9:10514", true, true, "10.0.0.9", 10514},
      {"syslog+tcp://localhost:601", true, true, "127.0.0.1", 601},
      {"syslog://127.0.0.1:514", false, false, "", 0},       // no transport named
      {"syslog+tls://127.0.0.1:6514", false, false, "", 0},  // not offered
      {"syslog+udp://127.0.0.1", false, false, "", 0},       // no port
      {"syslog+udp://127.0.0.1:0", false, false, "", 0},     // port out of range
      {"syslog+udp://127.0.0.1:65536", false, false, "", 0},
      {"syslog+udp://:514", false, false, "", 0},  // no host
      {"syslog+udp://127.0.0.1:51x", false, false, "", 0},
  };
  for (const Case& c : cases) {
    SyslogTarget target;
    std::string problem = ParseSyslogTarget(c.url, &target);
    EXPECT_EQ(problem.empty(), c.ok) << c.url << ": " << problem;
    if (!c.ok || !problem.empty()) continue;
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &target.address.sin_addr, ip, sizeof(ip));
    EXPECT_EQ(target.tcp, c.tcp) << c.url;
    EXPECT_STREQ(ip, c.ip) << c.url;
    EXPECT_EQ(ntohs(target.address.sin_port), c.port) << c.url;
  }
}

TEST(SyslogForwarderTest, MessageIsRfc5424WithTheRecordAsMsgAndOctetCounting) {
  // 2024-01-02T03:04:05.000006Z
  ReceivedRecord record{"line\0with\nbytes"s, std::chrono::system_clock::time_point(
                                                  std::chrono::microseconds(1704164645000006))};
  const std::string message = SyslogMessage(record);
  EXPECT_EQ(message, "<14>1 2024-01-02T03:04:05.000006Z - kesp - - - line\0with\nbytes"s);
  EXPECT_EQ(OctetCounted(message), std::to_string(message.size()) + " " + message);
  EXPECT_EQ(OctetCounted(""), "0 ");
}

}  // namespace
}  // namespace tools
}  // namespace kesp
}  // namespace qelto
