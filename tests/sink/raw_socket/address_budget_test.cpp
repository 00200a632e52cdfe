/*
 * Checks the allowance kept for each IPv4 address: Earn adds a fraction of the bytes given, Spend
 * takes from it or refuses, and Available shows the whole bytes left. The cap, the limited number
 * of addresses and the reading of dotted text are covered too.
 */
#include "sink/raw_socket/address_budget.h"

#include <cstdint>

#include <gtest/gtest.h>

namespace qelto {
namespace kesp {
namespace {

constexpr uint32_t kA = 0x0a000001;
constexpr uint32_t kB = 0x0a000002;

TEST(AddressBudgetTest, EarnsAFractionOfWhatCameAndKeepsTheRemainders) {
  AddressBudget budget(1, 10, 1000, 4);
  // At 1/10, 3 x 67 = 201 bytes earn 20.1; rounded down at each call they would earn only 18.
  for (int i = 0; i < 3; ++i) budget.Earn(kA, 67);  // 20.1 bytes
  EXPECT_EQ(budget.Available(kA), 20u);
  EXPECT_FALSE(budget.Spend(kA, 21));
  EXPECT_TRUE(budget.Spend(kA, 20));
  EXPECT_EQ(budget.Available(kA), 0u);
  for (int i = 0; i < 9; ++i) budget.Earn(kA, 1);  // 0.1 + 0.9
  EXPECT_TRUE(budget.Spend(kA, 1));
  EXPECT_EQ(budget.Available(kB), 0u) << "an address earns for itself only";
}

TEST(AddressBudgetTest, StopsAtItsCapAndIgnoresTheUnknownAddress) {
  AddressBudget budget(3, 1, 1000, 4);
  // Earning 3 for each byte would overflow 64 bits here; the result must still be the cap.
  budget.Earn(kA, UINT64_MAX);
  EXPECT_EQ(budget.Available(kA), 1000u);
  budget.Earn(0, 100);
  EXPECT_EQ(budget.Available(0), 0u);
  EXPECT_FALSE(budget.Spend(0, 0));
}

TEST(AddressBudgetTest, ANewAddressBeyondItsSizeReplacesThePoorest) {
  AddressBudget budget(1, 1, 1000, 2);
  budget.Earn(kA, 100);
  budget.Earn(kB, 5);
  // Only two addresses fit, so kB with 5 gives way, not kA with 100.
  budget.Earn(0x0a000003, 50);
  EXPECT_EQ(budget.Available(kA), 100u);
  EXPECT_EQ(budget.Available(kB), 0u);
  EXPECT_EQ(budget.Available(0x0a000003), 50u);
}

TEST(AddressBudgetTest, ReadsDottedAddresses) {
  EXPECT_EQ(Ipv4FromText("10.0.0.1"), kA);
  EXPECT_EQ(Ipv4FromText("255.255.255.255"), 0xffffffffu);
  EXPECT_EQ(Ipv4FromText(""), 0u);
  EXPECT_EQ(Ipv4FromText("not-an-ip"), 0u);
  EXPECT_EQ(Ipv4FromText("10.0.0"), 0u);
}

}  // namespace
}  // namespace kesp
}  // namespace qelto
