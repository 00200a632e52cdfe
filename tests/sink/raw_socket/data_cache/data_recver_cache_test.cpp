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
    // A datagram of 100 bytes, as the packet came in: it pays for 150
    // requested ids.
    packet->raw_data = std::make_shared<RawData>(100);
    packet->raw_data->SetLen(100);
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

TEST_F(DataRecverCacheTest, CompletesAtOnceWithOnePacket) {
  EXPECT_TRUE(Add(MakePacket(Uuid(1), 0, 1)));
  EXPECT_EQ(cache_.AddDataAndTakeCompleted(MakePacket(Uuid(2), 0, 1)).size(), 1u);
}

TEST_F(DataRecverCacheTest, RefusesPacketsThatCannotBelongToTheirPayload) {
  const std::string pending = Uuid(1);
  ASSERT_FALSE(Add(MakePacket(pending, 0, 3)));
  const struct {
    Packet packet;
    const char* why;
  } kInvalid[] = {
      {MakePacket(Uuid(2), 5, 2), "pack_id above pack_num"},
      {MakePacket(Uuid(2), 2, 2), "pack_id equal to pack_num"},
      {MakePacket(Uuid(2), 0, 0), "pack_num 0: no pack_id is below it"},
      {MakePacket(pending, 1, 4), "a pack_num other than the payload's"},
      {MakePacket(pending, 0, 1), "a one-packet count for a pending payload"},
      {nullptr, "no packet"},
  };
  for (const auto& entry : kInvalid) {
    SCOPED_TRACE(entry.why);
    AddOutcome outcome;
    EXPECT_TRUE(cache_.AddDataAndTakeCompleted(entry.packet, outcome).empty());
    EXPECT_EQ(outcome.refusal, AddRefusal::kInvalid);
    EXPECT_TRUE(outcome.refused);
  }
  EXPECT_TRUE(cache_.GetDatas(Uuid(2)).empty());
  EXPECT_EQ(PackIds(cache_.GetDatas(pending)), std::vector<uint16_t>{0});
  // The payload goes on as before.
  EXPECT_FALSE(Add(MakePacket(pending, 1, 3)));
  EXPECT_TRUE(Add(MakePacket(pending, 2, 3)));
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
  Add(MakePacket(uuid, 2, 4, "10.0.0.2", 2002, "two"));
  Add(MakePacket(uuid, 1, 4, "10.0.0.1", 2001, "one"));
  Advance(milliseconds(40));

  const auto report = cache_.GetLostDatas();
  ASSERT_EQ(report.count(uuid), 1u);
  const LostPackInfo& info = report.at(uuid);
  EXPECT_EQ(info.domain_name, "one");
  EXPECT_EQ(info.ip, "10.0.0.1");
  EXPECT_EQ(info.port, 2001);
  EXPECT_EQ(info.lost_pack_ids, (std::vector<uint16_t>{0, 3}));
  EXPECT_EQ(info.missing, 2u);
}

TEST_F(DataRecverCacheTest, ReportsCompleteButUnremovedPayloadWithNoLostIds) {
  const std::string uuid = Uuid(1);
  EXPECT_TRUE(Add(MakePacket(uuid, 0, 1)));
  Advance(milliseconds(40));
  const auto report = cache_.GetLostDatas();
  ASSERT_EQ(report.count(uuid), 1u);
  EXPECT_TRUE(report.at(uuid).lost_pack_ids.empty());
}

TEST_F(DataRecverCacheTest, RefusesExpiredUuidsForTheWindowHoweverManyExpiredSince) {
  for (int n = 0; n < 100; ++n) Add(MakePacket(Uuid(n), 0, 2));
  Advance(milliseconds(160));
  EXPECT_EQ(cache_.RemoveTimeoutDatas(), 100u);
  for (int n = 100; n < 2000; ++n) Add(MakePacket(Uuid(n), 0, 2));
  Advance(milliseconds(160));
  EXPECT_EQ(cache_.RemoveTimeoutDatas(), 1900u);
  EXPECT_FALSE(Accepts(Uuid(0)));
  EXPECT_FALSE(Accepts(Uuid(1999)));

  Advance(DataRecverCache::kRememberWindow - milliseconds(161));
  EXPECT_FALSE(Accepts(Uuid(0)));
  Advance(milliseconds(1));  // the window since its expiry has passed
  EXPECT_TRUE(Accepts(Uuid(0)));
  EXPECT_FALSE(Accepts(Uuid(1999)));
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

// A burst of tiny payloads between a record and its replay used to push the
// record out of a memory of the last 1024.
TEST_F(DataRecverCacheTest, RefusesAReplayWithinTheWindowHoweverManyPayloadsCameBetween) {
  const std::string record = Uuid(0);
  for (uint16_t pack_id : {0, 1}) cache_.AddDataAndTakeCompleted(MakePacket(record, pack_id, 2));
  for (int n = 1; n <= 5000; ++n) {
    ASSERT_EQ(cache_.AddDataAndTakeCompleted(MakePacket(Uuid(n), 0, 1)).size(), 1u);
  }
  Advance(DataRecverCache::kRememberWindow - nanoseconds(1));
  for (uint16_t pack_id : {0, 1}) {
    AddOutcome outcome;
    EXPECT_TRUE(cache_.AddDataAndTakeCompleted(MakePacket(record, pack_id, 2), outcome).empty());
    EXPECT_EQ(outcome.refusal, AddRefusal::kLate);
  }
  EXPECT_TRUE(cache_.AddDataAndTakeCompleted(MakePacket(Uuid(5000), 0, 1)).empty());

  Advance(nanoseconds(1));
  EXPECT_TRUE(Accepts(record));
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
}

// The receive path's step for payloads of one packet, on a record it
// reuses: what it takes, refuses and leaves to AddDataAndTakeCompleted.
TEST_F(DataRecverCacheTest, TakesWholePacketsOnceAndLeavesTheRestToTheStore) {
  AddOutcome outcome;
  EXPECT_TRUE(cache_.TakeWholePacket(*MakePacket(Uuid(1), 0, 1), outcome));
  EXPECT_FALSE(outcome.refused);
  // Delivered: refused from now on, by either step.
  EXPECT_FALSE(cache_.TakeWholePacket(*MakePacket(Uuid(1), 0, 1), outcome));
  EXPECT_EQ(outcome.refusal, AddRefusal::kLate);
  EXPECT_TRUE(cache_.AddDataAndTakeCompleted(MakePacket(Uuid(1), 0, 2), outcome).empty());
  EXPECT_EQ(outcome.refusal, AddRefusal::kLate);

  // Not of a payload of one packet, or sharing a pending payload's uuid:
  // neither taken nor refused, and nothing stored.
  const Packet pending = MakePacket(Uuid(2), 0, 2);
  ASSERT_TRUE(cache_.AddDataAndTakeCompleted(pending).empty());
  for (const Packet& other :
       {MakePacket(Uuid(3), 0, 2), MakePacket(Uuid(3), 1, 1), MakePacket(Uuid(2), 0, 1)}) {
    EXPECT_FALSE(cache_.TakeWholePacket(*other, outcome));
    EXPECT_FALSE(outcome.refused);
  }
  EXPECT_EQ(cache_.PendingPayloads(), 1u);
  EXPECT_EQ(cache_.GetDatas(Uuid(2)), std::vector<Packet>{pending});
  // A new uuid is taken after all that.
  EXPECT_TRUE(cache_.TakeWholePacket(*MakePacket(Uuid(3), 0, 1), outcome));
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
    AddRefusal refusal;
    bool repeated;
    size_t taken;
  };
  const Step kSteps[] = {
      {MakePacket(uuid, 0, 2), AddRefusal::kNone, false, 0},
      {MakePacket(uuid, 0, 2), AddRefusal::kNone, true, 0},  // the same pack_id again
      {MakePacket(uuid, 1, 2), AddRefusal::kNone, false, 2},
      {MakePacket(uuid, 1, 2), AddRefusal::kLate, false, 0},  // of a delivered payload
      {nullptr, AddRefusal::kInvalid, false, 0},
  };
  for (const Step& step : kSteps) {
    AddOutcome outcome;
    outcome.evicted = 7;  // each call sets every field
    EXPECT_EQ(cache_.AddDataAndTakeCompleted(step.packet, outcome).size(), step.taken);
    EXPECT_EQ(outcome.refusal, step.refusal);
    EXPECT_EQ(outcome.refused, step.refusal != AddRefusal::kNone);
    EXPECT_EQ(outcome.repeated, step.repeated);
    EXPECT_EQ(outcome.evicted, 0u);
  }
}

// A cache whose budget is a few packets, fed packets whose datagrams pin
// exactly kPinned bytes each, beside kPayload for each pending payload.
class DataRecverCacheBudgetTest : public DataRecverCacheTest {
 protected:
  static constexpr int32_t kBuffer = 1000;
  static constexpr uint64_t kPinned = kBuffer + DataRecverCache::kPacketOverheadBytes;
  static constexpr uint64_t kPayload = DataRecverCache::kPayloadOverheadBytes;
  // Six packets of four payloads.
  static constexpr uint64_t kBudget = 6 * kPinned + 4 * kPayload;

  static Packet Pinning(Packet packet, const std::string& ip = "10.0.0.1") {
    packet->raw_data = std::make_shared<RawData>(kBuffer);
    packet->raw_data->SetLen(100);
    packet->data = packet->raw_data->data.get();
    packet->data_len = 10;
    packet->ip = ip;
    return packet;
  }

  AddOutcome Feed(const Packet& packet) {
    AddOutcome outcome;
    budgeted_.AddDataAndTakeCompleted(packet, outcome);
    return outcome;
  }
  bool Holds(const std::string& uuid) { return !budgeted_.GetDatas(uuid).empty(); }

  DataRecverCache budgeted_{[this] { return now_; }, DataRecverCacheLimits{kBudget, 1000}};
};

TEST_F(DataRecverCacheBudgetTest, CountsTheBytesEachPacketPinsUntilItsPayloadLeaves) {
  Feed(Pinning(MakePacket(Uuid(1), 0, 3)));
  Feed(Pinning(MakePacket(Uuid(1), 0, 3)));  // a repeat replaces, adds nothing
  Feed(Pinning(MakePacket(Uuid(2), 0, 2)));
  EXPECT_EQ(budgeted_.PendingBytes(), 2 * kPinned + 2 * kPayload);
  Feed(Pinning(MakePacket(Uuid(2), 1, 2)));  // completes and leaves
  EXPECT_EQ(budgeted_.PendingBytes(), kPinned + kPayload);
  Advance(milliseconds(160));
  budgeted_.RemoveTimeoutDatas();
  EXPECT_EQ(budgeted_.PendingBytes(), 0u);
}

TEST_F(DataRecverCacheBudgetTest, RefusesAPayloadClaimingMoreThanARecordMayHold) {
  // Ten-byte slices: 100 packets are 1000 bytes at least, 101 more.
  EXPECT_EQ(Feed(Pinning(MakePacket(Uuid(1), 0, 100))).refusal, AddRefusal::kNone);
  EXPECT_EQ(Feed(Pinning(MakePacket(Uuid(2), 0, 101))).refusal, AddRefusal::kTooLarge);
  EXPECT_EQ(Feed(Pinning(MakePacket(Uuid(3), 0, 65535))).refusal, AddRefusal::kTooLarge);
  // One packet alone over the limit.
  Packet big = Pinning(MakePacket(Uuid(4), 0, 1));
  big->data_len = 1001;
  EXPECT_EQ(Feed(big).refusal, AddRefusal::kTooLarge);
  EXPECT_FALSE(Holds(Uuid(2)));
}

TEST_F(DataRecverCacheBudgetTest, EvictsPayloadsShowingTheLeastEvidenceFirst) {
  // Answered: a packet came after a request went out for it (from a sender
  // of its own, whose later payloads count as progressing).
  Feed(Pinning(MakePacket(Uuid(1), 0, 9), "10.0.0.9"));
  budgeted_.AddRequestedBytes(Uuid(1), 60);
  Feed(Pinning(MakePacket(Uuid(1), 1, 9), "10.0.0.9"));
  // Progressing: two packets.
  Feed(Pinning(MakePacket(Uuid(2), 0, 9)));
  Feed(Pinning(MakePacket(Uuid(2), 1, 9)));
  // Then single first packets, to the budget.
  Feed(Pinning(MakePacket(Uuid(3), 0, 9)));
  Feed(Pinning(MakePacket(Uuid(4), 0, 9)));
  ASSERT_EQ(budgeted_.PendingBytes(), kBudget);

  // A flood of single first packets pushes out single first packets only.
  for (int n = 10; n < 30; ++n) {
    const AddOutcome outcome = Feed(Pinning(MakePacket(Uuid(n), 0, 9)));
    EXPECT_EQ(outcome.evicted, 1u) << n;
  }
  EXPECT_TRUE(Holds(Uuid(1)));
  EXPECT_TRUE(Holds(Uuid(2)));
  EXPECT_FALSE(Holds(Uuid(3)));
  EXPECT_TRUE(Holds(Uuid(29)));
  EXPECT_EQ(budgeted_.PendingBytes(), kBudget);
  // An evicted payload is refused like an expired one.
  EXPECT_EQ(Feed(Pinning(MakePacket(Uuid(3), 1, 9))).refusal, AddRefusal::kLate);

  // Progress pushes out single packets, and then progress that is older.
  EXPECT_EQ(Feed(Pinning(MakePacket(Uuid(29), 1, 9))).evicted, 1u);
  EXPECT_FALSE(Holds(Uuid(28)));
  EXPECT_TRUE(Holds(Uuid(2)));
  EXPECT_EQ(Feed(Pinning(MakePacket(Uuid(29), 2, 9))).evicted, 1u);
  EXPECT_FALSE(Holds(Uuid(2)));
  EXPECT_TRUE(Holds(Uuid(1)));
  // With only better payloads held, a new one has no room.
  EXPECT_EQ(Feed(Pinning(MakePacket(Uuid(29), 3, 9))).evicted, 0u);
  ASSERT_GT(budgeted_.PendingBytes() + kPinned + kPayload, kBudget);
  const AddOutcome outcome = Feed(Pinning(MakePacket(Uuid(40), 0, 9)));
  EXPECT_EQ(outcome.refusal, AddRefusal::kNoRoom);
  EXPECT_EQ(outcome.evicted, 0u);
  EXPECT_TRUE(Holds(Uuid(1)));
}

TEST_F(DataRecverCacheBudgetTest, AFloodingSenderPushesOutItsOwnPayloadsFirst) {
  // Two real senders' payloads arrive first, then one sender floods.
  Feed(Pinning(MakePacket(Uuid(1), 0, 9), "10.0.0.1"));
  Feed(Pinning(MakePacket(Uuid(2), 0, 9), "10.0.0.2"));
  for (int n = 10; n < 200; ++n) Feed(Pinning(MakePacket(Uuid(n), 0, 9), "10.0.0.66"));
  EXPECT_TRUE(Holds(Uuid(1)));
  EXPECT_TRUE(Holds(Uuid(2)));
  EXPECT_TRUE(Holds(Uuid(199)));
}

// A flood of forged first packets draws a few requests a tick, not one per
// forged payload; a sender that has answered, and payloads that progress,
// are asked for in full.
TEST_F(DataRecverCacheTest, ReportsOnePacketPayloadsOfUnprovenSendersAFewAtATime) {
  for (int n = 0; n < 100; ++n) Add(MakePacket(Uuid(n), 0, 2, "10.0.0.66", 1));
  Add(MakePacket(Uuid(100), 0, 2, "10.0.0.2", 2));
  for (uint16_t id : {0, 1}) Add(MakePacket(Uuid(101), id, 3, "10.0.0.66", 1));
  // The sender 10.0.0.3 answers a request.
  Add(MakePacket(Uuid(102), 0, 3, "10.0.0.3", 3));
  cache_.AddRequestedBytes(Uuid(102), 70);
  Add(MakePacket(Uuid(102), 1, 3, "10.0.0.3", 3));
  for (int n = 110; n < 120; ++n) Add(MakePacket(Uuid(n), 0, 2, "10.0.0.3", 3));
  Advance(milliseconds(40));

  const auto report = cache_.GetLostDatas();
  size_t flooder = 0;
  for (int n = 0; n < 100; ++n) flooder += report.count(Uuid(n));
  EXPECT_EQ(flooder, DataRecverCache::kMaxUnprovenReportsPerSender);
  EXPECT_EQ(report.count(Uuid(100)), 1u);  // another sender: its own share
  EXPECT_EQ(report.count(Uuid(101)), 1u);  // progressing
  for (int n = 110; n < 120; ++n) EXPECT_EQ(report.count(Uuid(n)), 1u) << n;
  EXPECT_EQ(report.count(Uuid(102)), 1u);
}

TEST_F(DataRecverCacheTest, ReportsNoMoreIdsThanTheRequestBudgetPaysFor) {
  // One forged packet claiming the largest count: its 100 datagram bytes pay
  // for 300 request bytes, 150 ids, whatever the count says.
  Packet forged = MakePacket(Uuid(1), 0, 65535);
  forged->raw_data = std::make_shared<RawData>(100);
  forged->raw_data->SetLen(100);
  Add(forged);
  Advance(milliseconds(40));
  LostPackInfo info = cache_.GetLostDatas().at(Uuid(1));
  EXPECT_EQ(info.missing, 65534u);
  EXPECT_EQ(info.lost_pack_ids.size(), 150u);
  EXPECT_EQ(info.lost_pack_ids.front(), 1u);
  EXPECT_TRUE(info.over_budget);

  // With budget to spare, at most kMaxReportedIds, the lowest missing ones.
  Packet rich = MakePacket(Uuid(2), 3, 65535);
  rich->raw_data = std::make_shared<RawData>(40000);
  rich->raw_data->SetLen(40000);
  Add(rich);
  Advance(milliseconds(40));
  info = cache_.GetLostDatas().at(Uuid(2));
  ASSERT_EQ(info.lost_pack_ids.size(), DataRecverCache::kMaxReportedIds);
  EXPECT_EQ(info.lost_pack_ids[2], 2u);
  EXPECT_EQ(info.lost_pack_ids[3], 4u);
  EXPECT_FALSE(info.over_budget);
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
  // Spent: no longer reported, but counted.
  cache_.AddRequestedBytes(uuid, 1000);
  size_t over_budget = 0;
  EXPECT_EQ(cache_.GetLostDatas(&over_budget).count(uuid), 0u);
  EXPECT_EQ(over_budget, 1u);
  cache_.AddRequestedBytes(Uuid(2), 10);  // unknown: no error
  // The budget lives and dies with the payload.
  cache_.RemoveData(uuid);
  Add(packet_of_bytes(30));
  Advance(milliseconds(40));
  EXPECT_EQ(cache_.GetLostDatas().at(uuid).request_budget, 90u);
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
