#include "sink/raw_socket/protocol/raw_socket_protocol.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace qelto {
namespace kesp {
namespace {

using testing::LogCapture;

const std::string kUuid = "0f8e2d4c-1a3b-4c5d-9e7f-123456789abc";

std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  for (int value : values) bytes.push_back(static_cast<char>(value));
  return bytes;
}

// Domain "default", address 10.0.0.1 port 18900, packet 2 of 3, slice "hello".
// Offsets: 42 domain_name_len, 50 ip, 56 pack_id, 60 extend_len, 62 data_len,
// 64 slice, 69 end byte; 71 bytes in all.
const std::string kNormalPacket =
    Bytes({0xAB, 0xBA, 0x01, 0x00, 0x00, 0x47}) + kUuid + Bytes({0x07}) + "default" +
    Bytes({0x0A, 0x00, 0x00, 0x01, 0x49, 0xD4, 0x00, 0x02, 0x00, 0x03, 0x00, 0x00, 0x00, 0x05}) +
    "hello" + Bytes({0x16, 0x00});

// Same header fields, asking for packets 7 and 300.
// Offsets: 42 domain_name_len, 50 ip, 56 count, 57 ids, 61 extend_len,
// 63 end byte; 65 bytes in all.
const std::string kRequestPacket = Bytes({0xAB, 0xBA, 0x01, 0x01, 0x00, 0x41}) + kUuid +
                                   Bytes({0x07}) + "default" +
                                   Bytes({0x0A, 0x00, 0x00, 0x01, 0x49, 0xD4, 0x02, 0x00, 0x07,
                                          0x01, 0x2C, 0x00, 0x00, 0x16, 0x00});

// The smallest normal packet: no domain name, empty slice; 59 bytes.
const std::string kMinimalNormalPacket =
    Bytes({0xAB, 0xBA, 0x01, 0x00, 0x00, 0x3B}) + kUuid +
    Bytes({0x00, 0x0A, 0x00, 0x00, 0x01, 0x49, 0xD4, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
           0x16, 0x00});

// Mutation helpers for corrupt inputs.
std::string SetByte(std::string bytes, size_t at, int value) {
  bytes.at(at) = static_cast<char>(value);
  return bytes;
}

std::string SetU16(std::string bytes, size_t at, int value) {
  bytes.at(at) = static_cast<char>(value >> 8);
  bytes.at(at + 1) = static_cast<char>(value & 0xFF);
  return bytes;
}

std::string SetTotalLen(const std::string& bytes, size_t total) { return SetU16(bytes, 4, total); }

std::string Cut(const std::string& bytes, size_t len) { return bytes.substr(0, len); }

std::string Insert(std::string bytes, size_t at, const std::string& extra) {
  return bytes.insert(at, extra);
}

// A datagram holding exactly `bytes`, so a read past them is caught by
// AddressSanitizer.  No bytes give a datagram without a buffer.
std::shared_ptr<RawData> Datagram(const std::string& bytes) {
  auto datagram = std::make_shared<RawData>(static_cast<int32_t>(bytes.size()));
  if (!bytes.empty()) std::memcpy(datagram->data.get(), bytes.data(), bytes.size());
  datagram->SetLen(static_cast<int32_t>(bytes.size()));
  return datagram;
}

std::string PacketBytes(const RawSocketData& record) {
  return std::string(record.raw_data->data.get(), record.raw_data->len);
}

std::string SliceOf(const RawSocketNormalData& record) {
  return std::string(record.data, record.data_len);
}

// Bytes that include the end and closing byte values, so a parser that looked
// for them inside a slice would stumble.
std::string PatternBytes(size_t n) {
  std::string bytes(n, '\0');
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 7) % 256);
  return bytes;
}

class RawSocketProtocolTest : public ::testing::Test {
 protected:
  // A normal record as the splitter hands it over: `slice` must outlive the
  // build.
  static std::shared_ptr<RawSocketNormalData> NormalRecord(std::string& slice) {
    auto record = std::make_shared<RawSocketNormalData>();
    record->uuid = kUuid;
    record->domain_name = "default";
    record->ip = "10.0.0.1";
    record->port = 18900;
    record->pack_id = 2;
    record->pack_num = 3;
    record->data = &slice[0];
    record->data_len = static_cast<uint16_t>(slice.size());
    return record;
  }

  static std::shared_ptr<RawSocketRequestData> RequestRecord(std::vector<uint16_t> ids) {
    auto record = std::make_shared<RawSocketRequestData>();
    record->uuid = kUuid;
    record->domain_name = "default";
    record->ip = "10.0.0.1";
    record->port = 18900;
    record->pack_ids = std::move(ids);
    return record;
  }

  std::shared_ptr<RawSocketNormalData> ParseNormal(const std::string& bytes) {
    return std::dynamic_pointer_cast<RawSocketNormalData>(protocol_.ParseData(Datagram(bytes)));
  }

  std::shared_ptr<RawSocketRequestData> ParseRequest(const std::string& bytes) {
    return std::dynamic_pointer_cast<RawSocketRequestData>(protocol_.ParseData(Datagram(bytes)));
  }

  RawSocketProtocol protocol_;
  LogCapture capture_;
};

void ExpectHeaderOfHandWrittenPackets(const RawSocketData& record) {
  EXPECT_EQ(record.version_id, 1);
  EXPECT_EQ(record.uuid, kUuid);
  EXPECT_EQ(record.domain_name, "default");
  EXPECT_EQ(record.ip, "10.0.0.1");
  EXPECT_EQ(record.port, 18900);
}

TEST_F(RawSocketProtocolTest, BuildsNormalPacketByteForByte) {
  std::string slice = "hello";
  auto record = NormalRecord(slice);
  ASSERT_TRUE(protocol_.BuildNormalData(record));

  EXPECT_EQ(PacketBytes(*record), kNormalPacket);
  // The buffer is exactly the packet, and the slice now lives in it.
  EXPECT_EQ(record->raw_data->size, 71);
  EXPECT_EQ(record->raw_data->len, 71);
  EXPECT_EQ(record->data, record->raw_data->data.get() + 64);
  EXPECT_EQ(record->data_len, 5);
  EXPECT_TRUE(capture_.Messages().empty());
}

TEST_F(RawSocketProtocolTest, BuildsRequestPacketByteForByte) {
  auto record = RequestRecord({7, 300});
  ASSERT_TRUE(protocol_.BuildRequestData(record));

  EXPECT_EQ(PacketBytes(*record), kRequestPacket);
  EXPECT_EQ(record->raw_data->size, 65);
  EXPECT_TRUE(capture_.Messages().empty());
}

TEST_F(RawSocketProtocolTest, BuilderWritesTheRecordsVersion) {
  std::string slice = "hello";
  auto normal = NormalRecord(slice);
  normal->version_id = 0;
  ASSERT_TRUE(protocol_.BuildNormalData(normal));
  EXPECT_EQ(PacketBytes(*normal), SetByte(kNormalPacket, 2, 0));

  auto request = RequestRecord({7, 300});
  request->version_id = 7;
  ASSERT_TRUE(protocol_.BuildRequestData(request));
  EXPECT_EQ(PacketBytes(*request), SetByte(kRequestPacket, 2, 7));
}

TEST_F(RawSocketProtocolTest, ParsesHandWrittenNormalPacket) {
  auto record = ParseNormal(kNormalPacket);
  ASSERT_NE(record, nullptr);
  ExpectHeaderOfHandWrittenPackets(*record);
  EXPECT_EQ(record->msg_type, 0);
  EXPECT_EQ(record->pack_id, 2);
  EXPECT_EQ(record->pack_num, 3);
  EXPECT_EQ(SliceOf(*record), "hello");
  EXPECT_TRUE(capture_.Messages().empty());
}

TEST_F(RawSocketProtocolTest, ParsedSliceSharesTheDatagramWithoutCopying) {
  std::shared_ptr<RawData> datagram = Datagram(kNormalPacket);
  auto record = std::dynamic_pointer_cast<RawSocketNormalData>(protocol_.ParseData(datagram));
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->raw_data, datagram);
  EXPECT_EQ(record->data, datagram->data.get() + 64);
}

TEST_F(RawSocketProtocolTest, ParsesHandWrittenRequest) {
  std::shared_ptr<RawData> datagram = Datagram(kRequestPacket);
  auto record = std::dynamic_pointer_cast<RawSocketRequestData>(protocol_.ParseData(datagram));
  ASSERT_NE(record, nullptr);
  ExpectHeaderOfHandWrittenPackets(*record);
  EXPECT_EQ(record->msg_type, 1);
  EXPECT_EQ(record->pack_ids, (std::vector<uint16_t>{7, 300}));
  EXPECT_EQ(record->raw_data, datagram);  // for where it came from
}

TEST_F(RawSocketProtocolTest, NormalRecordSurvivesBuildAndParse) {
  struct Case {
    uint8_t version_id;
    std::string domain_name;
    std::string ip;
    uint16_t port;
    uint16_t pack_id;
    uint16_t pack_num;
    size_t slice_len;
  };
  const Case kCases[] = {
      {1, "default", "192.168.1.5", 18900, 0, 1, 1},
      {1, "default", "100.99.109.250", 18900, 0, 1, 2},  // every width of a part
      {0, "", "0.0.0.0", 0, 0, 1, 0},                    // smallest packet
      {1, std::string(255, 'd'), "255.255.255.255", 65535, 65535, 65535, 40000},
      {1, std::string(255, 'd'), "10.0.0.1", 1, 9, 10, 65535 - 59 - 255},  // 65535 bytes
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.slice_len);
    std::string slice = PatternBytes(c.slice_len);
    auto record = NormalRecord(slice);
    record->version_id = c.version_id;
    record->domain_name = c.domain_name;
    record->ip = c.ip;
    record->port = c.port;
    record->pack_id = c.pack_id;
    record->pack_num = c.pack_num;
    ASSERT_TRUE(protocol_.BuildNormalData(record));

    auto parsed = ParseNormal(PacketBytes(*record));
    ASSERT_NE(parsed, nullptr);
    EXPECT_EQ(parsed->version_id, c.version_id);
    EXPECT_EQ(parsed->uuid, kUuid);
    EXPECT_EQ(parsed->domain_name, c.domain_name);
    EXPECT_EQ(parsed->ip, c.ip);
    EXPECT_EQ(parsed->port, c.port);
    EXPECT_EQ(parsed->pack_id, c.pack_id);
    EXPECT_EQ(parsed->pack_num, c.pack_num);
    EXPECT_EQ(SliceOf(*parsed), slice);
  }
  EXPECT_TRUE(capture_.Messages().empty());
}

TEST_F(RawSocketProtocolTest, RequestSurvivesBuildAndParseWithIdsInOrder) {
  std::vector<uint16_t> most_ids;
  for (uint16_t id = 0; id < 255; ++id) most_ids.push_back(static_cast<uint16_t>(254 - id));
  const std::vector<std::vector<uint16_t>> kCases = {
      {},
      {0, 65535, 1, 256, 0x1600},  // 0x1600 would read as an end byte
      most_ids,
  };
  for (const std::vector<uint16_t>& ids : kCases) {
    SCOPED_TRACE(ids.size());
    auto record = RequestRecord(ids);
    record->domain_name = std::string(255, 'd');
    ASSERT_TRUE(protocol_.BuildRequestData(record));

    auto parsed = ParseRequest(PacketBytes(*record));
    ASSERT_NE(parsed, nullptr);
    EXPECT_EQ(parsed->pack_ids, ids);
    EXPECT_EQ(parsed->domain_name, record->domain_name);
    EXPECT_EQ(parsed->ip, "10.0.0.1");
  }
}

TEST_F(RawSocketProtocolTest, AcceptsTheSmallestPackets) {
  auto normal = ParseNormal(kMinimalNormalPacket);
  ASSERT_NE(normal, nullptr);
  EXPECT_EQ(normal->data_len, 0);
  EXPECT_EQ(normal->domain_name, "");

  // A request naming no packet, without a domain name.
  auto request_record = RequestRecord({});
  request_record->domain_name.clear();
  ASSERT_TRUE(protocol_.BuildRequestData(request_record));
  ASSERT_EQ(request_record->raw_data->len, 54);
  auto request = ParseRequest(PacketBytes(*request_record));
  ASSERT_NE(request, nullptr);
  EXPECT_TRUE(request->pack_ids.empty());
  EXPECT_TRUE(capture_.Messages().empty());
}

TEST_F(RawSocketProtocolTest, IgnoresBytesBeyondTheTotalLength) {
  auto normal = ParseNormal(kNormalPacket + "trailing");
  ASSERT_NE(normal, nullptr);
  EXPECT_EQ(SliceOf(*normal), "hello");
  auto request = ParseRequest(kRequestPacket + "trailing");
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->pack_ids, (std::vector<uint16_t>{7, 300}));
}

TEST_F(RawSocketProtocolTest, SkipsTheExtension) {
  const std::string extension = Bytes({0x16, 0x00, 0xFF});
  auto normal = ParseNormal(
      SetTotalLen(SetU16(Insert(kNormalPacket, 62, extension), 60, 3), kNormalPacket.size() + 3));
  ASSERT_NE(normal, nullptr);
  ExpectHeaderOfHandWrittenPackets(*normal);
  EXPECT_EQ(normal->pack_id, 2);
  EXPECT_EQ(normal->pack_num, 3);
  EXPECT_EQ(SliceOf(*normal), "hello");

  auto request = ParseRequest(
      SetTotalLen(SetU16(Insert(kRequestPacket, 63, extension), 61, 3), kRequestPacket.size() + 3));
  ASSERT_NE(request, nullptr);
  ExpectHeaderOfHandWrittenPackets(*request);
  EXPECT_EQ(request->pack_ids, (std::vector<uint16_t>{7, 300}));
}

TEST_F(RawSocketProtocolTest, AcceptsVersionZero) {
  auto normal = ParseNormal(SetByte(kNormalPacket, 2, 0));
  ASSERT_NE(normal, nullptr);
  EXPECT_EQ(normal->version_id, 0);
  auto request = ParseRequest(SetByte(kRequestPacket, 2, 0));
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->version_id, 0);
}

struct MalformedCase {
  std::string bytes;
  std::string message;
  ParseRefusal refusal;
};

TEST_F(RawSocketProtocolTest, RefusesMalformedPacketsWithTheirMessage) {
  const std::string n = "RawSocketProtocol::ParseNormalData ";
  const std::string r = "RawSocketProtocol::ParseRequestData ";
  const MalformedCase kCases[] = {
      // No buffer at all.
      {"", "RawSocketProtocol::ParseData buffer is null", ParseRefusal::kNoBuffer},
      // Too short to hold a total length.
      {Cut(kNormalPacket, 5), "RawSocketProtocol::ParseData total_data_len is less 5",
       ParseRefusal::kTooShort},
      // Wrong first, then wrong second header byte.
      {SetByte(kNormalPacket, 0, 0xAC), "RawSocketProtocol::ParseData header is wrong 172 186",
       ParseRefusal::kBadHeader},
      {SetByte(kNormalPacket, 1, 0x00), "RawSocketProtocol::ParseData header is wrong 171 0",
       ParseRefusal::kBadHeader},
      // A version from the future.
      {SetByte(kNormalPacket, 2, 2), "RawSocketProtocol::ParseData version_id is wrong  2",
       ParseRefusal::kBadVersion},
      // Neither normal data nor request.
      {SetByte(kNormalPacket, 3, 2), "RawSocketProtocol::ParseData msg_type 2 error",
       ParseRefusal::kBadMsgType},

      // 58 bytes cannot hold a normal packet.
      {SetTotalLen(Cut(kMinimalNormalPacket, 58), 58),
       n + "data_total_len 58 wrong. buffer_total_len 58", ParseRefusal::kBadTotalLength},
      // The datagram lost its last byte.
      {Cut(kNormalPacket, 70), n + "data_total_len 71 wrong. buffer_total_len 70",
       ParseRefusal::kBadTotalLength},
      // The end byte is the closing byte's value.
      {SetByte(kNormalPacket, 69, 0x00), n + "end check 0 is not 0x16", ParseRefusal::kBadEndByte},
      // The domain name would run past the total length.
      {SetByte(kNormalPacket, 42, 29), n + "domain_name_len too long 29",
       ParseRefusal::kDomainTooLong},
      // The domain name ends at the total length: the address is cut off.
      {SetByte(kNormalPacket, 42, 28), n + "extend_len too long 0",
       ParseRefusal::kExtensionTooLong},
      // extend_len is the last two bytes (0x16 0x00), leaving no room.
      {SetByte(kNormalPacket, 42, 16), n + "extend_len too long 5632",
       ParseRefusal::kExtensionTooLong},
      // extend_len's second byte would be at the total length.
      {SetByte(kNormalPacket, 42, 17), n + "extend_len too long 0",
       ParseRefusal::kExtensionTooLong},
      // The extension would cover everything up to the total length.
      {SetU16(kNormalPacket, 60, 9), n + "extend_len too long 9", ParseRefusal::kExtensionTooLong},
      // The extension leaves one byte: data_len is cut off.
      {SetU16(kNormalPacket, 60, 8), n + "data_len too long 0", ParseRefusal::kDataTooLong},
      // data_len is read from the end and closing bytes.
      {SetU16(kNormalPacket, 60, 7), n + "data_len too long 5632", ParseRefusal::kDataTooLong},
      // The slice would reach the total length.
      {SetU16(kNormalPacket, 62, 7), n + "data_len too long 7", ParseRefusal::kDataTooLong},

      // 53 bytes cannot hold a request.
      {SetTotalLen(Cut(kRequestPacket, 53), 53), r + "data_total_len 53 error",
       ParseRefusal::kBadTotalLength},
      // The datagram lost its last byte.
      {Cut(kRequestPacket, 64), r + "data_total_len 65 error", ParseRefusal::kBadTotalLength},
      // The end byte is wrong.
      {SetByte(kRequestPacket, 63, 0x00), r + "check data is not 0x16.data_total_len 65",
       ParseRefusal::kBadEndByte},
      // The domain name would run past the total length.
      {SetByte(kRequestPacket, 42, 23), r + "domain_name_len too long 23",
       ParseRefusal::kDomainTooLong},
      // The count byte would be at the total length.
      {SetByte(kRequestPacket, 42, 16), r + "pack_num too long 0", ParseRefusal::kDataTooLong},
      // The count is read from the end byte: 22 ids do not fit.
      {SetByte(kRequestPacket, 42, 14), r + "pack_num too long 22", ParseRefusal::kDataTooLong},
      // Four ids would reach the total length.
      {SetByte(kRequestPacket, 56, 4), r + "pack_num too long 4", ParseRefusal::kDataTooLong},
      // Three ids leave one byte: extend_len is cut off.
      {SetByte(SetByte(kRequestPacket, 42, 8), 57, 3), r + "extend_len too long 0",
       ParseRefusal::kExtensionTooLong},
      // The extension would cover everything up to the total length.
      {SetU16(kRequestPacket, 61, 2), r + "extend_len too long 2", ParseRefusal::kExtensionTooLong},
  };
  for (const MalformedCase& c : kCases) {
    capture_.Clear();
    ParseRefusal refusal = ParseRefusal::kNone;
    EXPECT_EQ(protocol_.ParseData(Datagram(c.bytes), &refusal), nullptr) << c.message;
    EXPECT_EQ(refusal, c.refusal) << c.message;
    EXPECT_EQ(capture_.Messages(), std::vector<std::string>{c.message});
    // The receive path's form refuses what it is given alike.
    const std::shared_ptr<RawData> datagram = Datagram(c.bytes);
    if (datagram == nullptr || !RawSocketProtocol::IsNormalData(*datagram)) continue;
    capture_.Clear();
    RawSocketNormalData record;
    EXPECT_FALSE(protocol_.ParseNormalDataInto(datagram, &record, &refusal)) << c.message;
    EXPECT_EQ(refusal, c.refusal) << c.message;
    EXPECT_EQ(capture_.Messages(), std::vector<std::string>{c.message});
  }
}

// One record parsed into again and again, as the receive path does: each
// parse gives what ParseData gives, whatever the record held before.
TEST_F(RawSocketProtocolTest, ParsingIntoAReusedRecordGivesWhatParseDataGives) {
  const std::string long_domain =
      Insert(SetByte(kNormalPacket, 42, 7 + 200), 50, std::string(200, 'x'));
  RawSocketNormalData record;
  for (const std::string& packet :
       {SetTotalLen(long_domain, long_domain.size()), kMinimalNormalPacket, kNormalPacket}) {
    const std::shared_ptr<RawData> datagram = Datagram(packet);
    ASSERT_TRUE(RawSocketProtocol::IsNormalData(*datagram));
    ParseRefusal refusal = ParseRefusal::kBadHeader;
    ASSERT_TRUE(protocol_.ParseNormalDataInto(datagram, &record, &refusal));
    EXPECT_EQ(refusal, ParseRefusal::kNone);
    auto expected = std::dynamic_pointer_cast<RawSocketNormalData>(protocol_.ParseData(datagram));
    ASSERT_NE(expected, nullptr);
    EXPECT_EQ(record.version_id, expected->version_id);
    EXPECT_EQ(record.msg_type, expected->msg_type);
    EXPECT_EQ(record.uuid, expected->uuid);
    EXPECT_EQ(record.domain_name, expected->domain_name);
    EXPECT_EQ(record.ip, expected->ip);
    EXPECT_EQ(record.port, expected->port);
    EXPECT_EQ(record.pack_id, expected->pack_id);
    EXPECT_EQ(record.pack_num, expected->pack_num);
    EXPECT_EQ(SliceOf(record), SliceOf(*expected));
    EXPECT_EQ(record.data, expected->data);
    EXPECT_EQ(record.raw_data, datagram);
  }
  EXPECT_FALSE(RawSocketProtocol::IsNormalData(*Datagram(kRequestPacket)));
  EXPECT_TRUE(capture_.Messages().empty());
}

TEST_F(RawSocketProtocolTest, ReportsNoRefusalForPacketsItParses) {
  for (const std::string& packet : {kNormalPacket, kRequestPacket}) {
    ParseRefusal refusal = ParseRefusal::kBadHeader;
    EXPECT_NE(protocol_.ParseData(Datagram(packet), &refusal), nullptr);
    EXPECT_EQ(refusal, ParseRefusal::kNone);
  }
}

TEST_F(RawSocketProtocolTest, RefusesANullDatagram) {
  EXPECT_EQ(protocol_.ParseData(nullptr), nullptr);
  EXPECT_EQ(capture_.Messages(),
            std::vector<std::string>{"RawSocketProtocol::ParseData buffer is null"});
}

TEST_F(RawSocketProtocolTest, RefusesEveryTruncatedPrefix) {
  for (const std::string& packet : {kNormalPacket, kRequestPacket}) {
    for (size_t len = 0; len < packet.size(); ++len) {
      capture_.Clear();
      EXPECT_EQ(protocol_.ParseData(Datagram(Cut(packet, len))), nullptr) << len;
      EXPECT_EQ(capture_.Messages().size(), 1u) << len;
    }
  }
}

// Each shorter packet is cut where its total length says, so a read at or past
// that length is a read past the buffer.
TEST_F(RawSocketProtocolTest, RefusesEveryShorterTotalLength) {
  for (const std::string& packet : {kNormalPacket, kRequestPacket}) {
    for (size_t total = 6; total < packet.size(); ++total) {
      capture_.Clear();
      EXPECT_EQ(protocol_.ParseData(Datagram(SetTotalLen(Cut(packet, total), total))), nullptr)
          << total;
      EXPECT_EQ(capture_.Messages().size(), 1u) << total;
    }
  }
}

// As above, but each shorter packet also ends in a valid end and closing byte,
// so the length fields' checks, not the end check, have to refuse it.  One
// byte short, a normal packet's slice may take in the end byte, which the
// length checks allow, so the loop stops two bytes short.
TEST_F(RawSocketProtocolTest, RefusesEveryShorterPacketThatEndsWell) {
  for (const std::string& packet : {kNormalPacket, kRequestPacket}) {
    for (size_t total = 6; total + 1 < packet.size(); ++total) {
      std::string bytes = SetTotalLen(Cut(packet, total), total);
      if (total >= 8) bytes = SetByte(SetByte(bytes, total - 2, 0x16), total - 1, 0x00);
      capture_.Clear();
      EXPECT_EQ(protocol_.ParseData(Datagram(bytes)), nullptr) << total;
      EXPECT_EQ(capture_.Messages().size(), 1u) << total;
    }
  }
}

TEST_F(RawSocketProtocolTest, ReadsNoFurtherThanTheBufferWhenLenExceedsIt) {
  std::shared_ptr<RawData> datagram = Datagram(Cut(kNormalPacket, 70));
  datagram->len = 1000;
  EXPECT_EQ(protocol_.ParseData(datagram), nullptr);
  EXPECT_EQ(capture_.Messages(),
            std::vector<std::string>{
                "RawSocketProtocol::ParseNormalData data_total_len 71 wrong. buffer_total_len 70"});
}

TEST_F(RawSocketProtocolTest, KindStepsRefuseADatagramWithoutTotalLength) {
  EXPECT_EQ(protocol_.ParseNormalData(Datagram(Bytes({0xAB, 0xBA}))), nullptr);
  EXPECT_EQ(protocol_.ParseRequestData(nullptr), nullptr);
  EXPECT_EQ(capture_.Messages(),
            (std::vector<std::string>{
                "RawSocketProtocol::ParseNormalData data_total_len 0 wrong. buffer_total_len 2",
                "RawSocketProtocol::ParseRequestData data_total_len 0 error"}));
}

TEST_F(RawSocketProtocolTest, BuildingARecordAgainCopiesItsOwnSlice) {
  std::string slice = "hello";
  auto record = NormalRecord(slice);
  ASSERT_TRUE(protocol_.BuildNormalData(record));
  std::shared_ptr<RawData> first = record->raw_data;
  std::weak_ptr<RawData> first_alive = first;
  first.reset();

  // The slice now lies in the first packet, which the second build replaces.
  ASSERT_TRUE(protocol_.BuildNormalData(record));
  EXPECT_TRUE(first_alive.expired());
  EXPECT_EQ(PacketBytes(*record), kNormalPacket);
  EXPECT_EQ(SliceOf(*record), "hello");
}

TEST_F(RawSocketProtocolTest, WritesEachAddressNumberIntoOneByte) {
  struct Case {
    std::string ip;
    std::string bytes;
  };
  const Case kCases[] = {
      {"10.0.0.1", Bytes({10, 0, 0, 1})},
      {"192.168.1.5", Bytes({192, 168, 1, 5})},
      {"255.255.255.255", Bytes({255, 255, 255, 255})},
      {"010.002.0.1", Bytes({10, 2, 0, 1})},                // leading zeros are decimal
      {"256.1.2.3", Bytes({0, 1, 2, 3})},                   // does not fit a byte
      {"99999999999999999999.1.2.3", Bytes({0, 1, 2, 3})},  // nor anything larger
      {"1..3.4", Bytes({1, 0, 3, 4})},                      // empty number
      {"1.2.3", Bytes({1, 2, 3, 0})},                       // missing number
      {"1.2.3.4.5", Bytes({1, 2, 3, 4})},                   // only four numbers count
      {" 1.2a.-3.+4", Bytes({0, 0, 0, 0})},                 // not digits
      {"", Bytes({0, 0, 0, 0})},
      {"localhost", Bytes({0, 0, 0, 0})},
  };
  for (const Case& c : kCases) {
    auto record = RequestRecord({});
    record->domain_name.clear();
    record->ip = c.ip;
    ASSERT_TRUE(protocol_.BuildRequestData(record)) << c.ip;
    EXPECT_EQ(PacketBytes(*record).substr(43, 4), c.bytes) << c.ip;
  }
  EXPECT_TRUE(capture_.Messages().empty());
}

TEST_F(RawSocketProtocolTest, BuildersRefuseRecordsBeyondTheFormatsLimits) {
  struct Case {
    std::function<void(RawSocketNormalData&)> change;
    std::string message;
  };
  const std::string b = "RawSocketProtocol::BuildNormalData ";
  const Case kCases[] = {
      {[](RawSocketNormalData& r) { r.uuid.pop_back(); }, b + "uuid size 35 not 36"},
      {[](RawSocketNormalData& r) { r.uuid += "0"; }, b + "uuid size 37 not 36"},
      {[](RawSocketNormalData& r) { r.uuid.clear(); }, b + "uuid size 0 not 36"},
      {[](RawSocketNormalData& r) { r.domain_name.assign(256, 'd'); },
       b + "domain_name size 256 over 255"},
      // One byte over the 16-bit total length.
      {[](RawSocketNormalData& r) {
         r.domain_name.assign(255, 'd');
         r.data_len = 65535 - 59 - 255 + 1;
       },
       b + "packet size 65536 over 65535"},
      {[](RawSocketNormalData& r) { r.data = nullptr; }, b + "data is null data_len 5"},
  };
  std::string slice(65535, 's');
  for (const Case& c : kCases) {
    capture_.Clear();
    auto record = NormalRecord(slice);
    record->data_len = 5;
    c.change(*record);
    auto previous = std::make_shared<RawData>(1);
    record->raw_data = previous;
    char* data_before = record->data;

    EXPECT_FALSE(protocol_.BuildNormalData(record)) << c.message;
    EXPECT_EQ(record->raw_data, previous) << c.message;
    EXPECT_EQ(record->data, data_before) << c.message;
    EXPECT_EQ(capture_.Messages(), std::vector<std::string>{c.message});
  }
}

TEST_F(RawSocketProtocolTest, RequestBuilderRefusesRecordsBeyondTheFormatsLimits) {
  const std::string b = "RawSocketProtocol::BuildRequestData ";
  auto too_many = RequestRecord(std::vector<uint16_t>(256, 1));
  auto bad_uuid = RequestRecord({1});
  bad_uuid->uuid = "short";
  auto long_domain = RequestRecord({1});
  long_domain->domain_name.assign(300, 'd');
  const std::pair<std::shared_ptr<RawSocketRequestData>, std::string> kCases[] = {
      {too_many, b + "pack_ids size 256 over 255"},
      {bad_uuid, b + "uuid size 5 not 36"},
      {long_domain, b + "domain_name size 300 over 255"},
  };
  for (const auto& c : kCases) {
    capture_.Clear();
    EXPECT_FALSE(protocol_.BuildRequestData(c.first)) << c.second;
    EXPECT_EQ(c.first->raw_data, nullptr) << c.second;
    EXPECT_EQ(capture_.Messages(), std::vector<std::string>{c.second});
  }
  capture_.Clear();
  EXPECT_FALSE(protocol_.BuildRequestData(nullptr));
  EXPECT_FALSE(protocol_.BuildNormalData(nullptr));
  EXPECT_EQ(capture_.Messages(),
            (std::vector<std::string>{"RawSocketProtocol::BuildRequestData record is null",
                                      "RawSocketProtocol::BuildNormalData record is null"}));
}

TEST_F(RawSocketProtocolTest, CommonHeaderIsNotWrittenIntoABufferThatCannotHoldIt) {
  auto record = RequestRecord({});  // header of 49 + 7 bytes
  record->raw_data = std::make_shared<RawData>(64);
  std::memset(record->raw_data->data.get(), 0x5A, 64);
  record->raw_data->SetLen(55);
  int offset = -1;
  protocol_.BuildCommonHeader(*record, 1, offset);
  EXPECT_EQ(offset, 0);
  EXPECT_EQ(std::string(record->raw_data->data.get(), 64), std::string(64, 0x5A));

  record->raw_data = nullptr;
  protocol_.BuildCommonHeader(*record, 1, offset);
  EXPECT_EQ(offset, 0);
  EXPECT_EQ(capture_.Messages(),
            (std::vector<std::string>{
                "RawSocketProtocol::BuildCommonHeader len 55 does not fit header 56",
                "RawSocketProtocol::BuildCommonHeader raw_data is null"}));
}

TEST_F(RawSocketProtocolTest, CommonHeaderEndsAfterThePort) {
  auto record = RequestRecord({});
  record->raw_data = std::make_shared<RawData>(56);
  record->raw_data->SetLen(56);
  int offset = 0;
  protocol_.BuildCommonHeader(*record, 1, offset);
  EXPECT_EQ(offset, 56);
  EXPECT_EQ(PacketBytes(*record), SetTotalLen(Cut(kRequestPacket, 56), 56));
}

}  // namespace
}  // namespace kesp
}  // namespace qelto
