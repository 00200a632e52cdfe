// kesp_receiver: receives the log records that kesp log senders on the local
// network publish, and hands those addressed to this receiver to a callback.
//
//   qelto::kesp::kesp_receiver::KespReceiver receiver(
//       [](std::string record) { /* runs on a library thread */ },
//       "0.0.0.0:0", "default", "");
//   if (!receiver.StartReceiver()) { /* the reason went to the kesp log */ }
//   ...
//   receiver.StopReceiver();
//
// While started, the receiver announces itself once a second with a
// heartbeat to the multicast group 224.0.0.88:18888, receives packets on that
// group and on a unicast port of its own (the first free one of
// 18900..18999), reassembles payloads, asks senders again for packets that
// went missing, and passes the content of every log record addressed to its
// identity to the callback.
#ifndef KESP_RECEIVER_KESP_RECEIVER_H_
#define KESP_RECEIVER_KESP_RECEIVER_H_

#include <functional>
#include <memory>
#include <string>

#if defined(KESP_RECEIVER_BUILDING_LIBRARY)
#define KESP_RECEIVER_EXPORT __attribute__((visibility("default")))
#else
#define KESP_RECEIVER_EXPORT
#endif

namespace qelto {
namespace kesp {
namespace kesp_receiver {

class KespReceiverImpl;

class KESP_RECEIVER_EXPORT KespReceiver {
 public:
  // `callback` receives the content of each log record addressed to this
  // receiver, as bytes (zero bytes included).  It runs on the library's
  // delivery threads, possibly two at once, and must be safe for that; it
  // may be empty, in which case records are dropped.
  //
  // `id` names the log source asked for, as "IPv4:pid" ("0.0.0.0:0" when
  // empty).  `module_name` names the log module asked for ("default" and
  // the empty string have meanings of their own for senders).  `host_ip` is
  // the address of this host to use; empty picks the first IPv4 interface
  // that is up and multicast-capable.  Nothing is validated here.
  KespReceiver(const std::function<void(std::string)>& callback, const std::string& id,
               const std::string& module_name, const std::string& host_ip);

  // Stops a started receiver first.
  ~KespReceiver();

  KespReceiver(const KespReceiver&) = delete;
  KespReceiver& operator=(const KespReceiver&) = delete;

  // Validates the identity, chooses the host address, opens the sockets and
  // starts the threads; the first heartbeat leaves one second later.  False
  // when already started or on any failure, with one error message through
  // the kesp logging facility; never throws for a configuration or network
  // problem.  A failed start leaves no socket open and no thread running,
  // and may be retried.  A stopped receiver may be started again, with the
  // same identity.
  bool StartReceiver();

  // Sends a final heartbeat marked as stopping and releases every socket
  // and thread.  When it returns, no callback runs any more.  Does nothing
  // on a receiver that is not started.
  void StopReceiver();

  // StartReceiver, StopReceiver and the destructor must not run at the same
  // time on one object.

 private:
  std::unique_ptr<KespReceiverImpl> impl_;
};

}  // namespace kesp_receiver
}  // namespace kesp
}  // namespace qelto

#endif  // KESP_RECEIVER_KESP_RECEIVER_H_
