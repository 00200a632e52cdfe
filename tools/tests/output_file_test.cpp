/*
 * Writes batches of records through OutputFile and reads the files back to check appending,
 * rotation, reopening and the status of failed writes. A batch is one string plus the end offset
 * of each record in it, and `done` returns how many records were written whole. The last test
 * covers the two ways a pipe can end a write: abandoned from another thread, or closed by its
 * reader. It swaps the process's stdout for a while, so it must put it back.
 */
#include "kesp_receive/output_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/scratch_dir.h"

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace qelto {
namespace kesp {
namespace tools {
namespace {

// A scratch directory, removed with everything in it.
class OutputFileTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return scratch_.Path(name); }

  // A file that cannot be opened gives "<missing>", so that the rotation cases can tell an absent
  // file from an empty one.
  static std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "<missing>";
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Writes `records` as one batch.
  static OutputFile::Status WriteRecords(OutputFile* out, const std::vector<std::string>& records,
                                         size_t* done, std::string* error) {
    std::string data;
    std::vector<size_t> ends;
    // Each offset is the end of a record in the joined data: "a\n" and "b\n" give 2 and 4.
    for (const std::string& record : records) {
      data += record;
      ends.push_back(data.size());
    }
    return out->Write(data, ends, done, error);
  }

  ScratchDir scratch_;
};

TEST_F(OutputFileTest, AppendsToWhatTheFileHolds) {
  {
    std::ofstream existing(Path("log"));
    existing << "old\n";
  }
  std::string error;
  auto out = OutputFile::Open(Path("log"), Rotation{}, &error);
  ASSERT_NE(out, nullptr) << error;
  size_t done = 0;
  EXPECT_EQ(WriteRecords(out.get(), {"a\n", "b\n"}, &done, &error), OutputFile::Status::kOk);
  EXPECT_EQ(done, 2u);
  EXPECT_EQ(Contents(Path("log")), "old\na\nb\n");
}

TEST_F(OutputFileTest, RotatesBetweenRecordsOnlyAndKeepsTheNewestFiles) {
  struct Case {
    const char* what;
    Rotation rotation;
    std::vector<std::string> records;
    // Contents of log, log.1, log.2, log.3 afterwards.
    std::vector<std::string> files;
  };
  // Each rotation is the size limit, then the number of old files kept. With {8, 2}, "aaabbb" is 6
  // bytes and "ccc" would make 9, so it starts a new file; with {10, 2} the same 9 bytes fit. With
  // {3, 2} a record of exactly 3 bytes still fits, but each later one rotates, and "aaa" is the
  // one to go.
  const Case cases[] = {
      {"records that fit stay together",
       {10, 2},
       {"aaa", "bbb", "ccc"},
       {"aaabbbccc", "<missing>", "<missing>", "<missing>"}},
      {"a record that would pass the size starts a new file",
       {8, 2},
       {"aaa", "bbb", "ccc"},
       {"ccc", "aaabbb", "<missing>", "<missing>"}},
      {"only `keep` old files remain, the newest as .1",
       {3, 2},
       {"aaa", "bbb", "ccc", "ddd"},
       {"ddd", "ccc", "bbb", "<missing>"}},
      {"a record larger than the size gets a file of its own",
       {4, 3},
       {"ab", "0123456789", "cd"},
       {"cd", "0123456789", "ab", "<missing>"}},
      {"keep 0 removes the full file",
       {3, 0},
       {"aaa", "bbb"},
       {"bbb", "<missing>", "<missing>", "<missing>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    auto out = OutputFile::Open(Path("log"), c.rotation, &error);
    ASSERT_NE(out, nullptr) << error;
    size_t done = 0;
    // Half the records in one batch and half in the next: rotation does
    // not depend on how records are batched.
    size_t half = c.records.size() / 2;
    std::vector<std::string> first(c.records.begin(), c.records.begin() + half);
    std::vector<std::string> second(c.records.begin() + half, c.records.end());
    EXPECT_EQ(WriteRecords(out.get(), first, &done, &error), OutputFile::Status::kOk) << error;
    EXPECT_EQ(WriteRecords(out.get(), second, &done, &error), OutputFile::Status::kOk) << error;
    // Ends the output before its files are read and removed.
    out.reset();
    const char* names[] = {"log", "log.1", "log.2", "log.3"};
    for (size_t i = 0; i < c.files.size(); ++i) {
      EXPECT_EQ(Contents(Path(names[i])), c.files[i]) << names[i];
      // The cases share the same names, and Open appends, so leftovers would spill into the next
      // case.
      unlink(Path(names[i]).c_str());
    }
  }
}

TEST_F(OutputFileTest, ReopenStartsANewFileAfterTheOldOneWasMoved) {
  std::string error;
  auto out = OutputFile::Open(Path("log"), Rotation{}, &error);
  ASSERT_NE(out, nullptr) << error;
  size_t done = 0;
  WriteRecords(out.get(), {"before\n"}, &done, &error);
  // A rename does not touch an open descriptor, so the next write still lands in the moved file
  // until Reopen opens the path again.
  ASSERT_EQ(rename(Path("log").c_str(), Path("log.moved").c_str()), 0);
  WriteRecords(out.get(), {"still old\n"}, &done, &error);
  ASSERT_TRUE(out->Reopen(&error)) << error;
  WriteRecords(out.get(), {"after\n"}, &done, &error);
  EXPECT_EQ(Contents(Path("log.moved")), "before\nstill old\n");
  EXPECT_EQ(Contents(Path("log")), "after\n");
}

TEST_F(OutputFileTest, OpenAndWriteFailuresSayWhatAndWhy) {
  std::string error;
  EXPECT_EQ(OutputFile::Open(Path("no/such/dir/log"), Rotation{}, &error), nullptr);
  EXPECT_NE(error.find("cannot open " + Path("no/such/dir/log") + ": No such file"),
            std::string::npos)
      << error;

  // Opening /dev/full succeeds; it is each write that fails, with ENOSPC.
  auto full = OutputFile::Open("/dev/full", Rotation{}, &error);
  ASSERT_NE(full, nullptr) << error;
  // Starts at 7 so that the 0 below must have been set by Write.
  size_t done = 7;
  EXPECT_EQ(WriteRecords(full.get(), {"x", "y"}, &done, &error), OutputFile::Status::kError);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(error, "cannot write to /dev/full: No space left on device");
}

TEST_F(OutputFileTest, TellsAClosedReaderAndEndsABlockedWriteWhenAbandoned) {
  // Held open but never read, so the pipe fills and stays full.
  int reader = scratch_.MakeFifoReader("fifo");
  ASSERT_GE(reader, 0);
  std::string error;
  auto out = OutputFile::Open(Path("fifo"), Rotation{}, &error);
  ASSERT_NE(out, nullptr) << error;

  // Far more than a pipe holds: the write waits until abandoned.
  std::string big(4 << 20, 'x');
  // Abandon has to come from another thread, since this one is stuck in Write. The 50 ms give the
  // write time to fill the pipe first.
  std::thread abandon([&out] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    out->Abandon();
  });
  size_t done = 0;
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(out->Write(big, {big.size()}, &done, &error), OutputFile::Status::kAbandoned);
  abandon.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // Part of the record may be in the pipe, but only whole records count.
  EXPECT_EQ(done, 0u);

  close(reader);
  // By default, writing to a pipe without a reader raises SIGPIPE, which would kill the test
  // process before Write could return a status.
  signal(SIGPIPE, SIG_IGN);  // as the tool does
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  close(pipe_fds[0]);
  // A pipe without a reader, through /proc as OutputFile reaches stdout.
  int saved = dup(STDOUT_FILENO);
  ASSERT_GE(dup2(pipe_fds[1], STDOUT_FILENO), 0);
  close(pipe_fds[1]);
  {
    // Created only after dup2, so that the stdout it finds is the broken pipe; the scope ends it
    // before the real one is restored.
    auto to_stdout = OutputFile::ForStdout();
    EXPECT_EQ(to_stdout->Write("abc", {3}, &done, &error), OutputFile::Status::kClosed);
  }
  dup2(saved, STDOUT_FILENO);
  close(saved);
}

}  // namespace
}  // namespace tools
}  // namespace kesp
}  // namespace qelto
