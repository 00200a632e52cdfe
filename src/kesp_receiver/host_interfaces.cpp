/*
 * Walks the list getifaddrs allocates and copies each IPv4 entry out of it, so the result outlives
 * the list.
 */
#include "kesp_receiver/host_interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace qelto {
namespace kesp {
namespace kesp_receiver {

std::vector<InterfaceAddress> HostInterfaceAddresses() {
  std::vector<InterfaceAddress> addresses;
  ifaddrs* interfaces = nullptr;
  if (getifaddrs(&interfaces) != 0) return addresses;
  for (const ifaddrs* entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
    // An interface may have no address at all, so the null test must come before the family is
    // read.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    sockaddr_in address{};
    std::memcpy(&address, entry->ifa_addr, sizeof(address));
    char text[INET_ADDRSTRLEN] = {};
    // An address that cannot be turned into text is skipped; the rest are still listed.
    if (inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text)) == nullptr) continue;
    addresses.push_back(InterfaceAddress{entry->ifa_name, entry->ifa_flags, text});
  }
  freeifaddrs(interfaces);
  return addresses;
}

}  // namespace kesp_receiver
}  // namespace kesp
}  // namespace qelto
