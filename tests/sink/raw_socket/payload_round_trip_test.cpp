// A payload's whole road without sockets: split, build, carry as datagrams,
// parse in a shuffled order, reassemble.
#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/raw_data.h"
#include "sink/raw_socket/data_cache/data_recver_cache.h"
#include "sink/raw_socket/data_spiliter.h"
#include "sink/raw_socket/protocol/raw_socket_protocol.h"

namespace qelto {
namespace kesp {
namespace {

constexpr int kRoundTripSliceLen = 40000;
constexpr int32_t kReceiveBufferSize = 40960;

// What a server's receive hands on: the packet's bytes in a buffer of the
// receive size.
std::shared_ptr<RawData> Datagram(const RawData& packet) {
  auto datagram = std::make_shared<RawData>(kReceiveBufferSize);
  std::memcpy(datagram->data.get(), packet.data.get(), static_cast<size_t>(packet.len));
  datagram->SetLen(packet.len);
  return datagram;
}

TEST(PayloadRoundTripTest, ReassemblesShuffledPacketsOfOneMegabyteByteExact) {
  std::mt19937 random(20240607);
  std::vector<char> payload(1 << 20);
  for (char& byte : payload) byte = static_cast<char>(random());

  DataSpiliter spiliter(kRoundTripSliceLen);
  RawSocketProtocol protocol;
  auto packets = spiliter.SpilitData(payload.data(), static_cast<int>(payload.size()));
  ASSERT_EQ(packets.size(), 27u);  // 26 full slices and 8576 bytes
  std::vector<std::shared_ptr<RawData>> datagrams;
  for (const auto& packet : packets) {
    packet->domain_name = "default";
    packet->ip = "10.0.0.1";
    packet->port = 18900;
    ASSERT_TRUE(protocol.BuildNormalData(packet));
    ASSERT_LE(packet->raw_data->len, kReceiveBufferSize);
    datagrams.push_back(Datagram(*packet->raw_data));
  }
  std::shuffle(datagrams.begin(), datagrams.end(), random);

  DataRecverCache cache;
  std::vector<std::shared_ptr<RawSocketNormalData>> completed;
  int completions = 0;
  for (const auto& datagram : datagrams) {
    auto parsed = std::dynamic_pointer_cast<RawSocketNormalData>(protocol.ParseData(datagram));
    ASSERT_NE(parsed, nullptr);
    // The record shares its datagram and points into it: no copy.
    EXPECT_EQ(parsed->raw_data, datagram);
    EXPECT_GE(parsed->data, datagram->data.get());
    EXPECT_LE(parsed->data + parsed->data_len, datagram->data.get() + datagram->len);
    EXPECT_EQ(parsed->uuid, packets[0]->uuid);
    EXPECT_EQ(parsed->ip, "10.0.0.1");
    EXPECT_EQ(parsed->port, 18900);

    auto taken = cache.AddDataAndTakeCompleted(parsed);
    if (!taken.empty()) {
      ++completions;
      completed = std::move(taken);
    }
  }
  ASSERT_EQ(completions, 1);
  ASSERT_EQ(completed.size(), packets.size());

  std::string reassembled;
  for (const auto& packet : completed) reassembled.append(packet->data, packet->data_len);
  EXPECT_TRUE(reassembled == std::string(payload.begin(), payload.end()));
}

}  // namespace
}  // namespace kesp
}  // namespace qelto
