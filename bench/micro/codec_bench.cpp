// The codec pieces every record goes through: identifiers, packets, requests,
// the log content message and the splitter.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/module_name_hash.h"
#include "sink/messages/log_content_message.h"
#include "sink/raw_socket/data_spiliter.h"
#include "sink/raw_socket/protocol/raw_socket_protocol.h"

namespace qelto {
namespace kesp {
namespace {

// A payload up to this size is meant to travel as one packet, so the 40000 argument of the build
// and parse benchmarks is the largest that SplitOne can hand back whole.
constexpr int kSliceSize = 40000;
constexpr char kReceiverUuid[] = "0b7c2f4e-9a1d-4c3b-8e5f-6a7b8c9d0e1f";

// The name is made before the timed loop, so only the hash is measured. DoNotOptimize keeps the
// compiler from dropping a result nobody reads.
void BM_ModuleNameHash(benchmark::State& state) {
  const std::string name(static_cast<size_t>(state.range(0)), 'm');
  for (auto _ : state) benchmark::DoNotOptimize(ModuleNameHash(name));
}
BENCHMARK(BM_ModuleNameHash)->Arg(13)->Arg(64);

void BM_GenerateUuid(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(GenerateUuid());
}
BENCHMARK(BM_GenerateUuid);

// A fresh record from the splitter over `payload`, stamped as the send path
// stamps it.
std::shared_ptr<RawSocketNormalData> SplitOne(std::string* payload) {
  DataSpiliter spiliter(kSliceSize);
  // Callers keep the string as a local declared before the packet, so the bytes outlive every use
  // of the packet.
  auto packets = spiliter.SpilitData(&(*payload)[0], static_cast<int>(payload->size()));
  packets[0]->domain_name = "default";
  packets[0]->ip = "127.0.0.1";
  packets[0]->port = 18900;
  // Only the first packet is returned. A payload longer than kSliceSize would lose its remaining
  // slices here, and the byte rates computed by the callers would no longer match.
  return packets[0];
}

void BM_BuildNormalData(benchmark::State& state) {
  std::string payload(static_cast<size_t>(state.range(0)), 'p');
  auto packet = SplitOne(&payload);
  RawSocketProtocol protocol;
  for (auto _ : state) {
    // Every build makes the packet's own buffer anew and copies the slice
    // into it, as a send does.
    benchmark::DoNotOptimize(protocol.BuildNormalData(packet));
  }
  // Throughput counts payload bytes only, not the header and trailer bytes that the packet adds
  // around them.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BuildNormalData)->Arg(150)->Arg(40000);

void BM_ParseNormalData(benchmark::State& state) {
  std::string payload(static_cast<size_t>(state.range(0)), 'p');
  auto packet = SplitOne(&payload);
  RawSocketProtocol protocol;
  // Building fills raw_data, which is the input the parser needs. It is done once, outside the
  // loop, so that each pass parses the same finished datagram.
  protocol.BuildNormalData(packet);
  const std::shared_ptr<RawData> datagram = packet->raw_data;
  for (auto _ : state) benchmark::DoNotOptimize(protocol.ParseData(datagram));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ParseNormalData)->Arg(150)->Arg(40000);

std::shared_ptr<RawSocketRequestData> TenIdRequest() {
  auto request = std::make_shared<RawSocketRequestData>();
  request->uuid = GenerateUuid();
  request->domain_name = "default";
  request->ip = "127.0.0.1";
  request->port = 18900;
  // The ids are 0, 2, 4 and so on up to 18: ten separate values with a gap between neighbours.
  for (uint16_t id = 0; id < 10; ++id) request->pack_ids.push_back(static_cast<uint16_t>(id * 2));
  return request;
}

void BM_BuildRequestData(benchmark::State& state) {
  auto request = TenIdRequest();
  RawSocketProtocol protocol;
  for (auto _ : state) benchmark::DoNotOptimize(protocol.BuildRequestData(request));
}
BENCHMARK(BM_BuildRequestData);

void BM_ParseRequestData(benchmark::State& state) {
  auto request = TenIdRequest();
  RawSocketProtocol protocol;
  protocol.BuildRequestData(request);
  const std::shared_ptr<RawData> datagram = request->raw_data;
  for (auto _ : state) benchmark::DoNotOptimize(protocol.ParseData(datagram));
}
BENCHMARK(BM_ParseRequestData);

void BM_LogContentMessageDecode(benchmark::State& state) {
  LogContentMessage message;
  // sizeof counts the terminating null as well, so 37 bytes are copied: 36 characters of uuid and
  // the null.
  std::memcpy(message.uuid_, kReceiverUuid, sizeof(kReceiverUuid));
  const std::string content(static_cast<size_t>(state.range(0)), 'c');
  message.SetContent(content.data(), static_cast<uint32_t>(content.size()));
  const std::string payload = message.Encode();
  for (auto _ : state) {
    // A new message for each pass keeps one decode from starting with the fields of the last. Its
    // construction and destruction are therefore part of the measured time.
    LogContentMessage decoded;
    benchmark::DoNotOptimize(decoded.Decode(payload));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LogContentMessageDecode)->Arg(150)->Arg(1 << 20);

// The payload and the splitter are reused, while the returned packets are released at the end of
// each pass, so the time covers making and freeing them.
void BM_SpilitData(benchmark::State& state) {
  std::string payload(static_cast<size_t>(state.range(0)), 's');
  DataSpiliter spiliter(kSliceSize);
  for (auto _ : state) {
    benchmark::DoNotOptimize(spiliter.SpilitData(&payload[0], static_cast<int>(payload.size())));
  }
}
BENCHMARK(BM_SpilitData)->Arg(1 << 20);

}  // namespace
}  // namespace kesp
}  // namespace qelto
