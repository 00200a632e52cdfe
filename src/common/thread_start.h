// Starting a thread without an exception.
#ifndef KESP_RECEIVER_COMMON_THREAD_START_H_
#define KESP_RECEIVER_COMMON_THREAD_START_H_

#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

namespace qelto {
namespace kesp {

// Starts `body` on a new thread held by `thread` (which must not hold one).
// False, with `thread` left empty and errno set (EAGAIN when the process or
// its user may have no more threads), when the system refuses the thread:
// std::thread reports that by an exception, which must not reach a caller
// of the library.
template <typename Body>
bool StartThread(std::thread& thread, Body&& body) {
  try {
    thread = std::thread(std::forward<Body>(body));
    return true;
  } catch (const std::system_error& e) {
    errno = e.code().value();
    return false;
  }
}

}  // namespace kesp
}  // namespace qelto

#endif  // KESP_RECEIVER_COMMON_THREAD_START_H_
