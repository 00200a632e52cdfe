/*
 * Checks the record formats from the smallest piece up: format names, UTF-8 checking, escaping and
 * Base64 first, then whole records written with AppendRecord and frames read back with
 * DecodeFrame. The sample records carry a fixed time, which lets the tests compare output with
 * literals byte for byte. AppendRecord adds to the string it is given, so the tests hand it an
 * empty one. Literals that hold a NUL take the s suffix, since a plain one would end there.
 */
#include "kesp_receive/record_format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "kesp_receiver/kesp_receiver.h"
#include "sample_record.h"

namespace qelto {
namespace kesp {
namespace tools {
namespace {

using namespace std::string_literals;

TEST(RecordFormatTest, AcceptsOnlyTheFormatNames) {
  // Each accepted name changes the value left by the step before, so a parser that returned true
  // without storing a format would fail.
  RecordFormat format = RecordFormat::kRaw;
  EXPECT_TRUE(ParseRecordFormat("text", &format));
  EXPECT_EQ(format, RecordFormat::kText);
  EXPECT_TRUE(ParseRecordFormat("json", &format));
  EXPECT_EQ(format, RecordFormat::kJson);
  EXPECT_TRUE(ParseRecordFormat("raw", &format));
  EXPECT_EQ(format, RecordFormat::kRaw);
  EXPECT_TRUE(ParseRecordFormat("framed", &format));
  EXPECT_EQ(format, RecordFormat::kFramed);
  // Matching is exact: no case folding, no trimming, and no known name with a letter added.
  for (const char* bad : {"", "Text", "jsonl", " raw"}) {
    EXPECT_FALSE(ParseRecordFormat(bad, &format)) << bad;
  }
}

TEST(RecordFormatTest, TellsWellFormedUtf8FromEverythingElse) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii\n\t", true},
      {"\0 inside"s, true},         // U+0000 is a character like any other
      {"caf\xC3\xA9", true},        // U+00E9
      {"\xE2\x82\xAC", true},       // U+20AC
      {"\xF0\x9F\x98\x80", true},   // U+1F600
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF, the last code point
      {"\xED\x9F\xBF", true},       // U+D7FF, just below the surrogates
      {"\x80", false},              // continuation byte without a lead
      {"\xC3", false},              // sequence cut short at the end
      {"\xC3(", false},             // lead followed by a non-continuation
      {"\xC0\xAF", false},          // overlong '/'
      {"\xC1\xBF", false},          // overlong, the other impossible lead
      {"\xE0\x80\xAF", false},      // overlong three-byte form
      {"\xF0\x80\x80\xAF", false},  // overlong four-byte form
      {"\xED\xA0\x80", false},      // U+D800, a surrogate
      {"\xF4\x90\x80\x80", false},  // U+110000, past the last code point
      {"\xF5\x80\x80\x80", false},  // lead byte that never occurs
      {"\xFF", false},              // likewise
      {"ok \xE2\x82", false},       // truncated three-byte sequence
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsValidUtf8(c.bytes), c.valid) << EscapeText(c.bytes);
  }
}

TEST(RecordFormatTest, TextEscapingKeepsEveryRecordOnOneLine) {
  struct Case {
    std::string bytes;
    std::string line;
  };
  // Escaping goes by character, not by byte alone: U+0085 is well-formed UTF-8 but a control, so
  // both its bytes become hex, while U+00A0 with the same lead byte is kept. Doubling the
  // backslash keeps a typed \n apart from an escaped newline.
  const Case cases[] = {
      {"hello world", "hello world"},
      {"a\nb", "a\\nb"},
      {"tab\there", "tab\\there"},
      {"cr\r", "cr\\r"},
      {"back\\slash", "back\\\\slash"},
      {"\0"s, "\\x00"},
      {"\x1B[31mred", "\\x1B[31mred"},  // a terminal escape is defused
      {"\x7F", "\\x7F"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},      // valid UTF-8 passes through
      {"\xC2\x85", "\\xC2\\x85"},          // U+0085, a C1 control
      {"\xC2\xA0", "\xC2\xA0"},            // U+00A0, not a control
      {"bad \xFF\xC3", "bad \\xFF\\xC3"},  // bytes that are no UTF-8
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeText(c.bytes), c.line);
  }
}

TEST(RecordFormatTest, TextLineNeverHoldsAControlByteWhateverTheInput) {
  // In rising order no lead byte is followed by a continuation byte (0xC2 is followed by 0xC3), so
  // 0x80 to 0xFF are all malformed UTF-8 here.
  std::string every_byte;
  for (int i = 0; i < 256; ++i) every_byte += static_cast<char>(i);
  std::string line;
  AppendRecord(RecordFormat::kText, RecordFromTheNetwork(every_byte), &line);
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  line.pop_back();
  for (char c : line) {
    // Where char is signed, 0x80 and above would be negative and fail the comparison with 0x20,
    // hence the cast.
    unsigned char byte = static_cast<unsigned char>(c);
    EXPECT_TRUE(byte >= 0x20 && byte != 0x7F) << static_cast<int>(byte);
  }
}

TEST(RecordFormatTest, Base64MatchesTheStandardVectors) {
  // RFC 4648, section 10.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xFF\xFE\0"s, "//4A"},
  };
  // The last case reaches the end of the alphabet: FF FE 00 splits into the six-bit values 63, 63,
  // 56 and 0, which give //4A.
  for (const auto& c : cases) EXPECT_EQ(Base64Encode(c.first), c.second) << c.first;
}

TEST(RecordFormatTest, JsonStringEscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(JsonString(""), "\"\"");
  EXPECT_EQ(JsonString("say \"hi\""), "\"say \\\"hi\\\"\"");
  EXPECT_EQ(JsonString("a\\b"), "\"a\\\\b\"");
  EXPECT_EQ(JsonString("l1\nl2\tt\r"), "\"l1\\nl2\\tt\\r\"");
  EXPECT_EQ(JsonString("\0\x1F"s), "\"\\u0000\\u001F\"");
  // 0x7F stays as it is, unlike in a text line, because JSON requires escapes only for controls
  // below 0x20.
  EXPECT_EQ(JsonString("caf\xC3\xA9 \x7F"), "\"caf\xC3\xA9 \x7F\"");
}

const std::chrono::system_clock::time_point kSomeTime = SampleLastPacketTime();

// The output of a record read back from frames, which has no origin.
std::string Format(RecordFormat format, const std::string& bytes) {
  std::string out;
  AppendRecord(format, RecordWithoutOrigin(bytes), &out);
  return out;
}

TEST(RecordFormatTest, EveryFormatOfOneRecord) {
  struct Case {
    RecordFormat format;
    std::string bytes;
    std::string out;
  };
  // The text line escapes the record's own newline, then ends with a real one; a dash stands in
  // for the sender. JSON counts len in bytes before escaping and turns to base64 when the bytes
  // are no UTF-8. A frame is a four-byte length and an eight-byte time, both high byte first, then
  // the payload. Its literal is split after \x46 because the a that follows would be read as
  // another hex digit.
  const Case cases[] = {
      {RecordFormat::kText, "hi\n", "2024-01-02T03:04:05.000006Z - hi\\n\n"},
      {RecordFormat::kText, "", "2024-01-02T03:04:05.000006Z - \n"},
      {RecordFormat::kJson, "hi\n",
       "{\"time\":\"2024-01-02T03:04:05.000006Z\",\"len\":3,\"text\":\"hi\\n\"}\n"},
      {RecordFormat::kJson, "\xFF\0"s,
       "{\"time\":\"2024-01-02T03:04:05.000006Z\",\"len\":2,\"base64\":\"/wA=\"}\n"},
      {RecordFormat::kRaw, "\0\n\xFF tail"s, "\0\n\xFF tail"s},
      // Length 3, then 1704164645000006 us = 0x00060DEDC04DD346.
      {RecordFormat::kFramed, "a\0b"s,
       "\0\0\0\x03\x00\x06\x0D\xED\xC0\x4D\xD3\x46"
       "a\0b"s},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Format(c.format, c.bytes), c.out) << EscapeText(c.out);
  }
}

TEST(RecordFormatTest, LinesSayWhereAndWhenARecordCameFrom) {
  // The parameter is a plain function pointer, so the lambdas passed in cannot capture anything.
  auto with = [](void (*change)(ReceivedRecord*)) {
    ReceivedRecord record = RecordFromTheNetwork("disk full");
    change(&record);
    return record;
  };
  const std::string json_origin =
      "{\"time\":\"2024-01-02T03:04:05.000006Z\",\"first_time\":\"2024-01-02T03:04:04.998506Z\","
      "\"sender\":\"10.0.0.2:18900\",\"source\":";
  struct Case {
    RecordFormat format;
    ReceivedRecord record;
    std::string out;
  };
  // In the uuid with odd bytes, text escaping doubles the backslash and JSON escaping doubles both
  // again, four in all, while the quote gains one from JSON. 0xFF becomes \xFF and then \\xFF.
  const Case cases[] = {
      {RecordFormat::kText, RecordFromTheNetwork("disk full"),
       "2024-01-02T03:04:05.000006Z 10.0.0.2:18900 disk full\n"},
      {RecordFormat::kJson, RecordFromTheNetwork("disk full"),
       json_origin + "\"10.0.0.2:41234\",\"uuid\":\"0f8e2d1c-3b4a-4c5d-9e6f-7a8b9c0d1e2f\","
                     "\"packets\":3,\"repaired\":true,\"len\":9,\"text\":\"disk full\"}\n"},
      // No source address reported: null, not an empty address.
      {RecordFormat::kJson, with([](ReceivedRecord* r) {
         // The port stays at 41234, so the empty address alone makes the source null.
         r->source_ip.clear();
         r->repaired = false;
         r->packets = 1;
         r->payload_uuid = "u";
       }),
       json_origin + "null,\"uuid\":\"u\",\"packets\":1,\"repaired\":false,\"len\":9,"
                     "\"text\":\"disk full\"}\n"},
      // A sender's uuid of any bytes is escaped as a text line, then as JSON.
      {RecordFormat::kJson, with([](ReceivedRecord* r) { r->payload_uuid = "a\"b\\c\xFF\n"; }),
       json_origin + "\"10.0.0.2:41234\",\"uuid\":\"a\\\"b\\\\\\\\c\\\\xFF\\\\n\","
                     "\"packets\":3,\"repaired\":true,\"len\":9,\"text\":\"disk full\"}\n"},
      // The framed header keeps the last packet's time; raw stays the bytes.
      {RecordFormat::kFramed, RecordFromTheNetwork("ab"),
       "\0\0\0\x02\x00\x06\x0D\xED\xC0\x4D\xD3\x46"
       "ab"s},
      {RecordFormat::kRaw, RecordFromTheNetwork("ab"), "ab"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendRecord(c.format, c.record, &out);
    EXPECT_EQ(out, c.out) << EscapeText(c.out);
  }
}

TEST(RecordFormatTest, CopyOfAViewReplacesEveryFieldOfTheRecordBefore) {
  // This record has a long payload, a source, three packets and the repaired flag, so a value left
  // over from it would show below.
  ReceivedRecord record = RecordFromTheNetwork(std::string(5000, 'x'));
  kesp_receiver::KespRecordView view;
  view.content = "short";
  view.sender_ip = "192.168.1.7";
  view.sender_port = 7;
  view.payload_uuid = "v";
  // Both times differ from the two already in the record and from each other, so a skipped or
  // swapped time is caught.
  view.first_packet_time = kSomeTime - std::chrono::seconds(1);
  view.last_packet_time = kSomeTime + std::chrono::seconds(1);
  view.packets = 1;
  CopyRecord(view, &record);
  EXPECT_EQ(record.bytes, "short");
  EXPECT_EQ(record.sender_ip, "192.168.1.7");
  EXPECT_EQ(record.sender_port, 7);
  EXPECT_EQ(record.source_ip, "");  // none reported this time
  EXPECT_EQ(record.source_port, 0);
  EXPECT_EQ(record.payload_uuid, "v");
  EXPECT_EQ(record.first_packet, view.first_packet_time);
  EXPECT_EQ(record.received, view.last_packet_time);
  EXPECT_EQ(record.packets, 1u);
  EXPECT_FALSE(record.repaired);
}

TEST(RecordFormatTest, FramesReadBackEveryRecordByteExact) {
  // The 70000 bytes make a length of 0x11170, which needs a third length byte; the other payloads
  // cover no content and binary content.
  const std::string records[] = {"", "one", "\0\xFF\n"s, std::string(70000, 'x')};
  std::string stream;
  for (const std::string& record : records) stream += Format(RecordFormat::kFramed, record);
  size_t pos = 0;
  for (const std::string& record : records) {
    ReceivedRecord back;
    size_t used = 0;
    // Stops the test on failure, because the next position depends on used. Each frame takes 12
    // header bytes plus its payload, 70054 bytes for the four.
    ASSERT_EQ(DecodeFrame(stream.data() + pos, stream.size() - pos, &back, &used),
              FrameStatus::kFrame);
    EXPECT_EQ(back.bytes, record);
    EXPECT_EQ(back.received, kSomeTime);
    pos += used;
  }
  EXPECT_EQ(pos, stream.size());
}

TEST(RecordFormatTest, EveryCutOfAFrameIsIncompleteAndAHugeLengthIsDamage) {
  const std::string frame = Format(RecordFormat::kFramed, "hello");
  // With 12 header bytes and 5 of payload, the cuts run from 0 to 16 bytes and fall in the length,
  // in the time, right after the header and in the payload.
  for (size_t len = 0; len < frame.size(); ++len) {
    ReceivedRecord back;
    size_t used = 0;
    EXPECT_EQ(DecodeFrame(frame.data(), len, &back, &used), FrameStatus::kIncomplete) << len;
  }
  std::string huge = frame;
  // The first byte is the highest of the length, which becomes 0x40000005. If that counted as
  // incomplete, a reader would go on waiting for a gigabyte of payload.
  huge[0] = '\x40';  // 1 GiB and more
  ReceivedRecord back;
  size_t used = 0;
  EXPECT_EQ(DecodeFrame(huge.data(), huge.size(), &back, &used), FrameStatus::kDamaged);
}

}  // namespace
}  // namespace tools
}  // namespace kesp
}  // namespace qelto
