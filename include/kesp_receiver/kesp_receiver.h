// kesp_receiver: receives the log records that kesp log senders on the local
// network publish, and hands those addressed to this receiver to a callback.
//
//   qelto::kesp::kesp_receiver::KespReceiver receiver(
//       [](std::string record) { /* runs on a library thread */ },
//       "0.0.0.0:0", "default", "");
//
// or, for each record's origin and without a copy of its bytes:
//
//   qelto::kesp::kesp_receiver::KespReceiver receiver(
//       [](const qelto::kesp::kesp_receiver::KespRecordView& record) {
//         /* record.content, record.sender_ip, ... valid during the call */
//       },
//       "0.0.0.0:0", "default", "", qelto::kesp::kesp_receiver::KespReceiverOptions());
//   if (!receiver.StartReceiver()) { /* the reason went to the kesp log */ }
//   ...
//   receiver.StopReceiver();
//
// While started, the receiver announces itself once a second with a
// heartbeat to the multicast group 224.0.0.88:18888, receives packets on that
// group and on a unicast port of its own (the first free one of
// 18900..18999), reassembles payloads, asks senders again for packets that
// went missing, and passes the content of every log record addressed to its
// identity to the callback.
#ifndef KESP_RECEIVER_KESP_RECEIVER_H_
#define KESP_RECEIVER_KESP_RECEIVER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#if defined(KESP_RECEIVER_BUILDING_LIBRARY)
#define KESP_RECEIVER_EXPORT __attribute__((visibility("default")))
#else
#define KESP_RECEIVER_EXPORT
#endif

namespace qelto {
namespace kesp {
namespace kesp_receiver {

class KespReceiverImpl;

// What a receiver may take of its host.  Every payload still waiting for
// packets is counted by the memory it keeps (whole receive buffers and
// bookkeeping, not only the bytes that arrived); the defaults suit a small
// embedded host.
struct KespReceiverOptions {
  // Memory held by all incomplete payloads together.  When it is full, a
  // packet pushes out the payloads that show the least sign of being real
  // (a single packet, no progress, no request answered), a flooding sender's
  // first; when only better ones are left, the packet is dropped.
  uint64_t max_pending_bytes = uint64_t{64} << 20;
  // The largest record taken.  A payload that claims more (its packet count
  // times its packets' size) is refused at its first packet.  A record
  // costs about twice its size while it is handed to the callback.
  uint64_t max_record_bytes = uint64_t{64} << 20;
};

// What a receiver has done since it was constructed, summed over all its
// starts.  Every field counts events and only grows; bytes are UDP payload
// bytes.
struct KespReceiverStatistics {
  // Datagrams that arrived on the group socket or the unicast socket.
  uint64_t datagrams_received = 0;
  uint64_t bytes_received = 0;
  // Dropped by the system on arrival because the receiver was not taking
  // them in fast enough (a flood, or callbacks that take too long) and its
  // socket buffer was full; counted once the next datagram is taken in.
  uint64_t datagrams_overflowed = 0;
  // Refused as malformed, in all and by the check that refused them.
  uint64_t datagrams_refused = 0;
  uint64_t refused_no_data = 0;               // no buffer at all
  uint64_t refused_too_short = 0;             // fewer than 6 bytes
  uint64_t refused_bad_header = 0;            // not the packet format's first two bytes
  uint64_t refused_bad_version = 0;           // a version this receiver does not know
  uint64_t refused_bad_type = 0;              // neither data nor a retransmission request
  uint64_t refused_bad_total_length = 0;      // total length too small, or past the datagram
  uint64_t refused_bad_end_byte = 0;          // no end byte where the total length says
  uint64_t refused_bad_domain_length = 0;     // domain name runs past the end
  uint64_t refused_bad_extension_length = 0;  // fixed fields or extension run past the end
  uint64_t refused_bad_data_length = 0;       // data or requested ids run past the end
  // Well-formed, but of another domain, or a request on the group socket.
  uint64_t datagrams_other_domain = 0;
  uint64_t datagrams_wrong_type = 0;
  // Data packets whose (payload, index) was held already, and packets of a
  // payload completed, expired or evicted within the last 10 s.
  uint64_t duplicate_packets = 0;
  uint64_t late_packets = 0;
  // Payloads put together whole, whatever they hold (the receiver's own
  // heartbeats come back to it too); dropped incomplete after 160 ms without
  // a packet; dropped incomplete to make room while max_pending_bytes were
  // full.
  uint64_t payloads_completed = 0;
  uint64_t payloads_expired = 0;
  uint64_t payloads_evicted = 0;
  // Log records handed to the callback.
  uint64_t records_delivered = 0;
  // Packets sent (heartbeats), with their bytes and those of requests and
  // answers.
  uint64_t packets_sent = 0;
  uint64_t bytes_sent = 0;
  // Retransmission requests sent for missing packets, and the times a
  // request was cut short because the sender's allowance (a tenth of the
  // bytes received from its address) was spent.
  uint64_t requests_sent = 0;
  uint64_t requests_over_budget = 0;
  // Retransmission requests received; those answered with at least one
  // packet; the packets sent again; requested packets no longer cached.
  uint64_t requests_received = 0;
  uint64_t requests_answered = 0;
  uint64_t packets_resent = 0;
  uint64_t requested_packets_not_cached = 0;
  // Sends of any kind that failed.
  uint64_t send_failures = 0;
  // Stalled payloads not asked for (and left to expire) because their
  // packets did not come from the address they name for requests.
  uint64_t payloads_unrequestable = 0;
  // Requests not answered because they did not come from the address they
  // name for the answer; requested packets not sent again because that
  // requester had them eight times already, or had one 20 ms ago.
  uint64_t requests_forged = 0;
  uint64_t answers_withheld = 0;
  // Payloads of several packets addressed to another receiver, dropped at
  // their first packet.
  uint64_t payloads_for_others = 0;
  // IPv4 reassemblies that failed on this host since the first start:
  // system-wide (every process of the network namespace), so a sign that
  // records arriving as IP fragments are lost, not a count of them.
  uint64_t system_reassembly_failures = 0;
  // Complete payloads dropped because no memory could be had to put them
  // together.
  uint64_t payloads_unassembled = 0;
  // Calls of the callback that ended in an exception (caught; delivery goes
  // on).
  uint64_t callback_exceptions = 0;
  // Data packets refused because their index is not below their payload's
  // packet count (or the count differs from the payload's first packet);
  // because their payload claims more than max_record_bytes; because the
  // max_pending_bytes were full of payloads showing more sign of being real.
  // (Last, like the two above, so that the fields before keep their place.)
  uint64_t invalid_packets = 0;
  uint64_t oversized_packets = 0;
  uint64_t packets_over_budget = 0;
};

// One log record with where and when it came from, as a record callback
// sees it.  The views point into the library's buffers and are valid only
// during the call: copy what is kept.
struct KespRecordView {
  // The record's bytes (zero bytes included).
  std::string_view content;
  // The sender's own address as its packets write it (dotted IPv4, and the
  // port where it takes requests for missing packets).  A sender names
  // itself: this is what it claims.
  std::string_view sender_ip;
  uint16_t sender_port = 0;
  // Where the datagram of the record's first packet came from, as this
  // host's system reported it (dotted IPv4 and port).
  std::string_view source_ip;
  uint16_t source_port = 0;
  // The UUID the sender gave the record's payload (36 characters from a
  // well-behaved sender).
  std::string_view payload_uuid;
  // When this host received the first and the last of the record's packets
  // (the system's wall clock).
  std::chrono::system_clock::time_point first_packet_time;
  std::chrono::system_clock::time_point last_packet_time;
  // The packets the record came in.
  uint32_t packets = 0;
  // True when packets were missing and asked for again before the record
  // was whole.
  bool repaired = false;
};

class KESP_RECEIVER_EXPORT KespReceiver {
 public:
  // Receives each log record addressed to this receiver, with its origin.
  // Runs as the content callback below does.  Copying nothing, it is the
  // cheaper form.
  using RecordCallback = std::function<void(const KespRecordView&)>;

  // `callback` receives the content of each log record addressed to this
  // receiver, as bytes (zero bytes included).  It runs on the library's
  // delivery threads, possibly two at once, and must be safe for that; it
  // may be empty, in which case records are dropped.
  //
  // `id` names the log source asked for, as "IPv4:pid" ("0.0.0.0:0" when
  // empty).  `module_name` names the log module asked for ("default" and
  // the empty string have meanings of their own for senders).  `host_ip` is
  // the address of this host to use; empty picks the first IPv4 interface
  // that is up and multicast-capable.  Nothing is validated here.
  KespReceiver(const std::function<void(std::string)>& callback, const std::string& id,
               const std::string& module_name, const std::string& host_ip);
  // The same, with limits other than the defaults of KespReceiverOptions.
  KespReceiver(const std::function<void(std::string)>& callback, const std::string& id,
               const std::string& module_name, const std::string& host_ip,
               const KespReceiverOptions& options);
  // The same, handing each record to `callback` as a KespRecordView.
  KespReceiver(const RecordCallback& callback, const std::string& id,
               const std::string& module_name, const std::string& host_ip,
               const KespReceiverOptions& options);

  // Stops a started receiver first.
  ~KespReceiver();

  KespReceiver(const KespReceiver&) = delete;
  KespReceiver& operator=(const KespReceiver&) = delete;

  // Validates the identity, chooses the host address, opens the sockets and
  // starts the threads; the first heartbeat leaves one second later.  False
  // when already started or on any failure, with one error message through
  // the kesp logging facility; never throws for a configuration or network
  // problem, nor when the system refuses a thread or memory.  A failed
  // start leaves no socket open and no thread running, and may be retried.
  // A stopped receiver may be started again, with the same identity.
  bool StartReceiver();

  // Sends a final heartbeat marked as stopping and releases every socket
  // and thread.  When it returns, no callback runs any more.  Does nothing
  // on a receiver that is not started.
  void StopReceiver();

  // The counters so far.  Safe from any thread at any time while the object
  // lives, the callback included; values read while the receiver runs may
  // be a few events apart from each other.
  KespReceiverStatistics GetStatistics() const;

  // StartReceiver, StopReceiver and the destructor must not run at the same
  // time on one object.

 private:
  std::unique_ptr<KespReceiverImpl> impl_;
};

}  // namespace kesp_receiver
}  // namespace kesp
}  // namespace qelto

#endif  // KESP_RECEIVER_KESP_RECEIVER_H_
