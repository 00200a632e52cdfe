// Records as the formats and the syslog messages see them, shared by their
// tests.
#ifndef KESP_RECEIVER_TOOLS_TESTS_SAMPLE_RECORD_H_
#define KESP_RECEIVER_TOOLS_TESTS_SAMPLE_RECORD_H_

#include <chrono>
#include <string>

#include "kesp_receive/record_format.h"

namespace qelto {
namespace kesp {
namespace tools {

// 2024-01-02T03:04:05.000006Z
inline std::chrono::system_clock::time_point SampleLastPacketTime() {
  return std::chrono::system_clock::time_point(std::chrono::microseconds(1704164645000006));
}

// A record read back from frames: bytes and a time, no origin.
inline ReceivedRecord RecordWithoutOrigin(std::string bytes) {
  ReceivedRecord record;
  record.bytes = std::move(bytes);
  record.received = SampleLastPacketTime();
  return record;
}

// A record of three packets from 10.0.0.2, repaired, whose first packet
// came 1.5 ms before its last (2024-01-02T03:04:04.998506Z).
inline ReceivedRecord RecordFromTheNetwork(std::string bytes) {
  ReceivedRecord record = RecordWithoutOrigin(std::move(bytes));
  record.first_packet = record.received - std::chrono::microseconds(1500);
  record.sender_ip = "10.0.0.2";
  record.sender_port = 18900;
  record.source_ip = "10.0.0.2";
  record.source_port = 41234;
  record.payload_uuid = "0f8e2d1c-3b4a-4c5d-9e6f-7a8b9c0d1e2f";
  record.packets = 3;
  record.repaired = true;
  return record;
}

}  // namespace tools
}  // namespace kesp
}  // namespace qelto

#endif  // KESP_RECEIVER_TOOLS_TESTS_SAMPLE_RECORD_H_
