// The IPv4 addresses of this host's interfaces, as the system lists them.
#ifndef KESP_RECEIVER_KESP_RECEIVER_HOST_INTERFACES_H_
#define KESP_RECEIVER_KESP_RECEIVER_HOST_INTERFACES_H_

#include <string>
#include <vector>

namespace qelto {
namespace kesp {
namespace kesp_receiver {

struct InterfaceAddress {
  std::string interface;  // the interface's name
  unsigned flags = 0;     // its IFF_ flags
  std::string ip;         // dotted text
};

// Every IPv4 address of every interface, in the order getifaddrs returns
// them; empty when the list cannot be read.
std::vector<InterfaceAddress> HostInterfaceAddresses();

}  // namespace kesp_receiver
}  // namespace kesp
}  // namespace qelto

#endif  // KESP_RECEIVER_KESP_RECEIVER_HOST_INTERFACES_H_
