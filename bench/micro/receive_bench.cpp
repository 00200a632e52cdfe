// The receive side per record: the reassembly cache, the whole path of one
// datagram on a delivery thread, the buffer a read needs, and the pause that
// a 1 us sleep really takes.
#include <benchmark/benchmark.h>
#include <sys/prctl.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kesp_receiver/kesp_receiver_impl.h"
#include "sink/raw_socket/com_raw_socket.h"
#include "sink/raw_socket/connection/udp_connection/udp_server_impl/recv_buffer_pool.h"
#include "sink/raw_socket/connection/udp_connection/udp_server_impl/udp_server_unix.h"
#include "sink/raw_socket/data_cache/data_recver_cache.h"
#include "sink/raw_socket/data_spiliter.h"
#include "support/bench_records.h"

namespace qelto {
namespace kesp {
namespace {

// Distinct payloads cycled through, so that the maps hold a realistic
// spread of keys.
constexpr size_t kPayloadRing = 2048;

void BM_RecverCacheAddAndComplete(benchmark::State& state) {
  const uint16_t pack_num = static_cast<uint16_t>(state.range(0));
  // The cache looks at uuid, pack_id and pack_num only.
  std::vector<std::vector<std::shared_ptr<RawSocketNormalData>>> payloads(kPayloadRing);
  for (auto& packets : payloads) {
    const std::string uuid = GenerateUuid();
    for (uint16_t id = 0; id < pack_num; ++id) {
      auto packet = std::make_shared<RawSocketNormalData>();
      packet->uuid = uuid;
      packet->domain_name = "default";
      packet->ip = "127.0.0.1";
      packet->pack_id = id;
      packet->pack_num = pack_num;
      packets.push_back(packet);
    }
  }
  DataRecverCache cache;
  size_t next = 0;
  for (auto _ : state) {
    // The cycle of the receive path: store each packet; the last one
    // completes the payload, which is fetched in pack_id order and removed.
    const auto& packets = payloads[next];
    bool is_complete = false;
    for (const auto& packet : packets) cache.AddData(packet, is_complete);
    if (!is_complete) state.SkipWithError("the payload did not complete");
    benchmark::DoNotOptimize(cache.GetDatas(packets[0]->uuid));
    cache.RemoveData(packets[0]->uuid);
    next = (next + 1) % kPayloadRing;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecverCacheAddAndComplete)->Arg(1)->Arg(26);

// One record through everything a delivery thread runs for it: parsing, the
// domain check, reassembly, the copy of the payload, decoding and the UUID
// check, up to the caller's callback.  No socket and no thread is involved.
void BM_ReceivePath(benchmark::State& state) {
  int64_t delivered = 0;
  kesp_receiver::KespReceiverImpl receiver(
      kesp_receiver::KespReceiverImpl::ContentOnly([&delivered](std::string) { ++delivered; }), "",
      "", "");
  GroupConnectionParam group;
  SingleConnectionParam single;
  ComRawSocket transport(
      group, single,
      [&receiver](char* data, unsigned len) { receiver.LogDataRecvCallback(data, len); },
      "default");
  bench::RecordPackets record =
      bench::BuildRecord(receiver.Uuid(), static_cast<size_t>(state.range(0)), "127.0.0.1", 18900);
  uint64_t index = 0;
  for (auto _ : state) {
    // A payload uuid of its own for every record: a repeated one would be
    // refused as already delivered.
    bench::StampRecord(index, index, 0, &record);
    ++index;
    for (const auto& datagram : record.datagrams) transport.GroupDataRecvCallback(datagram);
  }
  if (delivered != state.iterations()) state.SkipWithError("a record was not delivered");
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReceivePath)->Arg(150)->Arg(1000000);

// The buffer of one read attempt: made fresh, used, released.  On one
// thread this is the cheap case; the receive path allocates on the watcher's
// thread and frees on a delivery thread.
void BM_FreshReceiveBuffer(benchmark::State& state) {
  for (auto _ : state) {
    auto data = std::make_shared<RawData>(UdpServerUnix::kRecvBufferSize);
    data->data[0] = 1;
    benchmark::DoNotOptimize(data);
  }
}
BENCHMARK(BM_FreshReceiveBuffer);

// The same from a server's pool of receive buffers, which a datagram's last
// holder returns its buffer to.
void BM_PooledReceiveBuffer(benchmark::State& state) {
  auto pool = RecvBufferPool::Create(UdpServerUnix::kRecvBufferSize, UdpServerUnix::kPooledBuffers);
  for (auto _ : state) {
    std::shared_ptr<RawData> data = pool->Take();
    data->data[0] = 1;
    benchmark::DoNotOptimize(data);
  }
}
BENCHMARK(BM_PooledReceiveBuffer);

// What a requested 1 us pause lasts, under the default timer slack and with
// the thread's slack lowered to 1 ns.
void BM_Pause1us(benchmark::State& state) {
  const unsigned long old_slack = static_cast<unsigned long>(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0));
  prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(state.range(0)), 0, 0, 0);
  for (auto _ : state) {
    timespec left{0, 1000};
    while (nanosleep(&left, &left) == -1 && errno == EINTR) {
    }
  }
  prctl(PR_SET_TIMERSLACK, old_slack, 0, 0, 0);
}
BENCHMARK(BM_Pause1us)->ArgName("slack_ns")->Arg(50000)->Arg(1)->UseRealTime();

}  // namespace
}  // namespace kesp
}  // namespace qelto
