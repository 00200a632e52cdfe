// Packet records and the codec between them and the bytes of a datagram.
#ifndef KESP_RECEIVER_SINK_RAW_SOCKET_PROTOCOL_RAW_SOCKET_PROTOCOL_H_
#define KESP_RECEIVER_SINK_RAW_SOCKET_PROTOCOL_RAW_SOCKET_PROTOCOL_H_

#include <cstddef>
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

// Why ParseData refused a datagram: one value per check, in the order the
// checks run.  Normal data and requests share the checks of the same name.
enum class ParseRefusal : uint8_t {
  kNone = 0,
  kNoBuffer,          // no datagram, or one without bytes
  kTooShort,          // too short to hold a total length
  kBadHeader,         // the first two bytes are not the magic bytes
  kBadVersion,        // a version this side does not know
  kBadMsgType,        // neither normal data nor a request
  kBadTotalLength,    // too small for its kind, or beyond the datagram
  kBadEndByte,        // no end byte before the closing byte
  kDomainTooLong,     // the domain name runs past the total length
  kExtensionTooLong,  // the fields before the extension, or the extension, run past it
  kDataTooLong,       // the slice (normal data) or the ids (request) run past it
};
constexpr size_t kParseRefusalCount = static_cast<size_t>(ParseRefusal::kDataTooLong) + 1;

// Encodes packet records into datagrams and decodes datagrams back into
// records (layout in raw_socket_format.h).  Stateless; every operation may run
// on any thread, as long as the record handed to a builder is used by no other
// thread while it is built.  Every refusal logs exactly one error message.
class RawSocketProtocol {
 public:
  // Writes the packet of `data` into a new `raw_data` of exactly the packet's
  // length (size == len), copying the slice once, and re-points `data->data`
  // at the copy.  The slice may lie inside the record's previous `raw_data`
  // (a record built again); that buffer is released only after the copy.
  // False, with nothing written and `raw_data` untouched, when the record is
  // null, its uuid is not 36 characters, its domain name is over 255 bytes,
  // the packet would be over 65535 bytes, or `data` is null while `data_len`
  // is not 0.
  bool BuildNormalData(const std::shared_ptr<RawSocketNormalData>& data);

  // As BuildNormalData for a request; also false for more than 255 ids, so the
  // count byte always equals the number of ids that follow.  A caller with
  // more ids splits them over several requests.
  bool BuildRequestData(const std::shared_ptr<RawSocketRequestData>& data);

  // Parses one datagram.  The result's dynamic type is RawSocketNormalData
  // (msg_type 0) or RawSocketRequestData (msg_type 1); null, with one error
  // message, when the datagram is malformed.  A normal record shares the
  // datagram as its `raw_data` and its `data` points into it (no payload byte
  // is copied); a request record keeps no reference to the datagram.
  //
  // No byte at or beyond the packet's total length T, nor at or beyond the
  // datagram's `len`, is read, whatever the length fields claim.  A missing
  // buffer reads as empty and a `len` above `size` counts as `size`.  Bytes
  // after T are ignored, as is the closing byte.  When a length check refers
  // to a field that does not lie wholly before T (extend_len or data_len of
  // normal data, the count or extend_len of a request, or any fixed field
  // before them), the packet is refused with that check's message showing 0;
  // a field that lies before T is shown with its value.
  std::shared_ptr<RawSocketData> ParseData(const std::shared_ptr<RawData>& data);
  // As above; also sets `*refusal` (when not null) to the check that refused
  // the datagram, or to kNone when it parsed.
  std::shared_ptr<RawSocketData> ParseData(const std::shared_ptr<RawData>& data,
                                           ParseRefusal* refusal);

  // As ParseData for a datagram of normal data, parsed into `record`, whose
  // storage is reused: a record parsed into again and again allocates
  // nothing once its strings have had room for a uuid.  True when it
  // parsed; false, with the message ParseData would log and `*refusal` set,
  // when ParseData would return null, and for a request (refused as
  // kBadMsgType); `record` is then unspecified.  Meant for a receive path
  // that tells the kinds apart first (IsNormalData).
  bool ParseNormalDataInto(const std::shared_ptr<RawData>& data, RawSocketNormalData* record,
                           ParseRefusal* refusal);
  // Whether the type byte of `data` says normal data, or the datagram is too
  // short to hold one (which ParseData and ParseNormalDataInto refuse alike).
  static bool IsNormalData(const RawData& data);

  // The kind-specific steps of ParseData, meant for a datagram that passed
  // the common checks; on any other datagram they read nothing beyond it,
  // and one without a total length field counts as total length 0.
  // `refusal` as for ParseData.
  std::shared_ptr<RawSocketData> ParseNormalData(const std::shared_ptr<RawData>& data);
  std::shared_ptr<RawSocketData> ParseNormalData(const std::shared_ptr<RawData>& data,
                                                 ParseRefusal* refusal);
  std::shared_ptr<RawSocketData> ParseRequestData(const std::shared_ptr<RawData>& data);
  std::shared_ptr<RawSocketData> ParseRequestData(const std::shared_ptr<RawData>& data,
                                                  ParseRefusal* refusal);

  // Writes the common header of `record` as kind `msg_type` into the start of
  // its `raw_data`, whose `len` (the packet's total length) goes into the
  // header, and sets `offset` to the first byte after the header (49 + n).
  // The address text is read as four dot-separated decimal numbers, first
  // number first; a part that is not a run of digits worth at most 255, and a
  // missing part, gives the byte 0, and parts after the fourth are ignored.  Logs, writes nothing
  // and sets `offset` to 0 when `raw_data` is missing or its `len` is below the header's size or
  // over 65535, or the uuid or domain name is beyond the limits above.
  void BuildCommonHeader(const RawSocketData& record, uint8_t msg_type, int& offset);

 private:
  // The checks every datagram passes first (buffer, length, magic bytes,
  // version, kind), each refusal with its message; kNone when they pass.
  static ParseRefusal CheckCommonHeader(const RawData* data);
  // The fields of normal data, read into `record`; kNone when they parse.
  static ParseRefusal ReadNormalData(const std::shared_ptr<RawData>& data,
                                     RawSocketNormalData* record);
};

}  // namespace kesp
}  // namespace qelto

#endif  // KESP_RECEIVER_SINK_RAW_SOCKET_PROTOCOL_RAW_SOCKET_PROTOCOL_H_
