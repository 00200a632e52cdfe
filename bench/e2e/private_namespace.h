// The benchmark programs open sockets and blast datagrams; they refuse to
// do so anywhere but in a network namespace of their own.
#ifndef KESP_RECEIVER_BENCH_E2E_PRIVATE_NAMESPACE_H_
#define KESP_RECEIVER_BENCH_E2E_PRIVATE_NAMESPACE_H_

#include <net/if.h>

#include <cstring>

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

}  // namespace bench
}  // namespace kesp
}  // namespace qelto

#endif  // KESP_RECEIVER_BENCH_E2E_PRIVATE_NAMESPACE_H_
