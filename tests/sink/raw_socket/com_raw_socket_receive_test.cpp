// The transport's receive path and set-up, driven by calling its callbacks
// directly with built datagrams; only the set-up cases open sockets.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "com_raw_socket_test_util.h"
#include "fake_sender.h"
#include "sink/raw_socket/com_raw_socket.h"
#include "support/log_capture.h"
#include "support/private_network.h"

namespace qelto {
namespace kesp {
namespace testing {
namespace {

using std::chrono::milliseconds;

constexpr char kPeerIp[] = "127.0.0.1";
constexpr uint16_t kPeerPort = 19500;

class ComRawSocketReceiveTest : public ::testing::Test {
 protected:
  std::vector<std::shared_ptr<RawSocketNormalData>> Packets(const std::string& payload, int slice,
                                                            const std::string& domain = kDomain) {
    return BuildPackets(payload, slice, domain, kPeerIp, kPeerPort);
  }

  PayloadCollector collector_;
  LogCapture capture_;
  // Constructed only: nothing of this opens a socket or starts a thread.
  ComRawSocket transport_{GroupParam(), SingleParam(), collector_.Callback(), kDomain};
};

TEST_F(ComRawSocketReceiveTest, HandsOnOnePacketPayloadsAtOnceWithTheirExactBytes) {
  const std::string one_slice = PatternPayload(40000);
  for (const std::string& payload : {std::string("x"), one_slice}) {
    auto packets = Packets(payload, ComRawSocket::kMaxSliceSize);
    ASSERT_EQ(packets.size(), 1u);
    transport_.GroupDataRecvCallback(packets[0]->raw_data);
  }

  ASSERT_EQ(collector_.Count(), 2u);
  EXPECT_EQ(collector_.Payloads()[0], "x");
  EXPECT_EQ(collector_.Payloads()[1], one_slice);
  EXPECT_TRUE(capture_.Messages().empty());
}

// The receive path parses into a record of the delivery thread's own, which
// must not keep the datagram (a pooled receive buffer) once the packet is
// handled, whatever became of it.
TEST_F(ComRawSocketReceiveTest, KeepsNoDatagramOnceAPacketIsHandled) {
  auto delivered = Packets("one", ComRawSocket::kMaxSliceSize)[0]->raw_data;
  auto other_domain = Packets("two", ComRawSocket::kMaxSliceSize, "elsewhere")[0]->raw_data;
  for (const std::shared_ptr<RawData>& datagram : {delivered, delivered, other_domain}) {
    const long holders = datagram.use_count();
    transport_.GroupDataRecvCallback(datagram);
    EXPECT_EQ(datagram.use_count(), holders) << "held beyond the call";
  }
  EXPECT_EQ(collector_.Count(), 1u);
}

TEST_F(ComRawSocketReceiveTest, HandsOnAnEmptySliceAsAZeroLengthPayload) {
  auto packet = Packets("x", 1)[0];
  packet->data_len = 0;
  RawSocketProtocol protocol;
  ASSERT_TRUE(protocol.BuildNormalData(packet));

  transport_.SingleDataRecvCallback(packet->raw_data);

  ASSERT_EQ(collector_.Count(), 1u);
  EXPECT_EQ(collector_.Payloads()[0], "");
}

TEST_F(ComRawSocketReceiveTest, AssemblesPacketsFromBothConnectionsOnceInPackIdOrder) {
  const std::string payload = PatternPayload(25);
  auto packets = Packets(payload, 10);
  ASSERT_EQ(packets.size(), 3u);

  transport_.GroupDataRecvCallback(packets[2]->raw_data);
  transport_.SingleDataRecvCallback(packets[0]->raw_data);
  EXPECT_EQ(collector_.Count(), 0u);
  transport_.GroupDataRecvCallback(packets[1]->raw_data);
  ASSERT_EQ(collector_.Count(), 1u);
  EXPECT_EQ(collector_.Payloads()[0], payload);

  // Late copies of a delivered payload, as a retransmission may bring them,
  // deliver nothing again.
  for (const auto& packet : packets) transport_.SingleDataRecvCallback(packet->raw_data);
  EXPECT_EQ(collector_.Count(), 1u);
}

TEST_F(ComRawSocketReceiveTest, HandsOnWhatTheHandlerIsGivenDirectly) {
  const std::string payload = PatternPayload(40001);
  auto packets = Packets(payload, ComRawSocket::kMaxSliceSize);
  ASSERT_EQ(packets.size(), 2u);

  transport_.HandleRecvedNormalData(packets[1]);
  transport_.HandleRecvedNormalData(packets[0]);

  ASSERT_EQ(collector_.Count(), 1u);
  EXPECT_EQ(collector_.Payloads()[0], payload);
}

TEST_F(ComRawSocketReceiveTest, AssemblesPayloadsOfChangingSizesOneAfterAnother) {
  // Larger and smaller than the one before, and one past what the assembly
  // keeps between payloads.
  const std::vector<size_t> sizes = {80000, 40001, 1 << 20, 120000, (4 << 20) + 1, 40001};
  for (size_t i = 0; i < sizes.size(); ++i) {
    const std::string payload = PatternPayload(sizes[i] + i);
    for (const auto& packet : Packets(payload, ComRawSocket::kMaxSliceSize)) {
      transport_.SingleDataRecvCallback(packet->raw_data);
    }
    ASSERT_EQ(collector_.Count(), i + 1);
    EXPECT_EQ(collector_.Payloads()[i], payload) << "payload " << i;
  }
}

enum class Path { kGroup, kSingle };

struct DatagramCase {
  const char* what;
  Path path;
  std::shared_ptr<RawData> datagram;
  std::vector<std::string> messages;  // exactly these, in this order
};

TEST_F(ComRawSocketReceiveTest, RefusesOrDropsDatagramsThatAreNotItsOwn) {
  const std::string uuid = Packets("x", 1)[0]->uuid;
  const std::vector<DatagramCase> cases = {
      {"wrong header on the group",
       Path::kGroup,
       BytesDatagram(std::string("\x00\x01zzzzzzzz", 10)),
       {"RawSocketProtocol::ParseData header is wrong 0 1",
        "ComRawSocket::GroupDataRecvCallback ParseData failed"}},
      {"too short for a header on the single connection",
       Path::kSingle,
       BytesDatagram("ab"),
       {"RawSocketProtocol::ParseData total_data_len is less 2",
        "ComRawSocket::SingleDataRecvCallback ParseData failed"}},
      // Domains compare byte by byte, lengths included.
      {"other domain on the group", Path::kGroup, Packets("x", 1, "other")[0]->raw_data, {}},
      {"prefix of the domain on the group",
       Path::kGroup,
       Packets("x", 1, "defaul")[0]->raw_data,
       {}},
      {"longer domain on the single connection",
       Path::kSingle,
       Packets("x", 1, "default ")[0]->raw_data,
       {}},
      {"request of another domain on the single connection",
       Path::kSingle,
       BuildRequest(uuid, {0}, "other", kPeerIp, kPeerPort),
       {}},
      // Requests belong on a side's own single connection.
      {"request on the group",
       Path::kGroup,
       BuildRequest(uuid, {0}, kDomain, kPeerIp, kPeerPort),
       {"ComRawSocket::GroupDataRecvCallback msg_type wrong 1"}},
  };
  for (const DatagramCase& c : cases) {
    SCOPED_TRACE(c.what);
    capture_.Clear();
    if (c.path == Path::kGroup) {
      transport_.GroupDataRecvCallback(c.datagram);
    } else {
      transport_.SingleDataRecvCallback(c.datagram);
    }
    EXPECT_EQ(capture_.Messages(), c.messages);
  }
  EXPECT_EQ(collector_.Count(), 0u);
}

TEST_F(ComRawSocketReceiveTest, LogsOneLinePerRequestForTheIdsItDoesNotHold) {
  const std::string uuid = Packets("x", 1)[0]->uuid;
  const std::string line = "ComRawSocket::HandleRecvedRequestData GetData failed.uuid " + uuid;

  transport_.SingleDataRecvCallback(BuildRequest(uuid, {3, 0, 3}, kDomain, kPeerIp, kPeerPort));
  EXPECT_EQ(capture_.Messages(), std::vector<std::string>{line + " pack_id 3 and 1 more ids"});

  // A stream of such requests reaches the log a few lines a second; the
  // counter has them all.
  capture_.Clear();
  constexpr int kRequests = 50;
  for (int i = 0; i < kRequests; ++i) {
    transport_.SingleDataRecvCallback(BuildRequest(uuid, {7}, kDomain, kPeerIp, kPeerPort));
  }
  EXPECT_EQ(capture_.Messages().size(),
            static_cast<size_t>(ComRawSocket::kNotCachedLinesPerSecond - 1));
  EXPECT_EQ(transport_.GetStatistics().requested_packets_not_cached, 2u + kRequests);
}

TEST_F(ComRawSocketReceiveTest, RequestNamingNoIdDoesNothing) {
  transport_.SingleDataRecvCallback(
      BuildRequest(Packets("x", 1)[0]->uuid, {}, kDomain, kPeerIp, kPeerPort));
  EXPECT_TRUE(capture_.Messages().empty());
}

TEST_F(ComRawSocketReceiveTest, CountsWhatBecomesOfEveryDatagram) {
  const auto packets = Packets(PatternPayload(25), 10);
  const std::string uuid = packets[0]->uuid;
  transport_.GroupDataRecvCallback(packets[0]->raw_data);
  transport_.GroupDataRecvCallback(packets[0]->raw_data);  // again
  transport_.SingleDataRecvCallback(packets[1]->raw_data);
  transport_.GroupDataRecvCallback(packets[2]->raw_data);   // completes it
  transport_.SingleDataRecvCallback(packets[2]->raw_data);  // too late
  transport_.GroupDataRecvCallback(Packets("x", 1, "other")[0]->raw_data);
  transport_.GroupDataRecvCallback(BuildRequest(uuid, {0}, kDomain, kPeerIp, kPeerPort));
  transport_.SingleDataRecvCallback(BuildRequest(uuid, {0, 0, 1}, kDomain, kPeerIp, kPeerPort));
  transport_.SingleDataRecvCallback(BytesDatagram("ab"));
  transport_.GroupDataRecvCallback(BytesDatagram(std::string("\x00\x01zzzzzzzz", 10)));
  transport_.GroupDataRecvCallback(nullptr);

  const ComRawSocket::Statistics s = transport_.GetStatistics();
  const auto refused = [&s](ParseRefusal reason) {
    return s.refused_by_reason[static_cast<size_t>(reason)];
  };
  EXPECT_EQ(s.datagrams_received, 11u);
  EXPECT_EQ(s.datagrams_refused, 3u);
  EXPECT_EQ(refused(ParseRefusal::kTooShort), 1u);
  EXPECT_EQ(refused(ParseRefusal::kBadHeader), 1u);
  EXPECT_EQ(refused(ParseRefusal::kNoBuffer), 1u);
  EXPECT_EQ(refused(ParseRefusal::kNone), 0u);
  EXPECT_EQ(s.other_domain, 1u);
  EXPECT_EQ(s.wrong_msg_type, 1u);
  EXPECT_EQ(s.duplicate_packets, 1u);
  EXPECT_EQ(s.late_packets, 1u);
  EXPECT_EQ(s.payloads_delivered, 1u);
  EXPECT_EQ(s.requests_received, 1u);
  // Each id once: 0 and 1, neither of them sent by this side.
  EXPECT_EQ(s.requested_packets_not_cached, 2u);
  EXPECT_EQ(s.requests_answered, 0u);
  size_t bytes = 0;
  for (const auto& packet : packets) bytes += static_cast<size_t>(packet->raw_data->len);
  EXPECT_GT(s.bytes_received, bytes);
  EXPECT_EQ(collector_.Count(), 1u);
}

// As a server hands a datagram on: in a buffer of the full receive size.
std::shared_ptr<RawData> InReceiveBuffer(const RawData& packet) {
  auto datagram = std::make_shared<RawData>(40960);
  std::memcpy(datagram->data.get(), packet.data.get(), static_cast<size_t>(packet.len));
  datagram->SetLen(packet.len);
  return datagram;
}

TEST_F(ComRawSocketReceiveTest, KeepsAWaitingSmallPacketInACopyAndLetsItsBufferGo) {
  const std::string small_payload = PatternPayload(30);
  const auto small = Packets(small_payload, 15);
  const std::string large_payload = PatternPayload(50000);
  const auto large = Packets(large_payload, 25000);
  std::shared_ptr<RawData> small_buffer = InReceiveBuffer(*small[0]->raw_data);
  std::shared_ptr<RawData> large_buffer = InReceiveBuffer(*large[0]->raw_data);
  const std::weak_ptr<RawData> small_alive = small_buffer;
  const std::weak_ptr<RawData> large_alive = large_buffer;

  transport_.GroupDataRecvCallback(std::move(small_buffer));
  transport_.GroupDataRecvCallback(std::move(large_buffer));

  // The small packet waits in 81 bytes of its own; a packet using more than
  // half of its buffer keeps it.
  EXPECT_TRUE(small_alive.expired());
  EXPECT_FALSE(large_alive.expired());
  transport_.SingleDataRecvCallback(InReceiveBuffer(*small[1]->raw_data));
  transport_.SingleDataRecvCallback(InReceiveBuffer(*large[1]->raw_data));
  EXPECT_TRUE(large_alive.expired());
  EXPECT_EQ(collector_.Payloads(), (std::vector<std::string>{small_payload, large_payload}));
}

// The heap that waiting payloads cost, against the bytes the cache charges
// for them: each small first packet in a copy of its size, the record, its
// uuid and the cache's entries.  Fed until the budget is full many times
// over, the heap stays within the budget, and each new payload pushes out
// an old one.
TEST(ComRawSocketMemoryTest, WaitingPayloadsKeepTheHeapWithinTheByteBudget) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 33)
  const auto in_use = [] { return static_cast<int64_t>(mallinfo2().uordblks); };
  constexpr uint64_t kBudget = 512 << 10;
  PayloadCollector collector;
  ComRawSocket transport(GroupParam(), SingleParam(), collector.Callback(), kDomain,
                         std::make_shared<ComRawSocketCounters>(),
                         DataRecverCacheLimits{kBudget, kBudget});
  // One sender's first packet, under a fresh uuid each time.
  const auto first = BuildPackets(PatternPayload(32), 16, kDomain, kPeerIp, kPeerPort)[0];
  ASSERT_EQ(first->raw_data->len, 82);
  const size_t uuid_at =
      static_cast<size_t>(std::search(first->raw_data->data.get(), first->raw_data->data.get() + 82,
                                      first->uuid.begin(), first->uuid.end()) -
                          first->raw_data->data.get());
  ASSERT_LT(uuid_at, 82u);
  constexpr int kPayloads = 4096;
  const int64_t before = in_use();
  for (int i = 0; i < kPayloads; ++i) {
    std::shared_ptr<RawData> datagram = InReceiveBuffer(*first->raw_data);
    std::snprintf(datagram->data.get() + uuid_at + 24, 13, "%012d", i);
    datagram->data[uuid_at + 36] = first->raw_data->data[uuid_at + 36];
    transport.GroupDataRecvCallback(std::move(datagram));
  }
  const int64_t grown = in_use() - before;
  // Under a sanitizer the allocator is its own and reports nothing here.
  if (grown == 0) GTEST_SKIP() << "mallinfo2 does not see this allocator";
  // The receive buffers fed in are gone (small packets wait in copies), so
  // what the heap holds now is what the cache holds.
  // Beside the budget, the bounded memory of the evicted uuids.
  EXPECT_LT(grown, static_cast<int64_t>(kBudget + DataRecverCache::kMaxDroppedUuids * 64));
  const ComRawSocket::Statistics s = transport.GetStatistics();
  EXPECT_EQ(s.datagrams_refused, 0u);
  EXPECT_GT(s.payloads_evicted, static_cast<uint64_t>(kPayloads / 2));
  std::printf("heap per waiting 82-byte packet: %lld bytes\n",
              static_cast<long long>(grown / static_cast<int64_t>(kPayloads - s.payloads_evicted)));
#else
  GTEST_SKIP() << "needs glibc's mallinfo2";
#endif
}

// A handler that throws would end the process on a delivery thread; the
// transport keeps the exception, counts and reports it, and goes on.
TEST(ComRawSocketCallbackTest, KeepsAThrowingHandlersExceptionsInsideAndGoesOn) {
  LogCapture capture;
  std::vector<std::string> seen;
  ComRawSocket transport(
      GroupParam(), SingleParam(),
      [&seen](char* data, unsigned len) {
        seen.emplace_back(data, len);
        if (seen.size() == 1) throw std::runtime_error("bad record");
        if (seen.size() == 2) throw 7;
      },
      kDomain);
  for (const std::string& payload : {std::string("one"), PatternPayload(25), std::string("3")}) {
    for (const auto& packet : BuildPackets(payload, 10, kDomain, kPeerIp, kPeerPort)) {
      transport.GroupDataRecvCallback(packet->raw_data);
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"one", PatternPayload(25), "3"}));
  EXPECT_EQ(transport.GetStatistics().callback_exceptions, 2u);
  EXPECT_EQ(capture.Messages(),
            (std::vector<std::string>{
                "ComRawSocket::HandleRecvedNormalData data_callback_ threw: bad record",
                "ComRawSocket::HandleRecvedNormalData data_callback_ threw"}));
}

// An allocation that fails while a datagram is handled would end the
// process on a delivery thread (or on the timer's, in a tick).  The
// failures are injected where the transport calls out with its parse, cache
// and copies at work: the not-for-us check of a first packet, and the
// receive cache's clock.
TEST_F(ComRawSocketReceiveTest, DropsWhatItHasNoMemoryForAloneAndGoesOn) {
  bool out_of_memory = true;
  ManualClock clock;
  ComRawSocketTestPeer(transport_).UseRecverClock([&] {
    if (out_of_memory) throw std::bad_alloc();
    return clock.Function()();
  });
  transport_.SetNotForUsFilter([&](const char*, size_t) -> bool {
    if (out_of_memory) throw std::bad_alloc();
    return false;
  });
  const std::string payload = PatternPayload(25);
  const auto packets = Packets(payload, 10);
  transport_.GroupDataRecvCallback(packets[0]->raw_data);
  transport_.SingleDataRecvCallback(packets[0]->raw_data);
  transport_.OnTimterIntervalCallback();
  EXPECT_EQ(transport_.GetStatistics().datagrams_dropped_no_memory, 2u);
  EXPECT_EQ(capture_.Messages(),
            (std::vector<std::string>{"ComRawSocket::GroupDataRecvCallback out of memory",
                                      "ComRawSocket::SingleDataRecvCallback out of memory",
                                      "ComRawSocket::OnTimterIntervalCallback out of memory"}));

  // Memory again: the dropped packet comes again and its payload completes;
  // a tick runs whole (it expires a payload left stalled).
  out_of_memory = false;
  for (const auto& packet : packets) transport_.GroupDataRecvCallback(packet->raw_data);
  EXPECT_EQ(collector_.Payloads(), std::vector<std::string>{payload});
  transport_.GroupDataRecvCallback(Packets(PatternPayload(30), 10)[0]->raw_data);
  clock.Set(milliseconds(200));
  transport_.OnTimterIntervalCallback();
  const ComRawSocket::Statistics s = transport_.GetStatistics();
  EXPECT_EQ(s.payloads_expired, 1u);
  EXPECT_EQ(s.datagrams_dropped_no_memory, 2u);
  EXPECT_EQ(capture_.Messages().size(), 3u);
}

// Packets that no payload can hold are refused at once and counted by
// reason: a pack_id at or above pack_num, a payload claiming more than a
// record may hold, and anything beyond the pending budget.
TEST(ComRawSocketBudgetTest, CountsPacketsRefusedByTheLimits) {
  PayloadCollector collector;
  ComRawSocket transport(GroupParam(), SingleParam(), collector.Callback(), kDomain,
                         std::make_shared<ComRawSocketCounters>(),
                         DataRecverCacheLimits{64 << 10, 1000});
  RawSocketProtocol protocol;
  const auto forged = [&](uint16_t pack_id, uint16_t pack_num, int slice) {
    auto packet = BuildPackets(PatternPayload(slice), slice, kDomain, kPeerIp, kPeerPort)[0];
    packet->pack_id = pack_id;
    packet->pack_num = pack_num;
    EXPECT_TRUE(protocol.BuildNormalData(packet));
    return packet->raw_data;
  };
  transport.GroupDataRecvCallback(forged(2, 2, 10));      // pack_id = pack_num
  transport.GroupDataRecvCallback(forged(0, 65535, 10));  // 655 kB claimed
  transport.GroupDataRecvCallback(forged(0, 2, 1001));    // one slice over the limit
  // First packets of 10 bytes, with their bookkeeping about 1 kB each: some
  // 60 fit, each further one pushes out the oldest.
  for (int i = 0; i < 100; ++i) transport.GroupDataRecvCallback(forged(0, 50, 10));
  const ComRawSocket::Statistics s = transport.GetStatistics();
  EXPECT_EQ(s.invalid_packets, 1u);
  EXPECT_EQ(s.oversized_packets, 2u);
  EXPECT_GT(s.payloads_evicted, 20u);
  EXPECT_LT(s.payloads_evicted, 50u);
  EXPECT_EQ(collector.Count(), 0u);
}

TEST_F(ComRawSocketReceiveTest, SendsNothingBeforeInit) {
  const std::string payload = "heartbeat";
  EXPECT_EQ(transport_.GroupSend(payload.data(), static_cast<int>(payload.size())), 0);
  EXPECT_EQ(
      transport_.SingleSend(payload.data(), static_cast<int>(payload.size()), kPeerIp, kPeerPort),
      0);
  EXPECT_EQ(capture_.Messages(),
            (std::vector<std::string>{"ComRawSocket::GroupSend not initialized",
                                      "ComRawSocket::SingleSend not initialized"}));
}

TEST(ComRawSocketLifecycleTest, DestroysPromptlyWithoutInit) {
  PayloadCollector collector;
  const auto start = std::chrono::steady_clock::now();
  { ComRawSocket transport(GroupParam(), SingleParam(), collector.Callback(), kDomain); }
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(100));
}

TEST(ComRawSocketLifecycleTest, GroupSetUpFailureLeavesTheSingleConnectionUnmade) {
  KESP_REQUIRE_PRIVATE_NETWORK();
  LogCapture capture;
  PayloadCollector collector;
  const ResourceCount before;
  {
    ComRawSocket transport(GroupParam("not-an-ip"), SingleParam(), collector.Callback(), kDomain);

    EXPECT_FALSE(transport.Init());

    EXPECT_TRUE(capture.Contains("ComRawSocket::Init group_connection_ Init failed"));
    EXPECT_FALSE(capture.ContainsPrefix("SingleConnection"));
    EXPECT_FALSE(capture.Contains("ComRawSocket::Init single_connection_ Init failed"));
    EXPECT_EQ(transport.GetSinglePort(), 0);
    // Nobody holds the first port of the range.
    UdpSocket first_port("0.0.0.0", 18900);
    EXPECT_TRUE(first_port.ok());
    EXPECT_EQ(transport.GroupSend("x", 1), 0);
    EXPECT_TRUE(capture.Contains("ComRawSocket::GroupSend not initialized"));
  }
  EXPECT_TRUE(before.Restored());
}

}  // namespace
}  // namespace testing
}  // namespace kesp
}  // namespace qelto
