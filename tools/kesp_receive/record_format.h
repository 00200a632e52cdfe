// How kesp-receive writes one received record.  Pure functions of the bytes,
// so every output format can be checked without a network.
#ifndef KESP_RECEIVER_TOOLS_KESP_RECEIVE_RECORD_FORMAT_H_
#define KESP_RECEIVER_TOOLS_KESP_RECEIVE_RECORD_FORMAT_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace qelto {
namespace kesp {
namespace tools {

// One record as kesp-receive got it.  The library hands over the bytes
// alone; the receive time is the tool's own reading of the clock.  What the
// library will tell of a record's origin (the sender, its source address,
// the payload's UUID, the packet count, whether it was repaired) belongs
// here, beside the bytes, for the formats below to print.
struct ReceivedRecord {
  std::string bytes;
  std::chrono::system_clock::time_point received;
};

enum class RecordFormat {
  // One line per record: the UTC receive time, a space, then the record
  // with newline, tab, carriage return and backslash as
  // \n \t \r \\; every other control byte, DEL, the bytes of the C1
  // controls U+0080..U+009F and every byte that is not part of valid UTF-8
  // as \xNN.  All other valid UTF-8 passes through.
  kText,
  // One JSON object per line: {"time":"...Z","len":N,"text":"..."} when
  // the record is valid UTF-8, with "base64":"..." in place of "text"
  // otherwise.  Either way the original bytes can be recovered exactly.
  kJson,
  // The bytes exactly as received, with nothing added: byte-exact for a
  // single record only, since nothing separates one record from the next.
  kRaw,
  // Length-prefixed frames that keep any number of records byte-exact:
  // per record kFrameHeaderSize bytes (the record's length, then its
  // receive time in microseconds since 1970 UTC, both big-endian), then the
  // record.  DecodeFrame reads them back.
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
bool IsValidUtf8(const std::string& bytes);

// The text escaping of kText, without the trailing newline.
std::string EscapeText(const std::string& bytes);
void AppendEscapedText(const std::string& bytes, std::string* out);

// Standard base64 (RFC 4648) with padding.
std::string Base64Encode(const std::string& bytes);

// A JSON string literal with its quotes, for a text that is valid UTF-8:
// quote, backslash and control bytes escaped, everything else as is.
std::string JsonString(const std::string& utf8);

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
