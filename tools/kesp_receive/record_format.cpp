/*
 * Turns a received record into one of four outputs (a text line, a JSON line, raw bytes or a
 * binary frame) and decodes frames back into records. The Append functions add to the end of the
 * caller's string, so AppendRecord builds its output in place from the smaller helpers. One UTF-8
 * check serves both the text escaping, which decides sequence by sequence what passes, and the
 * JSON output, which picks plain text or base64 for the whole record. Nothing here keeps state
 * between calls.
 */
#include "kesp_receive/record_format.h"

#include <cstdint>
#include <cstdio>

#include "tool_support/cli.h"

namespace qelto {
namespace kesp {
namespace tools {

namespace {

// Length of the well-formed UTF-8 sequence starting at `pos`, or 0 when the
// bytes there are not one.  The ranges are those of RFC 3629's grammar,
// which rule out overlong forms, surrogates and code points past U+10FFFF.
size_t Utf8SequenceLength(std::string_view bytes, size_t pos) {
  // The caller must pass a pos below bytes.size(), since the lead byte is read without a check.
  const size_t left = bytes.size() - pos;
  auto at = [&](size_t i) { return static_cast<uint8_t>(bytes[pos + i]); };
  // The i < left test comes first, so a sequence cut off by the end of the input gives 0 and no
  // byte past the end is read.
  auto continuation = [&](size_t i, uint8_t low, uint8_t high) {
    return i < left && at(i) >= low && at(i) <= high;
  };
  uint8_t lead = at(0);
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return continuation(1, 0x80, 0xBF) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    uint8_t low = lead == 0xE0 ? 0xA0 : 0x80;   // no overlong three-byte form
    uint8_t high = lead == 0xED ? 0x9F : 0xBF;  // no surrogate
    // E2 82 AC gives 3, while E0 80 80 gives 0 because 80 is below the low bound A0.
    return continuation(1, low, high) && continuation(2, 0x80, 0xBF) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    uint8_t low = lead == 0xF0 ? 0x90 : 0x80;   // no overlong four-byte form
    uint8_t high = lead == 0xF4 ? 0x8F : 0xBF;  // nothing past U+10FFFF
    return continuation(1, low, high) && continuation(2, 0x80, 0xBF) && continuation(3, 0x80, 0xBF)
               ? 4
               : 0;
  }
  return 0;
}

// The two-character escape that text and JSON output share, or null.
const char* ShortEscape(uint8_t byte) {
  switch (byte) {
    case '\n':
      return "\\n";
    case '\t':
      return "\\t";
    case '\r':
      return "\\r";
    case '\\':
      return "\\\\";
    default:
      return nullptr;
  }
}

void AppendHexEscape(const char* prefix, unsigned value, int digits, std::string* out) {
  static const char kHex[] = "0123456789ABCDEF";
  out->append(prefix);
  // Takes four bits at a time from the top digit down: 0x1B gives 1B with two digits and 001B with
  // four.
  for (int i = digits - 1; i >= 0; --i) *out += kHex[(value >> (4 * i)) & 0xF];
}

// A JSON string of "IP:PORT", or null when the address is not known.
void AppendAddressJson(std::string_view ip, uint16_t port, std::string* out) {
  if (ip.empty()) {
    *out += "null";
    return;
  }
  *out += '"';
  AppendAddress(ip, port, "", out);
  *out += '"';
}

}  // namespace

bool ParseRecordFormat(const std::string& name, RecordFormat* format) {
  if (name == "text") {
    *format = RecordFormat::kText;
  } else if (name == "json") {
    *format = RecordFormat::kJson;
  } else if (name == "raw") {
    *format = RecordFormat::kRaw;
  } else if (name == "framed") {
    *format = RecordFormat::kFramed;
  } else {
    return false;
  }
  return true;
}

bool IsValidUtf8(std::string_view bytes) {
  for (size_t pos = 0; pos < bytes.size();) {
    size_t n = Utf8SequenceLength(bytes, pos);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

void AppendEscapedText(std::string_view bytes, std::string* out) {
  out->reserve(out->size() + bytes.size());
  for (size_t pos = 0; pos < bytes.size();) {
    // Printable ASCII but the backslash, the bulk of every log line, goes
    // through in runs.
    size_t run = pos;
    while (run < bytes.size()) {
      uint8_t c = static_cast<uint8_t>(bytes[run]);
      if (c < 0x20 || c >= 0x7F || c == '\\') break;
      ++run;
    }
    if (run > pos) {
      out->append(bytes, pos, run - pos);
      pos = run;
      // Input that ends with a run must stop here, before bytes[pos] is read past the end.
      if (pos == bytes.size()) break;
    }
    uint8_t byte = static_cast<uint8_t>(bytes[pos]);
    size_t n = Utf8SequenceLength(bytes, pos);
    // U+0080..U+009F are control characters too (C1); a terminal may act
    // on them, so their bytes are escaped like the other controls.
    bool c1_control = n == 2 && byte == 0xC2 && static_cast<uint8_t>(bytes[pos + 1]) < 0xA0;
    if (n > 1 && !c1_control) {
      out->append(bytes, pos, n);
      pos += n;
      continue;
    }
    // One byte is consumed even when it began a longer sequence. C2 85, a C1 control, first writes
    // \xC2, then 85 is looked at alone, is no valid lead and becomes \x85; a truncated E2 82
    // becomes \xE2\x82 the same way.
    ++pos;
    // The backslash is itself escaped, so a literal \x41 in the record comes out as \\x41 and
    // cannot be confused with an escaped byte.
    if (const char* escape = ShortEscape(byte)) {
      *out += escape;
    } else if (byte < 0x20 || byte >= 0x7F) {
      AppendHexEscape("\\x", byte, 2, out);
    } else {
      *out += static_cast<char>(byte);
    }
  }
}

std::string EscapeText(std::string_view bytes) {
  std::string out;
  AppendEscapedText(bytes, &out);
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups of three: 4 bytes give 6 / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t pos = 0;
  // Three bytes make 24 bits, read as four 6-bit indexes: Man is 0x4D616E, indexes 19, 22, 5 and
  // 46, so TWFu.
  for (; pos + 3 <= bytes.size(); pos += 3) {
    uint32_t group = static_cast<uint32_t>(static_cast<uint8_t>(bytes[pos])) << 16 |
                     static_cast<uint32_t>(static_cast<uint8_t>(bytes[pos + 1])) << 8 |
                     static_cast<uint32_t>(static_cast<uint8_t>(bytes[pos + 2]));
    out += kAlphabet[(group >> 18) & 0x3F];
    out += kAlphabet[(group >> 12) & 0x3F];
    out += kAlphabet[(group >> 6) & 0x3F];
    out += kAlphabet[group & 0x3F];
  }
  size_t rest = bytes.size() - pos;
  // One or two bytes left are padded with zero bits and '=' up to four characters: M gives TQ==
  // and Ma gives TWE=.
  if (rest > 0) {
    uint32_t group = static_cast<uint32_t>(static_cast<uint8_t>(bytes[pos])) << 16;
    if (rest == 2) group |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[pos + 1])) << 8;
    out += kAlphabet[(group >> 18) & 0x3F];
    out += kAlphabet[(group >> 12) & 0x3F];
    out += rest == 2 ? kAlphabet[(group >> 6) & 0x3F] : '=';
    out += '=';
  }
  return out;
}

void AppendJsonString(std::string_view utf8, std::string* out) {
  out->reserve(out->size() + utf8.size() + 2);
  *out += '"';
  // Going byte by byte is enough, since every byte of a multi-byte UTF-8 sequence is 0x80 or more
  // and so matches none of the escapes.
  for (char c : utf8) {
    uint8_t byte = static_cast<uint8_t>(c);
    if (const char* escape = ShortEscape(byte)) {
      *out += escape;
    } else if (byte == '"') {
      *out += "\\\"";
    } else if (byte < 0x20) {
      AppendHexEscape("\\u", byte, 4, out);
    } else {
      *out += c;
    }
  }
  *out += '"';
}

std::string JsonString(std::string_view utf8) {
  std::string out;
  AppendJsonString(utf8, &out);
  return out;
}

void AppendAddress(std::string_view ip, uint16_t port, const char* none, std::string* out) {
  if (ip.empty()) {
    *out += none;
    return;
  }
  *out += ip;
  *out += ':';
  *out += std::to_string(port);
}

void CopyRecord(const kesp_receiver::KespRecordView& view, ReceivedRecord* record) {
  // Every field is overwritten, so a reused record keeps nothing from the one before. assign
  // copies the bytes, which lets the record outlive the view.
  record->bytes.assign(view.content.data(), view.content.size());
  record->received = view.last_packet_time;
  record->first_packet = view.first_packet_time;
  record->sender_ip.assign(view.sender_ip.data(), view.sender_ip.size());
  record->sender_port = view.sender_port;
  record->source_ip.assign(view.source_ip.data(), view.source_ip.size());
  record->source_port = view.source_port;
  record->payload_uuid.assign(view.payload_uuid.data(), view.payload_uuid.size());
  record->packets = view.packets;
  record->repaired = view.repaired;
}

void AppendRecord(RecordFormat format, const ReceivedRecord& record, std::string* out) {
  const std::string& bytes = record.bytes;
  const bool origin = record.packets != 0;
  switch (format) {
    case RecordFormat::kText:
      *out += UtcTimestamp(record.received);
      *out += ' ';
      AppendAddress(record.sender_ip, record.sender_port, "-", out);
      *out += ' ';
      AppendEscapedText(bytes, out);
      *out += '\n';
      return;
    case RecordFormat::kJson:
      *out += "{\"time\":\"";
      *out += UtcTimestamp(record.received);
      *out += '"';
      if (origin) {
        *out += ",\"first_time\":\"";
        *out += UtcTimestamp(record.first_packet);
        *out += "\",\"sender\":";
        AppendAddressJson(record.sender_ip, record.sender_port, out);
        *out += ",\"source\":";
        AppendAddressJson(record.source_ip, record.source_port, out);
        *out += ",\"uuid\":";
        // Whatever bytes a sender put there, a valid JSON string.
        AppendJsonString(EscapeText(record.payload_uuid), out);
        *out += ",\"packets\":";
        *out += std::to_string(record.packets);
        *out += record.repaired ? ",\"repaired\":true" : ",\"repaired\":false";
      }
      *out += ",\"len\":";
      *out += std::to_string(bytes.size());
      // A JSON string cannot carry invalid UTF-8, so one bad byte anywhere switches the whole
      // record to base64; len counts the original bytes in both cases.
      if (IsValidUtf8(bytes)) {
        *out += ",\"text\":";
        AppendJsonString(bytes, out);
      } else {
        *out += ",\"base64\":\"" + Base64Encode(bytes) + "\"";
      }
      *out += "}\n";
      return;
    case RecordFormat::kRaw:
      *out += bytes;
      return;
    case RecordFormat::kFramed: {
      const uint32_t length = static_cast<uint32_t>(bytes.size());
      const uint64_t micros = static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(record.received.time_since_epoch())
              .count());
      char header[kFrameHeaderSize];
      // Shifting writes the highest byte first whatever the host's byte order: a length of 300
      // (0x12C) becomes 00 00 01 2C.
      for (size_t i = 0; i < kFrameLengthSize; ++i) {
        header[i] = static_cast<char>(length >> (8 * (kFrameLengthSize - 1 - i)));
      }
      for (size_t i = 0; i < kFrameTimeSize; ++i) {
        header[kFrameLengthSize + i] = static_cast<char>(micros >> (8 * (kFrameTimeSize - 1 - i)));
      }
      out->append(header, sizeof(header));
      *out += bytes;
      return;
    }
  }
}

FrameStatus DecodeFrame(const char* data, size_t len, ReceivedRecord* record, size_t* used) {
  if (len < kFrameHeaderSize) return FrameStatus::kIncomplete;
  auto byte = [data](size_t i) { return static_cast<uint64_t>(static_cast<uint8_t>(data[i])); };
  uint64_t length = 0;
  for (size_t i = 0; i < kFrameLengthSize; ++i) length = length << 8 | byte(i);
  // Tested before the size check, so a damaged length is reported at once and the caller does not
  // keep collecting bytes for it.
  if (length > kMaxFramedRecord) return FrameStatus::kDamaged;
  // The header is known to be there, so the subtraction cannot wrap. With len 20 and a length of
  // 10, only 8 bytes are present and the frame is incomplete.
  if (len - kFrameHeaderSize < length) return FrameStatus::kIncomplete;
  uint64_t micros = 0;
  for (size_t i = 0; i < kFrameTimeSize; ++i) micros = micros << 8 | byte(kFrameLengthSize + i);
  // Only bytes and received are set. The caller's record must already have packets == 0 for its
  // origin to count as unknown.
  record->bytes.assign(data + kFrameHeaderSize, static_cast<size_t>(length));
  record->received = std::chrono::system_clock::time_point(
      std::chrono::microseconds(static_cast<int64_t>(micros)));
  *used = kFrameHeaderSize + static_cast<size_t>(length);
  return FrameStatus::kFrame;
}

}  // namespace tools
}  // namespace kesp
}  // namespace qelto
