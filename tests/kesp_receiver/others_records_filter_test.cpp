// The kernel filter of others' one-packet records, run by the kernel itself:
// attached to a UDP socket on the loopback of the test's private network
// namespace and fed datagrams written byte by byte from the wire format,
// without the library's builders or encoders.
#include "kesp_receiver/others_records_filter.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/raw_data.h"
#include "sink/messages/log_content_message.h"
#include "sink/raw_socket/protocol/raw_socket_protocol.h"
#include "support/private_network.h"

namespace qelto {
namespace kesp {
namespace kesp_receiver {
namespace {

constexpr char kFilterDomain[] = "default";
constexpr char kFilterOwnUuid[] = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
// Differs from the own one in its last character only.
constexpr char kFilterOtherUuid[] = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeef";
constexpr uint32_t kFilterBuffer = 40960;

// A log content message as a sender encodes it: type, 37-byte UUID field,
// content with its little-endian length.
std::string ContentSlice(const std::string& uuid, const std::string& content) {
  std::string s = {1, 1, 1, 4, 37};
  s += uuid;
  s.resize(5 + 37, '\0');
  s += '\x08';
  for (int i = 0; i < 4; ++i) s += static_cast<char>((content.size() >> (8 * i)) & 0xFF);
  return s + content;
}

// The fields of one data packet, in wire order; Bytes() writes them.
struct WirePacket {
  uint8_t version = 1;
  uint8_t msg_type = 0;
  std::string payload_uuid = "11111111-2222-4333-8444-555555555555";
  std::string domain = kFilterDomain;
  uint16_t pack_id = 0;
  uint16_t pack_num = 1;
  std::string extension;
  std::string slice = ContentSlice(kFilterOtherUuid, "a record of somebody else");
  uint8_t end_byte = 0x16;
  int total_delta = 0;   // added to the true total length
  std::string trailing;  // bytes after the packet, beyond its total length

  std::string Bytes() const {
    std::string b = {static_cast<char>(0xAB),
                     static_cast<char>(0xBA),
                     static_cast<char>(version),
                     static_cast<char>(msg_type),
                     0,
                     0};
    b += payload_uuid;
    b += static_cast<char>(domain.size());
    b += domain;
    b += std::string{127, 0, 0, 1, 0x4A, 0x38};  // ip, port
    const auto be16 = [&b](size_t v) {
      b += static_cast<char>((v >> 8) & 0xFF);
      b += static_cast<char>(v & 0xFF);
    };
    be16(pack_id);
    be16(pack_num);
    be16(extension.size());
    b += extension;
    be16(slice.size());
    b += slice;
    b += static_cast<char>(end_byte);
    b += '\0';
    const size_t total = b.size() + static_cast<size_t>(total_delta);
    b[4] = static_cast<char>((total >> 8) & 0xFF);
    b[5] = static_cast<char>(total & 0xFF);
    return b + trailing;
  }
};

// A request for the packets 0 and 2.
std::string WireRequest() {
  WirePacket header;
  std::string b = header.Bytes().substr(0, 43 + header.domain.size() + 6);
  b[3] = 1;
  b += std::string{2, 0, 0, 0, 2, 0, 0, 0x16, 0};
  b[4] = 0;
  b[5] = static_cast<char>(b.size());
  return b;
}

// A socket with the filter attached and a peer that sends to it.
class OthersRecordsFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KESP_REQUIRE_PRIVATE_NETWORK();
    program_ = OthersRecordsFilter::Build(kFilterDomain, kFilterOwnUuid, kFilterBuffer);
    ASSERT_FALSE(program_.empty());
    receiver_ = socket(AF_INET, SOCK_DGRAM, 0);
    sender_ = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(receiver_, 0);
    ASSERT_GE(sender_, 0);
    sock_fprog fprog{static_cast<unsigned short>(program_.size()), program_.data()};
    ASSERT_EQ(setsockopt(receiver_, SOL_SOCKET, SO_ATTACH_FILTER, &fprog, sizeof(fprog)), 0)
        << errno;
    address_.sin_family = AF_INET;
    address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(receiver_, reinterpret_cast<sockaddr*>(&address_), sizeof(address_)), 0);
    socklen_t len = sizeof(address_);
    ASSERT_EQ(getsockname(receiver_, reinterpret_cast<sockaddr*>(&address_), &len), 0);
  }

  void TearDown() override {
    if (receiver_ >= 0) close(receiver_);
    if (sender_ >= 0) close(sender_);
  }

  // Whether the kernel lets `datagram` through.  A one-byte marker, which
  // the filter keeps, follows it; loopback keeps their order.
  bool Kept(const std::string& datagram) {
    Send(datagram);
    Send("M");
    const std::string first = Next();
    if (first == "M") return false;
    EXPECT_EQ(first, datagram);
    EXPECT_EQ(Next(), "M");
    return true;
  }

  void Send(const std::string& bytes) {
    ASSERT_EQ(sendto(sender_, bytes.data(), bytes.size(), 0,
                     reinterpret_cast<const sockaddr*>(&address_), sizeof(address_)),
              static_cast<ssize_t>(bytes.size()));
  }

  std::string Next() {
    pollfd ready{receiver_, POLLIN, 0};
    if (poll(&ready, 1, 5000) != 1) return "(nothing)";
    std::string buffer(65536, '\0');
    const ssize_t n = recv(receiver_, &buffer[0], buffer.size(), 0);
    return n < 0 ? "(error)" : buffer.substr(0, static_cast<size_t>(n));
  }

  std::vector<sock_filter> program_;
  int receiver_ = -1;
  int sender_ = -1;
  sockaddr_in address_{};
};

// What the receive path itself makes of a datagram: whether the parser
// takes it as a data packet of this domain that is the first of a payload
// addressed to another receiver, and whether it would reach the callback.
struct PathVerdict {
  bool others_first_packet = false;
  bool delivered = false;
};

PathVerdict JudgeAsTheReceivePathDoes(const std::string& bytes) {
  auto datagram = std::make_shared<RawData>(static_cast<int32_t>(kFilterBuffer));
  const size_t len = std::min<size_t>(bytes.size(), kFilterBuffer);
  std::memcpy(datagram->data.get(), bytes.data(), len);
  datagram->SetLen(static_cast<int32_t>(len));
  PathVerdict verdict;
  auto packet =
      std::dynamic_pointer_cast<RawSocketNormalData>(RawSocketProtocol().ParseData(datagram));
  if (!packet || packet->domain_name != kFilterDomain) return verdict;
  verdict.others_first_packet =
      packet->pack_id == 0 &&
      LogContentMessage::StartsAsAddressedToOther(packet->data, packet->data_len, kFilterOwnUuid);
  if (packet->pack_num != 1 || packet->pack_id != 0) return verdict;
  LogContentMessage message;
  LogContentMessage::ContentView content;
  verdict.delivered = message.DecodeView(packet->data, packet->data_len, &content) &&
                      std::memchr(message.uuid_, '\0', sizeof(message.uuid_)) != nullptr &&
                      std::string(message.uuid_) == kFilterOwnUuid;
  return verdict;
}

TEST_F(OthersRecordsFilterTest, DropsOnlyCanonicalOneRecordPacketsForOtherReceivers) {
  struct Case {
    const char* what;
    WirePacket packet;
    bool kept;
  };
  std::vector<Case> cases;
  const auto add = [&cases](const char* what, bool kept, auto change) {
    WirePacket p;
    change(p);
    cases.push_back({what, p, kept});
  };
  add("another receiver's record", false, [](WirePacket&) {});
  add("this receiver's record", true,
      [](WirePacket& p) { p.slice = ContentSlice(kFilterOwnUuid, "mine"); });
  add("another's, empty content", false,
      [](WirePacket& p) { p.slice = ContentSlice(kFilterOtherUuid, ""); });
  add("another's, 30000 bytes", false,
      [](WirePacket& p) { p.slice = ContentSlice(kFilterOtherUuid, std::string(30000, 'x')); });
  add("another's, behind a 3-byte extension", false, [](WirePacket& p) { p.extension = "ext"; });
  add("mine, behind a 3-byte extension", true, [](WirePacket& p) {
    p.extension = "ext";
    p.slice = ContentSlice(kFilterOwnUuid, "mine");
  });
  add("another's, version 0", false, [](WirePacket& p) { p.version = 0; });
  add("another's, bytes beyond the total length", false,
      [](WirePacket& p) { p.trailing = "junk"; });
  // Not the last packet's concern: the payload needs reassembly.
  add("first of two packets", true, [](WirePacket& p) { p.pack_num = 2; });
  add("pack_num 0", true, [](WirePacket& p) { p.pack_num = 0; });
  add("pack_id 1 of 1 (refused as invalid)", true, [](WirePacket& p) { p.pack_id = 1; });
  add("another domain", true, [](WirePacket& p) { p.domain = "other"; });
  add("a domain of the same length", true, [](WirePacket& p) { p.domain = "defaulx"; });
  add("an empty domain", true, [](WirePacket& p) { p.domain = ""; });
  add("a heartbeat", true, [](WirePacket& p) {
    p.slice = std::string{1, 1, 0, 2, 2, 0x4A, 0x38} + std::string{4, 37} + kFilterOtherUuid +
              std::string(1, '\0');
  });
  // A later UUID field overwrites the first one when decoded.
  add("another's UUID, then this receiver's", true, [](WirePacket& p) {
    p.slice = ContentSlice(kFilterOtherUuid, "") + std::string{4, 37} + kFilterOwnUuid +
              std::string(1, '\0');
  });
  add("content shorter than the slice", true, [](WirePacket& p) { p.slice += "+"; });
  add("content longer than the slice", true, [](WirePacket& p) { p.slice.pop_back(); });
  add("content length of 65536 and more", true, [](WirePacket& p) { p.slice[45] = 1; });
  add("the UUID field before the type field", true, [](WirePacket& p) {
    const std::string uuid_field = p.slice.substr(3, 39);
    p.slice = uuid_field + p.slice.substr(0, 3) + p.slice.substr(42);
  });
  add("a type field of 0", true, [](WirePacket& p) { p.slice[2] = 0; });
  add("a UUID field of 36 bytes", true, [](WirePacket& p) { p.slice[4] = 36; });
  add("mine, without the UUID's zero byte", true, [](WirePacket& p) {
    p.slice = ContentSlice(kFilterOwnUuid, "");
    p.slice[41] = 'z';
  });
  add("a slice of 46 bytes", true, [](WirePacket& p) { p.slice.resize(46); });
  // The parser refuses these; the refusal stays counted.
  add("version 2", true, [](WirePacket& p) { p.version = 2; });
  add("message type 2", true, [](WirePacket& p) { p.msg_type = 2; });
  add("wrong end byte", true, [](WirePacket& p) { p.end_byte = 0; });
  add("total length past the datagram", true, [](WirePacket& p) { p.total_delta = 1; });
  add("total length one short", true, [](WirePacket& p) { p.total_delta = -1; });
  add("longer than the receive buffer", true, [](WirePacket& p) {
    p.slice = ContentSlice(kFilterOtherUuid, std::string(kFilterBuffer, 'x'));
  });

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bytes = c.packet.Bytes();
    EXPECT_EQ(Kept(bytes), c.kept);
    // The filter never drops what the receive path would take for itself.
    EXPECT_FALSE(!c.kept && JudgeAsTheReceivePathDoes(bytes).delivered);
  }
  EXPECT_TRUE(Kept(WireRequest()));
  EXPECT_TRUE(Kept(""));
}

TEST_F(OthersRecordsFilterTest, KeepsEveryTruncatedPrefixOfADroppedPacket) {
  const std::string bytes = WirePacket().Bytes();
  ASSERT_FALSE(Kept(bytes));
  for (size_t n = 0; n < bytes.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_TRUE(Kept(bytes.substr(0, n)));
  }
}

// Every byte of a dropped packet, changed: whatever the filter still drops
// is what the receive path drops too, as the first packet of a payload for
// another receiver.
TEST_F(OthersRecordsFilterTest, DropsAChangedPacketOnlyWhereTheReceivePathWould) {
  WirePacket base;
  base.extension = "e";
  const std::string bytes = base.Bytes();
  ASSERT_FALSE(Kept(bytes));
  size_t dropped = 0;
  for (size_t at = 0; at < bytes.size(); ++at) {
    for (int delta : {1, 0x80}) {
      std::string changed = bytes;
      changed[at] = static_cast<char>(static_cast<uint8_t>(changed[at]) + delta);
      SCOPED_TRACE(::testing::Message() << "byte " << at << " +" << delta);
      if (Kept(changed)) continue;
      ++dropped;
      const PathVerdict verdict = JudgeAsTheReceivePathDoes(changed);
      EXPECT_TRUE(verdict.others_first_packet);
      EXPECT_FALSE(verdict.delivered);
    }
  }
  // The payload's uuid, address, port, content and closing byte do not
  // matter, nor the UUID's closing byte and last characters.
  EXPECT_GT(dropped, 2 * (36 + 6 + 25 + 1));
}

TEST(OthersRecordsFilterBuildTest, BuildsNothingForAUuidOrDomainItCannotMatch) {
  EXPECT_TRUE(OthersRecordsFilter::Build(kFilterDomain, "short", kFilterBuffer).empty());
  EXPECT_TRUE(
      OthersRecordsFilter::Build(std::string(256, 'd'), kFilterOwnUuid, kFilterBuffer).empty());
  EXPECT_FALSE(
      OthersRecordsFilter::Build(std::string(255, 'd'), kFilterOwnUuid, kFilterBuffer).empty());
}

}  // namespace
}  // namespace kesp_receiver
}  // namespace kesp
}  // namespace qelto
