// Forwards records as syslog messages (RFC 5424) to a syslog server over
// UDP, or over TCP with octet counting (RFC 6587), from a thread of its
// own.  Records wait in a bounded queue while the server is slow or away;
// what does not fit is dropped and counted.  Over TCP the connection is
// made again when it breaks, and the messages the server had not
// acknowledged at the break are sent again, so a restart of the server
// loses none of them (a few may come twice).
#ifndef KESP_RECEIVER_TOOLS_KESP_RECEIVE_SYSLOG_FORWARDER_H_
#define KESP_RECEIVER_TOOLS_KESP_RECEIVE_SYSLOG_FORWARDER_H_

#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "kesp_receive/record_format.h"

namespace qelto {
namespace kesp {
namespace tools {

struct SyslogTarget {
  bool tcp = false;
  sockaddr_in address = {};
  std::string text;  // as given, for messages
};

// "syslog+udp://HOST:PORT" or "syslog+tcp://HOST:PORT"; HOST an IPv4
// address or a name that resolves to one.  "" when it worked, otherwise
// what is wrong.
std::string ParseSyslogTarget(const std::string& url, SyslogTarget* target);

// The RFC 5424 message of one record, without framing: priority user.info,
// the time the record's last packet arrived, the sender's IP as HOSTNAME,
// APP-NAME "kesp", no PROCID or MSGID, the origin as structured data
//   [kesp@32473 uuid="..." source="IP:PORT" packets="N" repaired="false"]
// and the record's bytes as MSG.  HOSTNAME and structured data are "-"
// when the origin is not known (packets == 0).  The uuid is escaped as a
// text line escapes a record, so that any bytes a sender put there make a
// valid PARAM-VALUE.
std::string SyslogMessage(const ReceivedRecord& record);

// Appends `value` as the inside of an RFC 5424 PARAM-VALUE: '"', '\\' and
// ']' with a backslash before them.  `value` must be valid UTF-8.
void AppendSdParamValue(std::string_view value, std::string* out);

// RFC 6587 octet counting: "LEN SP MSG".
std::string OctetCounted(const std::string& message);

class SyslogForwarder {
 public:
  using Clock = std::chrono::steady_clock;

  struct Counters {
    uint64_t forwarded = 0;        // sent (over TCP: acknowledged by the server)
    uint64_t dropped = 0;          // the queue was full
    uint64_t dropped_at_stop = 0;  // still queued or unacknowledged at the end
    uint64_t resent = 0;           // sent again after a broken connection
    uint64_t connects = 0;         // connections made (TCP)
    uint64_t send_errors = 0;      // failed sends (UDP) and broken connections
    uint64_t truncated = 0;        // longer than a UDP datagram holds
  };

  // `report` takes the messages about the connection (made, lost, refused,
  // at most one per outage); it runs on the forwarder's thread.
  SyslogForwarder(SyslogTarget target, size_t max_queued_bytes,
                  std::function<void(const std::string&)> report);
  ~SyslogForwarder();

  SyslogForwarder(const SyslogForwarder&) = delete;
  SyslogForwarder& operator=(const SyslogForwarder&) = delete;

  void Start();

  // Queues the message of one record, or drops it when the queue is full.
  // Never waits.  Any thread.
  void Add(const ReceivedRecord& record);

  // Sends what is queued for at most `drain` (over TCP, until the server
  // has acknowledged it), counts the rest as dropped at stop, and joins
  // the thread.  Main thread.
  void Finish(std::chrono::milliseconds drain);

  Counters counters();

 private:
  struct Message {
    std::string bytes;  // framed as it goes on the wire
    uint64_t end = 0;   // TCP: stream offset of its last byte + 1
  };

  void Run();
  // One pass: connect if need be, send a batch, learn what was
  // acknowledged.  False once finishing and nothing is left.
  bool Step();
  bool Connect();
  void Disconnect(const std::string& why);
  void LearnAcknowledged();

  const SyslogTarget target_;
  const size_t max_queued_bytes_;
  const std::function<void(const std::string&)> report_;
  std::thread thread_;

  // The forwarder thread's own.
  int fd_ = -1;
  uint64_t stream_written_ = 0;    // bytes written on this connection
  std::deque<Message> in_flight_;  // written, not yet acknowledged
  Clock::time_point next_connect_;
  std::chrono::milliseconds backoff_{100};
  bool outage_reported_ = false;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  // mutex_ guards the following.
  std::deque<Message> queue_;
  size_t queued_bytes_ = 0;  // of queue_ and in_flight_
  bool finishing_ = false;
  bool giving_up_ = false;
  bool thread_done_ = false;
  Counters counters_;
};

}  // namespace tools
}  // namespace kesp
}  // namespace qelto

#endif  // KESP_RECEIVER_TOOLS_KESP_RECEIVE_SYSLOG_FORWARDER_H_
