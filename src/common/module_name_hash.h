// The 64-bit key by which the logging system knows a module.  A sender's
// logging facility and a receiver must compute the same key for the same
// name, so the function below is part of the wire contract.
#ifndef KESP_RECEIVER_COMMON_MODULE_NAME_HASH_H_
#define KESP_RECEIVER_COMMON_MODULE_NAME_HASH_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace qelto {
namespace kesp {

// Key of the `len` bytes at `name`.  Usable in constant expressions.
constexpr uint64_t ModuleNameHash(const char* name, size_t len) {
  constexpr uint32_t kHighSeed = 0xDEADBEAFu;
  constexpr uint32_t kLowSeed = 0x5A5A5A5Au;
  auto at = [name](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(name[i])); };
  if (len == 0) return 0;
  if (len == 1) return static_cast<uint64_t>(at(0)) + kHighSeed;
  // Two-byte names: only the first byte enters.
  if (len == 2) return static_cast<uint64_t>(at(0)) * kLowSeed;

  // The high half runs from the last byte towards the first, the low half
  // from the first two bytes towards the last; both wrap at 32 bits.
  uint32_t high = at(len - 1);
  for (size_t i = len - 1; i-- > 0;) high = (high * at(i)) ^ high ^ kHighSeed;
  uint32_t low = (at(1) * at(0)) ^ at(0) ^ kLowSeed;
  for (size_t i = 2; i < len; ++i) low = (low * at(i)) ^ low ^ kLowSeed;
  return (static_cast<uint64_t>(high) << 32) | low;
}

inline uint64_t ModuleNameHash(const std::string& name) {
  return ModuleNameHash(name.data(), name.size());
}

// The module under which the library logs, and its key.
constexpr char kLogModuleName[] = "kesp_receiver";
constexpr uint64_t kLogModuleKey = ModuleNameHash(kLogModuleName, sizeof(kLogModuleName) - 1);

}  // namespace kesp
}  // namespace qelto

#endif  // KESP_RECEIVER_COMMON_MODULE_NAME_HASH_H_
