#include "common/log_rate_limit.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/kesp_log.h"
#include "support/log_capture.h"

namespace qelto {
namespace kesp {
namespace {

constexpr int64_t kSecond = LogRateLimit::kWindowNs;

// How many of `count` records at `now_ns` go through; the summary count the
// first one carried lands in `summary`.
int AdmitMany(LogRateLimit& limit, int64_t now_ns, int count, uint64_t* summary) {
  int admitted = 0;
  *summary = 0;
  for (int i = 0; i < count; ++i) {
    uint64_t suppressed = 0;
    if (!limit.Admit(now_ns, &suppressed)) continue;
    if (admitted++ == 0) *summary = suppressed;
  }
  return admitted;
}

TEST(LogRateLimitTest, LetsAFewRecordsASecondThroughAndSummarisesTheRest) {
  LogRateLimit limit;
  uint64_t summary = 0;
  const int64_t start = 5 * kSecond;
  EXPECT_EQ(AdmitMany(limit, start, 1000, &summary), LogRateLimit::kRecordsPerWindow);
  EXPECT_EQ(summary, 0u);
  EXPECT_EQ(AdmitMany(limit, start + kSecond - 1, 10, &summary), 0);
  // The next window's first record carries every one dropped before it.
  EXPECT_EQ(AdmitMany(limit, start + kSecond, 3, &summary), 3);
  EXPECT_EQ(summary, 1000u - LogRateLimit::kRecordsPerWindow + 10u);
  // A quiet site is not summarised again.
  EXPECT_EQ(AdmitMany(limit, start + 3 * kSecond, 1, &summary), 1);
  EXPECT_EQ(summary, 0u);
  // A clock that went backwards starts a window.
  EXPECT_EQ(AdmitMany(limit, start, 100, &summary), LogRateLimit::kRecordsPerWindow);
}

TEST(LogRateLimitTest, ResetAllForgetsWhatWasLogged) {
  LogRateLimit limit;
  uint64_t summary = 0;
  AdmitMany(limit, kSecond, 100, &summary);
  LogRateLimit::ResetAll();
  EXPECT_EQ(AdmitMany(limit, kSecond, 100, &summary), LogRateLimit::kRecordsPerWindow);
  EXPECT_EQ(summary, 0u);
}

// A flood of one refusal reaches the facility as a handful of lines in their
// exact words; another site is not held back by it, until all sites
// together reach their own limit.
TEST(LogRateLimitTest, EachCallSiteIsLimitedOnItsOwnAndAllOfThemTogether) {
  testing::LogCapture capture;
  for (int i = 0; i < 1000; ++i) KESP_LOG_ERROR("Foo::Bar refused %d", 7);
  KESP_LOG_ERROR("Foo::Baz once");
  for (int i = 0; i < 1000; ++i) KESP_FMT_LOG_ERROR("bad pid: [{}]", "x");
  KESP_LOG_ERROR("Foo::Qux refused: all sites are at their limit");
  std::vector<std::string> expected(LogRateLimit::kRecordsPerWindow, "Foo::Bar refused 7");
  expected.push_back("Foo::Baz once");
  const int left = log_internal::kAllSitesRecordsPerWindow - LogRateLimit::kRecordsPerWindow - 1;
  expected.insert(expected.end(), static_cast<size_t>(left), "bad pid: [x]");
  EXPECT_EQ(capture.Messages(), expected);
}

}  // namespace
}  // namespace kesp
}  // namespace qelto
