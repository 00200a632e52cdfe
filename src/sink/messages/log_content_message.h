// The log content message: one piece of log text for one receiver.
#ifndef KESP_RECEIVER_SINK_MESSAGES_LOG_CONTENT_MESSAGE_H_
#define KESP_RECEIVER_SINK_MESSAGES_LOG_CONTENT_MESSAGE_H_

#include <cstdint>
#include <memory>
#include <string>

#include "sink/messages/net_sink_message.h"
#include "sink/messages/net_sink_message_format.h"

namespace qelto {
namespace kesp {

// A sender encodes one for the receiver whose UUID it names; the receiver
// decodes it and hands the content on.  The members are the message's
// fields and are set directly.  Invariant: `content_` holds `content_len_`
// bytes, or is null and `content_len_` is 0.
class LogContentMessage : public NetSinkMessage {
 public:
  // Type 1, UUID all zero, no content.
  LogContentMessage() : NetSinkMessage(net_sink_message_format::kLogContentType) {}

  // 47 + content_len_ bytes: type, UUID and content fields, in that order.
  std::string Encode() const override;

  // See NetSinkMessage::Decode.  False for a type field other than 1 (a
  // heartbeat, for one), a type or UUID field cut short by the end of the
  // payload, or a content field whose length runs past it.  Fields of other
  // tags, heartbeat fields included, are skipped by their one-byte length; a
  // skip past the end ends decoding with true.  Without a content field,
  // content_len_ is 0; without a UUID field, uuid_ stays all zero.
  bool Decode(const std::string& payload) override;

  // Where a content field lies inside the bytes it was read from.
  struct ContentView {
    bool present = false;  // whether the payload had a content field
    const char* data = nullptr;
    uint32_t len = 0;
  };
  // Decodes as Decode does, except that the content is not copied: it is
  // left in `content`, pointing into the `len` bytes at `payload` (the last
  // content field, when there are several), and content_ and content_len_
  // are not touched (on false too, `content` then holding what was read
  // before the refusal).  For a reader that needs the content only while
  // `payload` lives.
  bool DecodeView(const char* payload, size_t len, ContentView* content);

  // True when the `len` bytes at `payload`, the start of a payload, begin
  // as an encoded log content message does (its type field, then its UUID
  // field whole) and the UUID is not the 36 characters of `uuid`.  False
  // for anything else, a start too short to tell included.
  static bool StartsAsAddressedToOther(const char* payload, size_t len, const std::string& uuid);

  // Replaces the content with a copy of the `len` bytes at `data`.
  void SetContent(const char* data, uint32_t len);

  // The receiver's UUID text.  After Decode it may lack its zero byte; read
  // it with FieldText(uuid_).
  char uuid_[net_sink_message_format::kUuidSize] = {};
  uint32_t content_len_ = 0;
  std::unique_ptr<char[]> content_;  // not zero-terminated
};

}  // namespace kesp
}  // namespace qelto

#endif  // KESP_RECEIVER_SINK_MESSAGES_LOG_CONTENT_MESSAGE_H_
