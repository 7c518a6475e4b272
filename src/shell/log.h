// Process-wide diagnostic log: time-stamped lines with a severity level on standard output.
#pragma once

#include <ostream>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace ovx {

enum LogLevel : int {
  LOG_ERROR = 1,
  LOG_WARNING = 2,
  LOG_NOTICE = 3,
  LOG_INFO = 4,
  LOG_DEBUG = 5,
};

// Writes one line when console output is on and level is not above the threshold.
void log(int level, const std::string& text);
void logError(const std::string& text);
void logInfo(const std::string& text);

// Configuration, done by start-up only.
void setLogConsole(bool enabled);
void setLogLevel(int threshold);

// The line as written, for a given local time: "2018-12-01 09:05:03.007  INFO     text".
std::string formatLogLine(int level, const boost::posix_time::ptime& localTime, const std::string& text);

// Test seam: where lines go (standard output when null). Returns the previous stream.
std::ostream* setLogStream(std::ostream* stream);

}  // namespace ovx
