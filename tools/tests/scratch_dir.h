// A scratch directory for the tools' unit tests, removed with everything in
// it when the object goes.
#ifndef KESP_RECEIVER_TOOLS_TESTS_SCRATCH_DIR_H_
#define KESP_RECEIVER_TOOLS_TESTS_SCRATCH_DIR_H_

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace qelto {
namespace kesp {
namespace tools {

class ScratchDir {
 public:
  ScratchDir() {
    char pattern[] = "/tmp/kesp_tools_test.XXXXXX";
    if (mkdtemp(pattern) != nullptr) dir_ = pattern;
    EXPECT_FALSE(dir_.empty()) << "no scratch directory";
  }
  ~ScratchDir() {
    if (dir_.empty()) return;
    std::string command = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Makes the FIFO `name` and opens its read end without blocking, so that
  // a writer can open it; -1 on failure.  The caller closes it.
  int MakeFifoReader(const std::string& name) const {
    if (mkfifo(Path(name).c_str(), 0600) != 0) return -1;
    return open(Path(name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }

 private:
  std::string dir_;
};

}  // namespace tools
}  // namespace kesp
}  // namespace qelto

#endif  // KESP_RECEIVER_TOOLS_TESTS_SCRATCH_DIR_H_
