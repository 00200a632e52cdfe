#include "sink/raw_socket/connection/udp_connection/udp_server_impl/udp_server_unix.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "sink/raw_socket/connection/udp_connection/udp_test_helpers.h"
#include "support/log_capture.h"
#include "support/private_network.h"

namespace qelto {
namespace kesp {
namespace testing {
namespace {

constexpr char kGroup[] = "224.0.0.89";
constexpr uint16_t kServerPort = 28400;

std::unique_ptr<UdpServerUnix> MakeServer(int32_t kind, const std::string& ip, uint16_t port,
                                          DatagramCollector& collector) {
  return std::make_unique<UdpServerUnix>(ip, port, collector.Callback(), kind);
}

// Where a datagram must go to reach a server of `kind` on this host.
std::string DestinationFor(int32_t kind) { return kind == kUdpMulticast ? kGroup : "127.0.0.1"; }

class UdpServerUnixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KESP_REQUIRE_PRIVATE_NETWORK();
    watcher_ = MakeWatcher();
    ASSERT_NE(watcher_, nullptr);
  }

  void TearDown() override {
    if (watcher_ != nullptr) watcher_->Stop();
    watcher_.reset();
    EXPECT_TRUE(baseline_.Restored()) << "a descriptor or a thread outlived the test";
  }

  ResourceBaseline baseline_;
  LogCapture log_;
  std::shared_ptr<IOWatcherUnix> watcher_;
};

std::string KindName(const ::testing::TestParamInfo<int32_t>& info) {
  const char* const kNames[] = {"Multicast", "Broadcast", "Unicast"};
  return kNames[info.param];
}

class UdpServerKindTest : public UdpServerUnixTest,
                          public ::testing::WithParamInterface<int32_t> {};

TEST_P(UdpServerKindTest, DeliversEmptyAndOversizedDatagramsOnItsOwnThread) {
  const int32_t kind = GetParam();
  DatagramCollector collector;
  auto server = MakeServer(kind, kGroup, kServerPort, collector);
  ASSERT_TRUE(server->Init(watcher_));
  watcher_->Start();

  std::string oversized(50000, '\0');
  for (size_t i = 0; i < oversized.size(); ++i) oversized[i] = static_cast<char>(i * 7);
  TestSocket sender;
  ASSERT_EQ(sender.SendTo(DestinationFor(kind), kServerPort, ""), 0);
  ASSERT_EQ(sender.SendTo(DestinationFor(kind), kServerPort, oversized), 50000);
  ASSERT_TRUE(collector.WaitForCount(2));

  std::vector<std::shared_ptr<RawData>> datas = collector.Datas();
  ASSERT_EQ(datas.size(), 2u);
  EXPECT_EQ(datas[0]->len, 0);
  EXPECT_EQ(datas[1]->len, UdpServerUnix::kRecvBufferSize);
  EXPECT_EQ(Bytes(*datas[1]), oversized.substr(0, UdpServerUnix::kRecvBufferSize));
  for (const std::shared_ptr<RawData>& data : datas) {
    EXPECT_EQ(data->size, UdpServerUnix::kRecvBufferSize);
  }
  EXPECT_EQ(collector.ThreadNames(), std::vector<std::string>(2, "UdpServerUnix"));
  EXPECT_TRUE(log_.Messages().empty());
}

INSTANTIATE_TEST_SUITE_P(EveryKind, UdpServerKindTest,
                         ::testing::Values(kUdpMulticast, kUdpBroadcast, kUdpUnicast), KindName);

// Multicast and broadcast servers share their port, within one process too.
using UdpServerSharedPortTest = UdpServerKindTest;

TEST_P(UdpServerSharedPortTest, TwoServersOnOnePortBothReceive) {
  const int32_t kind = GetParam();
  DatagramCollector first;
  DatagramCollector second;
  auto first_server = MakeServer(kind, kGroup, kServerPort, first);
  auto second_server = MakeServer(kind, kGroup, kServerPort, second);
  ASSERT_TRUE(first_server->Init(watcher_));
  ASSERT_TRUE(second_server->Init(watcher_));
  watcher_->Start();

  std::string destination = kind == kUdpMulticast ? kGroup : "255.255.255.255";
  TestSocket sender;
  if (kind == kUdpBroadcast) {
    if (!RouteBroadcastThroughLoopback()) GTEST_SKIP() << "cannot route broadcast through lo";
    int on = 1;
    ASSERT_EQ(setsockopt(sender.fd(), SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)), 0);
  }
  ASSERT_EQ(sender.SendTo(destination, kServerPort, "both"), 4);
  ASSERT_TRUE(first.WaitForCount(1));
  ASSERT_TRUE(second.WaitForCount(1));
  EXPECT_EQ(first.Payloads(), std::vector<std::string>{"both"});
  EXPECT_EQ(second.Payloads(), std::vector<std::string>{"both"});
}

INSTANTIATE_TEST_SUITE_P(GroupKinds, UdpServerSharedPortTest,
                         ::testing::Values(kUdpMulticast, kUdpBroadcast), KindName);

// Sent faster than one read takes them: the delivery thread reads on until
// the socket is empty, in batches, and hands on every datagram in order.
TEST_F(UdpServerUnixTest, DeliversEveryDatagramOfABurstInOrder) {
  DatagramCollector collector;
  auto server = MakeServer(kUdpUnicast, "127.0.0.1", kServerPort, collector);
  ASSERT_TRUE(server->Init(nullptr));

  constexpr int kCount = 64;
  TestSocket sender;
  std::vector<std::string> sent;
  for (int i = 0; i < kCount; ++i) {
    sent.push_back("datagram " + std::to_string(i));
    ASSERT_GT(sender.SendTo("127.0.0.1", kServerPort, sent.back()), 0);
  }
  ASSERT_TRUE(collector.WaitForCount(kCount));
  EXPECT_EQ(collector.Payloads(), sent);
  // The drain ended in EAGAIN, which is no error.
  EXPECT_TRUE(log_.Messages().empty());
}

TEST_F(UdpServerUnixTest, EachDatagramCarriesTheAddressItCameFrom) {
  DatagramCollector collector;
  auto server = MakeServer(kUdpUnicast, "127.0.0.1", kPort, collector);
  ASSERT_TRUE(server->Init(watcher_));
  TestSocket first;
  TestSocket second;
  ASSERT_TRUE(first.Bind(kPort + 1));
  ASSERT_TRUE(second.Bind(kPort + 2));
  // Interleaved, so that one batch of reads holds both senders.
  for (int i = 0; i < 3; ++i) {
    ASSERT_GT(first.SendTo("127.0.0.1", kPort, "first"), 0);
    ASSERT_GT(second.SendTo("127.0.0.1", kPort, "second"), 0);
  }
  ASSERT_TRUE(collector.WaitForCount(6));
  for (const std::shared_ptr<RawData>& data : collector.Datas()) {
    EXPECT_EQ(data->source.ip, 0x7f000001u);
    EXPECT_EQ(data->source.port, Bytes(*data) == "first" ? kPort + 1 : kPort + 2);
  }
}

struct SetUpFailure {
  const char* name;
  int32_t kind;
  const char* ip;
  bool take_port;  // bind the port without reuse first
  std::vector<std::string> messages;
};

void PrintTo(const SetUpFailure& failure, std::ostream* os) { *os << failure.name; }

class UdpServerSetUpFailureTest : public UdpServerUnixTest,
                                  public ::testing::WithParamInterface<SetUpFailure> {};

TEST_P(UdpServerSetUpFailureTest, LogsExactlyTheMessagesOfItsKindAndStartsNoThread) {
  const SetUpFailure& failure = GetParam();
  TestSocket holder;
  if (failure.take_port) {
    ASSERT_TRUE(holder.Bind(kServerPort));
  }
  size_t threads = CountThreads();
  {
    DatagramCollector collector;
    auto server = MakeServer(failure.kind, failure.ip, kServerPort, collector);
    EXPECT_FALSE(server->Init(watcher_));
    EXPECT_EQ(CountThreads(), threads);
  }
  EXPECT_EQ(log_.Messages(), failure.messages);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UdpServerSetUpFailureTest,
    ::testing::Values(
        // No such kind: nothing is tried.
        SetUpFailure{"UnknownKind",
                     3,
                     "127.0.0.1",
                     false,
                     {"UdpServerUnix::Init MakeSocket failed. udp_server_type_ 3"}},
        // inet_addr makes 255.255.255.255 of the text, which is no group.
        SetUpFailure{
            "MulticastGroupThatIsNoAddress",
            kUdpMulticast,
            "not-an-ip",
            false,
            {fmt::format("UdpServerMulticastUnix::Init IP_ADD_MEMBERSHIP failed {}.", EINVAL),
             "UdpServerUnix::Init MakeSocket failed. udp_server_type_ 0"}},
        // The holder did not allow sharing the port.
        SetUpFailure{"MulticastPortHeldExclusively",
                     kUdpMulticast,
                     kGroup,
                     true,
                     {fmt::format("UdpServerMulticastUnix::Init bind failed.{}", EADDRINUSE),
                      "UdpServerUnix::Init MakeSocket failed. udp_server_type_ 0"}},
        SetUpFailure{"BroadcastPortHeldExclusively",
                     kUdpBroadcast,
                     "127.0.0.1",
                     true,
                     {fmt::format("UdpServerBroadcastUnix::Init bind failed.{}", EADDRINUSE),
                      "UdpServerUnix::Init MakeSocket failed. udp_server_type_ 1"}}),
    [](const ::testing::TestParamInfo<SetUpFailure>& info) { return info.param.name; });

struct MakeSocketFailure {
  int32_t kind;
  std::string message;
};

TEST_F(UdpServerUnixTest, LogsTheMakeSocketMessageOfEachKind) {
  KESP_REQUIRE_DESCRIPTOR_LIMIT();
  const MakeSocketFailure failures[] = {
      {kUdpMulticast, fmt::format("UdpServerMulticastUnix::Init make socket failed. {}", EMFILE)},
      {kUdpBroadcast, fmt::format("UdpServerBroadcastUnix::Init make socket failed.{}", EMFILE)},
      {kUdpUnicast, "UdpServerUnix::MakeUnicastSocket make socket failed"},
  };
  for (const MakeSocketFailure& failure : failures) {
    log_.Clear();
    DatagramCollector collector;
    auto server = MakeServer(failure.kind, kGroup, kServerPort, collector);
    {
      ScopedDescriptorLimit no_more(0);
      EXPECT_FALSE(server->Init(watcher_));
    }
    EXPECT_EQ(log_.Messages(),
              (std::vector<std::string>{
                  failure.message,
                  fmt::format("UdpServerUnix::Init MakeSocket failed. udp_server_type_ {}",
                              failure.kind)}));
  }
}

TEST_F(UdpServerUnixTest, UnicastServerOnATakenPortThrowsWithoutMessage) {
  TestSocket holder;
  ASSERT_TRUE(holder.Bind(kServerPort));
  DatagramCollector collector;
  auto server = MakeServer(kUdpUnicast, "127.0.0.1", kServerPort, collector);
  EXPECT_THROW(server->Init(watcher_), BindFailedException);
  EXPECT_TRUE(log_.Messages().empty());
}

TEST_F(UdpServerUnixTest, DestructionDropsQueuedDatagramsAndWaitsForTheRunningCallback) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  int calls = 0;
  auto server = std::make_unique<UdpServerUnicastUnix>("127.0.0.1", kServerPort,
                                                       [&](std::shared_ptr<RawData>) {
                                                         if (++calls == 1) {
                                                           entered.set_value();
                                                           released.wait();
                                                         }
                                                       });
  ASSERT_TRUE(server->Init(watcher_));

  TestSocket sender;
  for (int i = 0; i < 5; ++i) ASSERT_EQ(sender.SendTo("127.0.0.1", kServerPort, "queued"), 6);
  // The first datagram is in the callback, the other four read ahead of it
  // or still in the socket.
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(3)), std::future_status::ready);

  std::future<void> destroyed = std::async(std::launch::async, [&] { server.reset(); });
  EXPECT_EQ(destroyed.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
      << "destruction must wait for the callback in progress";
  release.set_value();
  ASSERT_EQ(destroyed.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  EXPECT_EQ(calls, 1);
}

// A backlog is read by the watcher's thread while the delivery thread
// works through the batch it has, and reading comes back to the delivery
// thread once the backlog is over: round after round, whoever reads, every
// datagram is delivered once and in the order sent.
TEST_F(UdpServerUnixTest, KeepsTheOrderWhileReadingPassesToTheWatcherAndBack) {
  std::mutex mutex;
  std::vector<int> delivered;
  UdpServerUnicastUnix server("127.0.0.1", kServerPort, [&](std::shared_ptr<RawData> data) {
    const int index = std::stoi(Bytes(*data));
    // A slow callback now and then, so that the watcher's queue fills.
    if (index % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::lock_guard<std::mutex> lock(mutex);
    delivered.push_back(index);
  });
  ASSERT_TRUE(server.Init(watcher_));
  watcher_->Start();
  TestSocket sender;
  constexpr int kRounds = 20;
  constexpr int kBurst = 2 * static_cast<int>(UdpServerUnix::kHandOverBacklog);
  int sent = 0;
  for (int round = 0; round < kRounds; ++round) {
    // Bursts of several batches, and in between single datagrams.
    const int count = round % 2 == 0 ? kBurst : 1;
    for (int i = 0; i < count; ++i) {
      ASSERT_GT(sender.SendTo("127.0.0.1", kServerPort, std::to_string(sent++)), 0);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    size_t got = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        got = delivered.size();
      }
      if (got == static_cast<size_t>(sent)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(got, static_cast<size_t>(sent)) << "round " << round;
  }
  std::lock_guard<std::mutex> lock(mutex);
  std::vector<int> expected(static_cast<size_t>(sent));
  for (int i = 0; i < sent; ++i) expected[static_cast<size_t>(i)] = i;
  EXPECT_EQ(delivered, expected);
  EXPECT_TRUE(log_.Messages().empty());
}

// The delivery thread waits on the socket; destruction wakes it at once
// rather than at the end of the wait's time-out.
TEST_F(UdpServerUnixTest, DestructionWakesTheWaitingDeliveryThreadAtOnce) {
  for (int32_t kind : {kUdpMulticast, kUdpUnicast}) {
    DatagramCollector collector;
    auto server = MakeServer(kind, kGroup, kServerPort, collector);
    ASSERT_TRUE(server->Init(nullptr));
    TestSocket sender;
    ASSERT_GT(sender.SendTo(DestinationFor(kind), kServerPort, "wake"), 0);
    // Delivered: the thread is back in its wait.
    ASSERT_TRUE(collector.WaitForCount(1));
    const auto start = std::chrono::steady_clock::now();
    server.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(UdpServerUnix::kStopCheckMs / 2));
  }
}

// The watcher keeps running while servers come and go under traffic; each
// server's handler must be gone before the server is.
TEST_F(UdpServerUnixTest, DestructionUnderTrafficWhileTheWatcherRunsIsSafe) {
  watcher_->Start();
  TestSocket sender;
  for (int round = 0; round < 10; ++round) {
    DatagramCollector collector;
    auto server = MakeServer(kUdpUnicast, "127.0.0.1", kServerPort, collector);
    ASSERT_TRUE(server->Init(watcher_));
    for (int i = 0; i < 20; ++i) sender.SendTo("127.0.0.1", kServerPort, "traffic");
    server.reset();
  }
  EXPECT_FALSE(log_.ContainsPrefix("IOWatcher"));
}

// Buffers go back to the server once the consumer lets them go and are read
// into again (RecvBufferPoolTest shows how); a datagram the consumer keeps
// is never read into again, however much traffic follows.
TEST_F(UdpServerUnixTest, ReadsIntoReturnedBuffersAndNeverIntoOneStillHeld) {
  std::mutex mutex;
  std::vector<std::shared_ptr<RawData>> kept;
  std::atomic<int> delivered{0};
  UdpServerUnicastUnix server("127.0.0.1", kServerPort, [&](std::shared_ptr<RawData> data) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Every tenth datagram stays with the consumer, as the receive cache
      // keeps the packets of an incomplete payload.
      if (Bytes(*data).back() == '0') kept.push_back(data);
    }
    ++delivered;
  });
  ASSERT_TRUE(server.Init(watcher_));
  watcher_->Start();

  constexpr int kCount = 200;
  TestSocket sender;
  for (int i = 0; i < kCount; ++i) {
    ASSERT_GT(sender.SendTo("127.0.0.1", kServerPort, "datagram " + std::to_string(i)), 0);
    // One at a time, so that each read finds the buffers of the last one.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (delivered < i + 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    ASSERT_EQ(delivered.load(), i + 1);
  }
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(kept.size(), static_cast<size_t>(kCount / 10));
  for (size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(Bytes(*kept[i]), "datagram " + std::to_string(i * 10)) << "a held buffer was reused";
  }
  EXPECT_TRUE(log_.Messages().empty());
}

// The kernel keeps a burst that arrives while the delivery thread is not
// reading (its callback holds it): the socket asks for a receive buffer far
// above the stock default of 208 KB, which holds only a few hundred small
// datagrams.
TEST_F(UdpServerUnixTest, BurstQueuedWhileNothingReadsSurvivesUntilTheCallbackReturns) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> delivered{0};
  UdpServerUnicastUnix server("127.0.0.1", kServerPort, [&](std::shared_ptr<RawData>) {
    if (delivered++ == 0) {
      entered.set_value();
      released.wait();
    }
  });
  ASSERT_TRUE(server.Init(nullptr));
  TestSocket sender;
  ASSERT_EQ(sender.SendTo("127.0.0.1", kServerPort, "first"), 5);
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(3)), std::future_status::ready);

  constexpr int kCount = 2000;
  const std::string datagram(1000, 'b');
  for (int i = 0; i < kCount; ++i)
    ASSERT_EQ(sender.SendTo("127.0.0.1", kServerPort, datagram), 1000);
  release.set_value();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (delivered < kCount + 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(delivered.load(), kCount + 1);
}

// Bytes waiting in the receive buffer of this namespace's UDP socket bound
// to `port`, from /proc/net/udp; -1 when there is no such socket.
long ReceiveQueueBytes(uint16_t port) {
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::getline(table, line);  // the heading
  const std::string bound = fmt::format(":{:04X}", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    if (local.size() < bound.size() ||
        local.compare(local.size() - bound.size(), bound.size(), bound) != 0) {
      continue;
    }
    return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return -1;
}

// Whether this system reports a socket's drops with the next datagram
// (SO_RXQ_OVFL); a user-mode emulator may not pass the report on.
bool SystemReportsDrops() {
  constexpr uint16_t kProbePort = 28401;
  TestSocket receiver;
  const int small = 4096;
  if (!receiver.Bind(kProbePort) ||
      setsockopt(receiver.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)) != 0) {
    return false;
  }
  const int on = 1;
  setsockopt(receiver.fd(), SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof(on));
  TestSocket sender;
  const std::string datagram(200, 'p');
  for (int i = 0; i < 200; ++i) sender.SendTo("127.0.0.1", kProbePort, datagram);
  std::string unused;
  while (receiver.Receive(&unused, std::chrono::milliseconds(0))) {
  }
  sender.SendTo("127.0.0.1", kProbePort, datagram);
  char bytes[256];
  iovec vector{bytes, sizeof(bytes)};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint32_t))];
  msghdr message{};
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  pollfd ready{receiver.fd(), POLLIN, 0};
  if (poll(&ready, 1, 3000) != 1 || recvmsg(receiver.fd(), &message, 0) < 0) return false;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) return true;
  }
  return false;
}

// A consumer that holds the delivery thread in its callback for the
// datagram numbered 0 (each datagram starts with its number in six digits)
// until Release, and records the numbers in the order delivered.
class HoldingConsumer {
 public:
  UdpServerConnection::RecvCallback Callback() {
    return [this](std::shared_ptr<RawData> data) {
      const int index = std::stoi(Bytes(*data).substr(0, 6));
      if (index == 0) {
        entered_.set_value();
        released_.wait();
      }
      std::lock_guard<std::mutex> lock(mutex_);
      delivered_.push_back(index);
    };
  }
  bool WaitUntilHeld() {
    return entered_future_.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
  }
  void Release() { release_.set_value(); }
  std::vector<int> Delivered() {
    std::lock_guard<std::mutex> lock(mutex_);
    return delivered_;
  }

 private:
  std::promise<void> entered_;
  std::future<void> entered_future_ = entered_.get_future();
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::mutex mutex_;
  std::vector<int> delivered_;
};

// A large datagram is a packet of a large payload, whose completion holds
// the delivery thread: the watcher's thread reads on meanwhile, so that the
// socket's buffer keeps room, and what it read follows in order.
TEST_F(UdpServerUnixTest, WatcherReadsOnWhileTheCallbackHoldsALargeDatagram) {
  HoldingConsumer consumer;
  UdpServerUnicastUnix server("127.0.0.1", kServerPort, consumer.Callback());
  ASSERT_TRUE(server.Init(watcher_));
  watcher_->Start();
  TestSocket sender;
  const std::string large(UdpServerUnix::kRecvBufferSize / 2 + 1, 'l');
  ASSERT_GT(sender.SendTo("127.0.0.1", kServerPort, fmt::format("{:06d}", 0) + large), 0);
  ASSERT_TRUE(consumer.WaitUntilHeld());

  constexpr int kCount = 100;
  for (int i = 1; i <= kCount; ++i) {
    ASSERT_GT(sender.SendTo("127.0.0.1", kServerPort, fmt::format("{:06d}", i)), 0);
  }
  // Read out of the socket while the callback still holds the first one.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (ReceiveQueueBytes(kServerPort) != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(ReceiveQueueBytes(kServerPort), 0) << "nothing read while the callback ran";
  consumer.Release();
  while (consumer.Delivered().size() < kCount + 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::vector<int> expected(kCount + 1);
  for (int i = 0; i <= kCount; ++i) expected[static_cast<size_t>(i)] = i;
  EXPECT_EQ(consumer.Delivered(), expected);
}

// A consumer that stalls: the server reads no further than a full queue
// ahead of it and leaves the rest in the socket; when the consumer goes on,
// the socket is read on to its end, and what the kernel had to drop
// meanwhile is counted.  Every datagram is delivered once, in order, or
// counted.  With `filter` attached to the server's socket.
void RunStalledConsumer(const std::shared_ptr<IOWatcherUnix>& watcher,
                        const std::vector<sock_filter>& filter) {
  HoldingConsumer consumer;
  std::atomic<uint64_t> dropped{0};
  UdpServerUnicastUnix server("127.0.0.1", kServerPort, consumer.Callback());
  server.SetOverflowCallback([&](size_t n) { dropped += n; });
  server.SetSocketFilter(filter);
  ASSERT_TRUE(server.Init(watcher));

  TestSocket sender;
  const std::string padding(200, 'q');
  ASSERT_GT(sender.SendTo("127.0.0.1", kServerPort, fmt::format("{:06d}", 0) + padding), 0);
  ASSERT_TRUE(consumer.WaitUntilHeld());

  // Far more than the socket buffer holds.
  constexpr int kCount = 30000;
  for (int i = 1; i <= kCount; ++i) {
    ASSERT_GT(sender.SendTo("127.0.0.1", kServerPort, fmt::format("{:06d}", i) + padding), 0);
  }
  EXPECT_GT(ReceiveQueueBytes(kServerPort), 0) << "the read went past a full queue";

  consumer.Release();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ReceiveQueueBytes(kServerPort) != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(ReceiveQueueBytes(kServerPort), 0);
  // The kernel reports its drops with the next datagram it keeps.
  ASSERT_GT(sender.SendTo("127.0.0.1", kServerPort, fmt::format("{:06d}", kCount + 1) + padding),
            0);
  std::vector<int> delivered;
  while (std::chrono::steady_clock::now() < deadline) {
    delivered = consumer.Delivered();
    if (!delivered.empty() && delivered.back() == kCount + 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (SystemReportsDrops()) {
    EXPECT_EQ(delivered.size() + dropped.load(), static_cast<size_t>(kCount + 2));
    EXPECT_GT(dropped.load(), 0u);
  } else {
    std::printf("this system does not report socket drops: they go uncounted\n");
    EXPECT_EQ(dropped.load(), 0u);
  }
  EXPECT_GT(delivered.size(), UdpServerUnix::kMaxQueuedDatagrams + 2);
  EXPECT_TRUE(std::is_sorted(delivered.begin(), delivered.end()));
  EXPECT_EQ(std::adjacent_find(delivered.begin(), delivered.end()), delivered.end());
}

TEST_F(UdpServerUnixTest, StalledConsumerBoundsTheQueueAndEveryDatagramIsDeliveredOrCounted) {
  RunStalledConsumer(watcher_, {});
}

// A classic program that drops the datagrams whose first byte is `first`.
std::vector<sock_filter> DropDatagramsStartingWith(char first) {
  // The program sees the datagram from its 8-byte UDP header on.
  return {BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 8),
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint8_t>(first), 0, 1),
          BPF_STMT(BPF_RET | BPF_K, 0), BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFFu)};
}

// The kernel counts a filter's drops with those for a full buffer: the
// server still counts every overflow as one.
TEST_F(UdpServerUnixTest, StalledConsumerOfAFilteredSocketStillCountsEveryOverflow) {
  RunStalledConsumer(watcher_, DropDatagramsStartingWith('X'));
}

// ... but not what the filter drops while the socket's queue stays short.
TEST_F(UdpServerUnixTest, DropsOfAFilterOnAQuietSocketAreNoOverflow) {
  DatagramCollector collector;
  std::atomic<uint64_t> dropped{0};
  UdpServerUnicastUnix server("127.0.0.1", kServerPort, collector.Callback());
  server.SetOverflowCallback([&](size_t n) { dropped += n; });
  server.SetSocketFilter(DropDatagramsStartingWith('X'));
  ASSERT_TRUE(server.Init(watcher_));
  watcher_->Start();
  TestSocket sender;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 100; ++i) ASSERT_GT(sender.SendTo("127.0.0.1", kServerPort, "X"), 0);
    ASSERT_GT(sender.SendTo("127.0.0.1", kServerPort, "kept"), 0);
    ASSERT_TRUE(collector.WaitForCount(static_cast<size_t>(round) + 1));
  }
  EXPECT_EQ(collector.Payloads(), (std::vector<std::string>{"kept", "kept", "kept"}));
  EXPECT_EQ(dropped.load(), 0u);
  EXPECT_TRUE(log_.Messages().empty());
}

// A program the kernel refuses (a jump beyond its end) is reported once and
// the server receives unfiltered.
TEST_F(UdpServerUnixTest, ServesUnfilteredWhenTheKernelRefusesTheFilter) {
  DatagramCollector collector;
  UdpServerUnicastUnix server("127.0.0.1", kServerPort, collector.Callback());
  server.SetSocketFilter({BPF_JUMP(BPF_JMP | BPF_JA, 5, 0, 0), BPF_STMT(BPF_RET | BPF_K, 0)});
  ASSERT_TRUE(server.Init(watcher_));
  ASSERT_EQ(log_.Messages().size(), 1u);
  EXPECT_EQ(log_.Messages()[0].rfind("UdpServerUnix::Init setsockopt SO_ATTACH_FILTER failed", 0),
            0u);
  watcher_->Start();
  TestSocket sender;
  ASSERT_GT(sender.SendTo("127.0.0.1", kServerPort, "X"), 0);
  ASSERT_TRUE(collector.WaitForCount(1));
}

}  // namespace
}  // namespace testing
}  // namespace kesp
}  // namespace qelto
