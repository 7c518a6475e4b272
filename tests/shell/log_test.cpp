// Log facility: line layout, threshold and console switch.
#include <sstream>

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "shell/log.h"

namespace ovx {
namespace {

TEST(LogLine, LayoutWithTruncatedMilliseconds) {
  using namespace boost::posix_time;
  // 7,100 microseconds is 7.1 ms. The layout shows "007", so milliseconds are truncated, not
  // rounded.
  const ptime t(boost::gregorian::date(2018, 12, 1), hours(9) + minutes(5) + seconds(3) + microseconds(7100));
  // Two spaces follow the time, then the level name padded to nine characters, then the message.
  EXPECT_EQ(formatLogLine(LOG_INFO, t, "hello"), "2018-12-01 09:05:03.007  INFO     hello");
  EXPECT_EQ(formatLogLine(LOG_ERROR, t, "x"), "2018-12-01 09:05:03.007  ERROR    x");
  // An empty message adds nothing: the line is exactly the prefix, with no trailing newline.
  EXPECT_EQ(formatLogLine(LOG_DEBUG, t, "").size(), std::string("2018-12-01 09:05:03.007  DEBUG    ").size());
}

class LogFacility : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = setLogStream(&out_); }
  // The log stream, console switch and level are process-wide, so each test puts all three back.
  void TearDown() override {
    setLogStream(previous_);
    setLogConsole(false);
    setLogLevel(LOG_DEBUG);
  }
  std::ostringstream out_;
  std::ostream* previous_ = nullptr;
};

TEST_F(LogFacility, ThresholdFiltersDebug) {
  setLogConsole(true);
  setLogLevel(LOG_INFO);
  log(LOG_DEBUG, "quiet");
  logError("loud");
  logInfo("info");
  const std::string s = out_.str();
  EXPECT_EQ(s.find("quiet"), std::string::npos);
  EXPECT_NE(s.find("  ERROR    loud\n"), std::string::npos);
  EXPECT_NE(s.find("  INFO     info\n"), std::string::npos);
}

TEST_F(LogFacility, ConsoleOffPrintsNothing) {
  setLogConsole(false);
  setLogLevel(LOG_DEBUG);
  logError("anything");
  EXPECT_TRUE(out_.str().empty());
}

}  // namespace
}  // namespace ovx
