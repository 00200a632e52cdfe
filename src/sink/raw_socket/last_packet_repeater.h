// Extra copies of payloads' last packets, sent some time after the payload.
#ifndef KESP_RECEIVER_SINK_RAW_SOCKET_LAST_PACKET_REPEATER_H_
#define KESP_RECEIVER_SINK_RAW_SOCKET_LAST_PACKET_REPEATER_H_

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "common/raw_data.h"
#include "sink/raw_socket/single_connection.h"

namespace qelto {
namespace kesp {

// Keeps the last packet of each payload sent lately and hands it out again
// `copies` times, one `interval` apart, the first one interval after the
// payload.  At most `max_pending` packets wait; scheduling one more drops
// the oldest, so that a sender that outpaces its repeats loses the oldest
// ones rather than memory.
//
// Threads: Schedule may be called from any thread (the send paths); SendDue
// from one thread at a time (the maintenance tick).  Every operation holds
// one mutex, except the calls of SendDue's `send`, which run without it.
class LastPacketRepeater {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr int kMaxCopies = 10;

  // One packet due: to the group, or to `peer`.
  struct Repeat {
    std::shared_ptr<RawData> packet;
    bool to_group = true;
    UnicastPeer peer;
  };
  using Send = std::function<void(const Repeat&)>;

  LastPacketRepeater(std::chrono::nanoseconds interval, size_t max_pending,
                     Clock now = std::chrono::steady_clock::now);
  LastPacketRepeater(const LastPacketRepeater&) = delete;
  LastPacketRepeater& operator=(const LastPacketRepeater&) = delete;

  // Copies of every later-scheduled packet, clamped to [0, kMaxCopies]; 0,
  // the default, repeats nothing.  Set before the first Schedule.
  void SetCopies(int copies);
  int copies() const { return copies_; }

  // Schedules the repeats of `packet`, to the group (`peer` null) or to
  // `peer`.  False, with nothing scheduled, when copies() is 0 or `packet`
  // is null.
  bool Schedule(std::shared_ptr<RawData> packet, const UnicastPeer* peer);

  // Calls `send` once for each repeat due now (about in the order they fell
  // due; one scheduled while these are sent may precede a later-due one by
  // that long), then schedules the next copy of each.  Returns how many were
  // due.
  size_t SendDue(const Send& send);

  // Whether a repeat waits.
  bool Pending();

 private:
  struct Waiting {
    Repeat repeat;
    int left = 0;
    std::chrono::steady_clock::time_point due;
  };

  const std::chrono::nanoseconds interval_;
  const size_t max_pending_;
  const Clock now_;
  int copies_ = 0;
  std::mutex mutex_;
  // mutex_ guards waiting_, about in the order they fall due.
  std::deque<Waiting> waiting_;
};

}  // namespace kesp
}  // namespace qelto

#endif  // KESP_RECEIVER_SINK_RAW_SOCKET_LAST_PACKET_REPEATER_H_
