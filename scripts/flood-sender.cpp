// flood-sender: the hostile host of scripts/flood.  Sends, as fast as the
// path takes them, first packets of two-packet payloads under a new uuid
// each, mixed with malformed datagrams of every kind the parser refuses, to
// a receiver's group address and unicast port; counts the retransmission
// requests that the forged packets draw to its own reply port.  Stops after
// --seconds or --max-datagrams, whichever comes first.
//
//   flood-sender --group 224.0.0.88:18888 --unicast 10.78.0.2:18900
//                --reply 10.78.0.1:19999 --seconds 60
//
// Runs only in a network namespace whose interfaces are the loopback and
// interfaces named "flood*" (the ones scripts/flood makes).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sink/raw_socket/malformed_datagrams.h"
#include "sink/raw_socket/protocol/raw_socket_format.h"
#include "sink/raw_socket/protocol/raw_socket_protocol.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace wire = qelto::kesp::raw_socket_format;

constexpr size_t kBatch = 64;
constexpr char kDomain[] = "default";

struct Options {
  sockaddr_in group{};
  sockaddr_in unicast{};
  sockaddr_in reply{};
  double seconds = 60;
  uint64_t max_datagrams = 2000000000;
  unsigned malformed_every = 2;  // one datagram in this many is malformed
  size_t slice = 16;             // payload bytes of each forged first packet
};

bool ParseAddress(const std::string& text, sockaddr_in* address) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  address->sin_family = AF_INET;
  address->sin_port = htons(static_cast<uint16_t>(std::atoi(text.c_str() + colon + 1)));
  return inet_pton(AF_INET, text.substr(0, colon).c_str(), &address->sin_addr) == 1;
}

bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string value = argv[i + 1];
    bool ok = true;
    if (name == "--group") {
      ok = ParseAddress(value, &options->group);
    } else if (name == "--unicast") {
      ok = ParseAddress(value, &options->unicast);
    } else if (name == "--reply") {
      ok = ParseAddress(value, &options->reply);
    } else if (name == "--seconds") {
      options->seconds = std::atof(value.c_str());
      ok = options->seconds > 0 && options->seconds <= 600;
    } else if (name == "--max-datagrams") {
      options->max_datagrams = std::strtoull(value.c_str(), nullptr, 10);
    } else if (name == "--malformed-every") {
      options->malformed_every = static_cast<unsigned>(std::atoi(value.c_str()));
    } else if (name == "--slice") {
      options->slice = static_cast<size_t>(std::atoi(value.c_str()));
      ok = options->slice <= 40000;
    } else {
      ok = false;
    }
    if (!ok) {
      fprintf(stderr, "flood-sender: bad option %s %s\n", name.c_str(), value.c_str());
      return false;
    }
  }
  return options->group.sin_port != 0 && options->unicast.sin_port != 0 &&
         options->reply.sin_port != 0;
}

// True when every interface but the loopback is one of scripts/flood's.
bool InFloodNamespace() {
  std::ifstream dev("/proc/net/dev");
  std::string line;
  for (int n = 0; std::getline(dev, line); ++n) {
    if (n < 2) continue;
    std::istringstream fields(line);
    std::string name;
    fields >> name;
    if (!name.empty() && name.back() == ':') name.pop_back();
    if (name != "lo" && name.compare(0, 5, "flood") != 0) return false;
  }
  return true;
}

// The first packet of a two-packet payload naming `reply` for requests;
// its uuid is rewritten for every datagram.
std::string FirstPacketTemplate(const Options& options) {
  std::string slice(options.slice, 'f');
  auto record = std::make_shared<qelto::kesp::RawSocketNormalData>();
  record->uuid = "00000000-0000-4000-8000-000000000000";
  record->domain_name = kDomain;
  char ip[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &options.reply.sin_addr, ip, sizeof(ip));
  record->ip = ip;
  record->port = ntohs(options.reply.sin_port);
  record->pack_num = 2;
  record->data = &slice[0];
  record->data_len = static_cast<uint16_t>(slice.size());
  qelto::kesp::RawSocketProtocol().BuildNormalData(record);
  return std::string(record->raw_data->data.get(), static_cast<size_t>(record->raw_data->len));
}

// Writes `n` as the last 12 hexadecimal digits of the packet's uuid.
void StampUuid(uint64_t n, char* packet) {
  static const char kDigits[] = "0123456789abcdef";
  char* last = packet + wire::kUuidOffset + wire::kUuidSize - 1;
  for (int i = 0; i < 12; ++i, n >>= 4) *last-- = kDigits[n & 0xF];
}

// Counts what arrives at the reply port until `stop`.
void Sink(int fd, const std::atomic<bool>* stop, std::atomic<uint64_t>* datagrams,
          std::atomic<uint64_t>* bytes) {
  std::vector<char> buffer(65536);
  while (!stop->load()) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 100) != 1) continue;
    for (;;) {
      const ssize_t n = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n < 0) break;
      datagrams->fetch_add(1);
      bytes->fetch_add(static_cast<uint64_t>(n));
    }
  }
}

int Run(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    fprintf(stderr,
            "usage: flood-sender --group IP:PORT --unicast IP:PORT --reply IP:PORT "
            "[--seconds S] [--max-datagrams N] [--malformed-every K] [--slice BYTES]\n");
    return 2;
  }
  if (!InFloodNamespace()) {
    fprintf(stderr, "flood-sender: not in scripts/flood's network namespace; refusing\n");
    return 1;
  }
  const int out = socket(AF_INET, SOCK_DGRAM, 0);
  const int sink = socket(AF_INET, SOCK_DGRAM, 0);
  if (out < 0 || sink < 0 ||
      bind(sink, reinterpret_cast<const sockaddr*>(&options.reply), sizeof(options.reply)) != 0) {
    perror("flood-sender: socket");
    return 1;
  }
  int big = 1 << 22;
  setsockopt(out, SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
  // The flood is for the receiver, not for the sender beside this program.
  int loop = 0;
  setsockopt(out, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop));
  setsockopt(sink, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));

  std::string first = FirstPacketTemplate(options);
  const std::vector<qelto::kesp::testing::MalformedDatagram> malformed =
      qelto::kesp::testing::MalformedDatagrams();

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> request_datagrams{0};
  std::atomic<uint64_t> request_bytes{0};
  std::thread sink_thread(Sink, sink, &stop, &request_datagrams, &request_bytes);

  // One batch: each datagram its own copy of the first packet (stamped) or
  // a malformed one, to the group and the unicast port in turn.
  std::vector<std::string> firsts(kBatch, first);
  std::vector<iovec> vectors(kBatch);
  std::vector<mmsghdr> messages(kBatch);
  std::vector<bool> is_first(kBatch);
  uint64_t sent = 0;
  uint64_t sent_first = 0;
  uint64_t sent_bytes = 0;
  uint64_t uuid = 0;
  size_t next_malformed = 0;
  const Clock::time_point start = Clock::now();
  const Clock::time_point end = start + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(options.seconds));
  Clock::time_point next_report = start + std::chrono::seconds(1);
  uint64_t sent_at_report = 0;
  while (sent < options.max_datagrams) {
    const Clock::time_point now = Clock::now();
    if (now >= end) break;
    if (now >= next_report) {
      printf("flood %5.1f s: %" PRIu64 " datagrams/s, requests received %" PRIu64 " (%" PRIu64
             " bytes)\n",
             std::chrono::duration<double>(now - start).count(), sent - sent_at_report,
             request_datagrams.load(), request_bytes.load());
      fflush(stdout);
      sent_at_report = sent;
      next_report += std::chrono::seconds(1);
    }
    for (size_t i = 0; i < kBatch; ++i) {
      const std::string* bytes = nullptr;
      is_first[i] = options.malformed_every == 0 || (sent + i) % options.malformed_every != 0;
      if (is_first[i]) {
        StampUuid(uuid++, &firsts[i][0]);
        bytes = &firsts[i];
      } else {
        bytes = &malformed[next_malformed].bytes;
        next_malformed = (next_malformed + 1) % malformed.size();
      }
      vectors[i].iov_base = const_cast<char*>(bytes->data());
      vectors[i].iov_len = bytes->size();
      std::memset(&messages[i], 0, sizeof(messages[i]));
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
      sockaddr_in* target = (sent + i) % 2 == 0 ? &options.group : &options.unicast;
      messages[i].msg_hdr.msg_name = target;
      messages[i].msg_hdr.msg_namelen = sizeof(*target);
    }
    const int n = sendmmsg(out, messages.data(), kBatch, 0);
    if (n <= 0) continue;  // a full send buffer: try again
    for (int i = 0; i < n; ++i) {
      sent_bytes += messages[i].msg_len;
      if (is_first[static_cast<size_t>(i)]) ++sent_first;
    }
    sent += static_cast<uint64_t>(n);
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  // Requests for the last forged payloads come up to 160 ms later.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  stop = true;
  sink_thread.join();
  printf("flood done: %" PRIu64 " datagrams (%" PRIu64 " first packets), %" PRIu64
         " bytes in %.1f s: %.0f datagrams/s; requests received %" PRIu64 " (%" PRIu64 " bytes)\n",
         sent, sent_first, sent_bytes, elapsed, static_cast<double>(sent) / elapsed,
         request_datagrams.load(), request_bytes.load());
  close(out);
  close(sink);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
