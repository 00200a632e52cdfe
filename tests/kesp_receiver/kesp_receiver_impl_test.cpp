#include "kesp_receiver/kesp_receiver_impl.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/module_name_hash.h"
#include "kesp_receiver/receiver_test_util.h"
#include "sink/messages/heartbeat_message.h"
#include "sink/raw_socket/received_payload.h"
#include "support/log_capture.h"
#include "support/private_network.h"

namespace qelto {
namespace kesp {
namespace kesp_receiver {
namespace {

using kesp::testing::LogCapture;
using testing::kOtherUuid;
using testing::LogContent;

TEST(IsValidIpTest, AcceptsFourNumbersUpTo255) {
  const char* kValid[] = {
      "0.0.0.0",
      "10.1.2.3",
      "255.255.255.255",
      "010.0.0.1",               // leading zeros are decimal
      "1..2.3.4",                // empty pieces are dropped
      ".1.2.3.4.",               // also at either end
      "0000000000000001.2.3.4",  // a long piece of small value
  };
  for (const char* text : kValid) EXPECT_TRUE(IsValidIp(text)) << text;
}

TEST(IsValidIpTest, RefusesEverythingElse) {
  const char* kInvalid[] = {
      "",                            // empty
      "1.2.3.256",                   // a number above 255
      "1.2.3",                       // three numbers
      "1.2.3.4.5",                   // five numbers
      "...",                         // no number at all
      "1.2.3.4:5",                   // a colon
      " 1.2.3.4",                    // a space
      "1.2.3.-4",                    // a sign
      "1.2.3.a",                     // a letter
      "1.2.3.99999999999999999999",  // a number that overflows 64 bits
  };
  for (const char* text : kInvalid) EXPECT_FALSE(IsValidIp(text)) << '"' << text << '"';
}

TEST(IsNumberTest, AcceptsUpToTenDigitsWithAnOptionalLeadingMinus) {
  const char* kNumbers[] = {"0", "-12", "-", "1234567890", "-123456789"};
  for (const char* text : kNumbers) EXPECT_TRUE(IsNumber(text)) << text;
}

TEST(IsNumberTest, RefusesEverythingElse) {
  const char* kNotNumbers[] = {
      "",             // empty
      "12a",          // a letter
      "+1",           // a plus sign
      "1-2",          // a minus sign past the first place
      "12345678901",  // eleven characters
      "-1234567890",  // eleven characters with the sign
      " 1",           // a space
  };
  for (const char* text : kNotNumbers) EXPECT_FALSE(IsNumber(text)) << '"' << text << '"';
}

TEST(ModuleKeyTest, GivesTheReservedKeysAndOtherwiseTheModuleNameHash) {
  EXPECT_EQ(ModuleKey("default"), 0u);
  EXPECT_EQ(ModuleKey(""), 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(ModuleKey("abc"), 0x5FC7EF6FF0FF03E8ull);
  // Only the exact name is reserved.
  EXPECT_EQ(ModuleKey("Default"), ModuleNameHash(std::string("Default")));
  EXPECT_EQ(ModuleKey("default "), ModuleNameHash(std::string("default ")));
}

TEST(KespReceiverImplTest, DrawsAVersionFourUuidOfItsOwn) {
  KespReceiverImpl first(nullptr, "", "default", "");
  KespReceiverImpl second(nullptr, "", "default", "");
  const std::string uuid = first.Uuid();
  ASSERT_EQ(uuid.size(), 36u);
  for (size_t i : {8, 13, 18, 23}) EXPECT_EQ(uuid[i], '-') << uuid;
  EXPECT_EQ(uuid[14], '4') << uuid;
  EXPECT_NE(second.Uuid(), uuid);
}

TEST(KespReceiverImplTest, StopBeforeAnyStartDoesNothing) {
  LogCapture capture;
  KespReceiverImpl receiver(nullptr, "", "default", "");
  receiver.Stop();
  EXPECT_FALSE(receiver.started());
  EXPECT_TRUE(capture.Messages().empty());
}

// Payloads handed to the front end as the transport would hand them.
class LogDeliveryTest : public ::testing::Test {
 protected:
  std::vector<std::string> Deliver(const std::string& payload) {
    records_.clear();
    std::string bytes = payload;
    receiver_.LogDataRecvCallback(bytes.empty() ? nullptr : &bytes[0],
                                  static_cast<unsigned>(bytes.size()));
    return records_;
  }

  std::vector<std::string> records_;
  KespReceiverImpl receiver_{KespReceiverImpl::ContentOnly([this](std::string record) {
                               records_.push_back(std::move(record));
                             }),
                             "", "default", ""};
};

TEST_F(LogDeliveryTest, PassesOnlyContentAddressedToThisReceiver) {
  const std::string uuid = receiver_.Uuid();
  const std::string zeros("a\0b\0\0c", 6);
  HeartbeatMessage heartbeat;
  std::memcpy(heartbeat.uuid_, uuid.data(), uuid.size());
  // Type and UUID fields only: 01 01 01 | 04 25 uuid.
  const std::string without_content = std::string("\x01\x01\x01\x04\x25", 5) + uuid + '\0';
  // The UUID field filled to its last byte: the text has no end within it.
  const std::string unterminated = std::string("\x01\x01\x01\x04\x25", 5) + uuid + 'x';

  struct Case {
    const char* what;
    std::string payload;
    std::vector<std::string> records;
  };
  const Case kCases[] = {
      {"five bytes for this receiver", LogContent(uuid, "hello"), {"hello"}},
      {"zero bytes inside the content", LogContent(uuid, zeros), {zeros}},
      {"an empty content", LogContent(uuid, ""), {""}},
      {"no content field", without_content, {""}},
      {"another receiver's UUID", LogContent(kOtherUuid, "hello"), {}},
      {"this UUID cut short", LogContent(uuid.substr(0, 35), "hello"), {}},
      {"a UUID field without its zero byte", unterminated, {}},
      {"a heartbeat naming this receiver", heartbeat.Encode(), {}},
      {"an empty payload", "", {}},
      {"a content field longer than the payload", LogContent(uuid, "hello").substr(0, 50), {}},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Deliver(c.payload), c.records) << c.what;
  }
}

// The transport's description of a payload reaches the record callback
// field by field, the content as a view into the payload's own bytes.
TEST(KespReceiverImplTest, HandsTheRecordWithItsOriginToARecordCallback) {
  std::vector<KespRecordView> records;
  std::vector<std::string> sources;
  KespReceiverImpl receiver(
      [&](const KespRecordView& record) {
        records.push_back(record);
        sources.emplace_back(record.source_ip);
      },
      "", "default", "");
  std::string bytes = LogContent(receiver.Uuid(), "disk full");
  const std::string sender_ip = "10.1.2.3";
  const std::string uuid(36, 'u');
  const auto first = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  ReceivedPayload payload;
  payload.data = &bytes[0];
  payload.len = bytes.size();
  payload.uuid = uuid;
  payload.sender_ip = sender_ip;
  payload.sender_port = 18901;
  payload.source = DatagramSource{0xC0A80A02, 40000};  // 192.168.10.2
  payload.first_arrival = first;
  payload.last_arrival = first + std::chrono::milliseconds(45);
  payload.packets = 3;
  payload.repaired = true;
  receiver.LogDataRecvCallback(payload);

  ASSERT_EQ(records.size(), 1u);
  const KespRecordView& record = records.front();
  EXPECT_EQ(record.content, "disk full");
  EXPECT_GE(record.content.data(), bytes.data());  // not copied
  EXPECT_LT(record.content.data(), bytes.data() + bytes.size());
  EXPECT_EQ(record.sender_ip, sender_ip);
  EXPECT_EQ(record.sender_port, 18901);
  EXPECT_EQ(sources.front(), "192.168.10.2");
  EXPECT_EQ(record.source_port, 40000);
  EXPECT_EQ(record.payload_uuid, uuid);
  EXPECT_EQ(record.first_packet_time, first);
  EXPECT_EQ(record.last_packet_time, first + std::chrono::milliseconds(45));
  EXPECT_EQ(record.packets, 3u);
  EXPECT_TRUE(record.repaired);

  // Bytes without a description: no origin, and nothing for another receiver.
  sources.clear();
  records.clear();
  receiver.LogDataRecvCallback(&bytes[0], static_cast<unsigned>(bytes.size()));
  std::string other = LogContent(kOtherUuid, "disk full");
  receiver.LogDataRecvCallback(&other[0], static_cast<unsigned>(other.size()));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(sources.front(), "");
  EXPECT_TRUE(records.front().sender_ip.empty());
  EXPECT_EQ(records.front().first_packet_time, std::chrono::system_clock::time_point());
}

TEST(KespReceiverImplTest, ReceiverWithoutCallbackDropsItsContent) {
  KespReceiverImpl receiver(nullptr, "", "default", "");
  std::string payload = LogContent(receiver.Uuid(), "hello");
  receiver.LogDataRecvCallback(&payload[0], static_cast<unsigned>(payload.size()));
}

// With no host address, a source id that passes both checks ends Start at
// the host lookup; every case thus ends before any socket is made.
TEST(KespReceiverImplTest, ChecksTheSourceIdBeforeTheHost) {
  struct Case {
    std::string id;
    std::string message;
  };
  const Case kCases[] = {
      {"0.0.0.0:0", "can not get host ip"},
      {"", "can not get host ip"},  // stands for 0.0.0.0:0
      {"10.1.2.3:1234", "can not get host ip"},
      {"10.1.2.3:-", "can not get host ip"},
      {"10.1.2.3", "invalid pid: [10.1.2.3]"},  // no colon: both parts are the whole id
      {"10.1.2.3:", "invalid pid: []"},
      {"10.1.2.3:12345678901", "invalid pid: [12345678901]"},
      {"10.1.2:5", "input id do not contain valid ip: [10.1.2]"},
      {"1.2.3.4:5:6", "input id do not contain valid ip: [1.2.3.4:5]"},  // the last colon splits
      {":5", "input id do not contain valid ip: []"},
  };
  for (const Case& c : kCases) {
    LogCapture capture;
    KespReceiverImpl receiver(nullptr, c.id, "default", "",
                              [] { return std::vector<std::string>(); });
    EXPECT_FALSE(receiver.Start()) << c.id;
    EXPECT_EQ(capture.Messages(), std::vector<std::string>{c.message}) << c.id;
    EXPECT_FALSE(receiver.started());
  }
}

TEST(KespReceiverImplTest, RefusesADesignatedHostAddressThatIsNotExactlyOneOfTheHosts) {
  struct Case {
    std::vector<std::string> host_ips;
    std::string designated;
    std::string message;
  };
  const Case kCases[] = {
      {{}, "", "can not get host ip"},
      {{}, "10.0.0.1", "can not get host ip"},
      {{"10.0.0.1"}, "10.0.0.2", "designated host ip: [10.0.0.2] do not exist in this host."},
      // The text is compared, not the address it stands for.
      {{"10.0.0.1"}, "10.0.0.01", "designated host ip: [10.0.0.01] do not exist in this host."},
      {{"10.0.0.1"}, "10.0.0.1 ", "designated host ip: [10.0.0.1 ] do not exist in this host."},
  };
  for (const Case& c : kCases) {
    LogCapture capture;
    const std::vector<std::string> host_ips = c.host_ips;
    KespReceiverImpl receiver(nullptr, "", "default", c.designated,
                              [host_ips] { return host_ips; });
    EXPECT_FALSE(receiver.Start()) << c.designated;
    EXPECT_EQ(capture.Messages(), std::vector<std::string>{c.message}) << c.designated;
  }
}

// Start gets past the checks from here on, so the transport opens sockets,
// on the interface of the host address chosen: the addresses the tests
// name are given to the loopback.
class KespReceiverImplStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KESP_REQUIRE_PRIVATE_NETWORK();
    ASSERT_TRUE(first_address_.ok());
    ASSERT_TRUE(second_address_.ok());
  }

  // Hands out the queued lists one per lookup.
  KespReceiverImpl::HostIpSource QueuedHostIps() {
    return [this] {
      std::vector<std::string> next = host_ips_.front();
      if (host_ips_.size() > 1) host_ips_.pop_front();
      return next;
    };
  }

  kesp::testing::LoopbackAddress first_address_{"lo:1", "10.0.0.1"};
  kesp::testing::LoopbackAddress second_address_{"lo:2", "10.0.0.2"};
  LogCapture capture_;
  std::deque<std::vector<std::string>> host_ips_;
};

TEST_F(KespReceiverImplStartTest, UsesTheFirstHostAddressOrTheDesignatedOne) {
  host_ips_ = {{"10.0.0.1", "10.0.0.2"}};
  KespReceiverImpl first_one(nullptr, "", "default", "", QueuedHostIps());
  ASSERT_TRUE(first_one.Start());
  EXPECT_EQ(first_one.host_ip(), "10.0.0.1");
  first_one.Stop();

  KespReceiverImpl designated(nullptr, "", "default", "10.0.0.2", QueuedHostIps());
  ASSERT_TRUE(designated.Start());
  EXPECT_EQ(designated.host_ip(), "10.0.0.2");
  designated.Stop();
  EXPECT_TRUE(capture_.Messages().empty());
}

TEST_F(KespReceiverImplStartTest, ChecksAgainOnEveryStartAndKeepsTheFirstAddressChosen) {
  host_ips_ = {{}, {"10.0.0.1"}, {"10.0.0.2"}};
  KespReceiverImpl receiver(nullptr, "", "default", "", QueuedHostIps());
  EXPECT_FALSE(receiver.Start());
  EXPECT_TRUE(receiver.host_ip().empty());

  ASSERT_TRUE(receiver.Start());
  EXPECT_TRUE(receiver.started());
  EXPECT_EQ(receiver.host_ip(), "10.0.0.1");
  receiver.Stop();
  EXPECT_FALSE(receiver.started());

  // The address chosen before now counts as designated.
  capture_.Clear();
  EXPECT_FALSE(receiver.Start());
  EXPECT_EQ(capture_.Messages(),
            std::vector<std::string>{"designated host ip: [10.0.0.1] do not exist in this host."});
}

TEST_F(KespReceiverImplStartTest, HostAddressesAreThoseOfMulticastInterfacesThatAreUp) {
  // The test's own namespace holds the loopback alone, made multicast-capable,
  // with the fixture's two addresses.
  EXPECT_EQ(GetHostIps(), (std::vector<std::string>{"127.0.0.1", "10.0.0.1", "10.0.0.2"}));

  // Clears a flag of the loopback of this process's private namespace.
  auto set_loopback_multicast = [](bool on) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (on) {
      request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_MULTICAST);
    } else {
      request.ifr_flags = static_cast<short>(request.ifr_flags & ~IFF_MULTICAST);
    }
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    if (fd >= 0) close(fd);
    return ok;
  };
  ASSERT_TRUE(set_loopback_multicast(false));
  const std::vector<std::string> without_multicast = GetHostIps();
  // Not even designated is an interface without multicast chosen.
  KespReceiverImpl receiver(nullptr, "", "default", "127.0.0.1");
  const bool started = receiver.Start();
  ASSERT_TRUE(set_loopback_multicast(true));

  EXPECT_TRUE(without_multicast.empty());
  EXPECT_FALSE(started);
  // One message, naming the interface and what it lacks.
  EXPECT_EQ(
      capture_.Messages(),
      std::vector<std::string>{"can not get host ip (on interface lo, which has no multicast)"});
}

}  // namespace
}  // namespace kesp_receiver
}  // namespace kesp
}  // namespace qelto
