/*
 * Sets up and detects a network namespace cut off from the host, so that socket tests stay on the
 * loopback. EnterPrivateNetworkNamespace leaves its result in entered_private_namespace;
 * InPrivateNetworkNamespace looks at that flag first, then at the interfaces and /proc.
 * LoopbackAddress asks the latter before it touches an interface. The counting helpers at the end
 * stand apart and only list directories under /proc/self.
 */
#include "support/private_network.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace qelto {
namespace kesp {
namespace testing {
namespace {

size_t CountEntries(const char* path) {
  DIR* dir = opendir(path);
  if (dir == nullptr) return 0;
  size_t count = 0;
  while (dirent* entry = readdir(dir)) {
    // Leaves out "." and "..", which readdir returns too; descriptors and threads are listed by
    // number.
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

bool entered_private_namespace = false;

// A fresh namespace holds the loopback interface alone; any other interface
// could lead to a real network.
bool OnlyLoopback() {
  struct if_nameindex* interfaces = if_nameindex();
  // Unknown interfaces count as a possible real network.
  if (interfaces == nullptr) return false;
  bool only_loopback = true;
  for (struct if_nameindex* i = interfaces; i->if_index != 0; ++i) {
    if (std::strcmp(i->if_name, "lo") != 0) only_loopback = false;
  }
  if_freenameindex(interfaces);
  return only_loopback;
}

}  // namespace

bool InPrivateNetworkNamespace() {
  if (entered_private_namespace || OnlyLoopback()) return true;
  struct stat own {};
  struct stat init {};
  // Device and inode together identify a namespace. Looking at PID 1's entry takes privilege, and
  // a refusal is answered with "not private".
  if (stat("/proc/self/ns/net", &own) != 0 || stat("/proc/1/ns/net", &init) != 0) return false;
  return own.st_ino != init.st_ino || own.st_dev != init.st_dev;
}

bool EnterPrivateNetworkNamespace() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  bool ok = true;

  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  // The flags are read first so that the two bits added below leave the others as they are.
  // Chaining through `ok` skips the later ioctls after a failure but still reaches close().
  ok = ok && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_MULTICAST;
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;

  rtentry route{};
  auto set_address = [](sockaddr* target, const char* text) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, text, &address.sin_addr);
    std::memcpy(target, &address, sizeof(address));
  };
  set_address(&route.rt_dst, "224.0.0.0");
  set_address(&route.rt_genmask, "240.0.0.0");
  route.rt_flags = RTF_UP;
  char device[] = "lo";
  route.rt_dev = device;
  ok = ok && ioctl(fd, SIOCADDRT, &route) == 0;
  close(fd);
  entered_private_namespace = ok;
  return ok;
}

// label_ keeps the pointer alone, so the text must live as long as the object, as a string literal
// does.
LoopbackAddress::LoopbackAddress(const char* label, const char* ip) : label_(label) {
  // Elsewhere ok_ stays false, and the destructor then leaves the interfaces alone as well.
  if (!InPrivateNetworkNamespace()) return;
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return;
  ifreq request{};
  std::strncpy(request.ifr_name, label, IFNAMSIZ - 1);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &address.sin_addr);
  std::memcpy(&request.ifr_addr, &address, sizeof(address));
  ok_ = ioctl(fd, SIOCSIFADDR, &request) == 0;
  close(fd);
}

LoopbackAddress::~LoopbackAddress() {
  if (!ok_) return;
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return;
  // Taking an alias down removes its address.
  ifreq request{};
  std::strncpy(request.ifr_name, label_, IFNAMSIZ - 1);
  if (ioctl(fd, SIOCGIFFLAGS, &request) == 0) {
    request.ifr_flags = static_cast<short>(request.ifr_flags & ~IFF_UP);
    ioctl(fd, SIOCSIFFLAGS, &request);
  }
  close(fd);
}

bool GroupSendsCarryTheirSource() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  in_addr loopback{};
  loopback.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof(loopback)) == 0;
  close(fd);
  return ok;
}

// Both counts leave out the descriptor opendir itself holds.
size_t CountOpenFds() { return CountEntries("/proc/self/fd") - 1; }

size_t CountThreads() { return CountEntries("/proc/self/task"); }

}  // namespace testing
}  // namespace kesp
}  // namespace qelto
