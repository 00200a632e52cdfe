#include "sink/messages/log_content_message.h"

#include <cstring>
#include <utility>

namespace qelto {
namespace kesp {

namespace wire = net_sink_message_format;

std::string LogContentMessage::Encode() const {
  // A null content_ with a length would break the invariant; encoding it as
  // empty keeps the output well-formed instead of reading through null.
  const uint32_t len = content_ != nullptr ? content_len_ : 0;
  std::string out;
  out.reserve(wire::kLogContentFixedSize + len);
  FieldWriter writer(&out);
  writer.PutUint8(wire::kMsgTypeTag, msg_type_);
  writer.PutBytes(wire::kUuidTag, uuid_, sizeof(uuid_));
  writer.PutContent(content_.get(), len);
  return out;
}

bool LogContentMessage::Decode(const std::string& payload) {
  ContentView content;
  const bool decoded = DecodeView(payload.data(), payload.size(), &content);
  // Fields read before a refusal keep their new values, the content too.
  if (content.present) SetContent(content.data, content.len);
  return decoded;
}

bool LogContentMessage::DecodeView(const char* payload, size_t len, ContentView* content) {
  FieldReader reader(payload, len);
  while (reader.HasField()) {
    switch (reader.Tag()) {
      case wire::kMsgTypeTag: {
        uint8_t type = 0;
        if (!reader.ReadUint8(&type) || type != wire::kLogContentType) return false;
        msg_type_ = type;
        break;
      }
      case wire::kUuidTag:
        if (!reader.ReadBytes(uuid_, sizeof(uuid_))) return false;
        break;
      case wire::kContentTag: {
        const char* data = nullptr;
        uint32_t size = 0;
        if (!reader.ReadContent(&data, &size)) return false;
        content->present = true;
        content->data = data;
        content->len = size;
        break;
      }
      default:
        reader.Skip();
        break;
    }
  }
  return true;
}

bool LogContentMessage::StartsAsAddressedToOther(const char* payload, size_t len,
                                                 const std::string& uuid) {
  using namespace net_sink_message_format;  // NOLINT: the format's names
  const size_t uuid_value = kLogContentUuidOffset + kFieldHeaderSize;
  if (payload == nullptr || len < uuid_value + kUuidSize) return false;
  const auto byte = [payload](size_t at) { return static_cast<uint8_t>(payload[at]); };
  if (byte(kLogContentMsgTypeOffset) != kMsgTypeTag ||
      byte(kLogContentMsgTypeOffset + 1) != kMsgTypeSize ||
      byte(kLogContentMsgTypeOffset + kFieldHeaderSize) != kLogContentType ||
      byte(kLogContentUuidOffset) != kUuidTag || byte(kLogContentUuidOffset + 1) != kUuidSize) {
    return false;
  }
  // The UUID's 36 characters; its closing byte decides nothing.
  return uuid.size() + 1 != kUuidSize ||
         std::memcmp(payload + uuid_value, uuid.data(), kUuidSize - 1) != 0;
}

void LogContentMessage::SetContent(const char* data, uint32_t len) {
  // Copied before the old content is freed, so `data` may point into it.
  std::unique_ptr<char[]> copy(len > 0 ? new char[len] : nullptr);
  if (len > 0) std::memcpy(copy.get(), data, len);
  content_ = std::move(copy);
  content_len_ = len;
}

}  // namespace kesp
}  // namespace qelto
