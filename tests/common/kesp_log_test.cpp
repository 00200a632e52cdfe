/*
 * Logs through the printf-style and brace-style macros and checks what arrives in a LogCapture:
 * text, level, module and call-site key, and how mismatched formats, overlong text and closed
 * levels are handled. The fixture makes a new capture for each test, so the record counts start
 * from nothing. The level test also changes process-wide static state, which a fresh capture does
 * not reset.
 */
#include "common/kesp_log.h"

#include <string>

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace qelto {
namespace kesp {
namespace {

using testing::LogCapture;

class KespLogTest : public ::testing::Test {
 protected:
  LogCapture capture_;
};

TEST_F(KespLogTest, PrintfSiteEmitsOneErrorRecordOfTheLibraryModule) {
  KESP_LOG_ERROR("Foo::Bar failed fd %d name %s", 7, "eth0");
  auto records = capture_.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "Foo::Bar failed fd 7 name eth0");
  EXPECT_EQ(records[0].level, kLogError);
  EXPECT_EQ(records[0].module, "kesp_receiver");
  EXPECT_EQ(records[0].module_key, kLogModuleKey);
  // The path is expected as seen from the root of the source tree; an absolute path or a bare file
  // name would fail here.
  EXPECT_EQ(records[0].file, "tests/common/kesp_log_test.cpp");
  EXPECT_GT(records[0].line, 0);
}

TEST_F(KespLogTest, FmtSiteFormatsBraces) {
  std::string pid = "12a";
  KESP_FMT_LOG_ERROR("invalid pid: [{}]", pid);
  EXPECT_EQ(capture_.Messages(), std::vector<std::string>{"invalid pid: [12a]"});
}

TEST_F(KespLogTest, EachCallSiteHasItsOwnKey) {
  KESP_LOG_ERROR("one");
  KESP_LOG_ERROR("two");
  auto records = capture_.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_NE(records[0].site_key, records[1].site_key);
}

TEST_F(KespLogTest, MismatchedPlaceholderDropsTheRecordAndReportsIt) {
  const char* kCases[] = {
      "value %d",     // a string where a number is expected
      "value %s %s",  // more placeholders than arguments
  };
  for (const char* format : kCases) {
    // Both cases share one capture, and the check below expects exactly one error output per case.
    capture_.Clear();
    KESP_LOG_ERROR(format, std::string("text"));
    EXPECT_TRUE(capture_.Records().empty()) << format;
    ASSERT_EQ(capture_.ErrorOutputs().size(), 1u) << format;
    EXPECT_NE(capture_.ErrorOutputs()[0].find(std::string(" mismatched format: ") + format),
              std::string::npos);
    EXPECT_EQ(QeltoLog::Instance().LastErrorNo(), LogErrorNo::kMismatchedFormat);
  }
}

TEST_F(KespLogTest, OverlongRecordIsCutAtTheBufferCapacity) {
  std::string long_text(3 * PrintBuffer::kCapacity, 'x');
  KESP_LOG_ERROR("%s", long_text);
  auto messages = capture_.Messages();
  ASSERT_EQ(messages.size(), 1u);
  // The cut leaves exactly kCapacity characters, with no marker added in place of the lost two
  // thirds.
  EXPECT_EQ(messages[0], std::string(PrintBuffer::kCapacity, 'x'));
}

int evaluations = 0;
int CountedArgument() { return ++evaluations; }

TEST_F(KespLogTest, GateRunsBeforeArgumentsAreEvaluated) {
  const int saved = QeltoLog::global_level_;
  evaluations = 0;
  QeltoLog::global_level_ = kLogFatal;
  KESP_LOG_ERROR("%d", CountedArgument());
  KESP_FMT_LOG_ERROR("{}", std::to_string(CountedArgument()));
  // A count of 0 shows that the arguments were skipped, not just that the record was dropped after
  // formatting.
  EXPECT_EQ(evaluations, 0);
  EXPECT_TRUE(capture_.Records().empty());

  // Per-module levels: the module's own level and the minimum both count.
  QeltoLog::global_level_ = kLogByModule;
  QeltoLog::global_min_module_level_ = kLogVerbose;
  QeltoLog::Instance().SetModuleLevel("kesp_receiver", kLogFatal);
  KESP_LOG_ERROR("%d", CountedArgument());
  EXPECT_EQ(evaluations, 0);
  QeltoLog::Instance().SetModuleLevel("kesp_receiver", kLogError);
  KESP_LOG_ERROR("%d", CountedArgument());
  EXPECT_EQ(evaluations, 1);
  // The module's own level still admits errors here, so the minimum alone closes the gate and the
  // count stays at 1.
  QeltoLog::global_min_module_level_ = kLogFatal;
  KESP_LOG_ERROR("%d", CountedArgument());
  EXPECT_EQ(evaluations, 1);

  QeltoLog::Instance().SetModuleLevel("kesp_receiver", kLogVerbose);
  QeltoLog::global_level_ = saved;
  EXPECT_EQ(capture_.Messages(), std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace kesp
}  // namespace qelto
