// Gathers formatted records from the receiver's delivery threads and writes
// them to an OutputFile in large batches on a thread of its own, so that a
// record costs no system call of its own and a slow output never holds a
// delivery thread longer than the queue's room lasts.
#ifndef KESP_RECEIVER_TOOLS_KESP_RECEIVE_BATCH_WRITER_H_
#define KESP_RECEIVER_TOOLS_KESP_RECEIVE_BATCH_WRITER_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kesp_receive/output_file.h"

namespace qelto {
namespace kesp {
namespace tools {

class BatchWriter {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    // A batch is written once it holds this much...
    size_t flush_bytes = 1 << 20;
    // ...or once its first record has waited this long.
    std::chrono::milliseconds gather{10};
    // Add waits while this much is queued: the queue's room.
    size_t max_queued_bytes = 16 << 20;
  };

  struct Counters {
    uint64_t records_written = 0;
    // Dropped at stop (output blocked) or after the output closed.
    uint64_t records_dropped = 0;
    // Lost to failed writes, and the failed writes themselves.
    uint64_t records_lost_to_errors = 0;
    uint64_t write_errors = 0;
  };

  // `out` must outlive this object.  `report` takes the writer's messages
  // (write errors, rate-limited; failed reopens), `on_closed` is called
  // once when the reader of the output goes away; both run on the writer's
  // thread.
  BatchWriter(OutputFile* out, Limits limits, std::function<void(const std::string&)> report,
              std::function<void()> on_closed);
  // Drops what is still queued and joins the thread; Finish first to have
  // it written.
  ~BatchWriter();

  BatchWriter(const BatchWriter&) = delete;
  BatchWriter& operator=(const BatchWriter&) = delete;

  void Start();

  // Queues one formatted record; any thread.  Waits for room while the
  // queue is full, unless stopping, when the record is dropped instead.
  void Add(std::string_view formatted);

  // From now on Add never waits.  Any thread.
  void BeginStop();

  // Writes what is queued for at most `drain`, then gives up on the rest
  // (counted as dropped) and joins the thread.  Main thread.
  void Finish(std::chrono::milliseconds drain);

  // Makes the thread reopen the output before its next write, within
  // 100 ms.  Any thread.
  void RequestReopen();

  Counters counters();

  // One pass of the thread's loop: waits for a batch (at most 100 ms) and
  // writes it.  False once finishing and nothing is left.  A test may call
  // it instead of Start.
  bool WriteNextBatch();

 private:
  struct Batch {
    std::string bytes;
    std::vector<size_t> ends;  // where each record ends in `bytes`
    Clock::time_point first_added;
  };

  void Run();
  void Report(const std::string& message);

  OutputFile* const out_;
  const Limits limits_;
  const std::function<void(const std::string&)> report_;
  const std::function<void()> on_closed_;
  std::thread thread_;
  Batch writing_;  // the writer thread's own

  // Rate limit of the write-error messages; writer thread only.
  Clock::time_point last_error_report_;
  uint64_t errors_unreported_ = 0;

  std::mutex mutex_;
  std::condition_variable batch_ready_;
  std::condition_variable room_;
  // mutex_ guards the following.
  Batch queued_;
  bool writer_waiting_ = false;
  bool stopping_ = false;
  bool finishing_ = false;
  bool reopen_ = false;
  bool closed_ = false;
  bool giving_up_ = false;  // Finish ran out of time: drop, do not write
  bool thread_done_ = false;
  Counters counters_;
};

}  // namespace tools
}  // namespace kesp
}  // namespace qelto

#endif  // KESP_RECEIVER_TOOLS_KESP_RECEIVE_BATCH_WRITER_H_
