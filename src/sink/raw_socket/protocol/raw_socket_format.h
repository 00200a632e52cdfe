// Wire constants of the raw-socket packet format.  All multi-byte fields are
// big-endian; n below is the length of the domain name.
//
// Common header (49 + n bytes):
//   0xAB 0xBA | version (1) | msg_type (1) | data_total_len (2) | uuid (36)
//   | domain_name_len (1) | domain_name (n) | ip (4) | port (2)
// Normal data body:
//   pack_id (2) | pack_num (2) | extend_len (2) | extension (e) | data_len (2)
//   | data (d) | 0x16 | 0x00                      total = 59 + n + e + d
// Request body:
//   count k (1) | ids (2k) | extend_len (2) | extension (e) | 0x16 | 0x00
//                                                total = 54 + n + 2k + e
#ifndef KESP_RECEIVER_SINK_RAW_SOCKET_PROTOCOL_RAW_SOCKET_FORMAT_H_
#define KESP_RECEIVER_SINK_RAW_SOCKET_PROTOCOL_RAW_SOCKET_FORMAT_H_

#include <cstddef>
#include <cstdint>

namespace qelto {
namespace kesp {
namespace raw_socket_format {

constexpr uint8_t kHeaderByte0 = 0xAB;
constexpr uint8_t kHeaderByte1 = 0xBA;
constexpr uint8_t kVersion = 1;
constexpr uint8_t kMaxAcceptedVersion = 1;
constexpr uint8_t kNormalDataType = 0;
constexpr uint8_t kRequestDataType = 1;
constexpr uint8_t kEndByte = 0x16;
constexpr uint8_t kClosingByte = 0x00;

// Offsets within the common header.
constexpr size_t kVersionOffset = 2;
constexpr size_t kMsgTypeOffset = 3;
constexpr size_t kTotalLenOffset = 4;
constexpr size_t kUuidOffset = 6;
constexpr size_t kUuidSize = 36;
constexpr size_t kDomainLenOffset = 42;
constexpr size_t kDomainOffset = 43;
constexpr size_t kIpSize = 4;
constexpr size_t kPortSize = 2;
// The common header without the domain name: 43 + 4 + 2.
constexpr size_t kCommonHeaderSize = kDomainOffset + kIpSize + kPortSize;

// Smallest datagram that can hold a total length.
constexpr size_t kMinDatagramSize = 6;

// Body fields, in their order on the wire.
constexpr size_t kPackIdSize = 2;
constexpr size_t kPackNumSize = 2;
constexpr size_t kExtendLenSize = 2;
constexpr size_t kDataLenSize = 2;
constexpr size_t kRequestCountSize = 1;
constexpr size_t kRequestIdSize = 2;
// The end byte and the closing byte.
constexpr size_t kTrailerSize = 2;

// Fixed bytes of each kind around the domain name, extension and data.
constexpr size_t kNormalFixedSize = 59;
constexpr size_t kRequestFixedSize = 54;
static_assert(kNormalFixedSize == kCommonHeaderSize + kPackIdSize + kPackNumSize + kExtendLenSize +
                                      kDataLenSize + kTrailerSize,
              "normal packet layout");
static_assert(kRequestFixedSize ==
                  kCommonHeaderSize + kRequestCountSize + kExtendLenSize + kTrailerSize,
              "request packet layout");

constexpr size_t kMaxDomainNameSize = 255;
constexpr size_t kMaxRequestIds = 255;
constexpr size_t kMaxPacketSize = 65535;

}  // namespace raw_socket_format
}  // namespace kesp
}  // namespace qelto

#endif  // KESP_RECEIVER_SINK_RAW_SOCKET_PROTOCOL_RAW_SOCKET_FORMAT_H_
