/*
 * Pins down the byte layout of a log content message, comparing what is encoded and decoded with
 * bytes put together by the small field builders below. The tests go from Encode through round
 * trips to Decode on payloads with an unusual order, foreign tags, cut ends or wrong lengths.
 * Others cover DecodeView, which leaves the content in the payload, and StartsAsAddressedToOther,
 * which judges raw bytes without a message object. Array new is replaced for the whole program so
 * that one test can measure what a refused length allocates.
 */
#include "sink/messages/log_content_message.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sink/messages/heartbeat_message.h"
#include "sink/messages/message_test_bytes.h"
#include "support/log_capture.h"

namespace {

// Largest array allocation since the last reset: shows that a content length
// read from a payload is checked before anything of that size is allocated.
std::atomic<size_t> g_largest_array_new{0};

}  // namespace

// Replacing the global array form catches allocations made inside the code under test as well. The
// strings of the tests use the plain form of new through std::allocator and so do not disturb the
// figure.
void* operator new[](std::size_t size) {
  size_t seen = g_largest_array_new.load();
  // A failed exchange reloads seen, so the loop ends once this size is stored or another thread
  // has stored one at least as large.
  while (size > seen && !g_largest_array_new.compare_exchange_weak(seen, size)) {
  }
  // malloc(0) may return null, which would look like exhausted memory, so at least one byte is
  // asked for.
  if (void* block = std::malloc(size > 0 ? size : 1)) return block;
  throw std::bad_alloc();
}
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }

namespace qelto {
namespace kesp {
namespace {

using testing::Hex;
using testing::LogCapture;
using testing::Padded;
using testing::SetText;

const std::string kContentUuid = testing::kTestUuid;
const std::string kOtherUuid = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// The UUID field as the encoder writes it: tag, length 37, text and zero.
std::string UuidField(const std::string& uuid) { return Hex("04 25") + Padded(uuid, 37); }

std::string TypeField(const char* type_hex) { return Hex(std::string("01 01 ") + type_hex); }

// A content field with its four-byte little-endian length.
std::string ContentField(const std::string& content) {
  const uint32_t n = static_cast<uint32_t>(content.size());
  std::string out = Hex("08");
  // Lowest byte first: 70000 is 0x00011170 and goes out as 70 11 01 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  return out + content;
}

std::string ContentOf(const LogContentMessage& message) {
  // Built from the stored length, not up to a terminator, so zero bytes inside the content take
  // part in the comparison.
  return std::string(message.content_.get(), message.content_len_);
}

void Fill(LogContentMessage* message, const std::string& uuid, const std::string& content) {
  // SetText zeroes the rest of the field, so a 36-character UUID in its 37 bytes ends in a zero.
  SetText(message->uuid_, uuid);
  message->SetContent(content.data(), static_cast<uint32_t>(content.size()));
}

TEST(LogContentMessageTest, NewMessageIsTypeOneWithZeroUuidAndNoContent) {
  LogContentMessage message;
  EXPECT_EQ(message.msg_type_, 1);
  EXPECT_EQ(std::string(message.uuid_, 37), std::string(37, '\0'));
  EXPECT_EQ(message.content_len_, 0u);
  EXPECT_EQ(message.content_, nullptr);
}

TEST(LogContentMessageTest, EncodesAbcAsTheFiftyBytesOfTheLayout) {
  LogContentMessage message;
  Fill(&message, kContentUuid, "abc");
  const std::string expected =
      Hex("01 01 01") + Hex("04 25") + kContentUuid + Hex("00") + Hex("08 03 00 00 00 61 62 63");
  // 3 bytes of type field, 39 of UUID field (2 + 36 + 1) and 8 of content field (1 + 4 + 3).
  ASSERT_EQ(expected.size(), 50u);
  EXPECT_EQ(message.Encode(), expected);
}

TEST(LogContentMessageTest, EncodesFortySevenBytesPlusTheContentWithItsLengthLittleEndian) {
  struct Case {
    size_t content_size;
    const char* length_hex;
  };
  const Case kCases[] = {
      {0, "00 00 00 00"},
      {1, "01 00 00 00"},
      {256, "00 01 00 00"},
      {70000, "70 11 01 00"},  // more than one slice of the transport
  };
  for (const Case& c : kCases) {
    LogContentMessage message;
    Fill(&message, kContentUuid, std::string(c.content_size, 'x'));
    const std::string encoded = message.Encode();
    ASSERT_EQ(encoded.size(), 47 + c.content_size) << "content of " << c.content_size;
    // The content field starts at 3 + 39 = 42; its tag and four length bytes end at 47, where the
    // content begins.
    EXPECT_EQ(encoded.substr(42, 5), Hex(std::string("08 ") + c.length_hex));
    EXPECT_EQ(encoded.substr(47), std::string(c.content_size, 'x'));
  }
}

TEST(LogContentMessageTest, NullContentWithALengthEncodesAsEmptyContent) {
  LogContentMessage message;
  Fill(&message, kContentUuid, "");
  message.content_len_ = 5;  // breaks the invariant; must not read through null
  // The length written is 0, not the stored 5: a 5 with no bytes behind it would be a payload that
  // Decode refuses.
  EXPECT_EQ(message.Encode(), TypeField("01") + UuidField(kContentUuid) + ContentField(""));
}

TEST(LogContentMessageTest, DecodingTheEncodingRestoresUuidAndContent) {
  // The explicit sizes keep the zero bytes: from the bare literal, the fourth string would end
  // after the a.
  const std::string kContents[] = {
      "",
      "abc",
      std::string("\x01\x01\x00\x04\x08", 5),  // bytes that read as tags are data
      std::string("a\0b\0", 4),                // zero bytes are data
      std::string(100000, '\x08'),
  };
  for (const std::string& content : kContents) {
    LogContentMessage sent;
    Fill(&sent, kContentUuid, content);
    LogContentMessage received;
    ASSERT_TRUE(received.Decode(sent.Encode())) << "content size " << content.size();
    EXPECT_EQ(received.msg_type_, 1);
    EXPECT_EQ(std::string(received.uuid_, 37), Padded(kContentUuid, 37));
    EXPECT_EQ(ContentOf(received), content);
  }
}

TEST(LogContentMessageTest, ContentThatLooksLikeFieldsIsNotParsed) {
  // Were the decoder to look inside, the type field 01 01 00 in the content
  // would refuse the payload, and the UUID field in it would replace the
  // one after the content.
  const std::string content = TypeField("00") + UuidField(kOtherUuid);
  LogContentMessage message;
  // The content is itself 42 bytes long. Only a decoder that steps over all of them by the length
  // finds the real UUID field behind it.
  ASSERT_TRUE(message.Decode(TypeField("01") + ContentField(content) + UuidField(kContentUuid)));
  EXPECT_EQ(FieldText(message.uuid_), kContentUuid);
  EXPECT_EQ(ContentOf(message), content);
}

TEST(LogContentMessageTest, EmptyPayloadDecodesToTrueAndChangesNothing) {
  LogContentMessage message;
  Fill(&message, kContentUuid, "kept");
  // Decode does not clear the message first, so a message used again keeps old values for fields
  // the new payload lacks.
  ASSERT_TRUE(message.Decode(""));
  EXPECT_EQ(FieldText(message.uuid_), kContentUuid);
  EXPECT_EQ(ContentOf(message), "kept");
}

TEST(LogContentMessageTest, PayloadWithoutUuidOrContentLeavesThemEmpty) {
  LogContentMessage message;
  // Missing fields are no error: a true result does not mean that a UUID or content was there.
  ASSERT_TRUE(message.Decode(TypeField("01")));
  EXPECT_EQ(FieldText(message.uuid_), "");
  EXPECT_EQ(message.content_len_, 0u);
}

TEST(LogContentMessageTest, SkipsFieldsOfOtherTagsByTheirOneByteLength) {
  // Each skipped value starts with a heartbeat type field: read as fields
  // instead of skipped, it would refuse the payload.
  const std::string kTrap = TypeField("00");
  const std::string kSkipped[] = {
      Hex("00 03") + kTrap,
      Hex("02 03") + kTrap,  // port, whose value is 2 bytes in a heartbeat
      Hex("03 03") + kTrap,  // ip, 16
      Hex("05 03") + kTrap,  // source id, 26
      Hex("06 03") + kTrap,  // stopping flag, 1
      Hex("07 03") + kTrap,  // module key, 8
      Hex("09 03") + kTrap,
      Hex("FF 03") + kTrap,
      Hex("2A 00"),  // an empty value
      Hex("2A FF") + std::string(255, '\x01'),
  };
  for (const std::string& skipped : kSkipped) {
    LogContentMessage message;
    // The foreign field stands before the UUID and again before the content, so a skip that is off
    // by a byte spoils the field after it.
    ASSERT_TRUE(message.Decode(TypeField("01") + skipped + UuidField(kContentUuid) + skipped +
                               ContentField("abc")))
        << "tag " << static_cast<int>(static_cast<unsigned char>(skipped[0]));
    EXPECT_EQ(FieldText(message.uuid_), kContentUuid);
    EXPECT_EQ(ContentOf(message), "abc");
  }
}

TEST(LogContentMessageTest, SkipThatRunsPastTheEndEndsDecodingWithTrue) {
  const std::string kTails[] = {
      Hex("02"),        // a tag without its length byte
      Hex("09 05 61"),  // five announced, one present
  };
  for (const std::string& tail : kTails) {
    LogContentMessage message;
    // A cut foreign field is tolerated, unlike a cut UUID or content field, which makes Decode
    // return false.
    EXPECT_TRUE(message.Decode(UuidField(kContentUuid) + tail));
    EXPECT_EQ(FieldText(message.uuid_), kContentUuid);
  }
}

TEST(LogContentMessageTest, ReadsTypeAndUuidAtTheirFixedSizeWhateverTheLengthByteSays) {
  LogContentMessage message;
  // Were the length 07 obeyed, the type value would swallow the UUID's tag, its length and its
  // first four characters.
  ASSERT_TRUE(message.Decode(Hex("01 07 01") + Hex("04 00") + Padded(kContentUuid, 37) +
                             ContentField("abc")));
  EXPECT_EQ(FieldText(message.uuid_), kContentUuid);
  EXPECT_EQ(ContentOf(message), "abc");
}

TEST(LogContentMessageTest, RefusesAPayloadOfAnotherType) {
  HeartbeatMessage heartbeat;
  LogContentMessage message;
  EXPECT_FALSE(message.Decode(heartbeat.Encode()));
  EXPECT_FALSE(message.Decode(TypeField("02")));
}

TEST(LogContentMessageTest, FieldsBeforeARefusedTypeKeepTheirNewValues) {
  LogContentMessage message;
  // Fields are written to the message as they are read and are not rolled back, so after false it
  // may hold a mix of old and new values. Decoding stops at the refused type, and the second UUID
  // is not reached.
  EXPECT_FALSE(message.Decode(UuidField(kContentUuid) + ContentField("abc") + TypeField("00") +
                              UuidField(kOtherUuid)));
  EXPECT_EQ(FieldText(message.uuid_), kContentUuid);
  EXPECT_EQ(ContentOf(message), "abc");
}

TEST(LogContentMessageTest, DecodingInPlaceLeavesTheContentWhereItLies) {
  const std::string payload = TypeField("01") + UuidField(kContentUuid) + ContentField("hello");
  LogContentMessage message;
  LogContentMessage::ContentView content;
  ASSERT_TRUE(message.DecodeView(payload.data(), payload.size(), &content));
  EXPECT_EQ(FieldText(message.uuid_), kContentUuid);
  ASSERT_TRUE(content.present);
  // The view points into the payload, 5 bytes before its end, so it is valid only while the
  // payload lives.
  EXPECT_EQ(content.data, payload.data() + payload.size() - 5);
  EXPECT_EQ(std::string(content.data, content.len), "hello");
  EXPECT_EQ(message.content_, nullptr);

  LogContentMessage without;
  LogContentMessage::ContentView none;
  const size_t before_content = TypeField("01").size() + UuidField(kContentUuid).size();
  ASSERT_TRUE(without.DecodeView(payload.data(), before_content, &none));
  EXPECT_FALSE(none.present);
  // One byte short: 5 bytes of content are announced and 4 are left.
  EXPECT_FALSE(without.DecodeView(payload.data(), payload.size() - 1, &none));
  ASSERT_TRUE(without.DecodeView(nullptr, 0, &none));
}

TEST(LogContentMessageTest, RepeatedFieldsOverwriteTheEarlierOnes) {
  LogContentMessage message;
  // The second content is shorter than the first, so leftovers such as xyrst would show.
  ASSERT_TRUE(message.Decode(UuidField(kOtherUuid) + ContentField("first") + TypeField("01") +
                             UuidField(kContentUuid) + ContentField("xy") + TypeField("01")));
  EXPECT_EQ(message.msg_type_, 1);
  EXPECT_EQ(FieldText(message.uuid_), kContentUuid);
  EXPECT_EQ(ContentOf(message), "xy");

  // A content field of length 0 does replace the old content, whereas a payload without one leaves
  // it alone.
  ASSERT_TRUE(message.Decode(ContentField("")));
  EXPECT_EQ(message.content_len_, 0u);
}

TEST(LogContentMessageTest, EveryTruncatedPrefixIsRefusedUnlessItEndsBetweenFields) {
  LogCapture capture;
  LogContentMessage sent;
  Fill(&sent, kContentUuid, std::string(100, 'c'));
  const std::string encoded = sent.Encode();
  for (size_t n = 0; n < encoded.size(); ++n) {
    // A copy of exactly n bytes: the rest of the encoding is not behind it.
    const std::string prefix(encoded.data(), n);
    LogContentMessage received;
    // The boundaries are the start, the end of the type field (3) and that of the UUID field (3 +
    // 39 = 42).
    const bool ends_between_fields = n == 0 || n == 3 || n == 42;
    EXPECT_EQ(received.Decode(prefix), ends_between_fields) << "prefix of " << n << " bytes";
    EXPECT_EQ(received.content_len_, 0u) << "prefix of " << n << " bytes";
    // A UUID cut short is not copied in part; the field stays empty until all 42 bytes are there.
    EXPECT_EQ(FieldText(received.uuid_), n >= 42 ? kContentUuid : std::string())
        << "prefix of " << n << " bytes";
  }
  EXPECT_TRUE(capture.Messages().empty());
}

TEST(LogContentMessageTest, ContentLengthBeyondThePayloadIsRefusedWithoutAllocatingIt) {
  const std::string kPayloads[] = {
      ContentField("abc").substr(0, 7),  // 3 announced, 2 present
      Hex("08 FF FF FF FF 61 62 63"),    // 4 GB announced
      Hex("08 FF FF FF FF"),             // 4 GB announced, nothing present
      Hex("08 01 00"),                   // the length itself is cut short
  };
  for (const std::string& payload : kPayloads) {
    LogContentMessage message;
    Fill(&message, kContentUuid, "kept");
    // Reset after Fill, whose own allocation is not what is measured.
    g_largest_array_new = 0;
    EXPECT_FALSE(message.Decode(TypeField("01") + payload));
    EXPECT_LT(g_largest_array_new.load(), 1024u);
    // The length is checked before the old content is given up.
    EXPECT_EQ(ContentOf(message), "kept");
  }
}

TEST(LogContentMessageTest, FieldTextStopsAtTheFieldEndWithoutAZeroByte) {
  LogContentMessage message;
  const std::string full(37, 'u');
  ASSERT_TRUE(message.Decode(Hex("04 25") + full));
  EXPECT_EQ(FieldText(message.uuid_), full);
}

TEST(LogContentMessageStartTest, TellsAPayloadForAnotherReceiverFromItsFirstBytes) {
  const std::string ours = "11111111-2222-4333-8444-555555555555";
  const std::string other = "99999999-2222-4333-8444-555555555555";
  // Written out by hand: type field, UUID field (36 characters, zero byte).
  const auto start = [](const std::string& uuid) {
    return std::string("\x01\x01\x01\x04\x25", 5) + uuid + std::string(1, '\0');
  };
  struct Case {
    std::string bytes;
    bool for_other;
  };
  // True needs the whole 42 bytes of type and UUID field; in doubt the answer is false, so false
  // does not mean that the payload is ours. A type length of 02 is enough for doubt, though Decode
  // ignores that byte.
  const std::vector<Case> cases = {
      {start(other) + "\x08\x01\x00\x00\x00z", true},
      {start(other), true},  // the UUID field whole is enough
      {start(ours) + "\x08\x00\x00\x00\x00", false},
      {start(other).substr(0, 41), false},  // too short to tell
      {"", false},
      {std::string("\x01\x01\x00", 3) + start(other).substr(3), false},    // a heartbeat's type
      {std::string("\x04\x25", 2) + other + std::string(1, '\0'), false},  // no type field first
      {std::string("\x01\x02\x01\x04\x25", 5) + other + std::string(1, '\0'), false},  // odd length
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LogContentMessage::StartsAsAddressedToOther(c.bytes.data(), c.bytes.size(), ours),
              c.for_other)
        << ::testing::PrintToString(c.bytes);
  }
  // What the encoder makes agrees.
  LogContentMessage message;
  std::memcpy(message.uuid_, other.c_str(), other.size() + 1);
  const std::string encoded = message.Encode();
  EXPECT_TRUE(LogContentMessage::StartsAsAddressedToOther(encoded.data(), encoded.size(), ours));
  EXPECT_FALSE(LogContentMessage::StartsAsAddressedToOther(encoded.data(), encoded.size(), other));
}

}  // namespace
}  // namespace kesp
}  // namespace qelto
