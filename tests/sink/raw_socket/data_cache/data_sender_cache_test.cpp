/*
 * Checks that a DataSenderCache hands back the packets of recent payloads by uuid and pack_id, and
 * drops the oldest payload once its places are used up. Payload builds packets sharing one uuid,
 * and Keeps looks them up again and compares pointers, so an equal copy would not pass. Every test
 * builds its own cache with the number of places as argument, so no state passes between tests.
 * The last test shares one cache between an adding and a reading thread.
 */
#include "sink/raw_socket/data_cache/data_sender_cache.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qelto {
namespace kesp {
namespace {

using Packets = std::vector<std::shared_ptr<RawSocketNormalData>>;

// The packets of one payload of `count` packets under `uuid`.
Packets Payload(const std::string& uuid, int count) {
  Packets packets;
  for (int pack_id = 0; pack_id < count; ++pack_id) {
    auto packet = std::make_shared<RawSocketNormalData>();
    packet->uuid = uuid;
    // pack_id and pack_num are cast to 16 bits, so count must stay at or below 65535.
    packet->pack_id = static_cast<uint16_t>(pack_id);
    packet->pack_num = static_cast<uint16_t>(count);
    packets.push_back(packet);
  }
  return packets;
}

// True when every packet of `payload` is kept, as the very same record.
bool Keeps(DataSenderCache& cache, const Packets& payload) {
  for (const auto& packet : payload) {
    // An empty payload would pass without a single lookup, so callers hand in at least one packet.
    if (cache.GetData(packet->uuid, packet->pack_id) != packet) return false;
  }
  return true;
}

TEST(DataSenderCacheTest, KeepsTheLastFivePayloadsAndEvictsTheOldest) {
  DataSenderCache cache(5);
  std::vector<Packets> payloads;
  // Six payloads go into five places, so adding uuid-5 pushes out uuid-0 with both its packets.
  for (int n = 0; n < 6; ++n) {
    payloads.push_back(Payload("uuid-" + std::to_string(n), 2));
    ASSERT_TRUE(cache.AddData(payloads.back()));
  }
  EXPECT_EQ(cache.GetData("uuid-0", 0), nullptr);
  EXPECT_EQ(cache.GetData("uuid-0", 1), nullptr);
  for (int n = 1; n < 6; ++n) EXPECT_TRUE(Keeps(cache, payloads[n])) << n;
}

TEST(DataSenderCacheTest, FindsNothingOutsideTheKeptPackets) {
  DataSenderCache cache(5);
  ASSERT_TRUE(cache.AddData(Payload("kept", 3)));
  struct Lookup {
    const char* uuid;
    int pack_id;
  };
  // Valid ids of "kept" are 0 to 2. The value 1 << 20 has its low 16 bits clear, so a lookup that
  // narrowed the id to 16 bits would wrongly find packet 0.
  const Lookup kMisses[] = {
      {"kept", 3},        // equal to the packet count
      {"kept", -1},       // negative
      {"kept", 1 << 20},  // far beyond
      {"other", 0},       // never added
      {"", 0},            // empty uuid
  };
  for (const Lookup& miss : kMisses) {
    EXPECT_EQ(cache.GetData(miss.uuid, miss.pack_id), nullptr) << miss.uuid << " " << miss.pack_id;
  }
  // Shows that the misses above come from the keys and not from an empty cache.
  EXPECT_NE(cache.GetData("kept", 2), nullptr);
}

TEST(DataSenderCacheTest, RefusesEmptyPayloadAndEvictsNothing) {
  DataSenderCache cache(5);
  std::vector<Packets> payloads;
  for (int n = 0; n < 5; ++n) {
    payloads.push_back(Payload("uuid-" + std::to_string(n), 1));
    cache.AddData(payloads.back());
  }
  // All five places are taken, so if either refused payload used one, uuid-0 would be gone in the
  // loop below.
  EXPECT_FALSE(cache.AddData({}));
  EXPECT_FALSE(cache.AddData({nullptr}));
  for (const Packets& payload : payloads) EXPECT_TRUE(Keeps(cache, payload));
}

TEST(DataSenderCacheTest, ReaddedUuidTakesASecondPlaceWhoseEvictionFindsNothing) {
  DataSenderCache cache(3);
  const Packets a_first = Payload("a", 1);
  // Two packets instead of one, so Keeps can only succeed if the second add replaced the first
  // payload.
  const Packets a_again = Payload("a", 2);
  cache.AddData(a_first);
  cache.AddData(Payload("b", 1));
  cache.AddData(a_again);  // places: a b a
  EXPECT_TRUE(Keeps(cache, a_again));

  const Packets c = Payload("c", 1);
  cache.AddData(c);  // evicts the first place of a: the payload goes
  EXPECT_EQ(cache.GetData("a", 0), nullptr);
  const Packets d = Payload("d", 1);
  cache.AddData(d);  // evicts b
  EXPECT_EQ(cache.GetData("b", 0), nullptr);
  const Packets e = Payload("e", 1);
  cache.AddData(e);  // evicts the second place of a: nothing left to erase
  // The places went from a b a to b a c, then a c d, then c d e; evicting the uuid that was
  // already gone must leave the other payloads alone.
  EXPECT_TRUE(Keeps(cache, c));
  EXPECT_TRUE(Keeps(cache, d));
  EXPECT_TRUE(Keeps(cache, e));
}

TEST(DataSenderCacheTest, KeepsOnePayloadWhenAskedForNone) {
  // A capacity of 0 acts as 1: the second payload is kept and the first makes way for it.
  DataSenderCache cache(0);
  const Packets second = Payload("second", 1);
  cache.AddData(Payload("first", 1));
  cache.AddData(second);
  EXPECT_EQ(cache.GetData("first", 0), nullptr);
  EXPECT_TRUE(Keeps(cache, second));
}

// The sending thread adds while the receive thread answers requests.
TEST(DataSenderCacheTest, AddsAndLooksUpFromTwoThreadsAtOnce) {
  constexpr int kPayloads = 2000;
  DataSenderCache cache(5);
  std::atomic<bool> adding{true};
  // A plain int is enough because only the reader writes it and the main thread reads it after
  // join.
  int mismatched = 0;
  std::thread reader([&] {
    for (int i = 0; i < 1000000 && adding.load(); ++i) {
      const std::string uuid = "uuid-" + std::to_string(i % kPayloads);
      const auto packet = cache.GetData(uuid, 0);
      // A null result is normal here, as the uuid may not be added yet or may already be evicted;
      // only a record of another uuid counts as wrong.
      if (packet != nullptr && packet->uuid != uuid) ++mismatched;
    }
  });
  for (int n = 0; n < kPayloads; ++n) cache.AddData(Payload("uuid-" + std::to_string(n), 1));
  // Must come before join, or the reader would run through all its remaining passes.
  adding.store(false);
  reader.join();
  EXPECT_EQ(mismatched, 0);
  for (int n = kPayloads - 5; n < kPayloads; ++n) {
    EXPECT_NE(cache.GetData("uuid-" + std::to_string(n), 0), nullptr);
  }
}

}  // namespace
}  // namespace kesp
}  // namespace qelto
