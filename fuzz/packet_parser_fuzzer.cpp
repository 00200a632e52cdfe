// Any datagram through RawSocketProtocol::ParseData, checked against a
// plain reading of the packet layout written here: both must accept the
// same datagrams with the same fields, and refuse the others with the same
// single message.  A parsed record must also come back unchanged from
// building it and parsing the result.  The sanitizers watch every read.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "fuzz_support.h"
#include "sink/raw_socket/protocol/raw_socket_format.h"
#include "sink/raw_socket/protocol/raw_socket_protocol.h"

namespace qelto {
namespace kesp {
namespace fuzz {
namespace {

namespace wire = raw_socket_format;

// What a datagram should parse into, or the message that refuses it.
struct Expected {
  std::string refusal;  // empty when the datagram parses
  uint8_t version_id = 0;
  uint8_t msg_type = 0;
  std::string uuid;
  std::string domain_name;
  std::string ip;
  uint16_t port = 0;
  // Normal data.
  uint16_t pack_id = 0;
  uint16_t pack_num = 0;
  // Counted from the first byte of the datagram, so that CheckNormal can require the parsed
  // pointer to lie exactly this far into the record's buffer.
  size_t data_offset = 0;
  uint16_t data_len = 0;
  // Request data.
  std::vector<uint16_t> pack_ids;
};

// The layout read field by field with offsets computed from the table, in
// the order of the documented checks.  A length field that does not lie
// wholly before the total length T is shown as 0 in its message.
class ReferenceParser {
 public:
  // Keeps a reference, so the string must outlive the parser. The Expected that Parse returns owns
  // its copies and may be kept longer.
  explicit ReferenceParser(const std::string& bytes) : b_(bytes) {}

  // The order of the checks decides which message a datagram with several faults gets, and the
  // fuzzer compares that message word for word. The length checks must also come before At, which
  // does no bounds check of its own.
  Expected Parse() {
    const size_t len = b_.size();
    if (len == 0) return Refuse("RawSocketProtocol::ParseData buffer is null");
    if (len < wire::kMinDatagramSize) {
      return Refuse(fmt::format("RawSocketProtocol::ParseData total_data_len is less {}", len));
    }
    if (At(0) != 0xAB || At(1) != 0xBA) {
      return Refuse(
          fmt::format("RawSocketProtocol::ParseData header is wrong {} {}", At(0), At(1)));
    }
    if (At(2) > 1) {
      return Refuse(fmt::format("RawSocketProtocol::ParseData version_id is wrong  {}", At(2)));
    }
    if (At(3) == 0) return Normal();
    if (At(3) == 1) return Request();
    return Refuse(fmt::format("RawSocketProtocol::ParseData msg_type {} error", At(3)));
  }

 private:
  // The other fields keep their defaults, so a caller has to look at `refusal` before it uses
  // them.
  static Expected Refuse(std::string message) {
    Expected refused;
    refused.refusal = std::move(message);
    return refused;
  }

  // The cast keeps bytes from 0x80 up positive where char is signed; without it 0xAB would read as
  // -85 and never match the header test. fmt prints the result as a number, not as a character.
  uint8_t At(size_t at) const { return static_cast<uint8_t>(b_[at]); }
  // High byte first: 0x01 0x02 gives 258.
  uint16_t Be16(size_t at) const { return static_cast<uint16_t>((At(at) << 8) | At(at + 1)); }

  // Header fields up to the port; false when the domain name runs past T.
  bool Header(Expected& out, size_t total) {
    out.version_id = At(2);
    out.msg_type = At(3);
    out.uuid = b_.substr(wire::kUuidOffset, wire::kUuidSize);
    // Stored before the test, so that the refusal can print it. On success Address and the callers
    // derive the later offsets from it, so Header has to run first.
    n_ = At(wire::kDomainLenOffset);
    if (n_ > total - wire::kDomainOffset) return false;
    out.domain_name = b_.substr(wire::kDomainOffset, n_);
    return true;
  }

  // The address, when it lies before T.
  bool Address(Expected& out, size_t total) {
    const size_t at = wire::kDomainOffset + n_;
    if (at + wire::kIpSize + wire::kPortSize > total) return false;
    out.ip = fmt::format("{}.{}.{}.{}", At(at), At(at + 1), At(at + 2), At(at + 3));
    out.port = Be16(at + wire::kIpSize);
    return true;
  }

  Expected Normal() {
    const size_t total = Be16(wire::kTotalLenOffset);
    const char* op = "RawSocketProtocol::ParseNormalData";
    // T may be smaller than the datagram, and the bytes after T are then ignored. A larger T would
    // let the reads below run past the end of `b_`.
    if (total < wire::kNormalFixedSize || total > b_.size()) {
      return Refuse(
          fmt::format("{} data_total_len {} wrong. buffer_total_len {}", op, total, b_.size()));
    }
    // The end byte is the last but one of the T bytes: with T 100 it sits at offset 98.
    if (At(total - 2) != wire::kEndByte) {
      return Refuse(fmt::format("{} end check {} is not 0x16", op, At(total - 2)));
    }
    Expected out;
    if (!Header(out, total)) return Refuse(fmt::format("{} domain_name_len too long {}", op, n_));
    const size_t extend_at = 53 + n_;
    // Getting past this means 55 + n_ <= total, which covers the three two-byte reads that follow
    // and keeps the next subtraction from wrapping around.
    if (!Address(out, total) || extend_at + 2 > total) {
      return Refuse(fmt::format("{} extend_len too long 0", op));
    }
    out.pack_id = Be16(49 + n_);
    out.pack_num = Be16(51 + n_);
    const size_t extend_len = Be16(extend_at);
    // With T 100 and n_ 10 the limit is 35. A length of 34 passes here but puts data_len at offset
    // 99, where its second byte would lie beyond T; the check after this one refuses that.
    if (extend_len >= total - (55 + n_)) {
      return Refuse(fmt::format("{} extend_len too long {}", op, extend_len));
    }
    const size_t data_len_at = 55 + n_ + extend_len;
    if (data_len_at + 2 > total) return Refuse(fmt::format("{} data_len too long 0", op));
    out.data_len = Be16(data_len_at);
    // With T 100, n_ 10 and no extend bytes, the data starts at 67 and the limit is 33. The
    // longest slice, 32 bytes, covers 67 to 98 and so includes the end byte. When data_len ends
    // exactly at T the limit is 0 and even an empty slice is refused.
    if (out.data_len >= total - (data_len_at + 2)) {
      return Refuse(fmt::format("{} data_len too long {}", op, out.data_len));
    }
    out.data_offset = data_len_at + 2;
    return out;
  }

  Expected Request() {
    const size_t total = Be16(wire::kTotalLenOffset);
    const char* op = "RawSocketProtocol::ParseRequestData";
    if (total < wire::kRequestFixedSize || total > b_.size()) {
      return Refuse(fmt::format("{} data_total_len {} error", op, total));
    }
    if (At(total - 2) != wire::kEndByte) {
      return Refuse(fmt::format("{} check data is not 0x16.data_total_len {}", op, total));
    }
    Expected out;
    if (!Header(out, total)) return Refuse(fmt::format("{} domain_name_len too long {}", op, n_));
    const size_t count_at = 49 + n_;
    if (!Address(out, total) || count_at + 1 > total) {
      return Refuse(fmt::format("{} pack_num too long 0", op));
    }
    const size_t count = At(count_at);
    // Each id takes two bytes, and at least one byte must remain after them. With T 100 and n_ 0
    // the limit is 50, so 25 ids are refused; 24 pass but leave only offsets 98 and 99 for
    // extend_len, whose own limit is then 0, so any value is refused.
    if (2 * count >= total - (count_at + 1)) {
      return Refuse(fmt::format("{} pack_num too long {}", op, count));
    }
    for (size_t i = 0; i < count; ++i) out.pack_ids.push_back(Be16(count_at + 1 + 2 * i));
    const size_t extend_at = count_at + 1 + 2 * count;
    if (extend_at + 2 > total) return Refuse(fmt::format("{} extend_len too long 0", op));
    const size_t extend_len = Be16(extend_at);
    if (extend_len >= total - (extend_at + 2)) {
      return Refuse(fmt::format("{} extend_len too long {}", op, extend_len));
    }
    return out;
  }

  const std::string& b_;
  // Domain name length, set by Header; it is 0 until then, so offsets computed earlier would be
  // wrong for a datagram with a name.
  size_t n_ = 0;
};

void CheckHeaderFields(const RawSocketData& got, const Expected& want, const char* what) {
  KESP_FUZZ_CHECK(got.version_id == want.version_id && got.msg_type == want.msg_type,
                  "{}: version {} type {}, want {} {}", what, got.version_id, got.msg_type,
                  want.version_id, want.msg_type);
  KESP_FUZZ_CHECK(got.uuid == want.uuid && got.domain_name == want.domain_name,
                  "{}: uuid or domain name differ", what);
  KESP_FUZZ_CHECK(got.ip == want.ip && got.port == want.port, "{}: address {}:{}, want {}:{}", what,
                  got.ip, got.port, want.ip, want.port);
}

void CheckNormal(const RawSocketNormalData& got, const Expected& want, const char* what) {
  CheckHeaderFields(got, want, what);
  KESP_FUZZ_CHECK(got.pack_id == want.pack_id && got.pack_num == want.pack_num,
                  "{}: packet {} of {}, want {} of {}", what, got.pack_id, got.pack_num,
                  want.pack_id, want.pack_num);
  // Compares addresses, not contents: the slice must point into the record's own buffer at the
  // expected offset, so a copy of the data would fail.
  KESP_FUZZ_CHECK(got.raw_data != nullptr &&
                      got.data == got.raw_data->data.get() + want.data_offset &&
                      got.data_len == want.data_len,
                  "{}: slice of {} bytes, want {} bytes at {}", what, got.data_len, want.data_len,
                  want.data_offset);
}

void CheckRequest(const RawSocketRequestData& got, const Expected& want, const char* what) {
  CheckHeaderFields(got, want, what);
  KESP_FUZZ_CHECK(got.pack_ids == want.pack_ids, "{}: {} ids, want {}", what, got.pack_ids.size(),
                  want.pack_ids.size());
}

// Building the record and parsing the packet gives the record back.
void CheckRoundTrip(RawSocketProtocol& protocol, const std::shared_ptr<RawSocketData>& record) {
  if (const auto normal = std::dynamic_pointer_cast<RawSocketNormalData>(record)) {
    // A copy, so that building leaves the parsed record as it was for the comparisons below.
    auto copy = std::make_shared<RawSocketNormalData>(*normal);
    copy->raw_data = nullptr;  // built anew; `data` still points into the datagram
    // A slice may run up to the end byte, one byte more than a built packet
    // leaves room for, so a packet of the greatest total length may parse
    // into a record too long to build.
    const size_t built_len = wire::kNormalFixedSize + normal->domain_name.size() + normal->data_len;
    const bool fits = built_len <= wire::kMaxPacketSize;
    // Fails in both directions: when a record that fits is refused and when one that is too long
    // gets built.
    KESP_FUZZ_CHECK(protocol.BuildNormalData(copy) == fits, "a record of {} bytes {}", built_len,
                    fits ? "does not build" : "builds");
    if (!fits) return;
    const std::string built(copy->raw_data->data.get(), copy->raw_data->len);
    // The reference reads the built bytes before the library does, so a mistake shared by builder
    // and parser still shows.
    const Expected want = ReferenceParser(built).Parse();
    KESP_FUZZ_CHECK(want.refusal.empty(), "the built packet is malformed: {}", want.refusal);
    const auto again =
        std::dynamic_pointer_cast<RawSocketNormalData>(protocol.ParseData(copy->raw_data));
    KESP_FUZZ_CHECK(again != nullptr, "a built packet does not parse");
    CheckNormal(*again, want, "round trip");
    CheckHeaderFields(*normal, want, "round trip");
    // The two slices lie in different buffers, so the bodies are compared by content.
    KESP_FUZZ_CHECK(normal->pack_id == again->pack_id && normal->pack_num == again->pack_num &&
                        std::string(normal->data, normal->data_len) ==
                            std::string(again->data, again->data_len),
                    "round trip changes the body");
  } else {
    // Takes whatever is not normal data for a request and dereferences the cast unchecked; the
    // caller has already verified the record's type.
    const auto request = std::dynamic_pointer_cast<RawSocketRequestData>(record);
    auto copy = std::make_shared<RawSocketRequestData>(*request);
    KESP_FUZZ_CHECK(protocol.BuildRequestData(copy), "a parsed request does not build");
    const std::string built(copy->raw_data->data.get(), copy->raw_data->len);
    const Expected want = ReferenceParser(built).Parse();
    KESP_FUZZ_CHECK(want.refusal.empty(), "the built request is malformed: {}", want.refusal);
    // The record of the first parse is held against the reference reading of the rebuilt bytes, so
    // the ids must survive in number and order.
    CheckRequest(*request, want, "round trip");
  }
}

}  // namespace
}  // namespace fuzz
}  // namespace kesp
}  // namespace qelto

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qelto::kesp;
  using namespace qelto::kesp::fuzz;
  InstallQuietLogging();
  RawSocketProtocol protocol;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  // The library gets its own buffer, while the reference reads `bytes`.
  const auto datagram = MakeDatagram(bytes);

  // The kind-specific steps must stay inside any datagram, checked or not.
  protocol.ParseNormalData(datagram);
  protocol.ParseRequestData(datagram);

  const Expected want = ReferenceParser(bytes).Parse();
  // Read after the two direct calls above, since what they log must not count towards ParseData.
  const size_t logged_before = LogRecordCount();
  const std::shared_ptr<RawSocketData> record = protocol.ParseData(datagram);
  const size_t logged = LogRecordCount() - logged_before;
  if (!want.refusal.empty()) {
    KESP_FUZZ_CHECK(record == nullptr, "accepted; want refusal '{}'", want.refusal);
    // The text alone would not do, because the last message could stem from a direct call; the
    // count shows that ParseData logged it.
    KESP_FUZZ_CHECK(logged == 1 && LastLogMessage() == want.refusal,
                    "refused with {} messages, the last '{}'; want '{}'", logged, LastLogMessage(),
                    want.refusal);
    return 0;
  }
  KESP_FUZZ_CHECK(record != nullptr, "refused with '{}'", LastLogMessage());
  KESP_FUZZ_CHECK(logged == 0, "{} messages for a parsed datagram", logged);
  // The reference refuses types other than 0 and 1, so the else branch sees only requests.
  if (want.msg_type == raw_socket_format::kNormalDataType) {
    const auto normal = std::dynamic_pointer_cast<RawSocketNormalData>(record);
    KESP_FUZZ_CHECK(normal != nullptr, "normal data parsed into another record");
    // The same shared buffer, not an equal one: holding it keeps the memory alive that `data`
    // points into.
    KESP_FUZZ_CHECK(normal->raw_data == datagram, "record does not hold its own datagram");
    CheckNormal(*normal, want, "parse");
  } else {
    const auto request = std::dynamic_pointer_cast<RawSocketRequestData>(record);
    KESP_FUZZ_CHECK(request != nullptr, "request data parsed into another record");
    KESP_FUZZ_CHECK(request->raw_data == datagram, "record does not hold its own datagram");
    CheckRequest(*request, want, "parse");
  }
  // Must follow the type checks above, on which its casts rely.
  CheckRoundTrip(protocol, record);
  return 0;
}
