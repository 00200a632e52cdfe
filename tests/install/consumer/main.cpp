// A program built against an installed kesp_receiver.  It constructs
// receivers of both callback forms, which open no socket, and leaves them
// unstarted.
#include <kesp_receiver/kesp_receiver.h>

#include <cstdio>
#include <string>

int main() {
  int records = 0;
  qelto::kesp::kesp_receiver::KespReceiver receiver([&records](std::string) { ++records; },
                                                    "0.0.0.0:0", "default", "");
  receiver.StopReceiver();  // not started: does nothing
  // The record form, with options.
  qelto::kesp::kesp_receiver::KespReceiverOptions options;
  options.max_record_bytes = 1 << 20;
  qelto::kesp::kesp_receiver::KespReceiver with_origin(
      [&records](const qelto::kesp::kesp_receiver::KespRecordView& record) {
        records += static_cast<int>(record.content.size());
      },
      "0.0.0.0:0", "default", "", options);
  std::printf("consumer ran, %d records\n", records);
  return records == 0 ? 0 : 1;
}
