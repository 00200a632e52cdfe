// How kesp-receive writes one received record.  Pure functions of the
// record, so every output format can be checked without a network.
#ifndef KESP_RECEIVER_TOOLS_KESP_RECEIVE_RECORD_FORMAT_H_
#define KESP_RECEIVER_TOOLS_KESP_RECEIVE_RECORD_FORMAT_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kesp_receiver/kesp_receiver.h"

namespace qelto {
namespace kesp {
namespace tools {

// One record as kesp-receive got it: owned copies of what the library's
// KespRecordView shows during its callback.
struct ReceivedRecord {
  std::string bytes;
  // When this host received the record's last packet (the system's wall
  // clock); for a record read back from frames, the time its frame holds.
  std::chrono::system_clock::time_point received;
  // The origin, as the library tells it.  packets == 0 means it is not
  // known (a record read back from frames): the formats leave it out.
  std::chrono::system_clock::time_point first_packet;
  std::string sender_ip;  // as the packets write it; empty when unknown
  uint16_t sender_port = 0;
  std::string source_ip;  // of the first packet's datagram; empty when unknown
  uint16_t source_port = 0;
  std::string payload_uuid;  // any bytes a sender put there
  uint32_t packets = 0;
  bool repaired = false;
};

// Copies `view` into `record`, reusing the capacity of record's strings: a
// record kept per thread takes a record without allocating once it has
// held one as large.
void CopyRecord(const kesp_receiver::KespRecordView& view, ReceivedRecord* record);

enum class RecordFormat {
  // One line per record: the UTC time its last packet arrived, a space,
  // the sender as IP:PORT ("-" when not known), a space, then the record
  // with newline, tab, carriage return and backslash as \n \t \r \\;
  // every other control byte, DEL, the bytes of the C1 controls
  // U+0080..U+009F and every byte that is not part of valid UTF-8 as \xNN.
  // All other valid UTF-8 passes through.
  kText,
  // One JSON object per line:
  //   {"time":"...Z","first_time":"...Z","sender":"IP:PORT",
  //    "source":"IP:PORT","uuid":"...","packets":N,"repaired":false,
  //    "len":N,"text":"..."}
  // with "base64":"..." in place of "text" when the record is not valid
  // UTF-8; either way the original bytes can be recovered exactly.  "time"
  // is when the last packet arrived, "first_time" the first; "sender" or
  // "source" is null when not known; "uuid" is escaped as a text line
  // escapes the record (a well-formed UUID is unchanged).  The keys from
  // "first_time" to "repaired" are left out when the origin is not known.
  kJson,
  // The bytes exactly as received, with nothing added: byte-exact for a
  // single record only, since nothing separates one record from the next.
  kRaw,
  // Length-prefixed frames that keep any number of records byte-exact:
  // per record kFrameHeaderSize bytes (the record's length, then the time
  // its last packet arrived in microseconds since 1970 UTC, both
  // big-endian), then the record.  DecodeFrame reads them back.
  kFramed,
};

// Header of one frame of RecordFormat::kFramed.
constexpr size_t kFrameLengthSize = 4;
constexpr size_t kFrameTimeSize = 8;
constexpr size_t kFrameHeaderSize = kFrameLengthSize + kFrameTimeSize;
// Longest record a frame may announce when read back; a longer length is
// taken for damage rather than allocated.
constexpr uint32_t kMaxFramedRecord = 1u << 30;

// "text", "json", "raw" or "framed"; false for any other name.
bool ParseRecordFormat(const std::string& name, RecordFormat* format);

// True when `bytes` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequence.  The empty text is valid.
bool IsValidUtf8(std::string_view bytes);

// The text escaping of kText, without the trailing newline.
std::string EscapeText(std::string_view bytes);
void AppendEscapedText(std::string_view bytes, std::string* out);

// Standard base64 (RFC 4648) with padding.
std::string Base64Encode(std::string_view bytes);

// A JSON string literal with its quotes, for a text that is valid UTF-8:
// quote, backslash and control bytes escaped, everything else as is.
std::string JsonString(std::string_view utf8);
void AppendJsonString(std::string_view utf8, std::string* out);

// "IP:PORT", or `none` when `ip` is empty.
void AppendAddress(std::string_view ip, uint16_t port, const char* none, std::string* out);

// Appends the complete output of one record in `format` to `out`, newline
// included for kText and kJson.
void AppendRecord(RecordFormat format, const ReceivedRecord& record, std::string* out);

enum class FrameStatus {
  kFrame,       // one frame decoded
  kIncomplete,  // `len` holds only the start of a frame (or nothing)
  kDamaged,     // the length is beyond kMaxFramedRecord
};

// Decodes the frame at the start of `data`: on kFrame fills `record` and
// sets `*used` to the frame's size.
FrameStatus DecodeFrame(const char* data, size_t len, ReceivedRecord* record, size_t* used);

}  // namespace tools
}  // namespace kesp
}  // namespace qelto

#endif  // KESP_RECEIVER_TOOLS_KESP_RECEIVE_RECORD_FORMAT_H_
