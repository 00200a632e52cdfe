// How kesp-receive writes one received record.  Pure functions of the bytes,
// so every output format can be checked without a network.
#ifndef KESP_RECEIVER_TOOLS_KESP_RECEIVE_RECORD_FORMAT_H_
#define KESP_RECEIVER_TOOLS_KESP_RECEIVE_RECORD_FORMAT_H_

#include <string>

namespace qelto {
namespace kesp {
namespace tools {

enum class RecordFormat {
  // One line per record: newline, tab, carriage return and backslash as
  // \n \t \r \\; every other control byte, DEL, the bytes of the C1
  // controls U+0080..U+009F and every byte that is not part of valid UTF-8
  // as \xNN.  All other valid UTF-8 passes through.
  kText,
  // One JSON object per line: {"time":"...Z","len":N,"text":"..."} when
  // the record is valid UTF-8, with "base64":"..." in place of "text"
  // otherwise.  Either way the original bytes can be recovered exactly.
  kJson,
  // The bytes exactly as received, with nothing added.
  kRaw,
};

// "text", "json" or "raw"; false for any other name.
bool ParseRecordFormat(const std::string& name, RecordFormat* format);

// True when `bytes` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequence.  The empty text is valid.
bool IsValidUtf8(const std::string& bytes);

// The text escaping of kText, without the trailing newline.
std::string EscapeText(const std::string& bytes);

// Standard base64 (RFC 4648) with padding.
std::string Base64Encode(const std::string& bytes);

// A JSON string literal with its quotes, for a text that is valid UTF-8:
// quote, backslash and control bytes escaped, everything else as is.
std::string JsonString(const std::string& utf8);

// The complete output of one record in `format`, newline included for
// kText and kJson.  `timestamp` goes into the JSON object only.
std::string FormatRecord(RecordFormat format, const std::string& bytes,
                         const std::string& timestamp);

}  // namespace tools
}  // namespace kesp
}  // namespace qelto

#endif  // KESP_RECEIVER_TOOLS_KESP_RECEIVE_RECORD_FORMAT_H_
