// The fields of KespReceiverStatistics, once, for the code that fills and
// prints them.
#ifndef KESP_RECEIVER_KESP_RECEIVER_RECEIVER_STATISTICS_FIELDS_H_
#define KESP_RECEIVER_KESP_RECEIVER_RECEIVER_STATISTICS_FIELDS_H_

// Every field of KespReceiverStatistics in the struct's order, each with
// where its value comes from:
//   COUNTER(field, counter): the transport counter
//     ComRawSocketCounters::counter;
//   REFUSAL(field, reason): the datagrams the parser refused for
//     ParseRefusal::reason;
//   OWN(field, source): kept by the receiver itself (`source` names it).
// KespReceiverImpl::GetStatistics fills the struct from this list and checks
// at compile time that it names every field in place; the tools print the
// fields in this order.  A new field goes at the end of the struct and of
// the list.
#define KESP_RECEIVER_STATISTICS_FIELDS(COUNTER, REFUSAL, OWN)      \
  COUNTER(datagrams_received, kDatagramsReceived)                   \
  COUNTER(bytes_received, kBytesReceived)                           \
  COUNTER(datagrams_overflowed, kDatagramsOverflowed)               \
  COUNTER(datagrams_refused, kDatagramsRefused)                     \
  REFUSAL(refused_no_data, kNoBuffer)                               \
  REFUSAL(refused_too_short, kTooShort)                             \
  REFUSAL(refused_bad_header, kBadHeader)                           \
  REFUSAL(refused_bad_version, kBadVersion)                         \
  REFUSAL(refused_bad_type, kBadMsgType)                            \
  REFUSAL(refused_bad_total_length, kBadTotalLength)                \
  REFUSAL(refused_bad_end_byte, kBadEndByte)                        \
  REFUSAL(refused_bad_domain_length, kDomainTooLong)                \
  REFUSAL(refused_bad_extension_length, kExtensionTooLong)          \
  REFUSAL(refused_bad_data_length, kDataTooLong)                    \
  COUNTER(datagrams_other_domain, kOtherDomain)                     \
  COUNTER(datagrams_wrong_type, kWrongMsgType)                      \
  COUNTER(duplicate_packets, kDuplicatePackets)                     \
  COUNTER(late_packets, kLatePackets)                               \
  COUNTER(payloads_completed, kPayloadsDelivered)                   \
  COUNTER(payloads_expired, kPayloadsExpired)                       \
  COUNTER(payloads_evicted, kPayloadsEvicted)                       \
  OWN(records_delivered, records_delivered_)                        \
  COUNTER(packets_sent, kPacketsSent)                               \
  COUNTER(bytes_sent, kBytesSent)                                   \
  COUNTER(requests_sent, kRequestsSent)                             \
  COUNTER(requests_over_budget, kRequestsOverBudget)                \
  COUNTER(requests_received, kRequestsReceived)                     \
  COUNTER(requests_answered, kRequestsAnswered)                     \
  COUNTER(packets_resent, kPacketsResent)                           \
  COUNTER(requested_packets_not_cached, kRequestedPacketsNotCached) \
  COUNTER(send_failures, kSendFailures)                             \
  COUNTER(payloads_unrequestable, kPayloadsUnrequestable)           \
  COUNTER(requests_forged, kRequestsForged)                         \
  COUNTER(answers_withheld, kAnswersWithheld)                       \
  COUNTER(payloads_for_others, kPayloadsForOthers)                  \
  OWN(system_reassembly_failures, reassembly_failures_at_start_)    \
  COUNTER(payloads_unassembled, kPayloadsUnassembled)               \
  COUNTER(callback_exceptions, kCallbackExceptions)                 \
  COUNTER(invalid_packets, kInvalidPackets)                         \
  COUNTER(oversized_packets, kOversizedPackets)                     \
  COUNTER(packets_over_budget, kPacketsOverBudget)                  \
  COUNTER(datagrams_dropped_no_memory, kDatagramsDroppedNoMemory)

#endif  // KESP_RECEIVER_KESP_RECEIVER_RECEIVER_STATISTICS_FIELDS_H_
