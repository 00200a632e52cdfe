#include "common/module_name_hash.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace qelto {
namespace kesp {
namespace {

struct HashCase {
  std::string name;
  uint64_t key;
};

TEST(ModuleNameHashTest, GivesTheKnownKeys) {
  const HashCase kCases[] = {
      {"", 0},
      {"a", 0xDEADBF10ull},
      {"ab", 0x223C3C3C1Aull},
      {"az", 0x223C3C3C1Aull},  // the second of two bytes does not enter
      {"abc", 0x5FC7EF6FF0FF03E8ull},
  };
  for (const HashCase& c : kCases) {
    EXPECT_EQ(ModuleNameHash(c.name), c.key) << "name \"" << c.name << "\"";
  }
}

TEST(ModuleNameHashTest, TreatsBytesAsUnsigned) {
  // 0xFF read as a signed char would give 0xFFFFFFFF... instead of 255.
  EXPECT_EQ(ModuleNameHash(std::string("\xff")), 255u + 0xDEADBEAFull);
}

TEST(ModuleNameHashTest, LibraryModuleKeyIsAConstantOfTheSameFunction) {
  static_assert(kLogModuleKey == ModuleNameHash("kesp_receiver", 13), "compile-time key");
  EXPECT_EQ(kLogModuleKey, ModuleNameHash(std::string("kesp_receiver")));
}

}  // namespace
}  // namespace kesp
}  // namespace qelto
