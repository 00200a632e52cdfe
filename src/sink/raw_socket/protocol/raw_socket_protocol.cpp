#include "sink/raw_socket/protocol/raw_socket_protocol.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "common/kesp_log.h"
#include "sink/raw_socket/protocol/raw_socket_format.h"

namespace qelto {
namespace kesp {

namespace wire = raw_socket_format;

namespace {

// Reads big-endian fields of one datagram in wire order.  A read that would
// touch `end` or beyond fails and leaves the cursor where it was.
class Reader {
 public:
  Reader(const char* bytes, size_t end, size_t pos) : bytes_(bytes), end_(end), pos_(pos) {}

  size_t pos() const { return pos_; }
  // Bytes between the cursor and the end; none when the cursor starts past it.
  size_t Remaining() const { return pos_ < end_ ? end_ - pos_ : 0; }

  bool U8(uint8_t* value) {
    if (Remaining() < 1) return false;
    *value = Byte(pos_);
    pos_ += 1;
    return true;
  }

  bool U16(uint16_t* value) {
    if (Remaining() < 2) return false;
    *value = static_cast<uint16_t>((Byte(pos_) << 8) | Byte(pos_ + 1));
    pos_ += 2;
    return true;
  }

  bool Text(size_t n, std::string* out) {
    if (Remaining() < n) return false;
    out->assign(bytes_ + pos_, n);
    pos_ += n;
    return true;
  }

  bool Skip(size_t n) {
    if (Remaining() < n) return false;
    pos_ += n;
    return true;
  }

 private:
  uint8_t Byte(size_t at) const { return static_cast<uint8_t>(bytes_[at]); }

  const char* bytes_;
  size_t end_;
  size_t pos_;
};

// Writes big-endian fields in wire order.  The builders size the buffer from
// the record before writing, so every put fits.
class Writer {
 public:
  Writer(char* bytes, size_t pos) : bytes_(bytes), pos_(pos) {}

  size_t pos() const { return pos_; }

  void U8(uint8_t value) { bytes_[pos_++] = static_cast<char>(value); }

  void U16(uint16_t value) {
    U8(static_cast<uint8_t>(value >> 8));
    U8(static_cast<uint8_t>(value & 0xFF));
  }

  void Bytes(const char* from, size_t n) {
    // memcpy wants a valid pointer even for 0 bytes, and an empty slice may
    // have none.
    if (n == 0) return;
    std::memcpy(bytes_ + pos_, from, n);
    pos_ += n;
  }

 private:
  char* bytes_;
  size_t pos_;
};

// The bytes of a datagram that may be read: none without a buffer, and never
// more than were allocated, whatever `len` says.
struct Datagram {
  explicit Datagram(const RawData* raw) {
    if (raw == nullptr || raw->data == nullptr) return;
    bytes = raw->data.get();
    len = std::min(raw->len, raw->size);
    readable = len > 0 ? static_cast<size_t>(len) : 0;
  }

  const char* bytes = nullptr;
  int32_t len = 0;  // as shown in messages
  size_t readable = 0;
};

// The packet's total length, or 0 when the datagram is too short to hold it.
uint16_t TotalLen(const Datagram& datagram) {
  uint16_t total = 0;
  Reader(datagram.bytes, datagram.readable, wire::kTotalLenOffset).U16(&total);
  return total;
}

// Each of the first four dot-separated parts that is a run of digits worth at
// most 255 gives its byte; any other part, or a missing one, gives 0.
std::array<uint8_t, wire::kIpSize> IpToBytes(const std::string& ip) {
  std::array<uint8_t, wire::kIpSize> bytes{};
  size_t part = 0;
  unsigned value = 0;
  bool has_digit = false;
  bool broken = false;  // a character other than a digit, or a value over 255
  for (size_t i = 0; i <= ip.size() && part < bytes.size(); ++i) {
    if (i == ip.size() || ip[i] == '.') {
      if (has_digit && !broken) bytes[part] = static_cast<uint8_t>(value);
      ++part;
      value = 0;
      has_digit = false;
      broken = false;
    } else if (ip[i] >= '0' && ip[i] <= '9' && !broken) {
      value = value * 10 + static_cast<unsigned>(ip[i] - '0');
      has_digit = true;
      // Stop at the first digit too many, before `value` can overflow.
      broken = value > 255;
    } else {
      broken = true;
    }
  }
  return bytes;
}

// Written into `text` in one assignment: every parsed packet carries an
// address, and the text (at most 15 characters) fits the string's own
// storage, so no allocation is made.
void IpToText(const std::array<uint8_t, wire::kIpSize>& bytes, std::string* text) {
  char out[4 * wire::kIpSize];
  size_t n = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out[n++] = '.';
    const unsigned value = bytes[i];
    if (value >= 100) out[n++] = static_cast<char>('0' + value / 100);
    if (value >= 10) out[n++] = static_cast<char>('0' + value / 10 % 10);
    out[n++] = static_cast<char>('0' + value % 10);
  }
  text->assign(out, n);
}

// Logs and returns false when the uuid or the domain name of `record` cannot
// be carried by the header; `op` names the operation in the message.
bool HeaderFieldsFit(const RawSocketData& record, const char* op) {
  if (record.uuid.size() != wire::kUuidSize) {
    KESP_LOG_ERROR("RawSocketProtocol::%s uuid size %d not 36", op, record.uuid.size());
    return false;
  }
  if (record.domain_name.size() > wire::kMaxDomainNameSize) {
    KESP_LOG_ERROR("RawSocketProtocol::%s domain_name size %d over 255", op,
                   record.domain_name.size());
    return false;
  }
  return true;
}

// Reads the uuid and the domain name; false when domain_name_len claims more
// bytes than the packet has left, with `n` set to the claim.
bool ReadUuidAndDomain(Reader& reader, RawSocketData& record, uint8_t* n) {
  // The callers' minimum total lengths cover the uuid and the length byte.
  reader.Text(wire::kUuidSize, &record.uuid);
  reader.U8(n);
  return reader.Text(*n, &record.domain_name);
}

// Records why a datagram was refused, for a caller that asked; the result
// is always null.
std::shared_ptr<RawSocketData> Refuse(ParseRefusal* refusal, ParseRefusal reason) {
  if (refusal != nullptr) *refusal = reason;
  return nullptr;
}

bool ReadAddress(Reader& reader, RawSocketData& record) {
  std::array<uint8_t, wire::kIpSize> ip{};
  for (uint8_t& byte : ip) {
    if (!reader.U8(&byte)) return false;
  }
  if (!reader.U16(&record.port)) return false;
  IpToText(ip, &record.ip);
  return true;
}

}  // namespace

bool RawSocketProtocol::BuildNormalData(const std::shared_ptr<RawSocketNormalData>& data) {
  if (data == nullptr) {
    KESP_LOG_ERROR("RawSocketProtocol::BuildNormalData record is null");
    return false;
  }
  if (!HeaderFieldsFit(*data, "BuildNormalData")) return false;
  const size_t total = wire::kNormalFixedSize + data->domain_name.size() + data->data_len;
  if (total > wire::kMaxPacketSize) {
    KESP_LOG_ERROR("RawSocketProtocol::BuildNormalData packet size %d over 65535", total);
    return false;
  }
  if (data->data == nullptr && data->data_len != 0) {
    KESP_LOG_ERROR("RawSocketProtocol::BuildNormalData data is null data_len %d", data->data_len);
    return false;
  }

  auto packet = std::make_shared<RawData>(static_cast<int32_t>(total));
  packet->SetLen(static_cast<int32_t>(total));
  // The slice may live in the previous packet of a record built again, so
  // that packet stays alive until the slice has been copied.
  std::shared_ptr<RawData> previous = std::move(data->raw_data);
  data->raw_data = packet;

  int offset = 0;
  BuildCommonHeader(*data, wire::kNormalDataType, offset);
  Writer writer(packet->data.get(), static_cast<size_t>(offset));
  writer.U16(data->pack_id);
  writer.U16(data->pack_num);
  writer.U16(0);  // extend_len: this side sends no extension
  writer.U16(data->data_len);
  char* slice = packet->data.get() + writer.pos();
  writer.Bytes(data->data, data->data_len);
  data->data = slice;
  writer.U8(wire::kEndByte);
  writer.U8(wire::kClosingByte);
  return true;
}

bool RawSocketProtocol::BuildRequestData(const std::shared_ptr<RawSocketRequestData>& data) {
  if (data == nullptr) {
    KESP_LOG_ERROR("RawSocketProtocol::BuildRequestData record is null");
    return false;
  }
  if (!HeaderFieldsFit(*data, "BuildRequestData")) return false;
  if (data->pack_ids.size() > wire::kMaxRequestIds) {
    KESP_LOG_ERROR("RawSocketProtocol::BuildRequestData pack_ids size %d over 255",
                   data->pack_ids.size());
    return false;
  }
  // At most 54 + 255 + 2 * 255 bytes, well inside the 16-bit total length.
  const size_t total = wire::kRequestFixedSize + data->domain_name.size() +
                       wire::kRequestIdSize * data->pack_ids.size();

  auto packet = std::make_shared<RawData>(static_cast<int32_t>(total));
  packet->SetLen(static_cast<int32_t>(total));
  data->raw_data = packet;

  int offset = 0;
  BuildCommonHeader(*data, wire::kRequestDataType, offset);
  Writer writer(packet->data.get(), static_cast<size_t>(offset));
  writer.U8(static_cast<uint8_t>(data->pack_ids.size()));
  for (uint16_t id : data->pack_ids) writer.U16(id);
  writer.U16(0);  // extend_len: this side sends no extension
  writer.U8(wire::kEndByte);
  writer.U8(wire::kClosingByte);
  return true;
}

void RawSocketProtocol::BuildCommonHeader(const RawSocketData& record, uint8_t msg_type,
                                          int& offset) {
  offset = 0;
  const RawData* packet = record.raw_data.get();
  if (packet == nullptr || packet->data == nullptr) {
    KESP_LOG_ERROR("RawSocketProtocol::BuildCommonHeader raw_data is null");
    return;
  }
  if (!HeaderFieldsFit(record, "BuildCommonHeader")) return;
  const size_t header_size = wire::kCommonHeaderSize + record.domain_name.size();
  const int32_t len = packet->len;
  if (len < 0 || static_cast<size_t>(len) < header_size || len > packet->size ||
      static_cast<size_t>(len) > wire::kMaxPacketSize) {
    KESP_LOG_ERROR("RawSocketProtocol::BuildCommonHeader len %d does not fit header %d", len,
                   header_size);
    return;
  }

  Writer writer(packet->data.get(), 0);
  writer.U8(wire::kHeaderByte0);
  writer.U8(wire::kHeaderByte1);
  writer.U8(record.version_id);
  writer.U8(msg_type);
  writer.U16(static_cast<uint16_t>(len));
  writer.Bytes(record.uuid.data(), wire::kUuidSize);
  writer.U8(static_cast<uint8_t>(record.domain_name.size()));
  writer.Bytes(record.domain_name.data(), record.domain_name.size());
  for (uint8_t byte : IpToBytes(record.ip)) writer.U8(byte);
  writer.U16(record.port);
  offset = static_cast<int>(writer.pos());
}

std::shared_ptr<RawSocketData> RawSocketProtocol::ParseData(const std::shared_ptr<RawData>& data) {
  return ParseData(data, nullptr);
}

std::shared_ptr<RawSocketData> RawSocketProtocol::ParseNormalData(
    const std::shared_ptr<RawData>& data) {
  return ParseNormalData(data, nullptr);
}

std::shared_ptr<RawSocketData> RawSocketProtocol::ParseRequestData(
    const std::shared_ptr<RawData>& data) {
  return ParseRequestData(data, nullptr);
}

bool RawSocketProtocol::IsNormalData(const RawData& data) {
  const Datagram datagram(&data);
  return datagram.readable <= wire::kMsgTypeOffset ||
         static_cast<uint8_t>(datagram.bytes[wire::kMsgTypeOffset]) == wire::kNormalDataType;
}

ParseRefusal RawSocketProtocol::CheckCommonHeader(const RawData* data) {
  const Datagram datagram(data);
  if (datagram.bytes == nullptr) {
    KESP_LOG_ERROR("RawSocketProtocol::ParseData buffer is null");
    return ParseRefusal::kNoBuffer;
  }
  if (datagram.readable < wire::kMinDatagramSize) {
    KESP_LOG_ERROR("RawSocketProtocol::ParseData total_data_len is less %d", datagram.len);
    return ParseRefusal::kTooShort;
  }
  const auto byte = [&datagram](size_t at) { return static_cast<uint8_t>(datagram.bytes[at]); };
  if (byte(0) != wire::kHeaderByte0 || byte(1) != wire::kHeaderByte1) {
    KESP_LOG_ERROR("RawSocketProtocol::ParseData header is wrong %d %d", byte(0), byte(1));
    return ParseRefusal::kBadHeader;
  }
  if (byte(wire::kVersionOffset) > wire::kMaxAcceptedVersion) {
    KESP_LOG_ERROR("RawSocketProtocol::ParseData version_id is wrong  %d",
                   byte(wire::kVersionOffset));
    return ParseRefusal::kBadVersion;
  }
  const uint8_t msg_type = byte(wire::kMsgTypeOffset);
  if (msg_type != wire::kNormalDataType && msg_type != wire::kRequestDataType) {
    KESP_LOG_ERROR("RawSocketProtocol::ParseData msg_type %d error", msg_type);
    return ParseRefusal::kBadMsgType;
  }
  return ParseRefusal::kNone;
}

std::shared_ptr<RawSocketData> RawSocketProtocol::ParseData(const std::shared_ptr<RawData>& data,
                                                            ParseRefusal* refusal) {
  const ParseRefusal common = CheckCommonHeader(data.get());
  if (common != ParseRefusal::kNone) return Refuse(refusal, common);
  if (IsNormalData(*data)) return ParseNormalData(data, refusal);
  return ParseRequestData(data, refusal);
}

bool RawSocketProtocol::ParseNormalDataInto(const std::shared_ptr<RawData>& data,
                                            RawSocketNormalData* record, ParseRefusal* refusal) {
  ParseRefusal reason = CheckCommonHeader(data.get());
  if (reason == ParseRefusal::kNone && !IsNormalData(*data)) {
    KESP_LOG_ERROR("RawSocketProtocol::ParseData msg_type %d error",
                   static_cast<uint8_t>(data->data[wire::kMsgTypeOffset]));
    reason = ParseRefusal::kBadMsgType;
  }
  if (reason == ParseRefusal::kNone) reason = ReadNormalData(data, record);
  if (refusal != nullptr) *refusal = reason;
  return reason == ParseRefusal::kNone;
}

std::shared_ptr<RawSocketData> RawSocketProtocol::ParseNormalData(
    const std::shared_ptr<RawData>& data, ParseRefusal* refusal) {
  auto record = std::make_shared<RawSocketNormalData>();
  const ParseRefusal reason = ReadNormalData(data, record.get());
  if (reason != ParseRefusal::kNone) return Refuse(refusal, reason);
  if (refusal != nullptr) *refusal = ParseRefusal::kNone;
  return record;
}

ParseRefusal RawSocketProtocol::ReadNormalData(const std::shared_ptr<RawData>& data,
                                               RawSocketNormalData* record) {
  const Datagram datagram(data.get());
  const uint16_t total = TotalLen(datagram);
  if (total < wire::kNormalFixedSize || total > datagram.readable) {
    KESP_LOG_ERROR(
        "RawSocketProtocol::ParseNormalData data_total_len %d wrong. buffer_total_len %d", total,
        datagram.len);
    return ParseRefusal::kBadTotalLength;
  }
  // From here on nothing at or beyond the total length is read.
  const uint8_t end_byte = static_cast<uint8_t>(datagram.bytes[total - wire::kTrailerSize]);
  if (end_byte != wire::kEndByte) {
    KESP_LOG_ERROR("RawSocketProtocol::ParseNormalData end check %d is not 0x16", end_byte);
    return ParseRefusal::kBadEndByte;
  }

  record->version_id = static_cast<uint8_t>(datagram.bytes[wire::kVersionOffset]);
  record->msg_type = wire::kNormalDataType;
  Reader reader(datagram.bytes, total, wire::kUuidOffset);
  uint8_t domain_len = 0;
  if (!ReadUuidAndDomain(reader, *record, &domain_len)) {
    KESP_LOG_ERROR("RawSocketProtocol::ParseNormalData domain_name_len too long %d", domain_len);
    return ParseRefusal::kDomainTooLong;
  }
  // Each length must leave room for what follows it; a field cut off by the
  // total length fails the same check, reported with the value 0.
  uint16_t extend_len = 0;
  const bool fixed_fields_read = ReadAddress(reader, *record) && reader.U16(&record->pack_id) &&
                                 reader.U16(&record->pack_num) && reader.U16(&extend_len);
  if (!fixed_fields_read || extend_len >= reader.Remaining()) {
    KESP_LOG_ERROR("RawSocketProtocol::ParseNormalData extend_len too long %d", extend_len);
    return ParseRefusal::kExtensionTooLong;
  }
  reader.Skip(extend_len);
  uint16_t data_len = 0;
  if (!reader.U16(&data_len) || data_len >= reader.Remaining()) {
    KESP_LOG_ERROR("RawSocketProtocol::ParseNormalData data_len too long %d", data_len);
    return ParseRefusal::kDataTooLong;
  }
  record->data_len = data_len;
  record->data = data->data.get() + reader.pos();
  record->raw_data = data;
  return ParseRefusal::kNone;
}

std::shared_ptr<RawSocketData> RawSocketProtocol::ParseRequestData(
    const std::shared_ptr<RawData>& data, ParseRefusal* refusal) {
  const Datagram datagram(data.get());
  const uint16_t total = TotalLen(datagram);
  if (total < wire::kRequestFixedSize || total > datagram.readable) {
    KESP_LOG_ERROR("RawSocketProtocol::ParseRequestData data_total_len %d error", total);
    return Refuse(refusal, ParseRefusal::kBadTotalLength);
  }
  // From here on nothing at or beyond the total length is read.
  if (static_cast<uint8_t>(datagram.bytes[total - wire::kTrailerSize]) != wire::kEndByte) {
    KESP_LOG_ERROR("RawSocketProtocol::ParseRequestData check data is not 0x16.data_total_len %d",
                   total);
    return Refuse(refusal, ParseRefusal::kBadEndByte);
  }

  auto record = std::make_shared<RawSocketRequestData>();
  record->version_id = static_cast<uint8_t>(datagram.bytes[wire::kVersionOffset]);
  Reader reader(datagram.bytes, total, wire::kUuidOffset);
  uint8_t domain_len = 0;
  if (!ReadUuidAndDomain(reader, *record, &domain_len)) {
    KESP_LOG_ERROR("RawSocketProtocol::ParseRequestData domain_name_len too long %d", domain_len);
    return Refuse(refusal, ParseRefusal::kDomainTooLong);
  }
  // Each count must leave room for what follows it; a field cut off by the
  // total length fails the same check, reported with the value 0.
  uint8_t count = 0;
  const bool fixed_fields_read = ReadAddress(reader, *record) && reader.U8(&count);
  if (!fixed_fields_read || wire::kRequestIdSize * count >= reader.Remaining()) {
    KESP_LOG_ERROR("RawSocketProtocol::ParseRequestData pack_num too long %d", count);
    return Refuse(refusal, ParseRefusal::kDataTooLong);
  }
  record->pack_ids.resize(count);
  for (uint16_t& id : record->pack_ids) reader.U16(&id);
  uint16_t extend_len = 0;
  if (!reader.U16(&extend_len) || extend_len >= reader.Remaining()) {
    KESP_LOG_ERROR("RawSocketProtocol::ParseRequestData extend_len too long %d", extend_len);
    return Refuse(refusal, ParseRefusal::kExtensionTooLong);
  }
  // Kept for where it came from, which decides whether it is answered.
  record->raw_data = data;
  if (refusal != nullptr) *refusal = ParseRefusal::kNone;
  return record;
}

}  // namespace kesp
}  // namespace qelto
