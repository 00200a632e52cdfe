// kesp_blaster: sends log records built field by field from the wire
// format (not by the library) to a receiver, paced or flat out.  Learns the
// receiver's UUID and port from its heartbeat unless told.  Runs only
// inside a private network namespace.
//
//   kesp_blaster [--group] [--port P] [--uuid UUID] [--size BYTES]
//                [--records N] [--rate R] [--untimed]
//
// --group sends to 224.0.0.88:18888 instead of the receiver's unicast
// port (127.0.0.1:P); --rate 0 (the default) sends flat out; --size is the
// content of each record (150 by default; 1000000 makes 26 packets).
// Prints what it sent.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "e2e/private_namespace.h"
#include "e2e/wire_blaster.h"

int main(int argc, char** argv) {
  using namespace qelto::kesp::bench;
  BlastPlan plan;
  plan.records = 100000;
  int port = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--group") {
      plan.group = true;
    } else if (arg == "--untimed") {
      plan.timed = false;
    } else if (arg == "--port" && has_value) {
      port = std::atoi(argv[++i]);
    } else if (arg == "--uuid" && has_value) {
      plan.receiver_uuid = argv[++i];
    } else if (arg == "--size" && has_value) {
      plan.content_size = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--records" && has_value) {
      plan.records = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--rate" && has_value) {
      plan.rate = std::strtoull(argv[++i], nullptr, 10);
    } else {
      std::fprintf(stderr,
                   "usage: kesp_blaster [--group] [--port P] [--uuid UUID] [--size BYTES] "
                   "[--records N] [--rate R] [--untimed]\n");
      return 2;
    }
  }
  if (!InPrivateNetworkNamespace()) {
    std::fprintf(stderr, "kesp_blaster: run me inside a private network namespace\n");
    return 2;
  }
  if (plan.receiver_uuid.empty() || (port < 0 && !plan.group)) {
    wire::Heartbeat heartbeat;
    if (!LearnHeartbeat(3000, &heartbeat)) {
      std::fprintf(stderr, "kesp_blaster: no heartbeat within 3 s\n");
      return 1;
    }
    if (plan.receiver_uuid.empty()) plan.receiver_uuid = heartbeat.uuid;
    if (port < 0) port = heartbeat.port;
  }
  if (plan.group) {
    plan.ip = "224.0.0.88";
    plan.port = 18888;
  } else {
    plan.port = static_cast<uint16_t>(port);
  }
  std::atomic<bool> go{true};
  BlastResult result;
  if (!Blast(plan, go, &result)) {
    std::fprintf(stderr, "kesp_blaster: cannot send\n");
    return 1;
  }
  const double seconds = (result.end_ns - result.start_ns) / 1e9;
  std::printf("sent %" PRIu64 " records, %" PRIu64 " packets (%" PRIu64
              " failed) to %s:%u in %.3f s: %.0f records/s\n",
              result.records.load(), result.packets.load(), result.failed.load(), plan.ip.c_str(),
              plan.port, seconds, seconds > 0 ? result.records / seconds : 0.0);
  return 0;
}
