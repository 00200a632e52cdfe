/*
 * Carries formatted records from the adding threads to one writer thread through a pair of
 * batches. Add appends to queued_ under mutex_; WriteNextBatch swaps queued_ with writing_ and
 * writes with the lock released, so adding goes on while the output is slow. batch_ready_ wakes
 * the writer, while room_ wakes both the waiting adders and a Finish that waits for thread_done_.
 * A stop goes through BeginStop and then Finish, and records refused or given up on the way are
 * counted as dropped.
 */
#include "kesp_receive/batch_writer.h"

#include <utility>

namespace qelto {
namespace kesp {
namespace tools {

namespace {

// The longest the thread sleeps without looking for a reopen request.
constexpr std::chrono::milliseconds kIdleWake{100};
// At most one write-error message in this time; the others are counted
// into the next one.
constexpr std::chrono::seconds kErrorReportGap{10};

}  // namespace

BatchWriter::BatchWriter(OutputFile* out, Limits limits,
                         std::function<void(const std::string&)> report,
                         std::function<void()> on_closed)
    : out_(out), limits_(limits), report_(std::move(report)), on_closed_(std::move(on_closed)) {}

BatchWriter::~BatchWriter() {
  // Without Finish, nothing waits for the output: what is queued goes.
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = finishing_ = giving_up_ = true;
  }
  // Comes before the join, since the thread may be inside Write and sees the flags only after that
  // returns.
  out_->Abandon();
  batch_ready_.notify_all();
  room_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void BatchWriter::Start() {
  thread_ = std::thread([this] { Run(); });
}

void BatchWriter::Run() {
  while (WriteNextBatch()) {
  }
  std::lock_guard<std::mutex> lock(mutex_);
  thread_done_ = true;
  room_.notify_all();
}

void BatchWriter::Add(std::string_view formatted) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The size is tested before the record is added, so one record may carry the queue past its
  // limit: at one byte below 16 MiB, a 1 MiB record is still taken. Once stopping_ is set nobody
  // waits, yet a record that finds room is still queued.
  room_.wait(lock, [this] {
    return stopping_ || closed_ || queued_.bytes.size() < limits_.max_queued_bytes;
  });
  if (closed_ || giving_up_ || queued_.bytes.size() >= limits_.max_queued_bytes) {
    ++counters_.records_dropped;
    return;
  }
  if (queued_.ends.empty()) queued_.first_added = Clock::now();
  queued_.bytes += formatted;
  queued_.ends.push_back(queued_.bytes.size());
  // The thread waits for the first record, then for a full batch.
  if (writer_waiting_ &&
      (queued_.ends.size() == 1 || queued_.bytes.size() >= limits_.flush_bytes)) {
    // writer_waiting_ changes under mutex_, so when it is false the writer is busy and will test
    // the queue itself before it sleeps.
    batch_ready_.notify_one();
  }
}

void BatchWriter::BeginStop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  room_.notify_all();
}

void BatchWriter::Finish(std::chrono::milliseconds drain) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = finishing_ = true;
  }
  batch_ready_.notify_all();
  room_.notify_all();
  if (thread_.joinable()) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // Waits for thread_done_ first because join() has no time limit.
      if (!room_.wait_for(lock, drain, [this] { return thread_done_; })) {
        // The output takes nothing: what is still queued goes.
        giving_up_ = true;
        out_->Abandon();
      }
    }
    thread_.join();
  }
  // The counter belongs to the writer thread; it may be read here because that thread has been
  // joined.
  if (errors_unreported_ > 0) {
    Report(std::to_string(errors_unreported_) + " more write(s) to " + out_->name() + " failed");
    errors_unreported_ = 0;
  }
}

void BatchWriter::RequestReopen() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    reopen_ = true;
  }
  batch_ready_.notify_all();
}

BatchWriter::Counters BatchWriter::counters() {
  std::lock_guard<std::mutex> lock(mutex_);
  return counters_;
}

bool BatchWriter::WriteNextBatch() {
  bool reopen = false;
  bool drop = false;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    writer_waiting_ = true;
    batch_ready_.wait_for(lock, kIdleWake,
                          [this] { return !queued_.ends.empty() || finishing_ || reopen_; });
    if (!queued_.ends.empty() && !stopping_) {
      // The time runs from the first record, not from this wake: if the writer was busy for 7 ms
      // after it was added, 3 of the 10 ms remain.
      batch_ready_.wait_until(lock, queued_.first_added + limits_.gather, [this] {
        return queued_.bytes.size() >= limits_.flush_bytes || stopping_ || reopen_;
      });
    }
    writer_waiting_ = false;
    std::swap(reopen, reopen_);
    if (queued_.ends.empty() && finishing_) return false;
    // writing_ was cleared at the end of the last pass, so queued_ becomes an empty batch whose
    // memory is already grown.
    std::swap(queued_, writing_);
    drop = closed_ || giving_up_;
    if (drop) counters_.records_dropped += writing_.ends.size();
  }
  room_.notify_all();
  if (reopen) {
    std::string error;
    if (!out_->Reopen(&error)) Report(error);
  }
  if (!writing_.ends.empty() && !drop) {
    size_t done = 0;
    std::string error;
    OutputFile::Status status = out_->Write(writing_.bytes, writing_.ends, &done, &error);
    // Of 100 records with `done` at 60, 40 are lost; the status decides which counter takes them.
    const uint64_t lost = writing_.ends.size() - done;
    bool newly_closed = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      counters_.records_written += done;
      switch (status) {
        case OutputFile::Status::kOk:
          break;
        case OutputFile::Status::kClosed:
          counters_.records_dropped += lost;
          newly_closed = !closed_;
          closed_ = true;
          break;
        case OutputFile::Status::kAbandoned:
          counters_.records_dropped += lost;
          break;
        case OutputFile::Status::kError:
          counters_.records_lost_to_errors += lost;
          ++counters_.write_errors;
          break;
      }
    }
    // Runs with mutex_ released, so that on_closed_ may call back into this object.
    if (newly_closed) {
      room_.notify_all();
      if (on_closed_) on_closed_();
    }
    if (status == OutputFile::Status::kError) {
      const Clock::time_point now = Clock::now();
      // Failures at 0, 2, 5 and 11 s give messages at 0 and 11 s, the second one mentioning 2
      // more.
      if (counters().write_errors == 1 || now - last_error_report_ >= kErrorReportGap) {
        std::string more = errors_unreported_ == 0
                               ? ""
                               : " (and " + std::to_string(errors_unreported_) +
                                     " more failed write(s) since the last message)";
        Report(error + more);
        errors_unreported_ = 0;
        last_error_report_ = now;
      } else {
        ++errors_unreported_;
      }
    }
  }
  writing_.bytes.clear();
  writing_.ends.clear();
  return true;
}

void BatchWriter::Report(const std::string& message) {
  if (report_) report_(message);
}

}  // namespace tools
}  // namespace kesp
}  // namespace qelto
