// The exported receiver driven over the loopback of the test's private
// network namespace by a sender built on the same transport.
#include "kesp_receiver/kesp_receiver.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/module_name_hash.h"
#include "kesp_receiver/kesp_receiver_impl.h"
#include "kesp_receiver/receiver_test_util.h"
#include "sink/messages/heartbeat_message.h"
#include "sink/raw_socket/com_raw_socket.h"
#include "sink/raw_socket/com_raw_socket_test_util.h"
#include "sink/raw_socket/fake_sender.h"
#include "sink/raw_socket/protocol/raw_socket_protocol.h"
#include "support/log_capture.h"
#include "support/private_network.h"
#include "support/thread_count.h"

namespace qelto {
namespace kesp {
namespace kesp_receiver {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using kesp::testing::kLoopbackIp;
using kesp::testing::LogCapture;
using kesp::testing::PatternPayload;
using kesp::testing::UdpSocket;
using testing::kOtherUuid;
using testing::LogContent;
using testing::RecordCollector;

// A heartbeat as a sender decodes it, with the time it arrived.
struct Heartbeat {
  // Taken from the steady clock on entry to OnPayload, so that neither decoding nor a wait for the
  // mutex shifts the intervals measured from it.
  Clock::time_point at;
  // The whole payload as received, kept beside the decoded fields so that tests can compare two
  // heartbeats byte by byte.
  std::string bytes;
  // Log content has to carry this UUID to be delivered, so tests copy it from here into
  // LogContent.
  std::string uuid;
  std::string ip;
  std::string id;
  // The receiver's own port, which tests pass to SendTo to reach it without the group.
  uint16_t port = 0;
  bool is_stopping = false;
  // Derived from the receiver's module name: "default" arrives as 0, an empty name as all bits
  // set, and "mod" as its ModuleNameHash.
  uint64_t module_key = 0;
};

// Another host on the group: a transport of its own, with single ports
// 28900.. apart from the receiver's, that learns receivers from their
// heartbeats and sends them log content.
class TestSender {
 public:
  // The callback captures this and uses the mutex, the condition and the vector; all three are
  // declared before transport_ and so exist by the time it is constructed.
  TestSender()
      : transport_(
            kesp::testing::GroupParam(), testing::SenderSingleParam(),
            [this](char* data, unsigned len) { OnPayload(data, len); }, kDomainName) {}

  bool Init() { return transport_.Init(); }

  // True once `n` heartbeats arrived within `timeout`.
  bool WaitForHeartbeats(size_t n, milliseconds timeout) {
    // Counts the heartbeats since construction, not since the call: after one has been seen, a
    // test asks for 2 to wait for the next. The predicate is checked first, so heartbeats that
    // came earlier satisfy the wait at once.
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, timeout, [&] { return heartbeats_.size() >= n; });
  }

  // Returns a copy made under the lock, so a test can index it while the transport goes on
  // appending to the original.
  std::vector<Heartbeat> Heartbeats() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return heartbeats_;
  }

  void SendToGroup(const std::string& payload) {
    transport_.GroupSend(payload.data(), static_cast<int>(payload.size()));
  }
  void SendTo(uint16_t port, const std::string& payload) {
    transport_.SingleSend(payload.data(), static_cast<int>(payload.size()), kLoopbackIp, port);
  }

 private:
  // Its own log content comes back from the group too; only heartbeats
  // decode here.
  void OnPayload(char* data, unsigned len) {
    HeartbeatMessage message;
    Heartbeat heartbeat;
    heartbeat.at = Clock::now();
    heartbeat.bytes.assign(data, len);
    // Decoding works on the local copy, before the mutex is taken; a payload that fails to decode
    // leaves no entry and wakes no waiter.
    if (!message.Decode(heartbeat.bytes)) return;
    heartbeat.uuid = FieldText(message.uuid_);
    heartbeat.ip = FieldText(message.ip_);
    heartbeat.id = FieldText(message.id_);
    heartbeat.port = message.port_;
    heartbeat.is_stopping = message.is_stopping_;
    heartbeat.module_key = message.module_key_;
    std::lock_guard<std::mutex> lock(mutex_);
    heartbeats_.push_back(std::move(heartbeat));
    cond_.notify_all();
  }

  // Mutable because Heartbeats() is const and still has to lock it.
  mutable std::mutex mutex_;
  // mutex_ guards the following.
  std::condition_variable cond_;
  std::vector<Heartbeat> heartbeats_;
  // Last, so that its threads end before the members above go.
  ComRawSocket transport_;
};

// Positions at which two payloads of one length differ.
std::vector<size_t> DifferingBytes(const std::string& a, const std::string& b) {
  // Compares the common length only: "abc" and "axcd" give {1}, with nothing said of the extra
  // byte. A test that cares about the length has to check it separately.
  std::vector<size_t> positions;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i] != b[i]) positions.push_back(i);
  }
  return positions;
}

// Each test gets a fresh log capture, record collector and running sender. Receivers are locals of
// the test body, so they are destroyed before these members, which their callbacks write to. The
// sender is initialised before a receiver exists and so can hear its first heartbeat.
class KespReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KESP_REQUIRE_PRIVATE_NETWORK();
    ASSERT_TRUE(sender_.Init());
  }

  // The first heartbeat of a receiver just started.
  Heartbeat FirstHeartbeat() {
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value.
    // After a timeout the test goes on with a default Heartbeat, whose uuid is empty and whose
    // port is 0.
    EXPECT_TRUE(sender_.WaitForHeartbeats(1, milliseconds(3000)));
    std::vector<Heartbeat> heartbeats = sender_.Heartbeats();
    return heartbeats.empty() ? Heartbeat() : heartbeats.front();
  }

  LogCapture capture_;
  RecordCollector records_;
  TestSender sender_;
};

TEST_F(KespReceiverTest, HeartbeatPacketCarriesTheReceiverAddressAndIdentity) {
  // A plain socket in the group sees the datagram with its packet header, which the sender's
  // transport strips before OnPayload. It joins before the receiver starts, so the first heartbeat
  // cannot be missed.
  UdpSocket member("0.0.0.0", kGroupPort, kGroupIp);
  ASSERT_TRUE(member.ok());
  KespReceiver receiver(records_.Callback(), "10.1.2.3:1234", "mod", "");
  ASSERT_TRUE(receiver.StartReceiver());

  RawSocketProtocol protocol;
  std::shared_ptr<RawSocketNormalData> packet;
  const auto deadline = Clock::now() + milliseconds(3000);
  // Receives in slices of 100 ms so that the deadline is checked between them. A datagram that
  // does not parse as a data packet leaves packet null and the loop goes on.
  while (!packet && Clock::now() < deadline) {
    std::shared_ptr<RawData> datagram = member.Receive(milliseconds(100));
    if (datagram)
      packet = std::dynamic_pointer_cast<RawSocketNormalData>(protocol.ParseData(datagram));
  }
  ASSERT_NE(packet, nullptr);
  // A heartbeat fits in one packet: number 0 of 1.
  EXPECT_EQ(packet->pack_id, 0);
  EXPECT_EQ(packet->pack_num, 1);
  EXPECT_EQ(packet->domain_name, "default");
  EXPECT_EQ(packet->ip, kLoopbackIp);
  // The first port of the range: nothing else binds it in this namespace.
  EXPECT_EQ(packet->port, kSinglePortRangeBegin);

  ASSERT_EQ(packet->data_len, 105);
  HeartbeatMessage heartbeat;
  ASSERT_TRUE(heartbeat.Decode(std::string(packet->data, packet->data_len)));
  // The address stands twice, in the packet header and in the message itself; the two have to
  // agree.
  EXPECT_EQ(heartbeat.port_, packet->port);
  EXPECT_EQ(FieldText(heartbeat.ip_), kLoopbackIp);
  EXPECT_EQ(FieldText(heartbeat.id_), "10.1.2.3:1234");
  EXPECT_EQ(FieldText(heartbeat.uuid_).size(), 36u);
  EXPECT_FALSE(heartbeat.is_stopping_);
  EXPECT_EQ(heartbeat.module_key_, ModuleNameHash(std::string("mod")));
}

TEST_F(KespReceiverTest, HeartbeatsBeginOneIntervalAfterStartAndRepeatEverySecond) {
  KespReceiver receiver(records_.Callback(), "", "default", "");
  // Read before the start, so the time the start itself takes counts towards the first interval.
  const Clock::time_point started = Clock::now();
  ASSERT_TRUE(receiver.StartReceiver());
  ASSERT_TRUE(sender_.WaitForHeartbeats(2, milliseconds(4000)));

  const std::vector<Heartbeat> heartbeats = sender_.Heartbeats();
  const auto first = heartbeats[0].at - started;
  const auto period = heartbeats[1].at - heartbeats[0].at;
  // The bounds allow for scheduling: beats due at 1000 and 2000 ms give 1000 for both values. A
  // first beat that arrives late lengthens the first value and shortens the second, hence the
  // lower floor for the period.
  EXPECT_GE(first, milliseconds(950));
  EXPECT_LT(first, milliseconds(1600));
  EXPECT_GE(period, milliseconds(800));
  EXPECT_LT(period, milliseconds(1600));
  // Nothing in a heartbeat, such as a counter or a time, changes from one beat to the next.
  EXPECT_EQ(heartbeats[1].bytes, heartbeats[0].bytes);
  // An empty address argument is announced as this placeholder.
  EXPECT_EQ(heartbeats[0].id, "0.0.0.0:0");
  EXPECT_EQ(heartbeats[0].module_key, 0u);
  EXPECT_FALSE(heartbeats[0].is_stopping);
}

TEST_F(KespReceiverTest, StopSendsOneFinalHeartbeatThatDiffersOnlyInItsStoppingFlag) {
  KespReceiver receiver(records_.Callback(), "", "", "");
  ASSERT_TRUE(receiver.StartReceiver());
  ASSERT_TRUE(sender_.WaitForHeartbeats(1, milliseconds(3000)));
  receiver.StopReceiver();
  // The periodic heartbeat already counts as one, so this waits for the one that Stop sends.
  ASSERT_TRUE(sender_.WaitForHeartbeats(2, milliseconds(1000)));
  // Past the time of the next periodic heartbeat.
  std::this_thread::sleep_for(milliseconds(1200));
  receiver.StopReceiver();  // already stopped: sends nothing
  std::this_thread::sleep_for(milliseconds(100));

  const std::vector<Heartbeat> heartbeats = sender_.Heartbeats();
  ASSERT_EQ(heartbeats.size(), 2u);
  EXPECT_FALSE(heartbeats[0].is_stopping);
  EXPECT_TRUE(heartbeats[1].is_stopping);
  EXPECT_EQ(heartbeats[1].module_key, 0xFFFFFFFFFFFFFFFFull);
  ASSERT_EQ(heartbeats[1].bytes.size(), 105u);
  // Offset 94 holds the stopping flag. UUID, address, port, id and module key all have to stay as
  // they were.
  EXPECT_EQ(DifferingBytes(heartbeats[0].bytes, heartbeats[1].bytes), std::vector<size_t>{94});
}

TEST_F(KespReceiverTest, RestartedReceiverAnnouncesItselfAgainWithTheFlagClear) {
  KespReceiver receiver(records_.Callback(), "", "default", "");
  ASSERT_TRUE(receiver.StartReceiver());
  // Stopped well within the first interval, before a periodic heartbeat is due, so the first one
  // to arrive is the stopping one.
  receiver.StopReceiver();
  ASSERT_TRUE(sender_.WaitForHeartbeats(1, milliseconds(1000)));
  ASSERT_TRUE(receiver.StartReceiver());
  ASSERT_TRUE(sender_.WaitForHeartbeats(2, milliseconds(3000)));

  const std::vector<Heartbeat> heartbeats = sender_.Heartbeats();
  EXPECT_TRUE(heartbeats[0].is_stopping);
  EXPECT_FALSE(heartbeats[1].is_stopping);
  // The UUID belongs to the receiver object, not to one run of it, so it survives the restart.
  EXPECT_EQ(heartbeats[1].uuid, heartbeats[0].uuid);
  // The first transport gave its port back.
  EXPECT_EQ(heartbeats[1].port, kSinglePortRangeBegin);
  EXPECT_EQ(DifferingBytes(heartbeats[0].bytes, heartbeats[1].bytes), std::vector<size_t>{94});
}

TEST_F(KespReceiverTest, DestroyingAStartedReceiverStopsItAndLeavesNothingBehind) {
  // Both baselines are taken with the fixture's sender already running, so its threads and sockets
  // are part of the counts.
  const size_t threads = kesp::testing::BaselineThreadCount();
  const size_t fds = kesp::testing::CountOpenFds();
  {
    KespReceiver receiver(records_.Callback(), "", "default", "");
    ASSERT_TRUE(receiver.StartReceiver());
  }
  EXPECT_TRUE(kesp::testing::WaitForThreadCount(threads));
  EXPECT_EQ(kesp::testing::CountOpenFds(), fds);
  ASSERT_TRUE(sender_.WaitForHeartbeats(1, milliseconds(1000)));
  std::this_thread::sleep_for(milliseconds(100));
  const std::vector<Heartbeat> heartbeats = sender_.Heartbeats();
  // The receiver lived for less than one interval, so its single heartbeat is the one sent on
  // destruction.
  ASSERT_EQ(heartbeats.size(), 1u);
  EXPECT_TRUE(heartbeats[0].is_stopping);
}

TEST_F(KespReceiverTest, StopOnAReceiverNeverStartedSendsNothing) {
  KespReceiver receiver(records_.Callback(), "", "default", "");
  receiver.StopReceiver();
  // Long enough for a stopping heartbeat to cross the loopback.
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_TRUE(sender_.Heartbeats().empty());
  EXPECT_TRUE(capture_.Messages().empty());
}

TEST_F(KespReceiverTest, SecondStartIsRefusedAndChangesNothing) {
  KespReceiver receiver(records_.Callback(), "", "default", "");
  ASSERT_TRUE(receiver.StartReceiver());
  // Counted after the first start, so the running receiver's threads and sockets are included and
  // anything more comes from the second start.
  const size_t threads = kesp::testing::BaselineThreadCount();
  const size_t fds = kesp::testing::CountOpenFds();
  // Drops whatever the first start logged, so the comparison below sees the second start alone.
  capture_.Clear();

  EXPECT_FALSE(receiver.StartReceiver());
  EXPECT_EQ(capture_.Messages(), std::vector<std::string>{"receiver has already been started"});
  EXPECT_TRUE(kesp::testing::WaitForThreadCount(threads));
  EXPECT_EQ(kesp::testing::CountOpenFds(), fds);

  // Still the one receiver on its first port, and still delivering.
  const Heartbeat heartbeat = FirstHeartbeat();
  EXPECT_EQ(heartbeat.port, kSinglePortRangeBegin);
  sender_.SendToGroup(LogContent(heartbeat.uuid, "still here"));
  ASSERT_TRUE(records_.WaitForCount(1, milliseconds(2000)));
  EXPECT_EQ(records_.Records(), std::vector<std::string>{"still here"});
}

TEST_F(KespReceiverTest, DeliversOnlyContentAddressedToItsUuid) {
  KespReceiver receiver(records_.Callback(), "", "default", "");
  ASSERT_TRUE(receiver.StartReceiver());
  const Heartbeat heartbeat = FirstHeartbeat();
  // The explicit length keeps the embedded zero bytes; without it the string would end after "a".
  const std::string zeros("a\0b\0\0c", 6);

  // One delivery thread per connection: each keeps its own order.
  sender_.SendToGroup(LogContent(kOtherUuid, "not for it"));
  sender_.SendToGroup(LogContent(heartbeat.uuid, "hello"));
  sender_.SendToGroup(LogContent(heartbeat.uuid, ""));
  sender_.SendToGroup(LogContent(heartbeat.uuid, zeros));
  // The three group records have to be in before anything goes to the port: the two connections
  // deliver on separate threads, and the final comparison expects one fixed order.
  ASSERT_TRUE(records_.WaitForCount(3, milliseconds(2000)));
  // Sent ahead of the matching record on the same connection, so if it were delivered it would
  // show up before "direct".
  sender_.SendTo(heartbeat.port, LogContent(kOtherUuid, "not for it either"));
  sender_.SendTo(heartbeat.port, LogContent(heartbeat.uuid, "direct"));
  ASSERT_TRUE(records_.WaitForCount(4, milliseconds(2000)));
  // Time for anything else, its own heartbeats included, to come through.
  std::this_thread::sleep_for(milliseconds(100));

  EXPECT_EQ(records_.Records(), (std::vector<std::string>{"hello", "", zeros, "direct"}));
}

// A payload of 27 packets, sent to the group or to the receiver's own port.
class KespReceiverLargePayloadTest : public KespReceiverTest {
 protected:
  // Both routes have to reassemble the same payload; to_group picks the connection that does it.
  void ExpectDelivered(bool to_group) {
    KespReceiver receiver(records_.Callback(), "", "default", "");
    ASSERT_TRUE(receiver.StartReceiver());
    const Heartbeat heartbeat = FirstHeartbeat();
    const std::string content = PatternPayload(1 << 20);
    const std::string payload = LogContent(heartbeat.uuid, content);
    if (to_group) {
      sender_.SendToGroup(payload);
    } else {
      sender_.SendTo(heartbeat.port, payload);
    }
    ASSERT_TRUE(records_.WaitForCount(1, milliseconds(5000)));
    const std::vector<std::string> records = records_.Records();
    ASSERT_EQ(records.size(), 1u);
    // The size is compared on its own to tell a cut payload from a corrupted one. The contents are
    // compared inside EXPECT_TRUE so that a failure does not print a megabyte.
    EXPECT_EQ(records[0].size(), content.size());
    EXPECT_TRUE(records[0] == content);
  }
};

TEST_F(KespReceiverLargePayloadTest, DeliversAMegabyteSentToTheGroup) { ExpectDelivered(true); }

TEST_F(KespReceiverLargePayloadTest, DeliversAMegabyteSentToItsOwnPort) { ExpectDelivered(false); }

TEST_F(KespReceiverTest, RecoversAPacketLostOnTheWayFromTheSendersCache) {
  KespReceiver receiver(records_.Callback(), "", "default", "");
  ASSERT_TRUE(receiver.StartReceiver());
  const Heartbeat heartbeat = FirstHeartbeat();

  // The sender sends to a relay that passes on all but the second packet.
  // The packets name the sender as the place for requests, so the receiver
  // asks the sender, which answers from its send cache.
  UdpSocket relay(kLoopbackIp, 0);
  ASSERT_TRUE(relay.ok());
  const std::string content = PatternPayload(100000);
  // Addressed to the relay's port, so the receiver sees nothing but what the loop below forwards.
  sender_.SendTo(relay.port(), LogContent(heartbeat.uuid, content));
  RawSocketProtocol protocol;
  int passed = 0;
  int withheld = 0;
  // Ends after three packets, two passed on and one withheld.
  while (passed + withheld < 3) {
    std::shared_ptr<RawData> datagram = relay.Receive(milliseconds(2000));
    ASSERT_NE(datagram, nullptr);
    auto packet = std::dynamic_pointer_cast<RawSocketNormalData>(protocol.ParseData(datagram));
    ASSERT_NE(packet, nullptr);
    ASSERT_EQ(packet->pack_num, 3);
    // Packet numbers start at 0, so 1 is the middle one of 0, 1 and 2.
    if (packet->pack_id == 1) {
      ++withheld;
    } else {
      // The datagram goes on byte for byte, so its header still names the sender's address and not
      // the relay's.
      ASSERT_TRUE(relay.SendTo(*datagram, kLoopbackIp, heartbeat.port));
      ++passed;
    }
  }

  ASSERT_TRUE(records_.WaitForCount(1, milliseconds(2000)));
  const std::vector<std::string> records = records_.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0] == content);
}

TEST_F(KespReceiverTest, NoCallbackRunsOnceStopHasReturned) {
  std::atomic<bool> stopped{false};
  std::atomic<int> delivered{0};
  std::atomic<int> late{0};
  KespReceiver receiver(
      [&](std::string) {
        // Read on entry, so a callback that was already running when Stop was called does not
        // count as late.
        if (stopped) ++late;
        ++delivered;
        // A callback in progress holds Stop back.
        std::this_thread::sleep_for(milliseconds(2));
      },
      "", "default", "");
  ASSERT_TRUE(receiver.StartReceiver());
  const Heartbeat heartbeat = FirstHeartbeat();
  const std::string payload = LogContent(heartbeat.uuid, "flood");

  // Both connections deliver while Stop runs.
  std::atomic<bool> done{false};
  // At least 1 ms a round makes 3000 rounds last 3 seconds or more, longer than the wait for 20
  // deliveries. The done flag ends the loop early.
  std::thread flood([&] {
    for (int i = 0; i < 3000 && !done; ++i) {
      sender_.SendToGroup(payload);
      sender_.SendTo(heartbeat.port, payload);
      std::this_thread::sleep_for(milliseconds(1));
    }
  });
  // Stop is called once deliveries are under way. The result is not needed here, as the count is
  // checked at the end.
  kesp::testing::WaitUntil([&] { return delivered >= 20; }, milliseconds(2000));
  receiver.StopReceiver();
  stopped = true;
  // The flood goes on during this pause, so a callback still able to run would have payloads to
  // run on.
  std::this_thread::sleep_for(milliseconds(50));
  done = true;
  // Joined before the locals that the thread uses by reference go out of scope.
  flood.join();

  // Without this the test would also pass if nothing had ever been delivered.
  EXPECT_GE(delivered.load(), 20);
  EXPECT_EQ(late.load(), 0);
}

TEST_F(KespReceiverTest, FailsCleanlyWhileEveryPortOfTheRangeIsTaken) {
  std::vector<std::unique_ptr<UdpSocket>> blockers;
  // The end of the range is exclusive. The sender's single ports lie outside it, so it keeps
  // running.
  for (int port = kSinglePortRangeBegin; port < kSinglePortRangeEnd; ++port) {
    blockers.push_back(std::make_unique<UdpSocket>("0.0.0.0", static_cast<uint16_t>(port)));
    ASSERT_TRUE(blockers.back()->ok()) << port;
  }
  // Taken with the blockers open, so their sockets are part of the count.
  const size_t threads = kesp::testing::BaselineThreadCount();
  const size_t fds = kesp::testing::CountOpenFds();
  KespReceiver receiver(records_.Callback(), "", "default", "");

  EXPECT_FALSE(receiver.StartReceiver());
  ASSERT_FALSE(capture_.Messages().empty());
  // Other messages may come before it, but this one has to be the last and appear once.
  EXPECT_EQ(capture_.Messages().back(), "raw socket init failed");
  EXPECT_EQ(capture_.Count("raw socket init failed"), 1u);
  // Neither a thread nor a socket of the failed start is left.
  EXPECT_TRUE(kesp::testing::WaitForThreadCount(threads));
  EXPECT_EQ(kesp::testing::CountOpenFds(), fds);
  receiver.StopReceiver();
  // Longer than one interval, so a heartbeat thread left over from the failed start would show
  // itself, as would a stopping heartbeat.
  std::this_thread::sleep_for(milliseconds(1200));
  EXPECT_TRUE(sender_.Heartbeats().empty());

  // The last port of the range is the first free one now.
  blockers.pop_back();
  // The same object starts after its failed attempt, so a failure must not leave it marked as
  // started.
  ASSERT_TRUE(receiver.StartReceiver());
  EXPECT_EQ(FirstHeartbeat().port, kSinglePortRangeEnd - 1);
}

}  // namespace
}  // namespace kesp_receiver
}  // namespace kesp
}  // namespace qelto
