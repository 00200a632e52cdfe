// What a receiver does when its host refuses it a thread: the start fails
// cleanly, the process goes on, and a later start succeeds.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "kesp_receiver/kesp_receiver.h"
#include "support/log_capture.h"
#include "support/private_network.h"

namespace qelto {
namespace kesp {
namespace kesp_receiver {
namespace {

// Exit codes of the child that runs under the thread limit.
constexpr int kPassed = 0;
constexpr int kFailed = 1;
constexpr int kCannotLimit = 2;

bool ThreadsRefused() {
  try {
    std::thread([] {}).join();
    return false;
  } catch (const std::system_error&) {
    return true;
  }
}

// In a child process: no more threads for this user (root drops to nobody
// first, since the limit does not bind it), then a start that must fail
// cleanly, then, with the limit lifted, one that must succeed.
int StartUnderThreadLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NPROC, &limit) != 0) return kCannotLimit;
  const rlim_t hard = limit.rlim_max;
  limit.rlim_cur = 0;
  if (setrlimit(RLIMIT_NPROC, &limit) != 0) return kCannotLimit;
  if (geteuid() == 0 && setuid(65534) != 0) return kCannotLimit;
  if (!ThreadsRefused()) return kCannotLimit;
  kesp::testing::LogCapture capture;
  KespReceiver receiver([](std::string) {}, "", "default", "");
  if (receiver.StartReceiver()) {
    std::fprintf(stderr, "started without threads\n");
    return kFailed;
  }
  bool reported = false;
  for (const std::string& message : capture.Messages()) {
    reported = reported || message.find("thread creation failed errno") != std::string::npos;
  }
  if (!reported) {
    std::fprintf(stderr, "no message of the refused thread\n");
    return kFailed;
  }
  limit.rlim_cur = hard;
  if (setrlimit(RLIMIT_NPROC, &limit) != 0) return kCannotLimit;
  if (!receiver.StartReceiver()) {
    std::fprintf(stderr, "the failed start left something behind\n");
    return kFailed;
  }
  receiver.StopReceiver();
  return kPassed;
}

TEST(KespReceiverLimitsTest, StartFailsCleanlyWhenTheSystemRefusesAThread) {
  KESP_REQUIRE_PRIVATE_NETWORK();
  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(StartUnderThreadLimit());
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  if (WEXITSTATUS(status) == kCannotLimit) GTEST_SKIP() << "cannot limit threads here";
  EXPECT_EQ(WEXITSTATUS(status), kPassed);
}

}  // namespace
}  // namespace kesp_receiver
}  // namespace kesp
}  // namespace qelto
