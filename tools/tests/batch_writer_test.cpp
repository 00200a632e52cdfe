/*
 * Runs a BatchWriter against real files, a FIFO, /dev/full and a pipe without a reader, and checks
 * its counters, its reports and what reached the file. Each test opens an OutputFile, starts the
 * writer on it, adds records and calls Finish before it checks the final counters. The output is
 * declared before the writer, so it is destroyed after the writer that holds a pointer to it.
 * Where a test depends on the writer's progress, it polls the counters.
 */
#include "kesp_receive/batch_writer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/scratch_dir.h"

#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qelto {
namespace kesp {
namespace tools {
namespace {

using Clock = std::chrono::steady_clock;

class BatchWriterTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return scratch_.Path(name); }

  // The lock lets a report arrive on another thread than the one that reads reports_. The callback
  // holds `this`, so it must not outlive the fixture.
  std::function<void(const std::string&)> Collect() {
    return [this](const std::string& message) {
      std::lock_guard<std::mutex> lock(mutex_);
      reports_.push_back(message);
    };
  }

  ScratchDir scratch_;
  std::mutex mutex_;
  std::vector<std::string> reports_;
};

TEST_F(BatchWriterTest, WritesEveryRecordOnceInOrderFromTwoThreads) {
  std::string error;
  auto out = OutputFile::Open(Path("log"), Rotation{}, &error);
  ASSERT_NE(out, nullptr) << error;
  BatchWriter::Limits limits;
  limits.flush_bytes = 4096;
  limits.max_queued_bytes = 16384;  // small, so that Add waits for room
  BatchWriter writer(out.get(), limits, Collect(), nullptr);
  writer.Start();
  constexpr int kPerThread = 20000;
  // The tag and number make each line traceable, as in "a0" or "b17", so the order can be checked
  // for each thread on its own.
  auto add = [&writer](char tag) {
    for (int i = 0; i < kPerThread; ++i) writer.Add(std::string(1, tag) + std::to_string(i) + "\n");
  };
  std::thread a(add, 'a');
  std::thread b(add, 'b');
  a.join();
  b.join();
  writer.Finish(std::chrono::seconds(30));
  EXPECT_EQ(writer.counters().records_written, 2u * kPerThread);
  EXPECT_EQ(writer.counters().records_dropped, 0u);

  std::ifstream in(Path("log"));
  // The next number expected from each thread. How the two threads' lines interleave is left open;
  // a lost, doubled or swapped line breaks the count.
  int next[2] = {0, 0};
  std::string line;
  while (std::getline(in, line)) {
    ASSERT_FALSE(line.empty());
    int which = line[0] == 'a' ? 0 : 1;
    ASSERT_EQ(line.substr(1), std::to_string(next[which])) << "records of one thread reordered";
    ++next[which];
  }
  EXPECT_EQ(next[0], kPerThread);
  EXPECT_EQ(next[1], kPerThread);
}

TEST_F(BatchWriterTest, WritesALoneRecordWithinTheGatherTime) {
  std::string error;
  auto out = OutputFile::Open(Path("log"), Rotation{}, &error);
  ASSERT_NE(out, nullptr);
  BatchWriter writer(out.get(), BatchWriter::Limits{}, Collect(), nullptr);
  writer.Start();
  auto added = Clock::now();
  writer.Add("one\n");
  // The 5 s limit makes a writer that never writes fail the test instead of hanging it.
  while (writer.counters().records_written == 0 && Clock::now() - added < std::chrono::seconds(5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // 10 ms of gathering; the rest is room for a loaded machine.
  EXPECT_LT(Clock::now() - added, std::chrono::seconds(1));
  writer.Finish(std::chrono::seconds(1));
}

TEST_F(BatchWriterTest, StopEndsWithinTheDrainTimeWhenNobodyReadsAndCountsTheDropped) {
  // The reading end comes first, because opening a FIFO for writing without a reader blocks, or
  // fails when non-blocking. Nothing ever reads from it.
  int reader = scratch_.MakeFifoReader("fifo");
  ASSERT_GE(reader, 0);
  std::string error;
  auto out = OutputFile::Open(Path("fifo"), Rotation{}, &error);
  ASSERT_NE(out, nullptr) << error;
  BatchWriter::Limits limits;
  limits.max_queued_bytes = 1 << 20;
  BatchWriter writer(out.get(), limits, Collect(), nullptr);
  writer.Start();
  // 5000 records of 1000 bytes are 5,000,000 bytes, while the queue holds 1,048,576, so the
  // producer has to run out of room.
  const std::string record(1000, 'r');
  // The pipe takes some; the rest fills the queue until Add would wait.
  std::thread producer([&] {
    for (int i = 0; i < 5000; ++i) writer.Add(record);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto stop = Clock::now();
  // Has to come before the join: a producer waiting for room in a queue that nobody drains would
  // never end.
  writer.BeginStop();  // the producer no longer waits
  producer.join();
  writer.Finish(std::chrono::milliseconds(200));
  EXPECT_LT(Clock::now() - stop, std::chrono::seconds(1));
  BatchWriter::Counters counters = writer.counters();
  EXPECT_GT(counters.records_dropped, 0u);
  // Whatever the timing, each record ends up in exactly one of the two counts.
  EXPECT_EQ(counters.records_written + counters.records_dropped, 5000u);
  close(reader);
}

TEST_F(BatchWriterTest, CountsRecordsLostToWriteErrorsAndReportsTheFirstAtOnce) {
  std::string error;
  auto out = OutputFile::Open("/dev/full", Rotation{}, &error);
  ASSERT_NE(out, nullptr);
  BatchWriter writer(out.get(), BatchWriter::Limits{}, Collect(), nullptr);
  writer.Start();
  for (int batch = 0; batch < 3; ++batch) {
    writer.Add("lost\n");
    writer.Add("lost too\n");
    // Waits until this batch's failure is counted. Without it, records of the next round could
    // join the same write and there would be fewer than three errors.
    while (writer.counters().write_errors == static_cast<uint64_t>(batch)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  writer.Finish(std::chrono::seconds(1));
  BatchWriter::Counters counters = writer.counters();
  EXPECT_EQ(counters.write_errors, 3u);
  EXPECT_EQ(counters.records_lost_to_errors, 6u);
  EXPECT_EQ(counters.records_written, 0u);
  std::lock_guard<std::mutex> lock(mutex_);
  ASSERT_EQ(reports_.size(), 2u);  // the first, and the rest summed up at the end
  EXPECT_EQ(reports_[0], "cannot write to /dev/full: No space left on device");
  EXPECT_EQ(reports_[1], "2 more write(s) to /dev/full failed");
}

TEST_F(BatchWriterTest, AClosedReaderIsToldOnceAndLaterRecordsAreDropped) {
  signal(SIGPIPE, SIG_IGN);  // as the tool does
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  // Kept so that the real stdout can be put back after the test has replaced it.
  int saved = dup(STDOUT_FILENO);
  ASSERT_GE(dup2(fds[1], STDOUT_FILENO), 0);
  close(fds[1]);
  int closed_calls = 0;
  {
    // The inner scope destroys the writer and its output while stdout is still the broken pipe.
    auto out = OutputFile::ForStdout();
    BatchWriter writer(out.get(), BatchWriter::Limits{}, Collect(),
                       [&closed_calls] { ++closed_calls; });
    writer.Start();
    writer.Add("first\n");
    // The first drop shows that the writer has met the closed reader, so "second" is surely a
    // later record.
    while (writer.counters().records_dropped == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    writer.Add("second\n");
    writer.Finish(std::chrono::seconds(1));
    EXPECT_EQ(writer.counters().records_dropped, 2u);
    EXPECT_EQ(writer.counters().write_errors, 0u);
  }
  dup2(saved, STDOUT_FILENO);
  close(saved);
  EXPECT_EQ(closed_calls, 1);
  std::lock_guard<std::mutex> lock(mutex_);
  EXPECT_TRUE(reports_.empty());
}

}  // namespace
}  // namespace tools
}  // namespace kesp
}  // namespace qelto
