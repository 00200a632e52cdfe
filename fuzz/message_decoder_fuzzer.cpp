// Any payload through both sink message decoders, checked against a plain
// walk of the field encoding written here: both must accept the same
// payloads and find the same fields.  The input also serves as the field
// values of one message of each kind, which must come back unchanged from
// encoding and decoding.  The sanitizers watch every read.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "sink/messages/heartbeat_message.h"
#include "sink/messages/log_content_message.h"
#include "sink/messages/net_sink_message_format.h"

namespace qelto {
namespace kesp {
namespace fuzz {
namespace {

namespace wire = net_sink_message_format;

// The fields a payload carries, as the decoders should find them.
struct Fields {
  bool ok = true;
  std::string port, ip, uuid, id, stopping, module_key;  // raw value bytes, empty when absent
  std::string content;
};

Fields Failed() {
  Fields failed;
  failed.ok = false;
  return failed;
}

// Walks the fields of `payload` as a message of type `type` (0 heartbeat,
// 1 log content).  Tags 1 to 7 carry values of fixed sizes, read whatever
// the length byte says; those the message does not know are skipped by
// their length byte like unknown tags.  Tag 8 has a four-byte length.  A
// field that is cut short fails, except a skipped one, which ends the walk.
Fields Walk(const std::string& payload, uint8_t type) {
  static constexpr size_t kValueSize[] = {0,
                                          wire::kMsgTypeSize,
                                          wire::kPortSize,
                                          wire::kIpSize,
                                          wire::kUuidSize,
                                          wire::kIdSize,
                                          wire::kIsStoppingSize,
                                          wire::kModuleKeySize};
  const bool heartbeat = type == wire::kHeartbeatType;
  Fields fields;
  // Where the value of each fixed-size tag goes; the type is checked instead.
  std::string* const values[] = {nullptr,      nullptr,    &fields.port,     &fields.ip,
                                 &fields.uuid, &fields.id, &fields.stopping, &fields.module_key};
  const size_t size = payload.size();
  size_t pos = 0;
  while (pos < size) {
    const uint8_t tag = static_cast<uint8_t>(payload[pos]);
    const size_t left = size - pos;
    const bool known = tag == wire::kMsgTypeTag || tag == wire::kUuidTag ||
                       (heartbeat && tag >= wire::kPortTag && tag <= wire::kModuleKeyTag);
    if (known) {
      const size_t value_size = kValueSize[tag];
      if (left < wire::kFieldHeaderSize + value_size) return Failed();
      const std::string value = payload.substr(pos + wire::kFieldHeaderSize, value_size);
      if (tag == wire::kMsgTypeTag && static_cast<uint8_t>(value[0]) != type) return Failed();
      if (tag != wire::kMsgTypeTag) *values[tag] = value;
      pos += wire::kFieldHeaderSize + value_size;
    } else if (tag == wire::kContentTag) {
      if (left < wire::kContentHeaderSize) return Failed();
      uint32_t len = 0;
      for (size_t i = wire::kContentLenSize; i > 0; --i) {
        len = (len << 8) | static_cast<uint8_t>(payload[pos + i]);
      }
      if (len > left - wire::kContentHeaderSize) return Failed();
      fields.content = payload.substr(pos + wire::kContentHeaderSize, len);
      pos += wire::kContentHeaderSize + len;
    } else {
      pos += left < wire::kFieldHeaderSize
                 ? left
                 : wire::kFieldHeaderSize + static_cast<uint8_t>(payload[pos + 1]);
    }
  }
  return fields;
}

template <typename T>
std::string LittleEndian(T value) {
  std::string bytes;
  for (size_t i = 0; i < sizeof(T); ++i) bytes.push_back(static_cast<char>(value >> (8 * i)));
  return bytes;
}

std::string ContentOf(const LogContentMessage& message) {
  return message.content_len_ > 0 ? std::string(message.content_.get(), message.content_len_)
                                  : std::string();
}

void CheckLogContent(const LogContentMessage& message, const Fields& want, const char* what) {
  KESP_FUZZ_CHECK(message.msg_type_ == wire::kLogContentType, "{}: type {}", what,
                  message.msg_type_);
  KESP_FUZZ_CHECK(std::string(message.uuid_, sizeof(message.uuid_)) ==
                      (want.uuid.empty() ? std::string(sizeof(message.uuid_), '\0') : want.uuid),
                  "{}: uuid differs", what);
  KESP_FUZZ_CHECK(message.content_len_ == 0 || message.content_ != nullptr,
                  "{}: content_len_ {} without content", what, message.content_len_);
  KESP_FUZZ_CHECK(ContentOf(message) == want.content, "{}: content of {} bytes, want {}", what,
                  message.content_len_, want.content.size());
}

void CheckHeartbeat(const HeartbeatMessage& message, const Fields& want, const char* what) {
  const auto same = [](const std::string& got, const std::string& found, size_t size) {
    return got == (found.empty() ? std::string(size, '\0') : found);
  };
  KESP_FUZZ_CHECK(message.msg_type_ == wire::kHeartbeatType, "{}: type {}", what,
                  message.msg_type_);
  KESP_FUZZ_CHECK(
      same(LittleEndian(message.port_), want.port, wire::kPortSize) &&
          same(std::string(message.ip_, sizeof(message.ip_)), want.ip, wire::kIpSize) &&
          same(std::string(message.uuid_, sizeof(message.uuid_)), want.uuid, wire::kUuidSize) &&
          same(std::string(message.id_, sizeof(message.id_)), want.id, wire::kIdSize) &&
          same(LittleEndian(message.module_key_), want.module_key, wire::kModuleKeySize),
      "{}: heartbeat fields differ", what);
  const bool stopping = !want.stopping.empty() && want.stopping[0] != '\0';
  KESP_FUZZ_CHECK(message.is_stopping_ == stopping, "{}: is_stopping_ {}", what,
                  message.is_stopping_);
}

// The decoders against the walk, on the payload as it came.
void DecodeAny(const std::string& payload) {
  LogContentMessage log;
  const Fields log_want = Walk(payload, wire::kLogContentType);
  KESP_FUZZ_CHECK(log.Decode(payload) == log_want.ok, "log content Decode gives {}", !log_want.ok);
  if (log_want.ok) CheckLogContent(log, log_want, "log content");

  HeartbeatMessage heartbeat;
  const Fields heartbeat_want = Walk(payload, wire::kHeartbeatType);
  KESP_FUZZ_CHECK(heartbeat.Decode(payload) == heartbeat_want.ok, "heartbeat Decode gives {}",
                  !heartbeat_want.ok);
  if (heartbeat_want.ok) CheckHeartbeat(heartbeat, heartbeat_want, "heartbeat");
}

// Messages filled from the input, encoded and decoded again.
void EncodeFromInput(const uint8_t* data, size_t size) {
  InputReader input(data, size);
  HeartbeatMessage heartbeat;
  const uint8_t port_low = input.U8();
  heartbeat.port_ = static_cast<uint16_t>(port_low | (input.U8() << 8));
  input.Bytes(sizeof(heartbeat.ip_)).copy(heartbeat.ip_, sizeof(heartbeat.ip_));
  input.Bytes(sizeof(heartbeat.uuid_)).copy(heartbeat.uuid_, sizeof(heartbeat.uuid_));
  input.Bytes(sizeof(heartbeat.id_)).copy(heartbeat.id_, sizeof(heartbeat.id_));
  heartbeat.is_stopping_ = (input.U8() & 1) != 0;
  for (int i = 0; i < 8; ++i) heartbeat.module_key_ = (heartbeat.module_key_ << 8) | input.U8();
  const std::string encoded = heartbeat.Encode();
  KESP_FUZZ_CHECK(encoded.size() == wire::kHeartbeatSize, "heartbeat of {} bytes", encoded.size());
  HeartbeatMessage heartbeat_again;
  KESP_FUZZ_CHECK(heartbeat_again.Decode(encoded), "own heartbeat refused");
  Fields heartbeat_want;
  heartbeat_want.port = LittleEndian(heartbeat.port_);
  heartbeat_want.ip = std::string(heartbeat.ip_, sizeof(heartbeat.ip_));
  heartbeat_want.uuid = std::string(heartbeat.uuid_, sizeof(heartbeat.uuid_));
  heartbeat_want.id = std::string(heartbeat.id_, sizeof(heartbeat.id_));
  heartbeat_want.stopping = std::string(1, heartbeat.is_stopping_ ? '\1' : '\0');
  heartbeat_want.module_key = LittleEndian(heartbeat.module_key_);
  CheckHeartbeat(heartbeat_again, heartbeat_want, "heartbeat round trip");

  LogContentMessage log;
  input.Bytes(sizeof(log.uuid_)).copy(log.uuid_, sizeof(log.uuid_));
  const std::string content = input.Bytes(input.Remaining());
  log.SetContent(content.data(), static_cast<uint32_t>(content.size()));
  const std::string log_encoded = log.Encode();
  KESP_FUZZ_CHECK(log_encoded.size() == wire::kLogContentFixedSize + content.size(),
                  "log content of {} bytes", log_encoded.size());
  LogContentMessage log_again;
  KESP_FUZZ_CHECK(log_again.Decode(log_encoded), "own log content refused");
  Fields log_want;
  log_want.uuid = std::string(log.uuid_, sizeof(log.uuid_));
  log_want.content = content;
  CheckLogContent(log_again, log_want, "log content round trip");
}

}  // namespace
}  // namespace fuzz
}  // namespace kesp
}  // namespace qelto

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qelto::kesp::fuzz;
  InstallQuietLogging();
  const size_t logged_before = LogRecordCount();
  DecodeAny(std::string(reinterpret_cast<const char*>(data), size));
  EncodeFromInput(data, size);
  KESP_FUZZ_CHECK(LogRecordCount() == logged_before, "the messages logged");
  return 0;
}
