// Log records laid out for measurement: the packets of one log content
// message, built once and then re-stamped for every send, so that a sender
// spends its time in sendto and not in building packets.
//
//   RecordPackets record = BuildRecord(receiver_uuid, 150, "127.0.0.1", port);
//   for (uint64_t i = 0; i < n; ++i) {
//     StampRecord(i, MonotonicNs(), &record);    // fresh payload uuid, seq, time
//     for (const auto& datagram : record.datagrams) send(datagram);
//   }
//
// The content of every record starts with the stamp of record_stamp.h; the
// rest is filler.
#ifndef KESP_RECEIVER_BENCH_SUPPORT_BENCH_RECORDS_H_
#define KESP_RECEIVER_BENCH_SUPPORT_BENCH_RECORDS_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/raw_data.h"
#include "support/record_stamp.h"

namespace qelto {
namespace kesp {
namespace bench {

// The built packets of one record, in pack_id order.
struct RecordPackets {
  std::vector<std::shared_ptr<RawData>> datagrams;
  // Where the record's content starts inside datagrams[0].
  size_t content_offset = 0;
  // The payload uuid all packets were built with; StampRecord replaces its
  // last 12 digits.
  std::string base_uuid;
};

// The packets of a log content message for `receiver_uuid` carrying
// `content_size` bytes (at least kStampSize), in the domain "default", each
// naming `ip`:`port` as the sender's address.  Empty when they cannot be
// built.
RecordPackets BuildRecord(const std::string& receiver_uuid, size_t content_size,
                          const std::string& ip, uint16_t port);

// Gives the record the payload uuid numbered `payload_index` (distinct for
// every index below 2^48) and writes `seq` and `send_ns` into its stamp.
void StampRecord(uint64_t payload_index, uint64_t seq, uint64_t send_ns, RecordPackets* record);

}  // namespace bench
}  // namespace kesp
}  // namespace qelto

#endif  // KESP_RECEIVER_BENCH_SUPPORT_BENCH_RECORDS_H_
