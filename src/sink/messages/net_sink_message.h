// The base of the sink messages and the field encoding they share (see
// net_sink_message_format.h for the layout).
#ifndef KESP_RECEIVER_SINK_MESSAGES_NET_SINK_MESSAGE_H_
#define KESP_RECEIVER_SINK_MESSAGES_NET_SINK_MESSAGE_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace qelto {
namespace kesp {

// An application payload carried by the raw-socket transport as opaque
// bytes.  Each message has one owner and is destroyed through this base.
// A message is not thread-safe: one thread at a time fills, encodes or
// decodes it.
class NetSinkMessage {
 public:
  NetSinkMessage(const NetSinkMessage&) = delete;
  NetSinkMessage& operator=(const NetSinkMessage&) = delete;
  virtual ~NetSinkMessage() = default;

  // The payload of this message.  Never fails.
  virtual std::string Encode() const = 0;

  // Fills this message from `payload`.  Fields may come in any order and a
  // repeated field overwrites the earlier one; an empty payload changes
  // nothing and gives true.  False when the payload is of another message
  // type or malformed; fields decoded before the failing one keep their new
  // values, so a caller must not use a message after a false result.  No
  // byte beyond the payload is read.
  virtual bool Decode(const std::string& payload) = 0;

  uint8_t msg_type_ = 0;  // net_sink_message_format::kHeartbeatType or kLogContentType

 protected:
  explicit NetSinkMessage(uint8_t msg_type) : msg_type_(msg_type) {}
};

// Appends fields to a payload.  `out` must outlive the writer.
class FieldWriter {
 public:
  explicit FieldWriter(std::string* out) : out_(out) {}

  FieldWriter(const FieldWriter&) = delete;
  FieldWriter& operator=(const FieldWriter&) = delete;

  void PutUint8(uint8_t tag, uint8_t value);
  void PutUint16(uint8_t tag, uint16_t value);
  void PutUint64(uint8_t tag, uint64_t value);
  // `size` is at most 255: it goes into the one-byte length.
  void PutBytes(uint8_t tag, const char* value, size_t size);
  // The content field: tag 8 with a four-byte length.
  void PutContent(const char* value, uint32_t size);

 private:
  void PutHeader(uint8_t tag, size_t size);
  void PutLittleEndian(uint64_t value, size_t size);

  std::string* const out_;
};

// Walks the fields of one payload from its first byte, never reading beyond
// its end.  `payload` must outlive the reader.  A Read* call consumes the
// field at the position; it returns false, and ends the walk, when that
// field's value runs past the end of the payload.  The value of a
// fixed-size field is read at the size the caller asks for, whatever the
// field's length byte says.
class FieldReader {
 public:
  explicit FieldReader(const std::string& payload) : data_(payload.data()), end_(payload.size()) {}
  // Reads the `size` bytes at `data`, which must stay valid meanwhile.
  FieldReader(const char* data, size_t size) : data_(data), end_(data != nullptr ? size : 0) {}

  FieldReader(const FieldReader&) = delete;
  FieldReader& operator=(const FieldReader&) = delete;

  // True while a tag remains to be read.
  bool HasField() const { return pos_ < end_; }
  // The tag at the position; only while HasField().
  uint8_t Tag() const { return static_cast<uint8_t>(data_[pos_]); }

  bool ReadUint8(uint8_t* value);
  bool ReadUint16(uint16_t* value);
  bool ReadUint64(uint64_t* value);
  // Copies `size` bytes into `value`.
  bool ReadBytes(char* value, size_t size);
  // The content field: points `value` at its bytes inside the payload and
  // sets `size`.  False when the four-byte length, or the content it
  // announces, runs past the end; nothing of that size is allocated.
  bool ReadContent(const char** value, uint32_t* size);

  // Passes over the field at the position by its one-byte length.  A field
  // that runs past the end (including a tag without its length byte) ends
  // the walk without reading anything: it carries nothing we use.
  void Skip();

 private:
  // The `size` value bytes of the field at the position, or null, and
  // moves past the field.
  const char* TakeFixed(size_t size);

  const char* const data_;
  const size_t end_;
  size_t pos_ = 0;
};

// The text in a fixed-size text field: its bytes up to the first zero, or
// all of them when it has none (a field decoded from a peer need not be
// terminated).
std::string FieldText(const char* field, size_t size);

template <size_t N>
std::string FieldText(const char (&field)[N]) {
  return FieldText(field, N);
}

}  // namespace kesp
}  // namespace qelto

#endif  // KESP_RECEIVER_SINK_MESSAGES_NET_SINK_MESSAGE_H_
