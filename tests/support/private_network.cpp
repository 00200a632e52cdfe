#include "support/private_network.h"

#include <dirent.h>
#include <sys/stat.h>

namespace qelto {
namespace kesp {
namespace testing {
namespace {

size_t CountEntries(const char* path) {
  DIR* dir = opendir(path);
  if (dir == nullptr) return 0;
  size_t count = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

}  // namespace

bool InPrivateNetworkNamespace() {
  struct stat own {};
  struct stat init {};
  if (stat("/proc/self/ns/net", &own) != 0 || stat("/proc/1/ns/net", &init) != 0) return false;
  return own.st_ino != init.st_ino || own.st_dev != init.st_dev;
}

// Both counts leave out the descriptor opendir itself holds.
size_t CountOpenFds() { return CountEntries("/proc/self/fd") - 1; }

size_t CountThreads() { return CountEntries("/proc/self/task"); }

}  // namespace testing
}  // namespace kesp
}  // namespace qelto
