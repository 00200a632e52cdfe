// Many start/stop cycles of one receiver while a sender floods it over the
// group and its own port: stops before the first packet, stops that land
// while a callback runs, double stops.  Every stop returns promptly, no
// callback runs once it has returned, every record that arrives is intact,
// and the process's threads and descriptors come back to where they were.
//
// The number of cycles is KESP_STRESS_CYCLES (default 150, enough for CI);
// scripts/stress runs a thousand and more under ThreadSanitizer.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kesp_receiver/kesp_receiver.h"
#include "kesp_receiver/kesp_receiver_impl.h"
#include "kesp_receiver/receiver_test_util.h"
#include "sink/messages/heartbeat_message.h"
#include "sink/raw_socket/com_raw_socket.h"
#include "sink/raw_socket/com_raw_socket_test_util.h"
#include "sink/raw_socket/fake_sender.h"
#include "sink/raw_socket/protocol/raw_socket_protocol.h"
#include "support/log_capture.h"
#include "support/private_network.h"

namespace qelto {
namespace kesp {
namespace kesp_receiver {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr int kDefaultCycles = 150;
constexpr milliseconds kStopLimit{200};
// Traffic enough to keep both delivery threads busy, light enough for a
// sanitizer build on a small machine.
constexpr milliseconds kFloodPeriod{2};
// A callback this long makes stops land inside one often.
constexpr milliseconds kCallbackTime{2};
// The flood ends by itself after this long, whatever the test does.
constexpr auto kFloodLimit = std::chrono::hours(2);

int Cycles() {
  const char* text = std::getenv("KESP_STRESS_CYCLES");
  const int cycles = text == nullptr ? 0 : std::atoi(text);
  return cycles > 0 ? cycles : kDefaultCycles;
}

// Record `seq`: its number, then bytes that follow from it, so that a record
// cut short, mixed with another or shifted shows.  Every sixteenth spans three
// packets.
size_t RecordSize(uint64_t seq) { return seq % 16 == 0 ? 100000 : 40 + seq % 200; }
char RecordByte(uint64_t seq, size_t i) { return static_cast<char>((i * 131 + seq * 17) & 0xFF); }

std::string Record(uint64_t seq) {
  std::string record = std::to_string(seq) + ":";
  const size_t prefix = record.size();
  record.resize(RecordSize(seq));
  for (size_t i = prefix; i < record.size(); ++i) record[i] = RecordByte(seq, i);
  return record;
}

// Checks the length, the number and every 64th byte: the callback that calls
// it must stay short, since a stop waits for the callback in progress.
bool IsIntact(const std::string& record) {
  const size_t colon = record.find(':');
  if (colon == 0 || colon == std::string::npos || colon > 20) return false;
  const uint64_t seq = std::stoull(record.substr(0, colon));
  if (record.size() != RecordSize(seq)) return false;
  for (size_t i = colon + 1; i < record.size(); i += 64) {
    if (record[i] != RecordByte(seq, i)) return false;
  }
  return record.back() == RecordByte(seq, record.size() - 1);
}

// Another host: a transport of its own (single ports 28900.. apart from the
// receiver's) on one thread that sends records to the receiver's UUID, over
// the group and to the receiver's port, every kFloodPeriod unless paused.  It
// learns the UUID from the receiver's stopping heartbeats.
class Flood {
 public:
  Flood()
      : transport_(
            kesp::testing::GroupParam(), testing::SenderSingleParam(),
            [this](char* data, unsigned len) { OnPayload(data, len); }, kDomainName) {}

  ~Flood() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }

  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  bool Init() { return transport_.Init(); }
  void Start() {
    thread_ = std::thread([this] { Run(); });
  }
  void Pause(bool paused) { paused_ = paused; }

  bool HasUuid() {
    std::lock_guard<std::mutex> lock(mutex_);
    return !uuid_.empty();
  }
  uint64_t stopping_heartbeats() const { return stopping_heartbeats_; }
  uint64_t heartbeats_elsewhere() const { return heartbeats_elsewhere_; }

 private:
  void OnPayload(char* data, unsigned len) {
    // Its own records come back over the group too; only heartbeats decode.
    HeartbeatMessage heartbeat;
    if (!heartbeat.Decode(std::string(data, len)) || !heartbeat.is_stopping_) return;
    ++stopping_heartbeats_;
    // Nothing else binds in this namespace: a restarted receiver gets the
    // first port again unless the stopped one still held it.
    if (heartbeat.port_ != kSinglePortRangeBegin) ++heartbeats_elsewhere_;
    std::lock_guard<std::mutex> lock(mutex_);
    uuid_ = FieldText(heartbeat.uuid_);
  }

  void Run() {
    const auto end = Clock::now() + kFloodLimit;
    for (uint64_t seq = 0; !done_ && Clock::now() < end; ++seq) {
      std::string uuid;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        uuid = uuid_;
      }
      if (!uuid.empty() && !paused_) {
        const std::string payload = testing::LogContent(uuid, Record(seq));
        const int len = static_cast<int>(payload.size());
        if (seq % 2 == 0) {
          transport_.GroupSend(payload.data(), len);
        } else {
          transport_.SingleSend(payload.data(), len, kesp::testing::kLoopbackIp,
                                kSinglePortRangeBegin);
        }
      }
      std::this_thread::sleep_for(kFloodPeriod);
    }
  }

  std::atomic<bool> done_{false};
  std::atomic<bool> paused_{false};
  std::atomic<uint64_t> stopping_heartbeats_{0};
  std::atomic<uint64_t> heartbeats_elsewhere_{0};
  std::mutex mutex_;
  // mutex_ guards the following.
  std::string uuid_;
  // Last but the thread: its threads end before the members above go.
  ComRawSocket transport_;
  std::thread thread_;
};

// A peer that asks the receiver again for every heartbeat it hears, the
// stopping one included, so that the receiver's unicast delivery thread is
// answering requests (sending from its send cache) while StopReceiver tears
// the transport down.  Runs on a thread of its own until destroyed.
class Requester {
 public:
  Requester()
      : group_("0.0.0.0", kesp::testing::kGroupPort, kesp::testing::kGroupIp),
        answers_(kesp::testing::kLoopbackIp, 0) {}

  ~Requester() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }

  Requester(const Requester&) = delete;
  Requester& operator=(const Requester&) = delete;

  bool ok() const { return group_.ok() && answers_.ok(); }
  void Start() {
    thread_ = std::thread([this] { Run(); });
  }
  uint64_t answers() const { return answers_received_; }

 private:
  // Requests per heartbeat: enough to keep the delivery thread busy for a
  // while after the watcher stopped reading.
  static constexpr int kRequestsPerHeartbeat = 20;

  void Run() {
    RawSocketProtocol protocol;
    const auto end = Clock::now() + kFloodLimit;
    while (!done_ && Clock::now() < end) {
      while (answers_.Receive(milliseconds(0))) ++answers_received_;
      std::shared_ptr<RawData> datagram = group_.Receive(milliseconds(20));
      if (!datagram) continue;
      auto packet = std::dynamic_pointer_cast<RawSocketNormalData>(protocol.ParseData(datagram));
      // Heartbeats are the receiver's only one-packet payloads of that size;
      // the flood's records are longer.
      if (!packet || packet->pack_num != 1 || packet->data_len != kHeartbeatSize) continue;
      std::shared_ptr<RawData> request = kesp::testing::BuildRequest(
          packet->uuid, {0}, kDomainName, kesp::testing::kLoopbackIp, answers_.port());
      if (!request) continue;
      for (int i = 0; i < kRequestsPerHeartbeat; ++i) {
        answers_.SendTo(*request, packet->ip, packet->port);
      }
    }
  }

  static constexpr int kHeartbeatSize = 105;

  std::atomic<bool> done_{false};
  std::atomic<uint64_t> answers_received_{0};
  kesp::testing::UdpSocket group_;
  kesp::testing::UdpSocket answers_;
  std::thread thread_;
};

// What the receiver's callback saw.  `stopped` is raised once StopReceiver
// has returned and lowered just before the next StartReceiver.
struct CallbackLog {
  std::atomic<bool> stopped{false};
  std::atomic<int> running{0};
  std::atomic<uint64_t> delivered{0};
  std::atomic<uint64_t> after_stop{0};
  std::atomic<uint64_t> damaged{0};

  void OnRecord(const std::string& record) {
    ++running;
    if (stopped) ++after_stop;
    if (!IsIntact(record)) ++damaged;
    ++delivered;
    std::this_thread::sleep_for(kCallbackTime);
    --running;
  }
};

// Milliseconds at quantile `q` of the sorted `values`.
double Quantile(const std::vector<double>& values, double q) {
  return values[std::min(values.size() - 1, static_cast<size_t>(q * values.size()))];
}

// Every stop took less than kStopLimit; prints the distribution.
void ExpectPromptStops(const char* what, std::vector<double> stop_ms) {
  ASSERT_FALSE(stop_ms.empty()) << what;
  std::sort(stop_ms.begin(), stop_ms.end());
  EXPECT_LT(stop_ms.back(), static_cast<double>(kStopLimit.count())) << "slowest stop " << what;
  std::printf("stop ms %s (%zu stops): min %.1f p50 %.1f p90 %.1f p99 %.1f max %.1f\n", what,
              stop_ms.size(), stop_ms.front(), Quantile(stop_ms, 0.5), Quantile(stop_ms, 0.9),
              Quantile(stop_ms, 0.99), stop_ms.back());
}

// What a stress run may log: a requested packet that is not cached (any more)
// is no fault: the flood's own five cached payloads last five milliseconds,
// and a restarted receiver has a new send cache.
bool IsExpectedMessage(const std::string& message) {
  // The same message past its rate limit is summarised.
  return message.rfind("ComRawSocket::HandleRecvedRequestData GetData failed.uuid ", 0) == 0 ||
         (message.rfind("\xE2\x80\xA6 ", 0) == 0 &&
          message.find(" more suppressed") != std::string::npos);
}

// The cycles and their checks.  With `requests`, a peer also asks the
// receiver again for each of its heartbeats, the stopping one included.
void RunStressCycles(bool requests) {
  kesp::testing::LogCapture capture;
  Flood flood;
  ASSERT_TRUE(flood.Init());
  flood.Start();
  Requester requester;
  if (requests) {
    ASSERT_TRUE(requester.ok());
    requester.Start();
  }
  CallbackLog log;
  // Counted with the flood running and before the receiver ever starts.
  const kesp::testing::ResourceCount resources;

  KespReceiver receiver([&log](std::string record) { log.OnRecord(record); }, "", "default", "");
  // The stopping heartbeat of a first, idle cycle tells the flood the UUID.
  ASSERT_TRUE(receiver.StartReceiver());
  receiver.StopReceiver();
  log.stopped = true;
  ASSERT_TRUE(kesp::testing::WaitUntil([&] { return flood.HasUuid(); }, milliseconds(2000)));
  uint64_t stops = 1;

  const int cycles = Cycles();
  std::vector<double> stop_ms;
  std::vector<double> quiet_stop_ms;
  int failed_starts = 0;
  int stops_in_callback = 0;
  int slow_double_stops = 0;
  uint64_t delivered_at_stop = log.delivered;
  for (int cycle = 0; cycle < cycles; ++cycle) {
    // Nothing was delivered between the last stop and this start.
    ASSERT_EQ(log.delivered.load(), delivered_at_stop) << "cycle " << cycle;
    // Every tenth cycle runs on a quiet network, where nothing wakes the
    // receiver's threads early.
    const bool quiet = cycle % 10 == 9;
    if (quiet) {
      flood.Pause(true);
      std::this_thread::sleep_for(milliseconds(5));
    }
    log.stopped = false;
    if (!receiver.StartReceiver()) {
      ++failed_starts;
      flood.Pause(false);
      continue;
    }
    switch (quiet ? -1 : cycle % 4) {
      case -1:
        std::this_thread::sleep_for(milliseconds(5));
        break;
      case 0:  // a stop that lands while a callback runs
        kesp::testing::WaitUntil([&] { return log.running > 0; }, milliseconds(1000));
        if (log.running > 0) ++stops_in_callback;
        break;
      case 1:  // a stop before the first packet
        break;
      case 2:  // a stop after some traffic, followed by a second one
      case 3:  // a stop with records flowing and large ones half assembled
        std::this_thread::sleep_for(milliseconds(3 + cycle % 17));
        break;
    }
    const Clock::time_point before = Clock::now();
    receiver.StopReceiver();
    const double elapsed_ms =
        std::chrono::duration<double, std::milli>(Clock::now() - before).count();
    (quiet ? quiet_stop_ms : stop_ms).push_back(elapsed_ms);
    flood.Pause(false);
    ++stops;
    EXPECT_EQ(log.running.load(), 0) << "a callback runs after stop returned, cycle " << cycle;
    delivered_at_stop = log.delivered;
    log.stopped = true;
    if (cycle % 4 == 2) {
      const Clock::time_point again = Clock::now();
      receiver.StopReceiver();
      if (Clock::now() - again > milliseconds(10)) ++slow_double_stops;
    }
  }
  // Time for a late callback or a late stopping heartbeat to show.
  std::this_thread::sleep_for(milliseconds(300));

  EXPECT_EQ(failed_starts, 0);
  EXPECT_EQ(log.after_stop.load(), 0u);
  EXPECT_EQ(log.delivered.load(), delivered_at_stop);
  EXPECT_EQ(log.damaged.load(), 0u);
  EXPECT_GT(log.delivered.load(), static_cast<uint64_t>(cycles));
  EXPECT_GE(stops_in_callback, cycles / 8);
  EXPECT_EQ(slow_double_stops, 0);
  // One stopping heartbeat per stop that had something to stop, none for a
  // second stop.  A looped-back datagram may be lost when the flood fills a
  // socket buffer, so fewer may arrive, never more.
  EXPECT_LE(flood.stopping_heartbeats(), stops);
  EXPECT_GT(flood.stopping_heartbeats(), stops / 2);
  EXPECT_EQ(flood.heartbeats_elsewhere(), 0u);
  EXPECT_TRUE(resources.Restored()) << "threads or descriptors were not given back";
  std::vector<std::string> unexpected;
  for (const std::string& message : capture.Messages()) {
    if (!IsExpectedMessage(message)) unexpected.push_back(message);
  }
  EXPECT_EQ(unexpected, std::vector<std::string>{});
  if (requests) {
    EXPECT_GT(requester.answers(), 0u) << "no request was ever answered";
  }
  std::printf("lifecycle stress: %d cycles, %d stops in a callback, %llu records\n", cycles,
              stops_in_callback, static_cast<unsigned long long>(log.delivered.load()));

  ExpectPromptStops("under traffic", stop_ms);
  ExpectPromptStops("on a quiet network", quiet_stop_ms);
}

TEST(ReceiverLifecycleStressTest, StartStopCyclesUnderTrafficEndCleanlyAndPromptly) {
  KESP_REQUIRE_PRIVATE_NETWORK();
  RunStressCycles(false);
}

TEST(ReceiverLifecycleStressTest, StopsWhileAnsweringRetransmissionRequestsEndCleanly) {
  KESP_REQUIRE_PRIVATE_NETWORK();
  RunStressCycles(true);
}

}  // namespace
}  // namespace kesp_receiver
}  // namespace kesp
}  // namespace qelto
