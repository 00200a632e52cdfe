/*
 * Works out whether packets sent to a host address arrive as IP fragments under weak reassembly
 * settings, and puts the finding into one line of text. ReadFragmentSettings collects the figures
 * from the system and FragmentAdvice judges them without touching it. Apart from these,
 * ReadReassemblyFailures feeds the text of /proc/net/snmp to ParseReassemblyFailures. A failed
 * read shows only as -1, 0 or empty text.
 */
#include "kesp_receiver/fragment_check.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "kesp_receiver/host_interfaces.h"

namespace qelto {
namespace kesp {
namespace kesp_receiver {
namespace {

int64_t ReadNumber(const char* path) {
  std::ifstream file(path);
  int64_t value = -1;
  // A failed parse can store 0 in value, which would pass for a real setting, so failure returns
  // -1 itself.
  if (!(file >> value)) return -1;
  return value;
}

std::string InterfaceOf(const std::string& ip) {
  for (const InterfaceAddress& address : HostInterfaceAddresses()) {
    if (address.ip == ip) return address.interface;
  }
  return "";
}

int MtuOf(const std::string& interface) {
  // The socket is only a handle for the ioctl; nothing is sent on it.
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return 0;
  ifreq request{};
  // The zeroed request and the limit of IFNAMSIZ - 1 keep the name zero-terminated.
  std::strncpy(request.ifr_name, interface.c_str(), IFNAMSIZ - 1);
  const int mtu = ioctl(fd, SIOCGIFMTU, &request) == 0 ? request.ifr_mtu : 0;
  close(fd);
  return mtu;
}

}  // namespace

FragmentSettings ReadFragmentSettings(const std::string& ip) {
  FragmentSettings settings;
  settings.interface = InterfaceOf(ip);
  if (!settings.interface.empty()) settings.mtu = MtuOf(settings.interface);
  settings.ipfrag_time = ReadNumber("/proc/sys/net/ipv4/ipfrag_time");
  settings.ipfrag_high_thresh = ReadNumber("/proc/sys/net/ipv4/ipfrag_high_thresh");
  return settings;
}

std::string FragmentAdvice(const FragmentSettings& settings, int packet_bytes, int header_bytes) {
  // With MTU 1500, 1472 bytes plus 28 of headers just fit; 1473 would be fragmented.
  if (settings.mtu <= 0 || packet_bytes + kIpUdpHeaderBytes <= settings.mtu) return "";
  if (settings.ipfrag_time < 0 || settings.ipfrag_high_thresh < 0) return "";
  // Both settings must be good: a short time with a small threshold still gets the advice.
  if (settings.ipfrag_time <= kGoodIpfragTime &&
      settings.ipfrag_high_thresh >= kGoodIpfragHighThresh) {
    return "";
  }
  // The last figure is the largest slice that avoids fragments: MTU 1500 with a 60-byte header
  // gives 1500 - 28 - 60 = 1412.
  return fmt::format(
      "warning: interface {} has MTU {}, so packets of {} bytes arrive as IP fragments, and "
      "with net.ipv4.ipfrag_time {} and net.ipv4.ipfrag_high_thresh {} a little frame loss "
      "loses most large records; set net.ipv4.ipfrag_time={} and "
      "net.ipv4.ipfrag_high_thresh={}, or have senders cut packets within the MTU "
      "(kesp-send --slice-size {})",
      settings.interface, settings.mtu, packet_bytes, settings.ipfrag_time,
      settings.ipfrag_high_thresh, kGoodIpfragTime, kGoodIpfragHighThresh,
      settings.mtu - kIpUdpHeaderBytes - header_bytes);
}

uint64_t ParseReassemblyFailures(const std::string& snmp) {
  // Two "Ip:" lines: the names, then the values in the same order.
  std::istringstream lines(snmp);
  std::string line;
  std::vector<std::string> names;
  while (std::getline(lines, line)) {
    if (line.compare(0, 3, "Ip:") != 0) continue;
    std::istringstream fields(line.substr(3));
    std::vector<std::string> row;
    for (std::string field; fields >> field;) row.push_back(field);
    if (names.empty()) {
      names = row;
      continue;
    }
    // The shorter row bounds the search, so a truncated values line ends in 0.
    for (size_t i = 0; i < names.size() && i < row.size(); ++i) {
      if (names[i] == "ReasmFails") return std::strtoull(row[i].c_str(), nullptr, 10);
    }
    return 0;
  }
  return 0;
}

uint64_t ReadReassemblyFailures() {
  std::ifstream file("/proc/net/snmp");
  std::stringstream text;
  // An unopened file leaves the text empty, which parses to 0.
  text << file.rdbuf();
  return ParseReassemblyFailures(text.str());
}

}  // namespace kesp_receiver
}  // namespace kesp
}  // namespace qelto
