// kesp-parse-refusals: what the library's packet parser makes of datagrams,
// for the dissector's test to compare with what the dissector shows.
//
// Reads datagrams from stdin, each as a four-byte little-endian length and
// its bytes, and prints one line per datagram:
//   refused CHECK
//   normal UUID_HEX DOMAIN_HEX IP PORT PACK_ID PACK_NUM DATA_HEX
//   request UUID_HEX DOMAIN_HEX IP PORT ID,ID,...
// Hex fields are "-" when empty.  The parser's own error messages go to the
// logging facility; this program prints nothing else.
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>

#include "sink/raw_socket/protocol/raw_socket_protocol.h"

namespace {

using qelto::kesp::ParseRefusal;

const char* CheckName(ParseRefusal refusal) {
  switch (refusal) {
    case ParseRefusal::kNone:
      return "none";
    case ParseRefusal::kNoBuffer:
      return "no_buffer";
    case ParseRefusal::kTooShort:
      return "too_short";
    case ParseRefusal::kBadHeader:
      return "bad_header";
    case ParseRefusal::kBadVersion:
      return "bad_version";
    case ParseRefusal::kBadMsgType:
      return "bad_msg_type";
    case ParseRefusal::kBadTotalLength:
      return "bad_total_length";
    case ParseRefusal::kBadEndByte:
      return "bad_end_byte";
    case ParseRefusal::kDomainTooLong:
      return "domain_too_long";
    case ParseRefusal::kExtensionTooLong:
      return "extension_too_long";
    case ParseRefusal::kDataTooLong:
      return "data_too_long";
  }
  return "unknown";
}

std::string Hex(const char* bytes, size_t n) {
  if (n == 0) return "-";
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0F];
  }
  return out;
}

std::string Hex(const std::string& text) { return Hex(text.data(), text.size()); }

std::string Describe(const qelto::kesp::RawSocketData& record) {
  return Hex(record.uuid) + " " + Hex(record.domain_name) + " " + record.ip + " " +
         std::to_string(record.port);
}

}  // namespace

int main() {
  const std::string input((std::istreambuf_iterator<char>(std::cin)),
                          std::istreambuf_iterator<char>());
  qelto::kesp::RawSocketProtocol protocol;
  size_t pos = 0;
  while (input.size() - pos >= 4) {
    uint32_t len = 0;
    for (int i = 3; i >= 0; --i) len = (len << 8) | static_cast<unsigned char>(input[pos + i]);
    pos += 4;
    if (len > input.size() - pos) {
      std::fprintf(stderr, "kesp-parse-refusals: datagram of %u bytes cut short\n", len);
      return 1;
    }
    // An empty datagram is a RawData without bytes, as a socket read of 0
    // bytes would give.
    auto datagram = std::make_shared<qelto::kesp::RawData>(static_cast<int32_t>(len));
    if (len > 0) {
      input.copy(datagram->data.get(), len, pos);
      datagram->SetLen(static_cast<int32_t>(len));
    }
    pos += len;

    ParseRefusal refusal = ParseRefusal::kNone;
    const auto record = protocol.ParseData(datagram, &refusal);
    std::string line;
    if (record == nullptr) {
      line = std::string("refused ") + CheckName(refusal);
    } else if (auto normal = std::dynamic_pointer_cast<qelto::kesp::RawSocketNormalData>(record)) {
      line = "normal " + Describe(*normal) + " " + std::to_string(normal->pack_id) + " " +
             std::to_string(normal->pack_num) + " " + Hex(normal->data, normal->data_len);
    } else {
      const auto& request = static_cast<const qelto::kesp::RawSocketRequestData&>(*record);
      std::string ids;
      for (uint16_t id : request.pack_ids) ids += (ids.empty() ? "" : ",") + std::to_string(id);
      line = "request " + Describe(request) + " " + (ids.empty() ? "-" : ids);
    }
    std::printf("%s\n", line.c_str());
  }
  return 0;
}
