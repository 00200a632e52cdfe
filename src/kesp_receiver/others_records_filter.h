// A classic BPF socket filter that lets the kernel drop, before they wake
// this receiver, the log records of one packet that a sender addressed to
// another receiver on the group.
//
//   std::vector<sock_filter> program =
//       OthersRecordsFilter::Build("default", receiver_uuid, UdpServerUnix::kRecvBufferSize);
//   // attach it to the group socket before it is bound (SO_ATTACH_FILTER)
#ifndef KESP_RECEIVER_KESP_RECEIVER_OTHERS_RECORDS_FILTER_H_
#define KESP_RECEIVER_KESP_RECEIVER_OTHERS_RECORDS_FILTER_H_

#include <linux/filter.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qelto {
namespace kesp {
namespace kesp_receiver {

class OthersRecordsFilter {
 public:
  // Where a UDP socket's filter finds the datagram's first byte: the kernel
  // runs it on the datagram from its UDP header on.
  static constexpr uint32_t kUdpHeaderSize = 8;

  // The program for a receiver of `uuid` (its 36 characters) in the domain
  // `domain_name`, whose socket reads datagrams into buffers of
  // `max_datagram` bytes.  It drops exactly the datagrams that the
  // transport would parse as a data packet of that domain with pack_id 0
  // and pack_num 1, whose slice is one log content message as a sender
  // encodes it (its type, its UUID and its content field, in that order, the
  // content reaching the slice's end) naming a UUID whose 36 characters are
  // not `uuid`'s.  The receiver would drop each of those unseen by its
  // callback; it keeps everything else: heartbeats, requests, payloads of
  // several packets, other domains, any other field order or extra field,
  // and whatever the parser would refuse.  Empty (nothing to attach) when
  // `uuid` is not 36 characters or `domain_name` longer than 255 bytes.
  static std::vector<sock_filter> Build(const std::string& domain_name, const std::string& uuid,
                                        uint32_t max_datagram);
};

}  // namespace kesp_receiver
}  // namespace kesp
}  // namespace qelto

#endif  // KESP_RECEIVER_KESP_RECEIVER_OTHERS_RECORDS_FILTER_H_
