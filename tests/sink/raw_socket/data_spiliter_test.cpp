/*
 * Checks how DataSpiliter cuts a buffer into numbered packets under one uuid, which inputs it
 * refuses, and how the uuid text is formed. The packets point into the caller's buffer, so that
 * buffer has to outlive them. Refusals come back as an empty vector, and LogCapture tells the
 * silent ones from those that leave a message. The uuid tests go from fixed bits with known text
 * to generated values, checked for form and for repeats within and across threads.
 */
#include "sink/raw_socket/data_spiliter.h"

#include <cstdint>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace qelto {
namespace kesp {
namespace {

using ::qelto::kesp::testing::LogCapture;

constexpr int kSliceLen = 40000;

struct SplitCase {
  int max_data_len;
  int len;
  std::vector<int> slice_lens;  // expected, in pack_id order
};

TEST(DataSpiliterTest, CutsPayloadIntoFullSlicesAndOneRemainder) {
  const SplitCase kCases[] = {
      {kSliceLen, 0, {}},
      {kSliceLen, 1, {1}},
      {kSliceLen, 40000, {40000}},
      {kSliceLen, 40001, {40000, 1}},
      {kSliceLen, 80000, {40000, 40000}},
      {kSliceLen, 80001, {40000, 40000, 1}},
      {3, 7, {3, 3, 1}},
      {1, 2, {1, 1}},
  };
  for (const SplitCase& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "max " << c.max_data_len << " len " << c.len);
    // The extra byte keeps data() non-null when len is 0, so that case tests the length and not a
    // null pointer.
    std::vector<char> payload(static_cast<size_t>(c.len) + 1);
    DataSpiliter spiliter(c.max_data_len);
    const auto packets = spiliter.SpilitData(payload.data(), c.len);
    ASSERT_EQ(packets.size(), c.slice_lens.size());
    // Runs along the buffer by the slice lengths: for 80001 bytes the packets must start at 0,
    // 40000 and 80000.
    int offset = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
      const RawSocketNormalData& packet = *packets[i];
      EXPECT_EQ(packet.pack_id, i);
      EXPECT_EQ(packet.pack_num, packets.size());
      EXPECT_EQ(packet.data_len, c.slice_lens[i]);
      // The slice points into the caller's buffer: nothing was copied.
      EXPECT_EQ(packet.data, payload.data() + offset);
      EXPECT_EQ(packet.uuid, packets[0]->uuid);
      offset += packet.data_len;
    }
  }
}

TEST(DataSpiliterTest, LeavesAddressFieldsAndBytesForTheSender) {
  char payload[5] = {};
  DataSpiliter spiliter(kSliceLen);
  const auto packets = spiliter.SpilitData(payload, sizeof(payload));
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0]->version_id, 1);
  EXPECT_EQ(packets[0]->msg_type, 0);
  EXPECT_EQ(packets[0]->uuid.size(), kUuidTextSize);
  EXPECT_TRUE(packets[0]->domain_name.empty());
  EXPECT_TRUE(packets[0]->ip.empty());
  EXPECT_EQ(packets[0]->port, 0);
  EXPECT_EQ(packets[0]->raw_data, nullptr);
}

TEST(DataSpiliterTest, GivesNoPacketsForNothingToSendWithoutMessage) {
  LogCapture capture;
  char payload[1] = {};
  DataSpiliter spiliter(kSliceLen);
  EXPECT_TRUE(spiliter.SpilitData(payload, 0).empty());
  EXPECT_TRUE(spiliter.SpilitData(payload, -1).empty());
  // The lowest int has no positive counterpart, so code that negated the length would overflow
  // here.
  EXPECT_TRUE(spiliter.SpilitData(payload, INT32_MIN).empty());
  EXPECT_TRUE(spiliter.SpilitData(nullptr, 10).empty());
  EXPECT_TRUE(capture.Messages().empty());
}

TEST(DataSpiliterTest, RefusesSliceLengthThatCannotBeCarried) {
  char payload[4] = {};
  // Zero and a negative length could never advance through the payload, and 65536 is one more than
  // 16 bits can hold.
  for (int max_data_len : {0, -1, 65536}) {
    // A fresh capture for each length keeps the message of an earlier pass from satisfying the
    // check.
    LogCapture capture;
    DataSpiliter spiliter(max_data_len);
    EXPECT_TRUE(spiliter.SpilitData(payload, sizeof(payload)).empty()) << max_data_len;
    EXPECT_TRUE(capture.Contains("DataSpiliter::SpilitData max_data_len " +
                                 std::to_string(max_data_len) + " out of range"));
  }
}

TEST(DataSpiliterTest, RefusesPayloadNeedingMoreThan65535Packets) {
  std::vector<char> payload(65536);
  // With one byte per slice, the packet count equals the payload length.
  DataSpiliter spiliter(1);

  const auto largest = spiliter.SpilitData(payload.data(), 65535);
  ASSERT_EQ(largest.size(), 65535u);
  // Ids start at 0, so the last of 65535 packets has id 65534, while pack_num carries the full
  // count.
  EXPECT_EQ(largest.back()->pack_id, 65534);
  EXPECT_EQ(largest.back()->pack_num, 65535);

  // Starts after the accepted call, so the message found below belongs to the refused one.
  LogCapture capture;
  EXPECT_TRUE(spiliter.SpilitData(payload.data(), 65536).empty());
  EXPECT_TRUE(
      capture.Contains("DataSpiliter::SpilitData len 65536 needs 65536 packets, more than 65535"));
}

TEST(DataSpiliterTest, GivesEveryCallItsOwnUuid) {
  char payload[1] = {};
  DataSpiliter spiliter(kSliceLen);
  // Copied into a string because the returned packets are temporaries that are gone after this
  // statement.
  const std::string first = spiliter.SpilitData(payload, 1)[0]->uuid;
  EXPECT_NE(spiliter.SpilitData(payload, 1)[0]->uuid, first);
}

// The 16 hex digits of a fill the first three groups of the text, those of b the last two.
struct BitsCase {
  uint64_t a;
  uint64_t b;
  const char* text;
};

TEST(UuidTest, PlacesBitsMostSignificantFirstAndForcesVersionAndVariant) {
  // In the third case the group cdef becomes 4def, and the leading f of fedc (1111) becomes b
  // (1011). In the fourth, the 5 turns into 4 and the 6 (0110) into a (1010).
  const BitsCase kCases[] = {
      {0, 0, "00000000-0000-4000-8000-000000000000"},
      {~0ull, ~0ull, "ffffffff-ffff-4fff-bfff-ffffffffffff"},
      // Bits 15-12 of a are replaced by the version, whatever they were.
      {0x0123456789ABCDEFull, 0xFEDCBA9876543210ull, "01234567-89ab-4def-bedc-ba9876543210"},
      // Bits 63-62 of b become 10; bit 61 and below stay.
      {0x0000000000005000ull, 0x6000000000000001ull, "00000000-0000-4000-a000-000000000001"},
  };
  for (const BitsCase& c : kCases) {
    EXPECT_EQ(UuidFromBits(c.a, c.b), c.text);
  }
}

TEST(UuidTest, GeneratesDistinctVersion4Identifiers) {
  // The class [89ab] covers the four digits whose top two bits are 10; regex_match requires the
  // whole string to fit.
  const std::regex kPattern("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  constexpr int kCount = 4000;
  std::set<std::string> seen;
  for (int i = 0; i < kCount; ++i) {
    const std::string uuid = GenerateUuid();
    ASSERT_TRUE(std::regex_match(uuid, kPattern)) << uuid;
    seen.insert(uuid);
  }
  // A set drops duplicates, so one repeated uuid would leave the size below kCount.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kCount));
}

TEST(UuidTest, GeneratorsOfTheirOwnAndConcurrentCallersNeverCollide) {
  constexpr int kPerThread = 2000;
  // Only own_thread uses this generator, while GenerateUuid is called from shared_thread and the
  // main thread at once.
  UuidGenerator own;
  // Each thread fills its own vector, so no lock is needed; they are read only after both joins.
  std::vector<std::string> from_shared;
  std::vector<std::string> from_own;
  std::thread shared_thread([&] {
    for (int i = 0; i < kPerThread; ++i) from_shared.push_back(GenerateUuid());
  });
  std::thread own_thread([&] {
    for (int i = 0; i < kPerThread; ++i) from_own.push_back(own.Generate());
  });
  std::vector<std::string> from_here;
  for (int i = 0; i < kPerThread; ++i) from_here.push_back(GenerateUuid());
  shared_thread.join();
  own_thread.join();

  std::set<std::string> seen(from_shared.begin(), from_shared.end());
  seen.insert(from_own.begin(), from_own.end());
  seen.insert(from_here.begin(), from_here.end());
  // Three sources of 2000 each must give 6000 distinct values, so a clash within or between
  // sources fails.
  EXPECT_EQ(seen.size(), static_cast<size_t>(3 * kPerThread));
}

}  // namespace
}  // namespace kesp
}  // namespace qelto
