// Whether senders' packets reach this host as IP fragments, and whether the
// system's reassembly settings lose them when a frame is lost.
//
// A 40000-byte packet on a 1500-byte MTU travels as some 28 fragments; one
// lost fragment loses the packet, and its incomplete queue holds
// reassembly memory for net.ipv4.ipfrag_time seconds, out of
// net.ipv4.ipfrag_high_thresh bytes for all queues.  With the kernel's
// defaults (30 s, 4 MiB) a little loss, or a trickle of junk fragments,
// fills that memory and most large records are lost.
#ifndef KESP_RECEIVER_KESP_RECEIVER_FRAGMENT_CHECK_H_
#define KESP_RECEIVER_KESP_RECEIVER_FRAGMENT_CHECK_H_

#include <cstdint>
#include <string>

namespace qelto {
namespace kesp {
namespace kesp_receiver {

struct FragmentSettings {
  std::string interface;            // the interface that carries the address
  int mtu = 0;                      // its MTU; 0 when unknown
  int64_t ipfrag_time = -1;         // seconds; -1 when unknown
  int64_t ipfrag_high_thresh = -1;  // bytes; -1 when unknown
};

// Settings at which fragmented packets survive loss well: queues given up
// within kGoodIpfragTime seconds, kGoodIpfragHighThresh bytes for them.
constexpr int64_t kGoodIpfragTime = 1;
constexpr int64_t kGoodIpfragHighThresh = 64 << 20;
// IPv4 and UDP headers in front of a packet.
constexpr int kIpUdpHeaderBytes = 28;

// The interface that carries `ip` on this host, its MTU, and the network
// namespace's reassembly settings (from /proc/sys/net/ipv4); what cannot be
// read stays unknown.
FragmentSettings ReadFragmentSettings(const std::string& ip);

// One line of advice when packets of `packet_bytes` (UDP payload, of which
// `header_bytes` go before the slice) exceed the MTU and the reassembly
// settings are weaker than the good ones above; empty when there is nothing
// to say or not enough is known.
std::string FragmentAdvice(const FragmentSettings& settings, int packet_bytes, int header_bytes);

// The system's count of failed IPv4 reassemblies (ReasmFails of
// /proc/net/snmp): for the whole network namespace, every process's
// traffic included.  0 when it cannot be read.
uint64_t ReadReassemblyFailures();
// The same from the text of /proc/net/snmp; 0 when it has no such figure.
uint64_t ParseReassemblyFailures(const std::string& snmp);

}  // namespace kesp_receiver
}  // namespace kesp
}  // namespace qelto

#endif  // KESP_RECEIVER_KESP_RECEIVER_FRAGMENT_CHECK_H_
