// The built packets of the payloads sent last, kept for retransmission.
#ifndef KESP_RECEIVER_SINK_RAW_SOCKET_DATA_CACHE_DATA_SENDER_CACHE_H_
#define KESP_RECEIVER_SINK_RAW_SOCKET_DATA_CACHE_DATA_SENDER_CACHE_H_

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sink/raw_socket/protocol/raw_socket_protocol.h"

namespace qelto {
namespace kesp {

// Keeps whole payloads, the last `max_cache_num` added, and evicts the
// oldest first; nothing expires by time.  The records are shared with the
// send path and must have been built, so that each owns its packet bytes.
//
// Threads: AddData runs on whichever thread sends a payload, GetData on the
// receive thread that answers retransmission requests; one mutex keeps the
// two apart, so both may be called from any thread.
class DataSenderCache {
 public:
  // Keeps at least one payload: a `max_cache_num` below 1 counts as 1.
  explicit DataSenderCache(int max_cache_num);
  DataSenderCache(const DataSenderCache&) = delete;
  DataSenderCache& operator=(const DataSenderCache&) = delete;

  // Keeps the packets of one payload, index i holding pack_id i, under the
  // uuid of the first record (all must share it).  Evicts the oldest
  // payload when the cache is full.  A uuid already kept has its packets
  // replaced and takes a second place in the eviction order; the first
  // place's eviction then removes the payload.  False, changing nothing,
  // when `datas` is empty or its first record is null.
  bool AddData(const std::vector<std::shared_ptr<RawSocketNormalData>>& datas);

  // The kept packet `pack_id` of `uuid`; empty when the payload is not (or
  // no longer) kept or `pack_id` is negative or beyond its packets.
  std::shared_ptr<RawSocketNormalData> GetData(const std::string& uuid, int pack_id);

 private:
  const int32_t max_cache_num_;

  std::mutex mutex_;
  // mutex_ guards the following.
  std::list<std::string> uuids_;  // in the order added, oldest first
  std::map<std::string, std::vector<std::shared_ptr<RawSocketNormalData>>> send_datas_;
};

}  // namespace kesp
}  // namespace qelto

#endif  // KESP_RECEIVER_SINK_RAW_SOCKET_DATA_CACHE_DATA_SENDER_CACHE_H_
