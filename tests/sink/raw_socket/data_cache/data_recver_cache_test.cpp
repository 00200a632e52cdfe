#include "sink/raw_socket/data_cache/data_recver_cache.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qelto {
namespace kesp {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using Packet = std::shared_ptr<RawSocketNormalData>;

// Every order in which three packets can arrive.
const std::vector<std::vector<uint16_t>> kOrdersOfThree = {
    {0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0},
};

class DataRecverCacheTest : public ::testing::Test {
 protected:
  // A distinct, well-formed uuid per number.
  static std::string Uuid(int n) {
    char text[37];
    std::snprintf(text, sizeof(text), "00000000-0000-4000-8000-%012d", n);
    return text;
  }

  static Packet MakePacket(const std::string& uuid, uint16_t pack_id, uint16_t pack_num,
                           const std::string& ip = "10.0.0.1", uint16_t port = 18900,
                           const std::string& domain_name = "default") {
    auto packet = std::make_shared<RawSocketNormalData>();
    packet->uuid = uuid;
    packet->pack_id = pack_id;
    packet->pack_num = pack_num;
    packet->ip = ip;
    packet->port = port;
    packet->domain_name = domain_name;
    return packet;
  }

  static std::vector<uint16_t> PackIds(const std::vector<Packet>& packets) {
    std::vector<uint16_t> ids;
    for (const Packet& packet : packets) ids.push_back(packet->pack_id);
    return ids;
  }

  bool Add(const Packet& packet) {
    bool is_complete = true;
    cache_.AddData(packet, is_complete);
    return is_complete;
  }

  // True when a packet of `uuid` is taken into the cache rather than refused.
  bool Accepts(const std::string& uuid) {
    Add(MakePacket(uuid, 0, 2));
    return !cache_.GetDatas(uuid).empty();
  }

  void Advance(nanoseconds step) { now_ += step; }

  std::chrono::steady_clock::time_point now_{};
  DataRecverCache cache_{[this] { return now_; }};
};

TEST_F(DataRecverCacheTest, ReportsCompleteOnlyWhenTheLastGapIsFilledInAnyOrder) {
  int n = 0;
  for (const auto& order : kOrdersOfThree) {
    const std::string uuid = Uuid(n++);
    for (size_t i = 0; i < order.size(); ++i) {
      EXPECT_EQ(Add(MakePacket(uuid, order[i], 3)), i + 1 == order.size())
          << "order " << order[0] << order[1] << order[2] << " step " << i;
    }
    EXPECT_EQ(PackIds(cache_.GetDatas(uuid)), (std::vector<uint16_t>{0, 1, 2}));
  }
}

TEST_F(DataRecverCacheTest, TakesCompletedPayloadExactlyOnceInPackIdOrder) {
  int n = 0;
  for (const auto& order : kOrdersOfThree) {
    const std::string uuid = Uuid(n++);
    std::vector<Packet> sent(3);
    for (uint16_t pack_id : order) sent[pack_id] = MakePacket(uuid, pack_id, 3);
    std::vector<Packet> taken;
    for (size_t i = 0; i < order.size(); ++i) {
      auto result = cache_.AddDataAndTakeCompleted(sent[order[i]]);
      EXPECT_EQ(result.empty(), i + 1 < order.size()) << "step " << i;
      if (!result.empty()) taken = result;
    }
    EXPECT_EQ(taken, sent);  // the same records, nothing copied
    EXPECT_TRUE(cache_.GetDatas(uuid).empty());
    // The other connection's copy of any packet comes too late.
    EXPECT_TRUE(cache_.AddDataAndTakeCompleted(MakePacket(uuid, order.back(), 3)).empty());
  }
}

TEST_F(DataRecverCacheTest, CompletesAtOnceWithOnePacketOrPackNumZero) {
  for (uint16_t pack_num : {1, 0}) {
    SCOPED_TRACE(pack_num);
    EXPECT_TRUE(Add(MakePacket(Uuid(pack_num), 0, pack_num)));
    EXPECT_EQ(cache_.AddDataAndTakeCompleted(MakePacket(Uuid(10 + pack_num), 0, pack_num)).size(),
              1u);
  }
}

TEST_F(DataRecverCacheTest, StoresPackIdBeyondPackNumWithoutNeedingIt) {
  const std::string uuid = Uuid(1);
  EXPECT_FALSE(Add(MakePacket(uuid, 5, 2)));
  EXPECT_FALSE(Add(MakePacket(uuid, 0, 2)));
  EXPECT_TRUE(Add(MakePacket(uuid, 1, 2)));
  EXPECT_EQ(PackIds(cache_.GetDatas(uuid)), (std::vector<uint16_t>{0, 1, 5}));
}

TEST_F(DataRecverCacheTest, RepeatedPacketReplacesTheStoredOneAndCountsOnce) {
  const std::string uuid = Uuid(1);
  EXPECT_FALSE(Add(MakePacket(uuid, 0, 2)));
  const Packet later = MakePacket(uuid, 0, 2);
  EXPECT_FALSE(Add(later));
  EXPECT_EQ(cache_.GetDatas(uuid), std::vector<Packet>{later});
}

TEST_F(DataRecverCacheTest, RefusesNullPacket) {
  bool is_complete = true;
  cache_.AddData(nullptr, is_complete);
  EXPECT_FALSE(is_complete);
  EXPECT_TRUE(cache_.AddDataAndTakeCompleted(nullptr).empty());
  Advance(milliseconds(40));
  EXPECT_TRUE(cache_.GetLostDatas().empty());
}

TEST_F(DataRecverCacheTest, ReportsStalledPayloadFromRequestDelayAndDropsItAtTimeoutDelay) {
  const std::string uuid = Uuid(7);
  Add(MakePacket(uuid, 1, 3, "10.0.0.7", 18901, "default"));

  Advance(nanoseconds(39999999));
  EXPECT_TRUE(cache_.GetLostDatas().empty());

  Advance(nanoseconds(1));                // idle 40 ms
  for (int call = 0; call < 2; ++call) {  // the report refreshes nothing
    const auto report = cache_.GetLostDatas();
    ASSERT_EQ(report.size(), 1u);
    const LostPackInfo& info = report.at(uuid);
    EXPECT_EQ(info.uuid, uuid);
    EXPECT_EQ(info.domain_name, "default");
    EXPECT_EQ(info.ip, "10.0.0.7");
    EXPECT_EQ(info.port, 18901);
    EXPECT_EQ(info.lost_pack_ids, (std::vector<uint16_t>{0, 2}));
  }

  Advance(nanoseconds(159999999 - 40000000));
  EXPECT_EQ(cache_.RemoveTimeoutDatas(), 0u);
  EXPECT_FALSE(cache_.GetDatas(uuid).empty());
  EXPECT_EQ(cache_.GetLostDatas().size(), 1u);

  Advance(nanoseconds(1));  // idle 160 ms
  EXPECT_EQ(cache_.RemoveTimeoutDatas(), 1u);
  EXPECT_TRUE(cache_.GetDatas(uuid).empty());
  EXPECT_TRUE(cache_.GetLostDatas().empty());
  // A late packet of the dropped payload is refused, even the one that
  // would have completed it.
  EXPECT_FALSE(Add(MakePacket(uuid, 0, 1)));
  EXPECT_TRUE(cache_.GetDatas(uuid).empty());
}

TEST_F(DataRecverCacheTest, LatestPacketRestartsTheIdleTime) {
  const std::string uuid = Uuid(1);
  Add(MakePacket(uuid, 0, 2));
  Advance(milliseconds(30));
  Add(MakePacket(uuid, 0, 2));

  Advance(nanoseconds(39999999));
  EXPECT_TRUE(cache_.GetLostDatas().empty());
  Advance(nanoseconds(1));
  EXPECT_EQ(cache_.GetLostDatas().size(), 1u);

  Advance(nanoseconds(159999999 - 40000000));
  cache_.RemoveTimeoutDatas();
  EXPECT_FALSE(cache_.GetDatas(uuid).empty());
}

TEST_F(DataRecverCacheTest, TakesReportAddressFromLowestStoredPacketWhenPackIdZeroIsMissing) {
  const std::string uuid = Uuid(1);
  Add(MakePacket(uuid, 2, 3, "10.0.0.2", 2002, "two"));
  Add(MakePacket(uuid, 1, 4, "10.0.0.1", 2001, "one"));
  Advance(milliseconds(40));

  const auto report = cache_.GetLostDatas();
  ASSERT_EQ(report.count(uuid), 1u);
  const LostPackInfo& info = report.at(uuid);
  EXPECT_EQ(info.domain_name, "one");
  EXPECT_EQ(info.ip, "10.0.0.1");
  EXPECT_EQ(info.port, 2001);
  // pack_num 4 comes from pack_id 1 as well.
  EXPECT_EQ(info.lost_pack_ids, (std::vector<uint16_t>{0, 3}));
}

TEST_F(DataRecverCacheTest, ReportsCompleteButUnremovedPayloadWithNoLostIds) {
  const std::string uuid = Uuid(1);
  EXPECT_TRUE(Add(MakePacket(uuid, 0, 1)));
  Advance(milliseconds(40));
  const auto report = cache_.GetLostDatas();
  ASSERT_EQ(report.count(uuid), 1u);
  EXPECT_TRUE(report.at(uuid).lost_pack_ids.empty());
}

TEST_F(DataRecverCacheTest, EleventhTimeoutLetsTheOldestDroppedUuidBackIn) {
  for (int n = 0; n < 10; ++n) {
    Add(MakePacket(Uuid(n), 0, 2));
    Advance(milliseconds(160));
    cache_.RemoveTimeoutDatas();
  }
  EXPECT_FALSE(Accepts(Uuid(0)));

  Add(MakePacket(Uuid(10), 0, 2));
  Advance(milliseconds(160));
  cache_.RemoveTimeoutDatas();
  EXPECT_FALSE(Accepts(Uuid(1)));
  EXPECT_FALSE(Accepts(Uuid(10)));
  EXPECT_TRUE(Accepts(Uuid(0)));
}

TEST_F(DataRecverCacheTest, RefusesLatePacketsOfDeliveredPayload) {
  const std::string uuid = Uuid(1);
  for (uint16_t pack_id : {0, 1, 2}) cache_.AddDataAndTakeCompleted(MakePacket(uuid, pack_id, 3));

  for (uint16_t pack_id : {0, 1, 2}) {
    EXPECT_FALSE(Add(MakePacket(uuid, pack_id, 3)));
    EXPECT_TRUE(cache_.AddDataAndTakeCompleted(MakePacket(uuid, pack_id, 3)).empty());
  }
  EXPECT_TRUE(cache_.GetDatas(uuid).empty());
  Advance(milliseconds(40));
  EXPECT_TRUE(cache_.GetLostDatas().empty());  // no request for a delivered payload
}

TEST_F(DataRecverCacheTest, RemembersTheLast1024DeliveredUuids) {
  ASSERT_EQ(DataRecverCache::kMaxDeliveredUuids, 1024u);
  for (int n = 0; n < 1024; ++n) {
    ASSERT_EQ(cache_.AddDataAndTakeCompleted(MakePacket(Uuid(n), 0, 1)).size(), 1u);
  }
  EXPECT_FALSE(Accepts(Uuid(0)));

  ASSERT_EQ(cache_.AddDataAndTakeCompleted(MakePacket(Uuid(1024), 0, 1)).size(), 1u);
  EXPECT_FALSE(Accepts(Uuid(1)));
  EXPECT_FALSE(Accepts(Uuid(1024)));
  EXPECT_TRUE(Accepts(Uuid(0)));
}

// One-packet payloads skip the maps; what they meet must not change.
TEST_F(DataRecverCacheTest, OnePacketPayloadsCompleteOnceAndJoinAPendingPayloadOfTheirUuid) {
  AddOutcome outcome;
  const Packet single = MakePacket(Uuid(1), 0, 1);
  ASSERT_EQ(cache_.AddDataAndTakeCompleted(single, outcome), std::vector<Packet>{single});
  EXPECT_FALSE(outcome.refused);
  EXPECT_EQ(cache_.PendingPayloads(), 0u);
  EXPECT_TRUE(cache_.AddDataAndTakeCompleted(MakePacket(Uuid(1), 0, 1), outcome).empty());
  EXPECT_TRUE(outcome.refused);

  // A payload whose newest packet says "one packet" completes with what is
  // stored under its uuid, as any completion by the newest count does.
  ASSERT_TRUE(cache_.AddDataAndTakeCompleted(MakePacket(Uuid(2), 1, 2), outcome).empty());
  EXPECT_EQ(PackIds(cache_.AddDataAndTakeCompleted(MakePacket(Uuid(2), 0, 1), outcome)),
            (std::vector<uint16_t>{0, 1}));
  EXPECT_EQ(cache_.PendingPayloads(), 0u);
  EXPECT_FALSE(Accepts(Uuid(2)));
}

TEST_F(DataRecverCacheTest, RemoveDataForgetsPayloadWithoutRefusingIt) {
  cache_.RemoveData(Uuid(99));  // unknown: no error

  const std::string single = Uuid(1);
  EXPECT_TRUE(Add(MakePacket(single, 0, 1)));
  cache_.RemoveData(single);
  EXPECT_TRUE(cache_.GetDatas(single).empty());
  EXPECT_TRUE(Add(MakePacket(single, 0, 1)));  // starts over, complete again

  const std::string longer = Uuid(2);
  Add(MakePacket(longer, 0, 2));
  EXPECT_TRUE(Add(MakePacket(longer, 1, 2)));
  cache_.RemoveData(longer);
  cache_.RemoveData(single);
  EXPECT_FALSE(Add(MakePacket(longer, 1, 2)));
  Advance(milliseconds(40));
  const auto report = cache_.GetLostDatas();
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report.at(longer).lost_pack_ids, std::vector<uint16_t>{0});
}

TEST_F(DataRecverCacheTest, TellsWhetherEachPacketWasRefusedOrRepeated) {
  const std::string uuid = Uuid(1);
  struct Step {
    Packet packet;
    bool refused;
    bool repeated;
    size_t taken;
  };
  const Step kSteps[] = {
      {MakePacket(uuid, 0, 2), false, false, 0},
      {MakePacket(uuid, 0, 2), false, true, 0},  // the same pack_id again
      {MakePacket(uuid, 1, 2), false, false, 2},
      {MakePacket(uuid, 1, 2), true, false, 0},  // of a delivered payload
      {nullptr, true, false, 0},
  };
  for (const Step& step : kSteps) {
    AddOutcome outcome;
    outcome.evicted = 7;  // each call sets every field
    EXPECT_EQ(cache_.AddDataAndTakeCompleted(step.packet, outcome).size(), step.taken);
    EXPECT_EQ(outcome.refused, step.refused);
    EXPECT_EQ(outcome.repeated, step.repeated);
    EXPECT_EQ(outcome.evicted, 0u);
  }
}

TEST_F(DataRecverCacheTest, DropsThePayloadUpdatedLeastRecentlyToMakeRoom) {
  constexpr int kFull = static_cast<int>(DataRecverCache::kMaxPendingPayloads);
  for (int n = 0; n < kFull; ++n) {
    Add(MakePacket(Uuid(n), 0, 3));
    Advance(milliseconds(1));
  }
  // A packet of the oldest makes the second oldest the one idle longest.
  Add(MakePacket(Uuid(0), 1, 3));

  AddOutcome outcome;
  cache_.AddDataAndTakeCompleted(MakePacket(Uuid(kFull), 0, 3), outcome);
  EXPECT_EQ(outcome.evicted, 1u);
  EXPECT_EQ(cache_.PendingPayloads(), DataRecverCache::kMaxPendingPayloads);
  EXPECT_TRUE(cache_.GetDatas(Uuid(1)).empty());
  EXPECT_EQ(PackIds(cache_.GetDatas(Uuid(0))), (std::vector<uint16_t>{0, 1}));

  // A packet of a held payload needs no room.
  cache_.AddDataAndTakeCompleted(MakePacket(Uuid(2), 1, 3), outcome);
  EXPECT_EQ(outcome.evicted, 0u);
  // The dropped payload is not refused: a later packet starts it again, in
  // place of the next one idle longest.
  EXPECT_TRUE(Accepts(Uuid(1)));
  EXPECT_TRUE(cache_.GetDatas(Uuid(3)).empty());
  // Nothing dropped for room is reported or expired later.
  Advance(milliseconds(200));
  EXPECT_EQ(cache_.GetLostDatas().size(), DataRecverCache::kMaxPendingPayloads);
  EXPECT_EQ(cache_.RemoveTimeoutDatas(), DataRecverCache::kMaxPendingPayloads);
  EXPECT_EQ(cache_.PendingPayloads(), 0u);
}

TEST_F(DataRecverCacheTest, BudgetsRequestsAtThreeTimesTheBytesReceived) {
  const std::string uuid = Uuid(1);
  const auto packet_of_bytes = [&](int32_t len) {
    Packet packet = MakePacket(uuid, 0, 2);
    packet->raw_data = std::make_shared<RawData>(len);
    packet->raw_data->SetLen(len);
    return packet;
  };
  Add(packet_of_bytes(100));
  Add(packet_of_bytes(100));  // a repeat brings its bytes too
  Advance(milliseconds(40));
  EXPECT_EQ(cache_.GetLostDatas().at(uuid).request_budget, 600u);

  cache_.AddRequestedBytes(uuid, 250);
  EXPECT_EQ(cache_.GetLostDatas().at(uuid).request_budget, 350u);
  cache_.AddRequestedBytes(uuid, 1000);
  EXPECT_EQ(cache_.GetLostDatas().at(uuid).request_budget, 0u);
  cache_.AddRequestedBytes(Uuid(2), 10);  // unknown: no error
  // The budget lives and dies with the payload.
  cache_.RemoveData(uuid);
  Add(packet_of_bytes(10));
  Advance(milliseconds(40));
  EXPECT_EQ(cache_.GetLostDatas().at(uuid).request_budget, 30u);
}

// Both connections deliver every packet of every payload, as when a sender's
// packets arrive by the group and by the single connection at once, while the
// maintenance tick runs.  Each payload must come out exactly once.
TEST_F(DataRecverCacheTest, TwoReceiveThreadsCompleteEveryPayloadExactlyOnce) {
  constexpr int kPayloads = 2000;
  constexpr uint16_t kPackets = 3;
  // A feeder waits while it is this many payloads ahead of the other, so the
  // other's copies always meet the delivered-uuid memory.
  constexpr int kMaxLead = 8;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);

  std::vector<std::vector<Packet>> payloads(kPayloads);
  for (int p = 0; p < kPayloads; ++p) {
    for (uint16_t pack_id = 0; pack_id < kPackets; ++pack_id) {
      payloads[p].push_back(MakePacket(Uuid(p), pack_id, kPackets));
    }
  }

  std::atomic<int> fed[2] = {{0}, {0}};
  std::vector<int> completions[2] = {std::vector<int>(kPayloads), std::vector<int>(kPayloads)};
  bool in_order[2] = {true, true};
  auto feed = [&](int self) {
    for (int p = 0; p < kPayloads; ++p) {
      while (p > fed[1 - self].load() + kMaxLead && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
      }
      for (uint16_t i = 0; i < kPackets; ++i) {
        const uint16_t pack_id = self == 0 ? i : kPackets - 1 - i;
        const auto taken = cache_.AddDataAndTakeCompleted(payloads[p][pack_id]);
        if (taken.empty()) continue;
        ++completions[self][p];
        in_order[self] = in_order[self] && taken == payloads[p];
      }
      fed[self].store(p + 1);
    }
  };
  std::atomic<bool> feeding{true};
  std::thread timer([&] {
    for (int tick = 0; tick < 100000 && feeding.load(); ++tick) {
      cache_.RemoveTimeoutDatas();
      cache_.GetLostDatas();
      std::this_thread::yield();
    }
  });
  std::thread other(feed, 1);
  feed(0);
  other.join();
  feeding.store(false);
  timer.join();

  EXPECT_TRUE(in_order[0]);
  EXPECT_TRUE(in_order[1]);
  int wrong = 0;
  for (int p = 0; p < kPayloads; ++p) {
    if (completions[0][p] + completions[1][p] != 1) ++wrong;
  }
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace kesp
}  // namespace qelto
