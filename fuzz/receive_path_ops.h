// The input language of the receive_path target, shared by the target and
// by the corpus generator, and the payloads whose packets the target knows.
//
// An input is a sequence of operations.  Each starts with an opcode byte,
// taken modulo kOpCount, followed by its operands; an input that ends in
// the middle of an operation ends there, its missing operand bytes read as
// zero.  The target runs at most 512 operations of an input, of them at
// most 64 ticks, reports and expiries (those past that are skipped), and
// floods at most 1100 payloads.
#ifndef KESP_RECEIVER_FUZZ_RECEIVE_PATH_OPS_H_
#define KESP_RECEIVER_FUZZ_RECEIVE_PATH_OPS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qelto {
namespace kesp {
namespace fuzz {

enum class Op : uint8_t {
  // payload (1), pack (2): a fresh copy of a genuine packet of a known
  // payload, both indices taken modulo what exists.
  kAddGenuine = 0,
  // payload (1), pack (2), offset (2), mask (1): a genuine packet with the
  // byte at `offset` (modulo its length) XORed with `mask`.
  kAddMutated = 1,
  // length (2), bytes (length): any datagram.
  kAddRaw = 2,
  // milliseconds (1): steps the cache's clock.
  kAdvanceMs = 3,
  // microseconds (1): steps the cache's clock.
  kAdvanceUs = 4,
  // RemoveTimeoutDatas, then GetLostDatas: one maintenance tick.
  kTick = 5,
  // GetLostDatas alone.
  kReport = 6,
  // RemoveTimeoutDatas alone.
  kExpire = 7,
  // count (1): 8 x (count % 16 + 1) complete one-packet payloads under
  // fresh uuids: a burst that, in a memory of delivered uuids bounded by
  // count alone, would push out the oldest (a replay after it must still
  // be refused).
  kFlood = 8,
  kOpCount = 9,
};

// The domain every genuine packet carries and the receive path accepts.
constexpr char kFuzzDomain[] = "default";

// A payload as its sender cut it: the bytes, and the built packets in
// pack_id order.
struct KnownPayload {
  std::string uuid;
  std::string bytes;
  std::vector<std::string> packets;
};

// The packet of the n-th flood payload: one packet of a few bytes.
std::string FloodPacket(uint32_t n);

// A fixed set, built once through the splitter and the packet builder with
// identifiers that do not change from run to run: sizes from one packet to
// several hundred, slices from 2 bytes to the transport's 40000.
const std::vector<KnownPayload>& KnownPayloads();

// Appends operations in the encoding above.
class OpWriter {
 public:
  OpWriter& AddGenuine(uint8_t payload, uint16_t pack);
  OpWriter& AddMutated(uint8_t payload, uint16_t pack, uint16_t offset, uint8_t mask);
  OpWriter& AddRaw(const std::string& datagram);
  OpWriter& AdvanceMs(uint8_t ms);
  OpWriter& AdvanceUs(uint8_t us);
  OpWriter& Tick();
  OpWriter& Report();
  OpWriter& Expire();
  OpWriter& Flood(uint8_t count);

  // Every genuine packet of `payload`, in the order of `packs`.
  OpWriter& AddAll(uint8_t payload, const std::vector<uint16_t>& packs);
  // AdvanceMs steps making `ms` in all, each followed by a tick, as the
  // maintenance timer would see a stall of that length.
  OpWriter& Stall(unsigned ms, unsigned tick_ms);

  const std::string& bytes() const { return out_; }

 private:
  void Put(Op op) { out_.push_back(static_cast<char>(op)); }
  void U8(uint8_t value) { out_.push_back(static_cast<char>(value)); }
  void U16(uint16_t value) {
    U8(static_cast<uint8_t>(value >> 8));
    U8(static_cast<uint8_t>(value & 0xFF));
  }

  std::string out_;
};

}  // namespace fuzz
}  // namespace kesp
}  // namespace qelto

#endif  // KESP_RECEIVER_FUZZ_RECEIVE_PATH_OPS_H_
