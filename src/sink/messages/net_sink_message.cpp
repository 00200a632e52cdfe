/*
 * Writes and reads the fields that the sink messages are made of. FieldWriter appends to the
 * caller's string, and FieldReader keeps a position that moves past a field, or to the end when
 * the field is cut short, so a loop on HasField terminates. Numbers are built and split by shifts,
 * which makes the result independent of the host's byte order.
 */
#include "sink/messages/net_sink_message.h"

#include <algorithm>
#include <cstring>

#include "sink/messages/net_sink_message_format.h"

namespace qelto {
namespace kesp {

namespace wire = net_sink_message_format;

namespace {

// Runs from the last byte to the first, so the first ends up lowest: 2C 01 gives 0x01, then
// 0x012C, which is 300. The cast keeps bytes from 0x80 up from being sign-extended.
uint64_t LittleEndianAt(const char* bytes, size_t size) {
  uint64_t value = 0;
  for (size_t i = size; i-- > 0;) {
    value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  }
  return value;
}

}  // namespace

void FieldWriter::PutUint8(uint8_t tag, uint8_t value) {
  PutHeader(tag, sizeof(value));
  PutLittleEndian(value, sizeof(value));
}

void FieldWriter::PutUint16(uint8_t tag, uint16_t value) {
  PutHeader(tag, sizeof(value));
  PutLittleEndian(value, sizeof(value));
}

void FieldWriter::PutUint64(uint8_t tag, uint64_t value) {
  PutHeader(tag, sizeof(value));
  PutLittleEndian(value, sizeof(value));
}

void FieldWriter::PutBytes(uint8_t tag, const char* value, size_t size) {
  PutHeader(tag, size);
  out_->append(value, size);
}

void FieldWriter::PutContent(const char* value, uint32_t size) {
  out_->push_back(static_cast<char>(wire::kContentTag));
  PutLittleEndian(size, wire::kContentLenSize);
  // With a zero size `value` is not touched, so it may be null.
  if (size > 0) out_->append(value, size);
}

void FieldWriter::PutHeader(uint8_t tag, size_t size) {
  out_->push_back(static_cast<char>(tag));
  // Keeps only the low eight bits, hence the limit of 255 in PutBytes.
  out_->push_back(static_cast<char>(size));
}

void FieldWriter::PutLittleEndian(uint64_t value, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    out_->push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  }
}

bool FieldReader::ReadUint8(uint8_t* value) {
  const char* bytes = TakeFixed(sizeof(*value));
  if (bytes == nullptr) return false;
  *value = static_cast<uint8_t>(*bytes);
  return true;
}

bool FieldReader::ReadUint16(uint16_t* value) {
  const char* bytes = TakeFixed(sizeof(*value));
  if (bytes == nullptr) return false;
  *value = static_cast<uint16_t>(LittleEndianAt(bytes, sizeof(*value)));
  return true;
}

bool FieldReader::ReadUint64(uint64_t* value) {
  const char* bytes = TakeFixed(sizeof(*value));
  if (bytes == nullptr) return false;
  *value = LittleEndianAt(bytes, sizeof(*value));
  return true;
}

bool FieldReader::ReadBytes(char* value, size_t size) {
  const char* bytes = TakeFixed(size);
  if (bytes == nullptr) return false;
  std::memcpy(value, bytes, size);
  return true;
}

bool FieldReader::ReadContent(const char** value, uint32_t* size) {
  // Both comparisons are against what remains, so a length near 4 GB can
  // neither overflow the position nor reach an allocation.
  const size_t remaining = end_ - pos_;
  // Must come first: with fewer bytes left than the header, the subtraction in the length check
  // below would wrap to a huge number.
  if (remaining < wire::kContentHeaderSize) {
    pos_ = end_;
    return false;
  }
  const uint32_t len =
      static_cast<uint32_t>(LittleEndianAt(data_ + pos_ + 1, wire::kContentLenSize));
  if (len > remaining - wire::kContentHeaderSize) {
    pos_ = end_;
    return false;
  }
  *value = data_ + pos_ + wire::kContentHeaderSize;
  *size = len;
  pos_ += wire::kContentHeaderSize + len;
  return true;
}

void FieldReader::Skip() {
  const size_t remaining = end_ - pos_;
  const size_t field_size =
      remaining < wire::kFieldHeaderSize
          ? remaining
          : wire::kFieldHeaderSize + static_cast<unsigned char>(data_[pos_ + 1]);
  // A field running past the end ends the walk: the position stops at end_.
  pos_ += std::min(field_size, remaining);
}

// Returns a pointer into the payload, not a copy. The position never exceeds end_, so the
// subtraction cannot wrap. The field's length byte is not consulted: a two-byte read moves past
// two value bytes even if that byte says 4.
const char* FieldReader::TakeFixed(size_t size) {
  if (end_ - pos_ < wire::kFieldHeaderSize + size) {
    pos_ = end_;
    return nullptr;
  }
  const char* bytes = data_ + pos_ + wire::kFieldHeaderSize;
  pos_ += wire::kFieldHeaderSize + size;
  return bytes;
}

std::string FieldText(const char* field, size_t size) {
  // The search is bounded by `size`, so text filling its whole field is not read beyond its end.
  const void* zero = std::memchr(field, '\0', size);
  return std::string(field, zero != nullptr ? static_cast<const char*>(zero) - field : size);
}

}  // namespace kesp
}  // namespace qelto
