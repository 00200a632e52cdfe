// The benchmark programs open sockets and blast datagrams; they refuse to
// do so anywhere but in a network namespace of their own.
#ifndef KESP_RECEIVER_BENCH_E2E_PRIVATE_NAMESPACE_H_
#define KESP_RECEIVER_BENCH_E2E_PRIVATE_NAMESPACE_H_

#include <net/if.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace qelto {
namespace kesp {
namespace bench {

// True when the loopback interface is the only one this process sees: the
// state of a fresh network namespace, from which nothing can reach a real
// network.
inline bool InPrivateNetworkNamespace() {
  struct if_nameindex* interfaces = if_nameindex();
  if (interfaces == nullptr) return false;
  bool only_loopback = true;
  for (struct if_nameindex* i = interfaces; i->if_index != 0; ++i) {
    if (std::strcmp(i->if_name, "lo") != 0) only_loopback = false;
  }
  if_freenameindex(interfaces);
  return only_loopback;
}

// The environment variable through which a run on a LAN of namespaces
// (scripts/hostile --lan) names the namespace it was started in, as a
// process's /proc/PID/ns/net: its hosts have more than loopback, but none
// of them may be that namespace.
constexpr char kOutsideNamespaceVariable[] = "KESP_BENCH_OUTSIDE_NETNS";

// Whether the network namespace at `path` is another than the one named by
// kOutsideNamespaceVariable (which must be set and readable) and than
// process 1's, where that can be read.
inline bool OtherThanOutsideNamespace(const std::string& path) {
  const char* outside = std::getenv(kOutsideNamespaceVariable);
  struct stat ours {};
  struct stat theirs {};
  if (outside == nullptr || stat(path.c_str(), &ours) != 0 || stat(outside, &theirs) != 0) {
    return false;
  }
  if (ours.st_ino == theirs.st_ino && ours.st_dev == theirs.st_dev) return false;
  if (stat("/proc/1/ns/net", &theirs) == 0 && ours.st_ino == theirs.st_ino &&
      ours.st_dev == theirs.st_dev) {
    return false;
  }
  return true;
}

// A private namespace of loopback alone, or a host of a LAN run's own.
inline bool InPrivateOrLanNamespace() {
  return InPrivateNetworkNamespace() || OtherThanOutsideNamespace("/proc/thread-self/ns/net");
}

}  // namespace bench
}  // namespace kesp
}  // namespace qelto

#endif  // KESP_RECEIVER_BENCH_E2E_PRIVATE_NAMESPACE_H_
