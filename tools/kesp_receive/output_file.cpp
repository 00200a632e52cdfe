/*
 * Sends batches of records to a file or to standard output, keeping the descriptor and the count
 * of bytes in the current file in step. Write cuts a batch into runs of whole records that fit the
 * size limit, has WriteBytes push out each run, and calls Rotate between runs. Rotate and Reopen
 * both end in OpenPath, which sets the descriptor and the count anew. Pipes and sockets are made
 * non-blocking so that a waiting write can notice Abandon, whose flag is never cleared.
 */
#include "kesp_receive/output_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qelto {
namespace kesp {
namespace tools {

namespace {

// How long a write waits for room before it looks at Abandon again.
constexpr int kPollStepMs = 50;
// Larger writes gain nothing: the kernel copies each piece while it is still
// in the processor's cache.
constexpr size_t kMaxWriteBytes = 64 << 10;

std::string ErrnoText(int error) { return std::strerror(error); }

}  // namespace

// name_ reads path_, not the moved-from parameter, so path_ must stay declared before name_.
OutputFile::OutputFile(int fd, bool owned, std::string path, Rotation rotation)
    : fd_(fd),
      owned_(owned),
      path_(std::move(path)),
      name_(path_.empty() ? "standard output" : path_),
      rotation_(rotation) {}

OutputFile::~OutputFile() {
  // The flags belong to the open file description, which other processes may share, so they are
  // put back. -1 means nothing was changed.
  if (restore_flags_ >= 0) fcntl(fd_, F_SETFL, restore_flags_);
  if (owned_ && fd_ >= 0) close(fd_);
}

std::unique_ptr<OutputFile> OutputFile::ForStdout() {
  std::unique_ptr<OutputFile> out(new OutputFile(STDOUT_FILENO, false, "", Rotation{}));
  struct stat st = {};
  if (fstat(STDOUT_FILENO, &st) != 0) return out;
  if (S_ISFIFO(st.st_mode)) {
    // Opening the pipe again gives a description of our own, whose
    // non-blocking flag nobody else sharing standard output sees.
    int fd = open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    // On failure the code below switches the shared descriptor instead and remembers its old
    // flags.
    if (fd >= 0) {
      out->fd_ = fd;
      out->owned_ = true;
      return out;
    }
  }
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
    int flags = fcntl(STDOUT_FILENO, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) == 0 &&
        fcntl(STDOUT_FILENO, F_SETFL, flags | O_NONBLOCK) == 0) {
      out->restore_flags_ = flags;
    }
  }
  return out;
}

std::unique_ptr<OutputFile> OutputFile::Open(const std::string& path, Rotation rotation,
                                             std::string* error) {
  std::unique_ptr<OutputFile> out(new OutputFile(-1, true, path, rotation));
  if (!out->OpenPath(error)) return nullptr;
  return out;
}

bool OutputFile::OpenPath(std::string* error) {
  int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = "cannot open " + path_ + ": " + ErrnoText(errno);
    return false;
  }
  struct stat st = {};
  if (fstat(fd, &st) == 0) {
    // Appending starts at the existing length, so old contents count towards the limit.
    size_ = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
      int flags = fcntl(fd, F_GETFL);
      // Set only after opening, because open with O_NONBLOCK fails on a pipe that has no reader
      // yet.
      if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
  }
  fd_ = fd;
  return true;
}

bool OutputFile::Reopen(std::string* error) {
  if (path_.empty()) return true;
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  return OpenPath(error);
}

bool OutputFile::Rotate(std::string* error) {
  close(fd_);
  fd_ = -1;
  // Oldest first, so that no rename overwrites a file still to be moved.
  if (rotation_.keep == 0) {
    unlink(path_.c_str());
  } else {
    unlink((path_ + "." + std::to_string(rotation_.keep)).c_str());
    // With keep = 3: .2 becomes .3, then .1 becomes .2. With keep = 1 the loop does not run.
    // Missing numbers are harmless, as these results are ignored.
    for (uint64_t k = rotation_.keep - 1; k >= 1; --k) {
      rename((path_ + "." + std::to_string(k)).c_str(),
             (path_ + "." + std::to_string(k + 1)).c_str());
    }
    if (rename(path_.c_str(), (path_ + ".1").c_str()) != 0 && errno != ENOENT) {
      *error = "cannot rotate " + path_ + ": " + ErrnoText(errno);
      // Go on writing to the same file rather than lose records.
    }
  }
  return OpenPath(error);
}

OutputFile::Status OutputFile::WriteBytes(const char* data, size_t len, std::string* error) {
  while (len > 0) {
    ssize_t n = write(fd_, data, std::min(len, kMaxWriteBytes));
    if (n >= 0) {
      data += n;
      len -= static_cast<size_t>(n);
      size_ += static_cast<uint64_t>(n);
      continue;
    }
    int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      pollfd entry = {fd_, POLLOUT, 0};
      while (!abandoned_.load()) {
        // 0 is a timeout and leads to another look at the flag. Room, a hangup or an interrupted
        // poll all go back to write, which reports the actual state.
        int ready = poll(&entry, 1, kPollStepMs);
        if (ready != 0) break;
      }
      if (abandoned_.load()) return Status::kAbandoned;
      continue;
    }
    // EPIPE is seen only when SIGPIPE does not end the process first.
    if (err == EPIPE || err == ECONNRESET) return Status::kClosed;
    *error = "cannot write to " + name_ + ": " + ErrnoText(err);
    return Status::kError;
  }
  return Status::kOk;
}

OutputFile::Status OutputFile::Write(const std::string& data, const std::vector<size_t>& ends,
                                     size_t* records_done, std::string* error) {
  *records_done = 0;
  if (fd_ < 0) {
    *error = "cannot write to " + name_ + ": it is not open";
    return Status::kError;
  }
  size_t start = 0;
  size_t first = 0;
  while (first < ends.size()) {
    size_t last = ends.size();  // one past the records for this file
    if (rotation_.max_bytes != 0) {
      // With max_bytes = 100, size_ = 60 and ends {30, 50, 90}, the first record fits (90) and the
      // second does not (110). The next pass rotates, and the other two go into the new file.
      last = first;
      while (last < ends.size() && size_ + (ends[last] - start) <= rotation_.max_bytes) ++last;
      if (last == first) {
        if (size_ > 0) {
          if (!Rotate(error)) return Status::kError;
          continue;
        }
        last = first + 1;  // a record larger than a whole file
      }
    }
    const uint64_t size_before = size_;
    Status status = WriteBytes(data.data() + start, ends[last - 1] - start, error);
    if (status != Status::kOk) {
      // size_ also counts partial writes, so the difference shows how far this run got. With start
      // 0, ends {30, 50, 90} and 55 bytes written, two records are done; the third is cut short
      // and not counted.
      const size_t written = static_cast<size_t>(size_ - size_before);
      while (first < last && ends[first] - start <= written) ++first;
      *records_done = first;
      return status;
    }
    start = ends[last - 1];
    first = last;
    *records_done = first;
  }
  return Status::kOk;
}

}  // namespace tools
}  // namespace kesp
}  // namespace qelto
