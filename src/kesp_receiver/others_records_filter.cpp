#include "kesp_receiver/others_records_filter.h"

#include <cstddef>

#include "sink/messages/net_sink_message_format.h"
#include "sink/raw_socket/protocol/raw_socket_format.h"

namespace qelto {
namespace kesp {
namespace kesp_receiver {
namespace {

namespace packet = raw_socket_format;
namespace message = net_sink_message_format;

// Where a conditional jump goes: on to the next instruction, or to one of
// the two returns at the program's end.
enum class To { kNext, kKeep, kDrop };

// Writes a program whose jumps all go forward to its two returns.  A load
// beyond the datagram ends a classic program with "drop", so every load
// must be proven in bounds by the checks before it.
class ProgramWriter {
 public:
  void Load(uint16_t size, uint32_t at) { Add(BPF_STMT(BPF_LD | size | BPF_ABS, at)); }
  // At X + `at`.
  void LoadIndexed(uint16_t size, uint32_t at) { Add(BPF_STMT(BPF_LD | size | BPF_IND, at)); }
  void LoadLength() { Add(BPF_STMT(BPF_LD | BPF_W | BPF_LEN, 0)); }
  void LoadScratch(uint32_t slot) { Add(BPF_STMT(BPF_LD | BPF_MEM, slot)); }
  void LoadXScratch(uint32_t slot) { Add(BPF_STMT(BPF_LDX | BPF_MEM, slot)); }
  void Store(uint32_t slot) { Add(BPF_STMT(BPF_ST, slot)); }
  void AToX() { Add(BPF_STMT(BPF_MISC | BPF_TAX, 0)); }
  void Alu(uint16_t op, uint32_t k) { Add(BPF_STMT(BPF_ALU | op | BPF_K, k)); }
  void AluX(uint16_t op) { Add(BPF_STMT(BPF_ALU | op | BPF_X, 0)); }

  // A `op` k (or X): on true to `yes`, else to `no`.
  void Jump(uint16_t op, uint32_t k, To yes, To no) { AddJump(BPF_JMP | op | BPF_K, k, yes, no); }
  void JumpX(uint16_t op, To yes, To no) { AddJump(BPF_JMP | op | BPF_X, 0, yes, no); }
  // Keeps the datagram unless A == k.
  void KeepUnless(uint32_t k) { Jump(BPF_JEQ, k, To::kNext, To::kKeep); }

  // The program with its returns; empty when a jump is too long for the
  // 8-bit offsets of classic BPF.
  std::vector<sock_filter> Finish() {
    const size_t keep = program_.size();
    const size_t drop = keep + 1;
    for (const PendingJump& jump : jumps_) {
      sock_filter& insn = program_[jump.at];
      if (!Resolve(jump.yes, jump.at, keep, drop, &insn.jt) ||
          !Resolve(jump.no, jump.at, keep, drop, &insn.jf)) {
        return {};
      }
    }
    // The whole datagram, whatever its length.
    Add(BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFFu));
    Add(BPF_STMT(BPF_RET | BPF_K, 0));
    return program_;
  }

 private:
  struct PendingJump {
    size_t at;
    To yes;
    To no;
  };

  void Add(sock_filter insn) { program_.push_back(insn); }

  void AddJump(uint16_t code, uint32_t k, To yes, To no) {
    jumps_.push_back({program_.size(), yes, no});
    Add(BPF_JUMP(code, k, 0, 0));
  }

  static bool Resolve(To to, size_t at, size_t keep, size_t drop, uint8_t* offset) {
    if (to == To::kNext) {
      *offset = 0;
      return true;
    }
    const size_t distance = (to == To::kKeep ? keep : drop) - at - 1;
    if (distance > 0xFF) return false;
    *offset = static_cast<uint8_t>(distance);
    return true;
  }

  std::vector<sock_filter> program_;
  std::vector<PendingJump> jumps_;
};

// Big-endian, as the program's word and half-word loads read.
uint32_t Be32(const char* bytes) {
  const auto b = [bytes](int i) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

// Compares `n` bytes at `at` with `bytes`, a word, half word or byte at a
// time; keeps the datagram at the first difference.
void KeepUnlessBytesAre(ProgramWriter& w, uint32_t at, const char* bytes, size_t n) {
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    w.Load(BPF_W, at + static_cast<uint32_t>(i));
    w.KeepUnless(Be32(bytes + i));
  }
  if (i + 2 <= n) {
    w.Load(BPF_H, at + static_cast<uint32_t>(i));
    w.KeepUnless((static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << 8) |
                 static_cast<uint8_t>(bytes[i + 1]));
    i += 2;
  }
  if (i < n) {
    w.Load(BPF_B, at + static_cast<uint32_t>(i));
    w.KeepUnless(static_cast<uint8_t>(bytes[i]));
  }
}

// Scratch slots.
constexpr uint32_t kTotalSlot = 0;    // the packet's total length
constexpr uint32_t kExtendSlot = 1;   // the extension's length
constexpr uint32_t kContentSlot = 2;  // data_len, then the content length it implies
constexpr uint32_t kLowSlot = 3;      // part of the declared content length

}  // namespace

std::vector<sock_filter> OthersRecordsFilter::Build(const std::string& domain_name,
                                                    const std::string& uuid,
                                                    uint32_t max_datagram) {
  if (uuid.size() != packet::kUuidSize || domain_name.size() > packet::kMaxDomainNameSize) {
    return {};
  }
  const uint32_t base = kUdpHeaderSize;
  const uint32_t n = static_cast<uint32_t>(domain_name.size());
  // Packet offsets behind the domain name.
  const uint32_t pack_id = packet::kCommonHeaderSize + n;
  const uint32_t pack_num = pack_id + packet::kPackIdSize;
  const uint32_t extend_len = pack_num + packet::kPackNumSize;
  const uint32_t extension = extend_len + packet::kExtendLenSize;
  // data_len and the slice lie e (the extension's length) further on.
  const uint32_t data_len = extension;
  const uint32_t slice = data_len + packet::kDataLenSize;

  ProgramWriter w;
  // The smallest normal packet of this domain: every fixed-offset load below
  // lies inside it.
  w.LoadLength();
  w.Jump(BPF_JGE, base + packet::kNormalFixedSize + n, To::kNext, To::kKeep);

  w.Load(BPF_H, base);
  w.KeepUnless((packet::kHeaderByte0 << 8) | packet::kHeaderByte1);
  w.Load(BPF_B, base + packet::kVersionOffset);
  w.Jump(BPF_JGT, packet::kMaxAcceptedVersion, To::kKeep, To::kNext);
  w.Load(BPF_B, base + packet::kMsgTypeOffset);
  w.KeepUnless(packet::kNormalDataType);
  w.Load(BPF_B, base + packet::kDomainLenOffset);
  w.KeepUnless(n);
  KeepUnlessBytesAre(w, base + packet::kDomainOffset, domain_name.data(), n);
  w.Load(BPF_H, base + pack_id);
  w.KeepUnless(0);
  w.Load(BPF_H, base + pack_num);
  w.KeepUnless(1);

  // The total length T, as the parser checks it: at least the fixed bytes,
  // and within both the datagram and the buffer the socket is read into
  // (a longer datagram is cut to it).  From here on every load lies before
  // T, inside the datagram.
  w.LoadLength();
  w.Alu(BPF_SUB, base);
  w.AToX();
  w.Load(BPF_H, base + packet::kTotalLenOffset);
  w.Jump(BPF_JGE, packet::kNormalFixedSize, To::kNext, To::kKeep);
  w.Jump(BPF_JGT, max_datagram, To::kKeep, To::kNext);
  w.JumpX(BPF_JGT, To::kKeep, To::kNext);
  w.Store(kTotalSlot);
  w.AToX();
  w.LoadIndexed(BPF_B, base - packet::kTrailerSize);
  w.KeepUnless(packet::kEndByte);

  // The extension must leave room for data_len before T, and the data must
  // end before T, as the parser demands.
  w.Load(BPF_H, base + extend_len);
  w.Store(kExtendSlot);
  w.Alu(BPF_ADD, slice);
  w.LoadXScratch(kTotalSlot);
  w.JumpX(BPF_JGT, To::kKeep, To::kNext);
  w.LoadXScratch(kExtendSlot);
  w.LoadIndexed(BPF_H, base + data_len);
  w.Store(kContentSlot);
  w.AluX(BPF_ADD);
  w.Alu(BPF_ADD, slice);
  w.LoadXScratch(kTotalSlot);
  w.JumpX(BPF_JGE, To::kKeep, To::kNext);

  // The slice: exactly one log content message as Encode writes it, so that
  // no later field could name this receiver after all.  X stays the
  // extension's length, the slice's offset from `slice`.
  w.LoadScratch(kContentSlot);
  w.Jump(BPF_JGE, message::kLogContentFixedSize, To::kNext, To::kKeep);
  w.Alu(BPF_SUB, message::kLogContentFixedSize);
  w.Store(kContentSlot);
  const uint32_t at = base + slice;
  w.LoadXScratch(kExtendSlot);
  w.LoadIndexed(BPF_H, at + message::kLogContentMsgTypeOffset);
  w.KeepUnless((message::kMsgTypeTag << 8) | message::kMsgTypeSize);
  w.LoadIndexed(BPF_B, at + message::kLogContentMsgTypeOffset + message::kFieldHeaderSize);
  w.KeepUnless(message::kLogContentType);
  w.LoadIndexed(BPF_H, at + message::kLogContentUuidOffset);
  w.KeepUnless((message::kUuidTag << 8) | message::kUuidSize);
  const uint32_t content_len = message::kLogContentContentOffset + 1;
  w.LoadIndexed(BPF_B, at + message::kLogContentContentOffset);
  w.KeepUnless(message::kContentTag);
  // The length is little-endian; a slice under 64 KB leaves its upper half 0.
  w.LoadIndexed(BPF_H, at + content_len + 2);
  w.KeepUnless(0);
  w.LoadIndexed(BPF_B, at + content_len + 1);
  w.Alu(BPF_LSH, 8);
  w.Store(kLowSlot);
  w.LoadIndexed(BPF_B, at + content_len);
  w.LoadXScratch(kLowSlot);
  w.AluX(BPF_OR);
  w.LoadXScratch(kContentSlot);
  w.JumpX(BPF_JEQ, To::kNext, To::kKeep);

  // The UUID's 36 characters; its closing byte decides nothing.  The first
  // word that differs makes the record somebody else's.
  w.LoadXScratch(kExtendSlot);
  const uint32_t uuid_at = at + message::kLogContentUuidOffset + message::kFieldHeaderSize;
  for (uint32_t i = 0; i < packet::kUuidSize; i += 4) {
    w.LoadIndexed(BPF_W, uuid_at + i);
    w.Jump(BPF_JEQ, Be32(uuid.data() + i), To::kNext, To::kDrop);
  }
  return w.Finish();
}

}  // namespace kesp_receiver
}  // namespace kesp
}  // namespace qelto
