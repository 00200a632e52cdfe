/*
 * Checks the heartbeat's wire format from both sides: fixed messages are encoded and compared with
 * bytes written out by hand, and hand-made byte strings are decoded and the members read back.
 * Fill() and FilledEncoding() describe the same heartbeat, one as members and one as bytes, so a
 * change to either needs the same change in the other. Each field is a tag byte, a length byte and
 * a value, and the whole encoding takes 105 bytes. The later tests pin what decoding does with
 * foreign types, unknown tags, wrong lengths, repeats and truncation.
 */
#include "sink/messages/heartbeat_message.h"

#include <algorithm>
#include <cstddef>
#include <string>

#include <gtest/gtest.h>

#include "sink/messages/log_content_message.h"
#include "sink/messages/message_test_bytes.h"
#include "support/log_capture.h"

namespace qelto {
namespace kesp {
namespace {

using testing::Hex;
using testing::LogCapture;
using testing::Padded;

using testing::SetText;

const std::string kUuid = testing::kTestUuid;

// A receiver's heartbeat with a value in every field.
void Fill(HeartbeatMessage* message) {
  // 18900 is 0x49D4, so it goes out low byte first as D4 49.
  message->port_ = 18900;
  SetText(message->ip_, "192.168.1.10");
  SetText(message->uuid_, kUuid);
  SetText(message->id_, "192.168.1.20:4321");
  // Eight different bytes, so that a wrong byte order or a lost byte shows in the encoding.
  message->module_key_ = 0x0102030405060708ull;
}

// Fill()'s heartbeat, written out by hand.
std::string FilledEncoding(const char* stopping_hex) {
  // The fields start at offsets 0 (type), 3 (port), 7 (ip), 25 (uuid), 64 (id), 92 (stopping) and
  // 95 (module key). Each value follows two bytes after its tag, and the last one ends at 105.
  return Hex("01 01 00") + Hex("02 02 D4 49") + Hex("03 10") + Padded("192.168.1.10", 16) +
         Hex("04 25") + Padded(kUuid, 37) + Hex("05 1A") + Padded("192.168.1.20:4321", 26) +
         Hex(std::string("06 01 ") + stopping_hex) + Hex("07 08 08 07 06 05 04 03 02 01");
}

// Compares the text fields over their whole width, not up to the first zero byte: a text may fill
// its field without a terminator, and bytes left behind a shorter text would count as a
// difference.
void ExpectSameFields(const HeartbeatMessage& actual, const HeartbeatMessage& expected) {
  EXPECT_EQ(actual.msg_type_, expected.msg_type_);
  EXPECT_EQ(actual.port_, expected.port_);
  EXPECT_EQ(std::string(actual.ip_, 16), std::string(expected.ip_, 16));
  EXPECT_EQ(std::string(actual.uuid_, 37), std::string(expected.uuid_, 37));
  EXPECT_EQ(std::string(actual.id_, 26), std::string(expected.id_, 26));
  EXPECT_EQ(actual.is_stopping_, expected.is_stopping_);
  EXPECT_EQ(actual.module_key_, expected.module_key_);
}

TEST(HeartbeatMessageTest, EncodesEveryFieldAtItsOffset) {
  HeartbeatMessage message;
  Fill(&message);
  const std::string expected = FilledEncoding("00");
  ASSERT_EQ(expected.size(), 105u);
  EXPECT_EQ(message.Encode(), expected);
}

TEST(HeartbeatMessageTest, StoppingHeartbeatDiffersOnlyAtByte94) {
  HeartbeatMessage message;
  Fill(&message);
  const std::string periodic = message.Encode();
  message.is_stopping_ = true;
  const std::string stopping = message.Encode();
  ASSERT_EQ(stopping.size(), periodic.size());
  for (size_t i = 0; i < periodic.size(); ++i) {
    if (i == 94) {
      EXPECT_EQ(periodic[i], '\0');
      EXPECT_EQ(stopping[i], '\1');
    } else {
      EXPECT_EQ(stopping[i], periodic[i]) << "byte " << i;
    }
  }
}

TEST(HeartbeatMessageTest, EncodesOneHundredFiveBytesWhateverTheFieldsHold) {
  HeartbeatMessage zero;
  EXPECT_EQ(zero.Encode(), Hex("01 01 00 02 02 00 00 03 10") + std::string(16, '\0') +
                               Hex("04 25") + std::string(37, '\0') + Hex("05 1A") +
                               std::string(26, '\0') + Hex("06 01 00 07 08") +
                               std::string(8, '\0'));

  // Texts that fill their fields without a zero byte, every bit set.
  HeartbeatMessage full;
  full.port_ = 0xFFFF;
  SetText(full.ip_, std::string(16, '9'));
  SetText(full.uuid_, std::string(37, 'u'));
  SetText(full.id_, std::string(26, 'i'));
  full.is_stopping_ = true;
  full.module_key_ = ~0ull;  // the key of an empty module name
  const std::string encoded = full.Encode();
  ASSERT_EQ(encoded.size(), 105u);
  // Values sit two bytes behind their tags: the port at 3 + 2, the ip at 7 + 2, the id at 64 + 2.
  EXPECT_EQ(encoded.substr(5, 2), Hex("FF FF"));
  EXPECT_EQ(encoded.substr(9, 16), std::string(16, '9'));
  EXPECT_EQ(encoded.substr(66, 26), std::string(26, 'i'));
  EXPECT_EQ(encoded.substr(95), Hex("07 08 FF FF FF FF FF FF FF FF"));
}

TEST(HeartbeatMessageTest, DecodingTheEncodingRestoresEveryMember) {
  // A new message is not stopping, so only the true case shows that the flag is really carried
  // over.
  for (bool stopping : {false, true}) {
    HeartbeatMessage sent;
    Fill(&sent);
    sent.is_stopping_ = stopping;
    HeartbeatMessage received;
    ASSERT_TRUE(received.Decode(sent.Encode()));
    ExpectSameFields(received, sent);
  }
}

TEST(HeartbeatMessageTest, EmptyPayloadDecodesToTrueAndChangesNothing) {
  HeartbeatMessage message;
  Fill(&message);
  HeartbeatMessage before;
  Fill(&before);
  // Decoding writes just the fields it meets and does not reset the others first, so a reused
  // message keeps its old values.
  ASSERT_TRUE(message.Decode(""));
  ExpectSameFields(message, before);
}

TEST(HeartbeatMessageTest, RefusesAPayloadOfAnotherType) {
  LogContentMessage log_content;
  HeartbeatMessage message;
  EXPECT_FALSE(message.Decode(log_content.Encode()));
  EXPECT_FALSE(message.Decode(Hex("01 01 02")));
}

TEST(HeartbeatMessageTest, FieldsBeforeARefusedTypeKeepTheirNewValues) {
  HeartbeatMessage message;
  // Fields are applied as they are read, with no rollback: the port is stored before the type
  // refuses the payload, and the module key behind the type is never reached.
  EXPECT_FALSE(
      message.Decode(Hex("02 02 34 12") + Hex("01 01 01") + Hex("07 08 01 00 00 00 00 00 00 00")));
  EXPECT_EQ(message.port_, 0x1234);
  EXPECT_EQ(message.module_key_, 0u);
}

TEST(HeartbeatMessageTest, ReadsFixedSizeValuesWhateverTheLengthByteSays) {
  HeartbeatMessage message;
  // Here the length bytes claim 0, 9, 1 and 255, while 2, 1, 8 and 16 bytes are taken. Had the
  // port's 0 been obeyed, 34 would have been read as the next tag.
  ASSERT_TRUE(message.Decode(Hex("02 00 34 12") + Hex("06 09 01") +
                             Hex("07 01 EF CD AB 89 67 45 23 01") + Hex("03 FF") +
                             Padded("10.0.0.1", 16)));
  EXPECT_EQ(message.port_, 0x1234);
  EXPECT_TRUE(message.is_stopping_);
  EXPECT_EQ(message.module_key_, 0x0123456789ABCDEFull);
  EXPECT_EQ(FieldText(message.ip_), "10.0.0.1");
}

TEST(HeartbeatMessageTest, AnyNonZeroStoppingValueMeansStopping) {
  HeartbeatMessage message;
  ASSERT_TRUE(message.Decode(Hex("06 01 02")));
  EXPECT_TRUE(message.is_stopping_);
  // The same message again, still stopping from the line above: an explicit zero has to clear the
  // flag.
  ASSERT_TRUE(message.Decode(Hex("06 01 00")));
  EXPECT_FALSE(message.is_stopping_);
}

TEST(HeartbeatMessageTest, SkipsContentByItsFourByteLengthAndOtherTagsByTheirLengthByte) {
  // Each skipped value holds a log content type field: read as a field
  // instead of skipped, it would refuse the payload.
  const std::string kSkipped[] = {
      Hex("08 03 00 00 00 01 01 01"),
      Hex("00 03 01 01 01"),
      Hex("09 03 01 01 01"),
      Hex("FF 03 01 01 01"),
  };
  for (const std::string& skipped : kSkipped) {
    HeartbeatMessage message;
    // The port between two skipped values is found only if the first skip ends exactly right. For
    // tag 08 the length is 03 00 00 00, low byte first; taking 03 alone as the length would skip
    // the three zeros and then read 01 01 01 as a type.
    ASSERT_TRUE(message.Decode(skipped + Hex("02 02 34 12") + skipped))
        << "tag " << static_cast<int>(static_cast<unsigned char>(skipped[0]));
    EXPECT_EQ(message.port_, 0x1234);
  }
}

TEST(HeartbeatMessageTest, RefusesContentThatRunsPastTheEndButEndsAtASkipThatDoes) {
  HeartbeatMessage message;
  // A length of 0xFFFFFFFF with one byte behind it, then a length cut off after two of its four
  // bytes.
  EXPECT_FALSE(message.Decode(Hex("08 FF FF FF FF 00")));
  EXPECT_FALSE(message.Decode(Hex("08 00 00")));
  // Tag 09 announces 0x40 = 64 bytes and one is there: decoding ends with success and keeps the
  // port read before it. A lone unknown tag without its length byte ends the same way.
  EXPECT_TRUE(message.Decode(Hex("02 02 34 12 09 40 00")));
  EXPECT_EQ(message.port_, 0x1234);
  EXPECT_TRUE(message.Decode(Hex("09")));
}

TEST(HeartbeatMessageTest, RepeatedFieldsOverwriteTheEarlierOnes) {
  HeartbeatMessage message;
  ASSERT_TRUE(message.Decode(Hex("02 02 01 00 06 01 01 02 02 02 00 06 01 00") + Hex("05 1A") +
                             Padded("10.0.0.1:1", 26) + Hex("05 1A") + Padded("10.0.0.2:22", 26)));
  EXPECT_EQ(message.port_, 2);
  EXPECT_FALSE(message.is_stopping_);
  EXPECT_EQ(FieldText(message.id_), "10.0.0.2:22");
}

TEST(HeartbeatMessageTest, EveryTruncatedPrefixIsRefusedUnlessItEndsBetweenFields) {
  // Created before the first decode, so that it covers every refusal in the loop.
  LogCapture capture;
  HeartbeatMessage sent;
  Fill(&sent);
  sent.is_stopping_ = true;
  const std::string encoded = sent.Encode();
  // The offsets at which a field has just ended, 0 for the empty prefix included. The full 105
  // bytes are left out because the loop stops at 104.
  const size_t kFieldEnds[] = {0, 3, 7, 25, 64, 92, 95};
  for (size_t n = 0; n < encoded.size(); ++n) {
    // A copy of exactly n bytes: the rest of the encoding is not behind it.
    const std::string prefix(encoded.data(), n);
    HeartbeatMessage received;
    const bool ends_between_fields =
        std::find(std::begin(kFieldEnds), std::end(kFieldEnds), n) != std::end(kFieldEnds);
    EXPECT_EQ(received.Decode(prefix), ends_between_fields) << "prefix of " << n << " bytes";
    // The last field is never complete, so its value never arrives.
    EXPECT_EQ(received.module_key_, 0u) << "prefix of " << n << " bytes";
    // The flag's value is byte 94, so a prefix needs 95 bytes to hold it.
    EXPECT_EQ(received.is_stopping_, n >= 95) << "prefix of " << n << " bytes";
  }
  EXPECT_TRUE(capture.Messages().empty());
}

}  // namespace
}  // namespace kesp
}  // namespace qelto
