// Process-wide diagnostic log facility.
#include "shell/log.h"

#include <cstdio>
#include <iostream>
#include <mutex>

#include <boost/date_time/posix_time/posix_time.hpp>

namespace ovx {
namespace {

// Shared logger state, guarded by one mutex. Console output starts off, so nothing is written
// until setLogConsole(true); the default threshold of LOG_DEBUG lets every defined level through.
struct LogState {
  std::mutex mutex;
  bool console = false;
  int threshold = LOG_DEBUG;
  std::ostream* stream = nullptr;
};

// Function-local static: built on first use, so logging works from any thread without set-up
// order.
LogState& state() {
  static LogState s;
  return s;
}

// Every tag is padded to nine characters so message text lines up; an unknown level gets nine
// blanks.
const char* tagOf(int level) {
  switch (level) {
    case LOG_ERROR: return "ERROR    ";
    case LOG_WARNING: return "WARNING  ";
    case LOG_NOTICE: return "NOTICE   ";
    case LOG_INFO: return "INFO     ";
    case LOG_DEBUG: return "DEBUG    ";
    default: return "         ";
  }
}

}  // namespace

std::string formatLogLine(int level, const boost::posix_time::ptime& t, const std::string& text) {
  const auto date = t.date();
  const auto tod = t.time_of_day();
  char head[40];
  // The last field is milliseconds, truncated: fractional seconds go to microseconds, then divide
  // by 1000, so 7,999 µs prints as 007.
  std::snprintf(head, sizeof head, "%04d-%02d-%02d %02d:%02d:%02d.%03d  ", static_cast<int>(date.year()),
                static_cast<int>(date.month()), static_cast<int>(date.day()), static_cast<int>(tod.hours()),
                static_cast<int>(tod.minutes()), static_cast<int>(tod.seconds()),
                static_cast<int>(tod.fractional_seconds() * 1000000 / tod.ticks_per_second() / 1000));
  std::string line(head);
  line += tagOf(level);
  line += text;
  return line;
}

void log(int level, const std::string& text) {
  LogState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // A lower number is more severe, so a threshold of LOG_INFO (4) drops only LOG_DEBUG. Formatting
  // and writing both stay under the lock so lines from different threads never interleave.
  if (!s.console || level > s.threshold) return;
  const std::string line = formatLogLine(level, boost::posix_time::microsec_clock::local_time(), text);
  std::ostream& out = s.stream ? *s.stream : std::cout;
  out << line << '\n';
  out.flush();
}

void logError(const std::string& text) { log(LOG_ERROR, text); }
void logInfo(const std::string& text) { log(LOG_INFO, text); }

void setLogConsole(bool enabled) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().console = enabled;
}

void setLogLevel(int threshold) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().threshold = threshold;
}

// Handing back the old stream lets a test restore it when done.
std::ostream* setLogStream(std::ostream* stream) {
  std::lock_guard<std::mutex> lock(state().mutex);
  std::ostream* previous = state().stream;
  state().stream = stream;
  return previous;
}

}  // namespace ovx
