// How often each sent packet has gone back to each requester.
#ifndef KESP_RECEIVER_SINK_RAW_SOCKET_ANSWER_LEDGER_H_
#define KESP_RECEIVER_SINK_RAW_SOCKET_ANSWER_LEDGER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace qelto {
namespace kesp {

// A requester may have each packet of a payload sent back to it at most
// kMaxAnswersPerPacket times, so that requests, forged or repeated, can
// draw at most that many times a payload's bytes to any one address (at
// 30 % loss each way a packet may need that many answers within the
// receiver's 160 ms of asking; three lost 4 % of the payloads); and
// not again within kAnswerInFlight of the last time, when the answer is
// most likely still on its way (a receiver repeats its request every few
// milliseconds until the answer has come).  The counts of the last
// `max_payloads` payloads asked for are kept; an older payload starts
// afresh (the send cache no longer holds it anyway when `max_payloads` is
// at least its size).
//
// Threads: every operation holds one mutex.
class AnswerLedger {
 public:
  static constexpr int kMaxAnswersPerPacket = 8;
  static constexpr std::chrono::milliseconds kAnswerInFlight{20};

  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit AnswerLedger(size_t max_payloads, Clock now = std::chrono::steady_clock::now);
  AnswerLedger(const AnswerLedger&) = delete;
  AnswerLedger& operator=(const AnswerLedger&) = delete;

  // True, and counted, when packet `pack_id` of `uuid` may go back to
  // `requester_ip` once more.
  bool Take(const std::string& uuid, uint16_t pack_id, uint32_t requester_ip);

 private:
  struct Answers {
    int count = 0;
    std::chrono::steady_clock::time_point last;
  };

  const size_t max_payloads_;
  const Clock now_;
  std::mutex mutex_;
  // mutex_ guards the following: per payload, the answers by (requester,
  // pack_id); the payloads in the order first asked for.
  std::map<std::string, std::map<std::pair<uint32_t, uint16_t>, Answers>> answers_;
  std::deque<std::string> order_;
};

}  // namespace kesp
}  // namespace qelto

#endif  // KESP_RECEIVER_SINK_RAW_SOCKET_ANSWER_LEDGER_H_
