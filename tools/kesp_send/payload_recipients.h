// Which receiver each sent payload went to, so that retransmission requests
// are answered only to them.
#ifndef KESP_RECEIVER_TOOLS_KESP_SEND_PAYLOAD_RECIPIENTS_H_
#define KESP_RECEIVER_TOOLS_KESP_SEND_PAYLOAD_RECIPIENTS_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kesp_send/receiver_table.h"

namespace qelto {
namespace kesp {
namespace tools {

// Remembers the recipient of the last kKeptPayloads payloads (more than the
// transport's send cache holds).  A request for a payload is answered only
// when it names the recipient's own address and port, as its heartbeat
// announced them, and that receiver is still live: a request naming any
// other host, forged or mistaken, draws nothing.
//
// Threads: Sent on the sending thread, MayAnswer on the transport's
// delivery thread; one mutex keeps them apart.
class PayloadRecipients {
 public:
  static constexpr size_t kKeptPayloads = 64;

  PayloadRecipients() = default;
  PayloadRecipients(const PayloadRecipients&) = delete;
  PayloadRecipients& operator=(const PayloadRecipients&) = delete;

  // Payload `uuid` was sent to `receiver`.  An empty uuid is ignored.
  void Sent(const std::string& uuid, const ReceiverInfo& receiver);

  // Whether a request for `uuid` naming (`ip`, `port`) may be answered,
  // `live` being the receivers live now.
  bool MayAnswer(const std::string& uuid, const std::string& ip, uint16_t port,
                 const std::vector<ReceiverInfo>& live);

 private:
  std::mutex mutex_;
  // mutex_ guards the following; order_ holds the uuids oldest first.
  std::map<std::string, ReceiverInfo> recipients_;
  std::deque<std::string> order_;
};

}  // namespace tools
}  // namespace kesp
}  // namespace qelto

#endif  // KESP_RECEIVER_TOOLS_KESP_SEND_PAYLOAD_RECIPIENTS_H_
