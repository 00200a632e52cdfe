// Where kesp-receive's output goes: standard output, or a file opened for
// appending that can be reopened (after logrotate moved it away) and that
// rotates by itself when it reaches a size.
#ifndef KESP_RECEIVER_TOOLS_KESP_RECEIVE_OUTPUT_FILE_H_
#define KESP_RECEIVER_TOOLS_KESP_RECEIVE_OUTPUT_FILE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qelto {
namespace kesp {
namespace tools {

// Rotation by size, as `PATH` -> `PATH.1` -> ... -> `PATH.<keep>`; the
// oldest beyond `keep` is removed.
struct Rotation {
  uint64_t max_bytes = 0;  // 0: the file never rotates
  uint64_t keep = 5;       // 0: the full file is removed, nothing is kept
};

// Threads: Write, Reopen and the destructor run on one thread (the
// writer's); Abandon may be called from any other.
class OutputFile {
 public:
  enum class Status {
    kOk,
    kClosed,     // the reader of a pipe or socket went away
    kError,      // a write failed; `error` says how
    kAbandoned,  // Abandon() ended a write that had to wait
  };

  // Standard output, which this object never closes.  A pipe or a socket
  // is written without blocking, so that Abandon can end a write that
  // waits for a reader.
  static std::unique_ptr<OutputFile> ForStdout();

  // `path`, created (mode 0644 less the umask) when missing, appended to
  // otherwise.  Null, with the reason in `error`, when it cannot be opened.
  static std::unique_ptr<OutputFile> Open(const std::string& path, Rotation rotation,
                                          std::string* error);

  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Writes the records in `data`, whose ends lie at the ascending offsets
  // `ends` (the last one is the size of `data`).  Rotation happens between
  // two records only, so no record is ever split across files; a record
  // larger than the limit gets a file of its own.  `*records_done` is the
  // number of records written whole, also when the result is not kOk.
  Status Write(const std::string& data, const std::vector<size_t>& ends, size_t* records_done,
               std::string* error);

  // Closes the file and opens `path` again (standard output stays).  False,
  // with the reason, when it cannot be opened; writes then fail until a
  // later Reopen succeeds.
  bool Reopen(std::string* error);

  // What the output is, for messages: the path or "standard output".
  const std::string& name() const { return name_; }

  // Makes a write that waits for room give up with kAbandoned, within
  // about 50 ms.  Safe from any thread.
  void Abandon() { abandoned_.store(true); }

 private:
  OutputFile(int fd, bool owned, std::string path, Rotation rotation);

  bool OpenPath(std::string* error);
  bool Rotate(std::string* error);
  Status WriteBytes(const char* data, size_t len, std::string* error);

  int fd_;
  bool owned_;
  // Flags of a shared descriptor changed to non-blocking, to restore.
  int restore_flags_ = -1;
  const std::string path_;  // empty for standard output
  const std::string name_;
  const Rotation rotation_;
  uint64_t size_ = 0;  // bytes in the current file, for rotation
  std::atomic<bool> abandoned_{false};
};

}  // namespace tools
}  // namespace kesp
}  // namespace qelto

#endif  // KESP_RECEIVER_TOOLS_KESP_RECEIVE_OUTPUT_FILE_H_
