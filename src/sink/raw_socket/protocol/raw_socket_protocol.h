// Packet records and the codec between them and the bytes of a datagram.
#ifndef KESP_RECEIVER_SINK_RAW_SOCKET_PROTOCOL_RAW_SOCKET_PROTOCOL_H_
#define KESP_RECEIVER_SINK_RAW_SOCKET_PROTOCOL_RAW_SOCKET_PROTOCOL_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/raw_data.h"

namespace qelto {
namespace kesp {

// Fields every packet carries.  Records are made with std::make_shared and
// passed by shared pointer; each is built or parsed by one thread before it
// is shared.
struct RawSocketData {
  virtual ~RawSocketData() = default;

  uint8_t version_id = 1;
  uint8_t msg_type = 0;     // 0 normal data, 1 request data
  std::string uuid;         // 36 characters
  std::string domain_name;  // at most 255 bytes
  std::string ip;           // where answers and requests for this payload go
  uint16_t port = 0;
  std::shared_ptr<RawData> raw_data;  // the packet's bytes, once built or parsed
};

// One numbered slice of a payload.  `data` points into the sender's payload
// while the record is fresh from the splitter, into `raw_data` once built or
// parsed; the record owns nothing beyond `raw_data`.
struct RawSocketNormalData : RawSocketData {
  uint16_t pack_id = 0;
  uint16_t pack_num = 0;
  char* data = nullptr;
  uint16_t data_len = 0;
};

// A request to send the packets `pack_ids` of payload `uuid` again to
// (`ip`, `port`).
struct RawSocketRequestData : RawSocketData {
  RawSocketRequestData() { msg_type = 1; }

  std::vector<uint16_t> pack_ids;
};

// Stateless; every operation may run on any thread.
class RawSocketProtocol {
 public:
  // Writes the packet of `data` into a new `raw_data` and re-points
  // `data->data` into it.  False, with one error message and nothing
  // written, when the record exceeds the format's limits (uuid not 36
  // characters, domain name over 255 bytes, packet over 65535 bytes).
  bool BuildNormalData(const std::shared_ptr<RawSocketNormalData>& data);

  // As BuildNormalData for a request; also false for more than 255 ids.
  bool BuildRequestData(const std::shared_ptr<RawSocketRequestData>& data);

  // Parses one datagram.  The result's dynamic type is RawSocketNormalData
  // or RawSocketRequestData; null, with one error message, when the
  // datagram is malformed.  A normal record shares `data` (no payload byte
  // is copied); no byte at or beyond the packet's total length or the
  // datagram's `len` is read.
  std::shared_ptr<RawSocketData> ParseData(const std::shared_ptr<RawData>& data);

  // The kind-specific steps of ParseData, for a datagram that passed the
  // common checks.
  std::shared_ptr<RawSocketData> ParseNormalData(const std::shared_ptr<RawData>& data);
  std::shared_ptr<RawSocketData> ParseRequestData(const std::shared_ptr<RawData>& data);

  // Writes the common header of `record` as kind `msg_type` into its
  // `raw_data`, whose `len` must be the packet's total length, and sets
  // `offset` to the first byte after the header.
  void BuildCommonHeader(const RawSocketData& record, uint8_t msg_type, int& offset);
};

}  // namespace kesp
}  // namespace qelto

#endif  // KESP_RECEIVER_SINK_RAW_SOCKET_PROTOCOL_RAW_SOCKET_PROTOCOL_H_
