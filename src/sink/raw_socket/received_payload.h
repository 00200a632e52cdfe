// A complete payload as the transport hands it on, with where and when its
// packets came.
#ifndef KESP_RECEIVER_SINK_RAW_SOCKET_RECEIVED_PAYLOAD_H_
#define KESP_RECEIVER_SINK_RAW_SOCKET_RECEIVED_PAYLOAD_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/raw_data.h"

namespace qelto {
namespace kesp {

// Every pointer and view is valid only during the call it is handed to.
struct ReceivedPayload {
  // The payload's bytes, put together in pack_id order.  The receiver that
  // gets them may use them as scratch space until it returns.
  char* data = nullptr;
  size_t len = 0;
  // The payload's uuid as its packets carry it.
  std::string_view uuid;
  // The sender's unicast address as its first packet names it: where
  // requests for the payload go.
  std::string_view sender_ip;
  uint16_t sender_port = 0;
  // Where the datagram of its first packet came from.
  DatagramSource source;
  // When the earliest and the latest of its packets were received (the
  // epoch for packets that were not received from a socket).
  std::chrono::system_clock::time_point first_arrival;
  std::chrono::system_clock::time_point last_arrival;
  uint32_t packets = 0;
  // Whether packets of it were asked for again before it was whole.
  bool repaired = false;
};

}  // namespace kesp
}  // namespace qelto

#endif  // KESP_RECEIVER_SINK_RAW_SOCKET_RECEIVED_PAYLOAD_H_
