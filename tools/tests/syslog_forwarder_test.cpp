/*
 * Checks the pieces that forwarding to syslog is built from, without sending anything.
 * ParseSyslogTarget turns a URL into a socket address, SyslogMessage builds an RFC 5424 message
 * from a sample record, and OctetCounted puts the length in front of it. The fixed time of the
 * samples allows the expected messages to be written out in full.
 */
#include "kesp_receive/syslog_forwarder.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "sample_record.h"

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
  // An empty answer from ParseSyslogTarget means success, and the address is compared only then.
  // The localhost case needs a machine that resolves the name to 127.0.0.1.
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
  const std::string message = SyslogMessage(RecordWithoutOrigin("line\0with\nbytes"s));
  // Priority 14 is facility 1 times 8 plus severity 6. NUL and newline stay unescaped in the
  // message, so on a stream the count, here 62, tells where it ends.
  EXPECT_EQ(message, "<14>1 2024-01-02T03:04:05.000006Z - kesp - - - line\0with\nbytes"s);
  EXPECT_EQ(OctetCounted(message), std::to_string(message.size()) + " " + message);
  EXPECT_EQ(OctetCounted(""), "0 ");
}

TEST(SyslogForwarderTest, SenderIsTheHostnameAndTheOriginIsStructuredData) {
  auto with = [](void (*change)(ReceivedRecord*)) {
    ReceivedRecord record = RecordFromTheNetwork("disk full");
    change(&record);
    return record;
  };
  const std::string head = "<14>1 2024-01-02T03:04:05.000006Z ";
  struct Case {
    ReceivedRecord record;
    std::string message;
  };
  // The sender fills HOSTNAME without its port. A blank inside it, as in the last case, would
  // split the field and shift those after it, so a dash takes its place.
  const Case cases[] = {
      {RecordFromTheNetwork("disk full"),
       head + "10.0.0.2 kesp - - [kesp@32473 uuid=\"0f8e2d1c-3b4a-4c5d-9e6f-7a8b9c0d1e2f\" "
              "source=\"10.0.0.2:41234\" packets=\"3\" repaired=\"true\"] disk full"},
      // '"', '\\' and ']' take a backslash inside a PARAM-VALUE; bytes that
      // are no UTF-8 or controls are escaped as in a text line first.
      {with([](ReceivedRecord* r) {
         // The backslash becomes two in the text escaping and four in the PARAM-VALUE, 0xFF
         // becomes \xFF and then \\xFF, and the quote and the bracket gain one backslash each.
         r->payload_uuid = "q\"b\\s]\xFF\n";
         // The port stays set, so the empty address alone turns the source into a dash.
         r->source_ip.clear();
         r->repaired = false;
       }),
       head + "10.0.0.2 kesp - - [kesp@32473 uuid=\"q\\\"b\\\\\\\\s\\]\\\\xFF\\\\n\" "
              "source=\"-\" packets=\"3\" repaired=\"false\"] disk full"},
      // A HOSTNAME is printable US-ASCII, or the nil value.
      {with([](ReceivedRecord* r) { r->sender_ip = "bad host"; }),
       head + "- kesp - - [kesp@32473 uuid=\"0f8e2d1c-3b4a-4c5d-9e6f-7a8b9c0d1e2f\" "
              "source=\"10.0.0.2:41234\" packets=\"3\" repaired=\"true\"] disk full"},
  };
  for (const Case& c : cases) EXPECT_EQ(SyslogMessage(c.record), c.message);
}

}  // namespace
}  // namespace tools
}  // namespace kesp
}  // namespace qelto
