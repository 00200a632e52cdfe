// main() of every test executable.  Before any test runs, the process moves
// into a network namespace of its own (when it may: this needs root), with
// the loopback interface up, multicast-capable and carrying 224.0.0.0/4.
// Each test process thus has private ports and a private multicast group:
// tests run in parallel without colliding and nothing reaches a real network.
#include <gtest/gtest.h>

#include "support/private_network.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  qelto::kesp::testing::EnterPrivateNetworkNamespace();
  return RUN_ALL_TESTS();
}
