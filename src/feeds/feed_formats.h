// The line formats written by output feeds and the parser that reads input feed lines back.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "message/message.h"

namespace ovx {

// The ten leading fields of the sbs line (date to flight id), each followed by ','.
std::string formatSbsHeader(const Message& m);
// One line of the "sbs" feed and of the SBS CSV file: eleven comma-separated fields, CR and
// LF of the text turned into spaces, ended by CR LF.
std::string formatSbs(const Message& m);
// The sbs fields with the text as it is (CR LF kept), framed by CR LF and two NUL bytes.
std::string formatOvx(const Message& m);
// The PlanePlotter line: space-separated, '.'-padded fields, no terminator.
std::string formatPlanePlotter(const Message& m);
// What a network output of format code `dataType` sends: 0 sbs, 2 pp, anything else ovx.
std::string encodeForFeed(int dataType, const Message& m);

// Cuts messages out of the byte stream of one input connection. Mode 0 frames lines with
// CR LF (sbs), mode 1 with two NUL bytes (ovx); any other mode parses nothing.
class FeedLineParser {
 public:
  // A buffer larger than this when the next chunk arrives has no delimiter in sight.
  static constexpr std::size_t kMaxBuffered = 2048;

  void setMode(int mode) { mode_ = mode; }
  int mode() const { return mode_; }
  void setSourceId(const std::string& id) { sourceId_ = id; }
  const std::string& sourceId() const { return sourceId_; }
  std::size_t buffered() const { return buffer_.size(); }

  // Appends the messages complete after these bytes to `out`; returns how many.
  std::size_t parse(const char* data, std::size_t length, std::vector<Message>& out);

 private:
  bool parseLine(const std::string& line, Message& m) const;

  std::string buffer_;
  int mode_ = 0;
  std::string sourceId_;
};

}  // namespace ovx
