// A program built against an installed kesp_receiver.  It constructs a
// receiver, which opens no socket, and leaves it unstarted.
#include <kesp_receiver/kesp_receiver.h>

#include <cstdio>
#include <string>

int main() {
  int records = 0;
  qelto::kesp::kesp_receiver::KespReceiver receiver([&records](std::string) { ++records; },
                                                    "0.0.0.0:0", "default", "");
  receiver.StopReceiver();  // not started: does nothing
  std::printf("consumer ran, %d records\n", records);
  return records == 0 ? 0 : 1;
}
