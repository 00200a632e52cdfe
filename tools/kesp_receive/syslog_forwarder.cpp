/*
 * Sends records as syslog messages from one background thread, so that callers of Add do not wait
 * for the network. Add formats the message and puts it in a queue bounded by bytes; the thread
 * repeats Step, which connects, takes a batch and writes it. Over TCP a written message stays in
 * in_flight_ until the kernel reports its bytes acknowledged, and goes back to the queue if the
 * connection breaks. mutex_ guards the queue, the counters and the stop flags, while in_flight_
 * belongs to the thread. Start launches the thread, and Finish or the destructor ends it.
 */
#include "kesp_receive/syslog_forwarder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "tool_support/cli.h"

namespace qelto {
namespace kesp {
namespace tools {

namespace {

constexpr char kUdpScheme[] = "syslog+udp://";
constexpr char kTcpScheme[] = "syslog+tcp://";
// user.info: facility 1, severity 6.
constexpr char kPriorityAndVersion[] = "<14>1 ";
// The SD-ID of the origin element.  A private SD-ID needs an enterprise
// number after the '@'; 32473 is the one set aside for examples and
// documentation (RFC 5612), as this tool has none of its own.
constexpr char kOriginSdId[] = "kesp@32473";
// HOSTNAME is at most this long, in printable US-ASCII.
constexpr size_t kMaxHostname = 255;
// The largest payload of one UDP datagram over IPv4.
constexpr size_t kMaxDatagram = 65507;
// How much one pass sends at most.
constexpr size_t kBatchBytes = 256 << 10;
// Waits look at the queue and at a stop this often.
constexpr std::chrono::milliseconds kStep{50};
constexpr std::chrono::milliseconds kConnectTimeout{1000};
constexpr std::chrono::milliseconds kFirstBackoff{100};
constexpr std::chrono::milliseconds kMaxBackoff{2000};

std::string ErrnoText(int error) { return std::strerror(error); }

// The sender's address as HOSTNAME, or NILVALUE when it is none.
void AppendHostname(std::string_view ip, std::string* out) {
  bool printable = !ip.empty() && ip.size() <= kMaxHostname;
  // Bytes from 0x80 up fail whether char is signed or not: as negative values they are below the
  // space, as positive ones above 0x7F.
  for (char c : ip) printable = printable && c > ' ' && c < 0x7F;
  if (printable) {
    *out += ip;
  } else {
    *out += '-';
  }
}

}  // namespace

std::string ParseSyslogTarget(const std::string& url, SyslogTarget* target) {
  std::string rest;
  if (url.compare(0, sizeof(kUdpScheme) - 1, kUdpScheme) == 0) {
    target->tcp = false;
    rest = url.substr(sizeof(kUdpScheme) - 1);
  } else if (url.compare(0, sizeof(kTcpScheme) - 1, kTcpScheme) == 0) {
    target->tcp = true;
    rest = url.substr(sizeof(kTcpScheme) - 1);
  } else {
    return "--forward needs syslog+udp://HOST:PORT or syslog+tcp://HOST:PORT, not '" + url + "'";
  }
  size_t colon = rest.rfind(':');
  uint64_t port = 0;
  // The last colon splits host and port: logs:6514 gives logs and 6514. The npos test must come
  // first, because colon + 1 would wrap to 0.
  if (colon == std::string::npos || colon == 0 ||
      !ParseUint64(rest.substr(colon + 1), 1, 65535, &port)) {
    return "--forward needs a host and a port from 1 to 65535 in '" + url + "'";
  }
  const std::string host = rest.substr(0, colon);
  addrinfo hints = {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = target->tcp ? SOCK_STREAM : SOCK_DGRAM;
  addrinfo* found = nullptr;
  int error = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (error != 0 || found == nullptr) {
    return "--forward: cannot resolve '" + host + "' to an IPv4 address: " + gai_strerror(error);
  }
  // AF_INET in the hints makes this a sockaddr_in, so the copy fits. The first address found is
  // kept for good: later reconnects use it without resolving the name again.
  std::memcpy(&target->address, found->ai_addr, sizeof(target->address));
  freeaddrinfo(found);
  target->address.sin_port = htons(static_cast<uint16_t>(port));
  target->text = url;
  return "";
}

void AppendSdParamValue(std::string_view value, std::string* out) {
  for (char c : value) {
    if (c == '"' || c == '\\' || c == ']') *out += '\\';
    *out += c;
  }
}

std::string SyslogMessage(const ReceivedRecord& record) {
  std::string out = kPriorityAndVersion;
  out += UtcTimestamp(record.received);
  out += ' ';
  AppendHostname(record.packets == 0 ? std::string_view() : record.sender_ip, &out);
  // APP-NAME, PROCID, MSGID, STRUCTURED-DATA.
  out += " kesp - - ";
  if (record.packets == 0) {
    out += '-';
  } else {
    out += '[';
    out += kOriginSdId;
    out += " uuid=\"";
    // Two layers of escaping: EscapeText turns a byte FF into \xFF, then the backslash is doubled
    // for the PARAM-VALUE, giving \\xFF.
    AppendSdParamValue(EscapeText(record.payload_uuid), &out);
    out += "\" source=\"";
    AppendAddress(record.source_ip, record.source_port, "-", &out);
    out += "\" packets=\"";
    out += std::to_string(record.packets);
    out += record.repaired ? "\" repaired=\"true\"]" : "\" repaired=\"false\"]";
  }
  out += ' ';
  out += record.bytes;
  return out;
}

std::string OctetCounted(const std::string& message) {
  return std::to_string(message.size()) + " " + message;
}

SyslogForwarder::SyslogForwarder(SyslogTarget target, size_t max_queued_bytes,
                                 std::function<void(const std::string&)> report)
    : target_(std::move(target)), max_queued_bytes_(max_queued_bytes), report_(std::move(report)) {}

// Without a Finish before it, this gives up at once, with none of the drain time that Finish
// allows.
SyslogForwarder::~SyslogForwarder() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    finishing_ = giving_up_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
}

void SyslogForwarder::Start() {
  if (!target_.tcp) {
    // Connected, so that a refusal (ICMP) shows as an error of a later send.
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && connect(fd_, reinterpret_cast<const sockaddr*>(&target_.address),
                            sizeof(target_.address)) != 0) {
      report_("cannot address " + target_.text + ": " + ErrnoText(errno));
    }
  }
  thread_ = std::thread([this] { Run(); });
}

void SyslogForwarder::Run() {
  while (Step()) {
  }
  // Finish cannot put a time limit on join, so it waits for this flag instead.
  std::lock_guard<std::mutex> lock(mutex_);
  thread_done_ = true;
  done_.notify_all();
}

void SyslogForwarder::Add(const ReceivedRecord& record) {
  Message message;
  std::string text = SyslogMessage(record);
  bool truncated = false;
  if (target_.tcp) {
    message.bytes = OctetCounted(text);
  } else {
    truncated = text.size() > kMaxDatagram;
    if (truncated) text.resize(kMaxDatagram);
    message.bytes = std::move(text);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (truncated) ++counters_.truncated;
  // queued_bytes_ includes what is in flight, so a server that stops acknowledging also fills the
  // limit. With 900 of 1000 bytes used, a message of 100 still fits and one of 101 is dropped.
  if (giving_up_ || queued_bytes_ + message.bytes.size() > max_queued_bytes_) {
    ++counters_.dropped;
    return;
  }
  queued_bytes_ += message.bytes.size();
  queue_.push_back(std::move(message));
  // Only the step from empty to one message needs a signal: with more queued, the thread's wait
  // condition already holds, or it has no connection and looks again by itself.
  if (queue_.size() == 1) wake_.notify_one();
}

void SyslogForwarder::Finish(std::chrono::milliseconds drain) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    finishing_ = true;
    wake_.notify_all();
    // The wait releases the mutex, which the thread needs to go on. If drain runs out, giving_up_
    // makes the next check in Connect, the send loop or Step stop.
    if (thread_.joinable() && !done_.wait_for(lock, drain, [this] { return thread_done_; })) {
      giving_up_ = true;
      wake_.notify_all();
    }
  }
  // Joined outside the lock, because Run takes mutex_ on its way out.
  if (thread_.joinable()) thread_.join();
}

SyslogForwarder::Counters SyslogForwarder::counters() {
  std::lock_guard<std::mutex> lock(mutex_);
  return counters_;
}

bool SyslogForwarder::Connect() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int error = fd < 0 ? errno : 0;
  if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&target_.address),
                         sizeof(target_.address)) != 0) {
    error = errno;
    if (error == EINPROGRESS) {
      // In steps, so that a stop does not wait for a server that never
      // answers.
      pollfd entry = {fd, POLLOUT, 0};
      int ready = 0;
      // Without an event, 1000 / 50 = 20 polls pass before this counts as a timeout.
      for (auto waited = std::chrono::milliseconds(0); ready == 0 && waited < kConnectTimeout;
           waited += kStep) {
        ready = poll(&entry, 1, static_cast<int>(kStep.count()));
        std::lock_guard<std::mutex> lock(mutex_);
        if (giving_up_) break;
      }
      // poll also reports the socket when the connect has failed, so SO_ERROR tells the result; 0
      // means connected.
      socklen_t len = sizeof(error);
      if (ready <= 0) {
        error = ETIMEDOUT;
      } else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) {
        error = errno;
      }
    }
  }
  if (error != 0) {
    if (fd >= 0) close(fd);
    if (!outage_reported_) {
      report_("cannot connect to " + target_.text + ": " + ErrnoText(error) +
              "; records wait in the queue, trying again");
      outage_reported_ = true;
    }
    next_connect_ = Clock::now() + backoff_;
    // Failures in a row wait 100, 200, 400, 800, 1600 and then 2000 ms; a connection that succeeds
    // resets this.
    backoff_ = std::min(backoff_ * 2, kMaxBackoff);
    return false;
  }
  fd_ = fd;
  stream_written_ = 0;
  backoff_ = kFirstBackoff;
  if (outage_reported_) report_("connected to " + target_.text);
  outage_reported_ = false;
  std::lock_guard<std::mutex> lock(mutex_);
  ++counters_.connects;
  return true;
}

void SyslogForwarder::Disconnect(const std::string& why) {
  close(fd_);
  fd_ = -1;
  if (!outage_reported_) {
    report_("connection to " + target_.text + " lost (" + why +
            "); unacknowledged records will be sent again");
    outage_reported_ = true;
  }
  next_connect_ = Clock::now() + backoff_;
  std::lock_guard<std::mutex> lock(mutex_);
  ++counters_.send_errors;
  counters_.resent += in_flight_.size();
  // Back to the front of the queue, in their order.
  for (auto it = in_flight_.rbegin(); it != in_flight_.rend(); ++it) {
    queue_.push_front(std::move(*it));
  }
  in_flight_.clear();
}

void SyslogForwarder::LearnAcknowledged() {
  int unacknowledged = 0;
  if (ioctl(fd_, SIOCOUTQ, &unacknowledged) != 0) return;
  // SIOCOUTQ gives the bytes not yet acknowledged. With 300 written and 120 of them outstanding,
  // 180 are acknowledged: messages ending at 100 and 180 are done, one ending at 300 stays.
  const uint64_t acknowledged = stream_written_ - static_cast<uint64_t>(unacknowledged);
  size_t done = 0;
  size_t bytes = 0;
  while (!in_flight_.empty() && in_flight_.front().end <= acknowledged) {
    bytes += in_flight_.front().bytes.size();
    in_flight_.pop_front();
    ++done;
  }
  if (done == 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  counters_.forwarded += done;
  queued_bytes_ -= bytes;
}

bool SyslogForwarder::Step() {
  if (target_.tcp && fd_ >= 0) {
    // A server that closed or reset the connection shows as readable; what
    // it acknowledged before is delivered, the rest goes again.
    pollfd entry = {fd_, POLLIN | POLLRDHUP, 0};
    if (poll(&entry, 1, 0) > 0) {
      char scratch[512];
      // Whatever the server sends is read and thrown away; the read is there to see the end of the
      // stream (0) or an error.
      ssize_t n = recv(fd_, scratch, sizeof(scratch), MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        LearnAcknowledged();
        Disconnect(n == 0 ? "closed by the server" : ErrnoText(errno));
      }
    }
    if (fd_ >= 0) LearnAcknowledged();
  }
  if (target_.tcp && fd_ < 0 && Clock::now() >= next_connect_) Connect();

  std::vector<Message> batch;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    const bool can_send = fd_ >= 0;
    // Nothing signals wake_ when an acknowledgement arrives, so the wait lasts at most kStep; the
    // next pass then asks the kernel again.
    Clock::time_point until = Clock::now() + kStep;
    if (!can_send) until = std::min(until, next_connect_);
    auto all_done = [this] { return finishing_ && queue_.empty() && in_flight_.empty(); };
    wake_.wait_until(lock, until,
                     [&] { return giving_up_ || all_done() || (can_send && !queue_.empty()); });
    if (giving_up_) {
      counters_.dropped_at_stop += queue_.size() + in_flight_.size();
      queue_.clear();
      in_flight_.clear();
      queued_bytes_ = 0;
      return false;
    }
    if (all_done()) return false;
    if (!can_send) return true;
    size_t bytes = 0;
    // The size is tested before a message is added, so one larger than kBatchBytes still goes out.
    // Messages of 200000 and 100000 bytes share a batch, as 200000 is below 262144.
    while (!queue_.empty() && bytes < kBatchBytes) {
      bytes += queue_.front().bytes.size();
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
  }
  if (batch.empty()) return true;

  if (!target_.tcp) {
    uint64_t failed = 0;
    size_t bytes = 0;
    for (const Message& message : batch) {
      bytes += message.bytes.size();
      // Each send is one datagram, so messages must not be joined as they are for TCP; a failed
      // one is counted and not sent again.
      if (send(fd_, message.bytes.data(), message.bytes.size(), MSG_NOSIGNAL) < 0) ++failed;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    counters_.forwarded += batch.size() - failed;
    counters_.send_errors += failed;
    queued_bytes_ -= bytes;
    return true;
  }

  std::string wire;
  for (const Message& message : batch) wire += message.bytes;
  size_t sent = 0;
  int error = 0;
  while (sent < wire.size() && error == 0) {
    // The socket is non-blocking, so send may take only part; MSG_NOSIGNAL turns a broken
    // connection into EPIPE instead of a SIGPIPE that could end the process.
    ssize_t n = send(fd_, wire.data() + sent, wire.size() - sent, MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<size_t>(n);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd entry = {fd_, POLLOUT, 0};
      poll(&entry, 1, static_cast<int>(kStep.count()));
      std::lock_guard<std::mutex> lock(mutex_);
      if (giving_up_) error = ECANCELED;
    } else if (errno != EINTR) {
      error = errno;
    }
  }
  // Whatever went out is in flight, each message with where it ends in the
  // stream; on a failure it all goes again.
  for (Message& message : batch) {
    stream_written_ += message.bytes.size();
    message.end = stream_written_;
    in_flight_.push_back(std::move(message));
  }
  if (error == ECANCELED) return true;  // the next pass gives up
  if (error != 0) {
    Disconnect(ErrnoText(error));
  } else {
    LearnAcknowledged();
  }
  return true;
}

}  // namespace tools
}  // namespace kesp
}  // namespace qelto
