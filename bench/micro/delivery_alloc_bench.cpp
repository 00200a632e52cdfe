// Heap allocations on the delivery path of a one-packet record: from a
// datagram the watcher has queued to the caller's callback, counted by a
// replacement of the global operator new in this binary (and so in the
// library linked into it).  The packet is built byte by byte from the wire
// format, not by the library's builders.  Reports per record:
//   allocs   operator new calls
//   bytes    bytes asked for
// for the transport alone (its (char*, unsigned) callback) and with the
// front end: the std::string callback of the public interface, which
// copies each record into a string of its own, and the record view.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "e2e/wire_packets.h"
#include "kesp_receiver/kesp_receiver_impl.h"
#include "sink/raw_socket/com_raw_socket.h"

namespace {

std::atomic<uint64_t> g_allocations{0};
std::atomic<uint64_t> g_allocated_bytes{0};

void* CountedAllocation(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  g_allocated_bytes.fetch_add(size, std::memory_order_relaxed);
  void* memory = std::malloc(size == 0 ? 1 : size);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

}  // namespace

void* operator new(std::size_t size) { return CountedAllocation(size); }
void* operator new[](std::size_t size) { return CountedAllocation(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return CountedAllocation(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }

namespace qelto {
namespace kesp {
namespace {

// A datagram as the watcher's thread queues it: one receive buffer of the
// library's size holding one packet.  Re-stamped in place for every record,
// since a payload uuid seen before is refused as already delivered.
class Datagram {
 public:
  explicit Datagram(const std::string& receiver_uuid)
      : record_(bench::wire::BuildWireRecord(receiver_uuid, 150, "127.0.0.1", 40000)),
        data_(std::make_shared<RawData>(40960)) {}

  const std::shared_ptr<RawData>& Next(uint64_t index) {
    bench::wire::StampWireRecord(index, index, 0, &record_);
    const std::string& packet = record_.packets[0];
    std::memcpy(data_->data.get(), packet.data(), packet.size());
    data_->SetLen(static_cast<int32_t>(packet.size()));
    return data_;
  }

 private:
  bench::wire::WireRecord record_;
  std::shared_ptr<RawData> data_;
};

void Report(benchmark::State& state, uint64_t allocations, uint64_t bytes, int64_t delivered) {
  if (delivered != state.iterations()) state.SkipWithError("a record was not delivered");
  const double n = static_cast<double>(state.iterations());
  state.counters["allocs"] = static_cast<double>(allocations) / n;
  state.counters["bytes"] = static_cast<double>(bytes) / n;
}

template <typename Deliver>
void CountOverLoop(benchmark::State& state, Datagram* datagram, Deliver deliver,
                   const int64_t& delivered) {
  uint64_t index = 0;
  // One record first, so that what is made once (thread-local buffers,
  // the first map nodes) is not counted against every record.
  deliver(datagram->Next(index++));
  const int64_t warm = delivered;
  const uint64_t allocations = g_allocations.load();
  const uint64_t bytes = g_allocated_bytes.load();
  for (auto _ : state) deliver(datagram->Next(index++));
  Report(state, g_allocations.load() - allocations, g_allocated_bytes.load() - bytes,
         delivered - warm);
}

void BM_DeliveryAllocationsTransport(benchmark::State& state) {
  const std::string receiver_uuid = "12345678-1234-4123-8123-123456789abc";
  int64_t delivered = 0;
  ComRawSocket transport(
      GroupConnectionParam{}, SingleConnectionParam{},
      [&delivered](char*, unsigned) { ++delivered; }, "default");
  Datagram datagram(receiver_uuid);
  CountOverLoop(
      state, &datagram,
      [&transport](const std::shared_ptr<RawData>& data) { transport.GroupDataRecvCallback(data); },
      delivered);
}
BENCHMARK(BM_DeliveryAllocationsTransport);

// The transport's payloads through the front end's `callback`.
void CountThroughFrontEnd(benchmark::State& state,
                          const kesp_receiver::KespReceiverImpl::RecordCallback& callback,
                          const int64_t& delivered) {
  kesp_receiver::KespReceiverImpl receiver(callback, "", "", "");
  ComRawSocket transport(
      GroupConnectionParam{}, SingleConnectionParam{},
      [&receiver](const ReceivedPayload& payload) { receiver.LogDataRecvCallback(payload); },
      "default");
  Datagram datagram(receiver.Uuid());
  CountOverLoop(
      state, &datagram,
      [&transport](const std::shared_ptr<RawData>& data) { transport.GroupDataRecvCallback(data); },
      delivered);
}

void BM_DeliveryAllocationsStringCallback(benchmark::State& state) {
  int64_t delivered = 0;
  CountThroughFrontEnd(
      state,
      kesp_receiver::KespReceiverImpl::ContentOnly([&delivered](std::string) { ++delivered; }),
      delivered);
}
BENCHMARK(BM_DeliveryAllocationsStringCallback);

// The public record view: the front end hands on a view of the content
// where it lies, so this path can go without any allocation.
void BM_DeliveryAllocationsRecordCallback(benchmark::State& state) {
  int64_t delivered = 0;
  CountThroughFrontEnd(
      state,
      [&delivered](const kesp_receiver::KespRecordView& record) {
        if (!record.content.empty()) ++delivered;
      },
      delivered);
}
BENCHMARK(BM_DeliveryAllocationsRecordCallback);

}  // namespace
}  // namespace kesp
}  // namespace qelto
