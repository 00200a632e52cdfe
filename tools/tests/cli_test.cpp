/*
 * Checks the command line helpers: strict number parsing within a range, UTC timestamps, and a
 * stop flag that threads can wait on. The parsers return false for bad text instead of a partial
 * result. The StopRequest tests use real time, with wide upper limits.
 */
#include "tool_support/cli.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace qelto {
namespace kesp {
namespace tools {
namespace {

TEST(CliTest, ParsesWholeNumbersStrictly) {
  uint64_t value = 7;
  EXPECT_TRUE(ParseUint64("0", 0, 10, &value));
  EXPECT_EQ(value, 0u);
  EXPECT_TRUE(ParseUint64("18446744073709551615", 0, UINT64_MAX, &value));
  EXPECT_EQ(value, UINT64_MAX);
  // Set to a known value again, so that the last check shows that no failed parse stored anything.
  value = 7;
  const char* bad[] = {
      "",                      // nothing
      "-1",                    // a sign strtoull would wrap around
      "+1",                    // no sign at all
      " 1",                    // leading blank
      "1 ",                    // trailing blank
      "12a",                   // trailing junk
      "11",                    // above max
      "18446744073709551616",  // overflows
  };
  for (const char* text : bad) {
    EXPECT_FALSE(ParseUint64(text, 0, 10, &value)) << text;
  }
  EXPECT_FALSE(ParseUint64("0", 1, 10, &value));  // below min
  EXPECT_EQ(value, 7u);
}

TEST(CliTest, ParsesDecimalNumbersStrictly) {
  double value = -1;
  EXPECT_TRUE(ParseDouble("0.5", 0, 10, &value));
  EXPECT_DOUBLE_EQ(value, 0.5);
  EXPECT_TRUE(ParseDouble(".25", 0, 10, &value));
  EXPECT_DOUBLE_EQ(value, 0.25);
  EXPECT_TRUE(ParseDouble("1e-3", 0, 10, &value));
  EXPECT_DOUBLE_EQ(value, 0.001);
  // "10.5" is well formed and fails only on the maximum. "nan" compares false with both limits, so
  // a plain range check would let it pass.
  for (const char* text : {"", "-1", "+1", "nan", "inf", "1x", "10.5", " 1"}) {
    EXPECT_FALSE(ParseDouble(text, 0, 10, &value)) << text;
  }
}

TEST(CliTest, FormatsUtcTimestampsWithMicroseconds) {
  using namespace std::chrono;
  // 42 microseconds must be padded to six digits, as .000042.
  system_clock::time_point when{seconds(1700000000) + microseconds(42)};
  EXPECT_EQ(UtcTimestamp(when), "2023-11-14T22:13:20.000042Z");
}

TEST(CliTest, StopRequestWakesAWaiterAndStaysRaised) {
  StopRequest stop;
  EXPECT_FALSE(stop.Raised());
  EXPECT_FALSE(stop.WaitFor(std::chrono::milliseconds(1)));
  std::thread raiser([&stop] { stop.Raise(); });
  // A negative timeout waits without limit, so only the raise ends it. The result is the same if
  // the raise comes first.
  EXPECT_TRUE(stop.WaitFor(std::chrono::milliseconds(-1)));
  raiser.join();
  EXPECT_TRUE(stop.Raised());
  EXPECT_TRUE(stop.WaitFor(std::chrono::milliseconds(0)));
}

TEST(CliTest, WaitWithoutRaiseLastsAboutTheTimeout) {
  StopRequest stop;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(stop.WaitFor(std::chrono::milliseconds(40)));
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(40));
  EXPECT_LT(waited, std::chrono::seconds(1));
}

}  // namespace
}  // namespace tools
}  // namespace kesp
}  // namespace qelto
