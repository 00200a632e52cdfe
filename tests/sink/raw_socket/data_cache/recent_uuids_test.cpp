/*
 * Checks that RecentUuids remembers a uuid for a fixed window after its first add and gives up the
 * oldest early only at capacity. The time is passed into each call, so the tests move a made-up
 * clock and never sleep. Fixed cases cover the edges, and a long random run compares the answers
 * with a std::map.
 */
#include "sink/raw_socket/data_cache/recent_uuids.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace qelto {
namespace kesp {
namespace {

using std::chrono::milliseconds;
using TimePoint = RecentUuids::TimePoint;

std::string Uuid(uint64_t n) { return "uuid-" + std::to_string(n); }

TEST(RecentUuidsTest, RemembersEachUuidForTheWindowFromItsFirstAdd) {
  RecentUuids recent(milliseconds(100), 16);
  const TimePoint t0{};
  EXPECT_FALSE(recent.Contains(Uuid(1), t0));
  recent.Add(Uuid(1), t0);
  recent.Add(Uuid(2), t0 + milliseconds(50));
  recent.Add(Uuid(1), t0 + milliseconds(60));  // keeps its first time
  EXPECT_TRUE(recent.Contains(Uuid(1), t0 + milliseconds(99)));
  // The window excludes its end: an age of 99 ms is still remembered, 100 ms is not.
  EXPECT_FALSE(recent.Contains(Uuid(1), t0 + milliseconds(100)));
  EXPECT_TRUE(recent.Contains(Uuid(2), t0 + milliseconds(149)));
  EXPECT_FALSE(recent.Contains(Uuid(2), t0 + milliseconds(150)));
  // No add follows the expiries, so the lookups themselves must have dropped the lapsed entries.
  EXPECT_EQ(recent.size(), 0u);
}

TEST(RecentUuidsTest, LetsTheOldestGoEarlyOnlyWhenFull) {
  RecentUuids recent(milliseconds(100), 4);
  const TimePoint t0{};
  for (uint64_t n = 0; n < 6; ++n) recent.Add(Uuid(n), t0);
  EXPECT_FALSE(recent.Contains(Uuid(0), t0));
  EXPECT_FALSE(recent.Contains(Uuid(1), t0));
  for (uint64_t n = 2; n < 6; ++n) EXPECT_TRUE(recent.Contains(Uuid(n), t0)) << n;
  EXPECT_EQ(recent.let_go_early(), 2u);
}

// Many adds and expiries, checked against a plain map: the table's probing
// and its backward-shift removal lose nothing and keep nothing stale.
TEST(RecentUuidsTest, AgreesWithAPlainMapThroughManyAddsAndExpiries) {
  RecentUuids recent(milliseconds(50), 1000);
  std::map<std::string, TimePoint> model;
  // The fixed seed makes a failing step repeatable.
  std::mt19937_64 random(7);
  TimePoint now{};
  for (int step = 0; step < 20000; ++step) {
    // Steps average about 0.1 ms, so the 50 ms window spans roughly 500 steps and the run passes
    // through it about 40 times.
    now += std::chrono::microseconds(random() % 200);
    const std::string uuid = Uuid(random() % 3000);
    for (auto it = model.begin(); it != model.end();) {
      // Uses the same >= edge as the window, and must run before the comparison so the model holds
      // no lapsed entry.
      it = now - it->second >= milliseconds(50) ? model.erase(it) : std::next(it);
    }
    const bool expected = model.count(uuid) != 0;
    ASSERT_EQ(recent.Contains(uuid, now), expected) << step;
    // Adding only absent uuids below capacity keeps early eviction out of the run, which the final
    // zero count relies on.
    if (!expected && model.size() < 1000) {
      recent.Add(uuid, now);
      model[uuid] = now;
    }
  }
  EXPECT_EQ(recent.let_go_early(), 0u);
}

}  // namespace
}  // namespace kesp
}  // namespace qelto
