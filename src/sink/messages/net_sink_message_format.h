// Wire constants of the sink messages.  A payload is a sequence of fields,
// each opened by a one-byte tag; multi-byte integers are little-endian.
//
//   tag 8:        tag (1) | length (4) | value (length)
//   other tags:   tag (1) | length (1) | value (length)
//
// Tags 1 to 7 carry values of a fixed size, which decoders read whatever the
// length byte says; unknown tags are skipped by their length byte.
//
// Log content message (47 + n bytes, n the content length):
//   0: 01 01 type | 3: 04 25 uuid (37) | 42: 08 n (4) | 47: content (n)
// Heartbeat message (105 bytes):
//   0: 01 01 type | 3: 02 02 port (2) | 7: 03 10 ip (16) | 25: 04 25 uuid (37)
//   | 64: 05 1A id (26) | 92: 06 01 stopping (1) | 95: 07 08 module key (8)
#ifndef KESP_RECEIVER_SINK_MESSAGES_NET_SINK_MESSAGE_FORMAT_H_
#define KESP_RECEIVER_SINK_MESSAGES_NET_SINK_MESSAGE_FORMAT_H_

#include <cstddef>
#include <cstdint>

namespace qelto {
namespace kesp {
namespace net_sink_message_format {

// Tags, one numbering for both messages.
constexpr uint8_t kMsgTypeTag = 1;
constexpr uint8_t kPortTag = 2;
constexpr uint8_t kIpTag = 3;
constexpr uint8_t kUuidTag = 4;
constexpr uint8_t kIdTag = 5;
constexpr uint8_t kIsStoppingTag = 6;
constexpr uint8_t kModuleKeyTag = 7;
constexpr uint8_t kContentTag = 8;

// Values of the type field.
constexpr uint8_t kHeartbeatType = 0;
constexpr uint8_t kLogContentType = 1;

// Value sizes of the fixed-size fields.
constexpr size_t kMsgTypeSize = 1;
constexpr size_t kPortSize = 2;
constexpr size_t kIpSize = 16;
constexpr size_t kUuidSize = 37;  // 36 characters and a zero byte
constexpr size_t kIdSize = 26;
constexpr size_t kIsStoppingSize = 1;
constexpr size_t kModuleKeySize = 8;

// Tag and one-byte length in front of a fixed-size value.
constexpr size_t kFieldHeaderSize = 2;
// Tag and four-byte length in front of the content.
constexpr size_t kContentLenSize = 4;
constexpr size_t kContentHeaderSize = 1 + kContentLenSize;

// Log content message: offsets of each field's tag.
constexpr size_t kLogContentMsgTypeOffset = 0;
constexpr size_t kLogContentUuidOffset = kLogContentMsgTypeOffset + kFieldHeaderSize + kMsgTypeSize;
constexpr size_t kLogContentContentOffset = kLogContentUuidOffset + kFieldHeaderSize + kUuidSize;
// Everything but the content bytes.
constexpr size_t kLogContentFixedSize = kLogContentContentOffset + kContentHeaderSize;
static_assert(kLogContentFixedSize == 47, "log content layout");

// Heartbeat message: offsets of each field's tag.
constexpr size_t kHeartbeatMsgTypeOffset = 0;
constexpr size_t kHeartbeatPortOffset = kHeartbeatMsgTypeOffset + kFieldHeaderSize + kMsgTypeSize;
constexpr size_t kHeartbeatIpOffset = kHeartbeatPortOffset + kFieldHeaderSize + kPortSize;
constexpr size_t kHeartbeatUuidOffset = kHeartbeatIpOffset + kFieldHeaderSize + kIpSize;
constexpr size_t kHeartbeatIdOffset = kHeartbeatUuidOffset + kFieldHeaderSize + kUuidSize;
constexpr size_t kHeartbeatIsStoppingOffset = kHeartbeatIdOffset + kFieldHeaderSize + kIdSize;
constexpr size_t kHeartbeatModuleKeyOffset =
    kHeartbeatIsStoppingOffset + kFieldHeaderSize + kIsStoppingSize;
constexpr size_t kHeartbeatSize = kHeartbeatModuleKeyOffset + kFieldHeaderSize + kModuleKeySize;
static_assert(kHeartbeatIsStoppingOffset == 92, "heartbeat layout");
static_assert(kHeartbeatSize == 105, "heartbeat layout");

}  // namespace net_sink_message_format
}  // namespace kesp
}  // namespace qelto

#endif  // KESP_RECEIVER_SINK_MESSAGES_NET_SINK_MESSAGE_FORMAT_H_
