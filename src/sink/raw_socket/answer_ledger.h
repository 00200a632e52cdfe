// How often each sent packet has gone back to each requester.
#ifndef KESP_RECEIVER_SINK_RAW_SOCKET_ANSWER_LEDGER_H_
#define KESP_RECEIVER_SINK_RAW_SOCKET_ANSWER_LEDGER_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace qelto {
namespace kesp {

// A requester may have each packet of a payload sent back to it at most
// kMaxAnswersPerPacket times, so that requests, forged or repeated, can
// draw at most that many times a payload's bytes to any one address.  The
// counts of the last `max_payloads` payloads asked for are kept; an older
// payload starts afresh (the send cache no longer holds it anyway when
// `max_payloads` is at least its size).
//
// Threads: every operation holds one mutex.
class AnswerLedger {
 public:
  static constexpr int kMaxAnswersPerPacket = 3;

  explicit AnswerLedger(size_t max_payloads);
  AnswerLedger(const AnswerLedger&) = delete;
  AnswerLedger& operator=(const AnswerLedger&) = delete;

  // True, and counted, when packet `pack_id` of `uuid` may go back to
  // `requester_ip` once more.
  bool Take(const std::string& uuid, uint16_t pack_id, uint32_t requester_ip);

 private:
  const size_t max_payloads_;
  std::mutex mutex_;
  // mutex_ guards the following: per payload, the answers by (requester,
  // pack_id); the payloads in the order first asked for.
  std::map<std::string, std::map<std::pair<uint32_t, uint16_t>, int>> answers_;
  std::deque<std::string> order_;
};

}  // namespace kesp
}  // namespace qelto

#endif  // KESP_RECEIVER_SINK_RAW_SOCKET_ANSWER_LEDGER_H_
