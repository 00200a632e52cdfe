// The heartbeat: how a receiver announces itself to the log senders.
#ifndef KESP_RECEIVER_SINK_MESSAGES_HEARTBEAT_MESSAGE_H_
#define KESP_RECEIVER_SINK_MESSAGES_HEARTBEAT_MESSAGE_H_

#include <cstdint>
#include <string>

#include "sink/messages/net_sink_message.h"
#include "sink/messages/net_sink_message_format.h"

namespace qelto {
namespace kesp {

// Where the receiver can be reached, who it is, which log source and module
// it asks for, and whether this is its last heartbeat.  The members are the
// message's fields and are set directly; the text fields are zero-padded,
// and a text as long as its field fills it without a zero byte.
class HeartbeatMessage : public NetSinkMessage {
 public:
  // Every field zero.
  HeartbeatMessage() : NetSinkMessage(net_sink_message_format::kHeartbeatType) {}

  // Always 105 bytes: every field with its tag and length, in tag order.
  std::string Encode() const override;

  // See NetSinkMessage::Decode.  False for a type field other than 0 (a log
  // content message, for one), a field of tags 1 to 7 cut short by the end
  // of the payload, or a content field (tag 8, whose value is ignored) whose
  // length runs past it.  Other tags are skipped by their one-byte length; a
  // skip past the end ends decoding with true.
  bool Decode(const std::string& payload) override;

  uint16_t port_ = 0;                                   // the bound single-connection port
  char ip_[net_sink_message_format::kIpSize] = {};      // host IPv4 address
  char uuid_[net_sink_message_format::kUuidSize] = {};  // the receiver's UUID
  char id_[net_sink_message_format::kIdSize] = {};      // source id asked for
  bool is_stopping_ = false;                            // set only in the last heartbeat
  uint64_t module_key_ = 0;                             // key of the module asked for
};

}  // namespace kesp
}  // namespace qelto

#endif  // KESP_RECEIVER_SINK_MESSAGES_HEARTBEAT_MESSAGE_H_
