#include "sink/raw_socket/data_spiliter.h"

#include <cstddef>
#include <utility>

#include "common/kesp_log.h"

namespace qelto {
namespace kesp {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kUuidTemplate[] = "00000000-0000-0000-0000-000000000000";
static_assert(sizeof(kUuidTemplate) - 1 == kUuidTextSize, "template length");

// Text positions of the sixteen 4-bit groups of each draw, most significant
// group first; the dashes sit between them.
constexpr size_t kNibblesPerDraw = 16;
constexpr size_t kFirstDrawPositions[kNibblesPerDraw] = {0, 1,  2,  3,  4,  5,  6,  7,
                                                         9, 10, 11, 12, 14, 15, 16, 17};
constexpr size_t kSecondDrawPositions[kNibblesPerDraw] = {19, 20, 21, 22, 24, 25, 26, 27,
                                                          28, 29, 30, 31, 32, 33, 34, 35};

constexpr uint64_t kVersionMask = 0xF000ull;  // bits 15-12 of the first draw
constexpr uint64_t kVersion4 = 0x4000ull;
constexpr uint64_t kVariantMask = 0xC000000000000000ull;  // bits 63-62 of the second
constexpr uint64_t kVariantRfc = 0x8000000000000000ull;

// Both fields that count packets are 16 bits wide.
constexpr int64_t kMaxPackets = 65535;
constexpr int32_t kMaxSliceLen = 65535;

void WriteNibbles(uint64_t bits, const size_t (&positions)[kNibblesPerDraw], std::string& text) {
  for (size_t i = 0; i < kNibblesPerDraw; ++i) {
    const unsigned shift = static_cast<unsigned>(4 * (kNibblesPerDraw - 1 - i));
    text[positions[i]] = kHexDigits[(bits >> shift) & 0xF];
  }
}

}  // namespace

std::string UuidFromBits(uint64_t a, uint64_t b) {
  a = (a & ~kVersionMask) | kVersion4;
  b = (b & ~kVariantMask) | kVariantRfc;
  std::string text(kUuidTemplate, kUuidTextSize);
  WriteNibbles(a, kFirstDrawPositions, text);
  WriteNibbles(b, kSecondDrawPositions, text);
  return text;
}

UuidGenerator::UuidGenerator() : device_("default") {}

std::string UuidGenerator::Generate() {
  uint64_t a;
  uint64_t b;
  {
    // Held across both draws: the device and the distribution are shared by
    // every caller, and the two halves of one identifier belong together.
    std::lock_guard<std::mutex> lock(mutex_);
    a = distribution_(device_);
    b = distribution_(device_);
  }
  return UuidFromBits(a, b);
}

std::string GenerateUuid() {
  static UuidGenerator generator;
  return generator.Generate();
}

DataSpiliter::DataSpiliter(int max_data_len) : max_data_len_(max_data_len) {}

std::vector<std::shared_ptr<RawSocketNormalData>> DataSpiliter::SpilitData(char* data, int len) {
  std::vector<std::shared_ptr<RawSocketNormalData>> packets;
  const std::string uuid = GenerateUuid();
  if (uuid.size() != kUuidTextSize) {
    KESP_LOG_ERROR("DataSpiliter::SpilitData uuid size %ld error not %d",
                   static_cast<long>(uuid.size()), static_cast<int>(kUuidTextSize));
    return packets;
  }
  if (data == nullptr || len <= 0) return packets;
  // A slice length of 0 would never advance; one above 65535 does not fit
  // the packet's data_len field.
  if (max_data_len_ < 1 || max_data_len_ > kMaxSliceLen) {
    KESP_LOG_ERROR("DataSpiliter::SpilitData max_data_len %d out of range", max_data_len_);
    return packets;
  }
  const int64_t pack_count = (static_cast<int64_t>(len) + max_data_len_ - 1) / max_data_len_;
  // Beyond 65535 packets pack_id and pack_num would wrap and the receiver
  // could never tell the slices apart.
  if (pack_count > kMaxPackets) {
    KESP_LOG_ERROR("DataSpiliter::SpilitData len %d needs %ld packets, more than %ld", len,
                   static_cast<long>(pack_count), static_cast<long>(kMaxPackets));
    return packets;
  }

  packets.reserve(static_cast<size_t>(pack_count));
  // 64-bit offsets instead of an end pointer: nothing is computed past the
  // buffer, and the last step past a length near 2^31 cannot overflow.
  int32_t pack_id = 0;
  for (int64_t offset = 0; offset < len; offset += max_data_len_, ++pack_id) {
    auto packet = std::make_shared<RawSocketNormalData>();
    packet->uuid = uuid;
    packet->pack_id = static_cast<uint16_t>(pack_id);
    packet->pack_num = static_cast<uint16_t>(pack_count);
    packet->data = data + offset;
    packet->data_len =
        static_cast<uint16_t>(len - offset < max_data_len_ ? len - offset : max_data_len_);
    packets.push_back(std::move(packet));
  }
  return packets;
}

}  // namespace kesp
}  // namespace qelto
