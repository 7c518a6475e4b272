// Feed line formats (sbs, ovx, PlanePlotter) and the input line parser.
#include "feeds/feed_formats.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>

#include "shell/log.h"

namespace ovx {

namespace {

// The ten leading fields shared by the sbs and ovx lines, each followed by ','.
void appendHeaderFields(std::string& out, const Message& m) {
  char stamp[32];
  // A special (not-a-date) date writes an empty stamp; otherwise the stamp carries the date and
  // the time with the comma between them.
  if (m.date.is_special()) {
    stamp[0] = '\0';
  } else {
    const auto& t = m.time_of_day;
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d,%02d:%02d:%02d", static_cast<int>(m.date.year()),
                  static_cast<int>(m.date.month()), static_cast<int>(m.date.day()), static_cast<int>(t.hours()),
                  static_cast<int>(t.minutes()), static_cast<int>(t.seconds()));
  }
  out += stamp;
  out += ',';
  out += formatMHz(m.freq);
  out += ',';
  out += static_cast<char>(m.mode);
  out += ',';
  out += m.addr;
  out += ',';
  out += static_cast<char>(m.ack);
  out += ',';
  out += m.label;
  out += ',';
  out += static_cast<char>(m.blockid);
  out += ',';
  out += m.msgno;
  out += ',';
  out += m.flightid;
  out += ',';
}

void appendFlattened(std::string& out, const std::string& text) {
  // Each CR or LF becomes one space, so the text stays on one line and its length is unchanged.
  for (char c : text) out += (c == '\r' || c == '\n') ? ' ' : c;
}

void appendPadded(std::string& out, const std::string& field, std::size_t width) {
  // Pads on the left only; a field already at or over the width is written whole, e.g. "N12345" at
  // width 7 becomes ".N12345".
  if (field.size() < width) out.append(width - field.size(), '.');
  out += field;
}

inline bool isLetter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
inline bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

inline unsigned char firstChar(const std::string& s, std::size_t begin, std::size_t end) {
  return end > begin ? static_cast<unsigned char>(s[begin]) : 0;
}

const std::string kCrLf("\r\n", 2);
const std::string kNulNul("\0\0", 2);

}  // namespace

std::string formatSbsHeader(const Message& m) {
  std::string out;
  appendHeaderFields(out, m);
  return out;
}

std::string formatSbs(const Message& m) {
  std::string out;
  out.reserve(64 + m.text.size());
  appendHeaderFields(out, m);
  appendFlattened(out, m.text);
  out += "\r\n";
  return out;
}

std::string formatOvx(const Message& m) {
  std::string out;
  out.reserve(64 + m.text.size());
  appendHeaderFields(out, m);
  out += m.text;
  out += "\r\n";
  // The two NUL bytes after CR LF are the frame end that mode 1 of FeedLineParser searches for, so
  // CR LF inside the text does not split a message.
  out.append(2, '\0');
  return out;
}

std::string formatPlanePlotter(const Message& m) {
  std::string out;
  out.reserve(40 + m.text.size());
  out += "AC";
  out += static_cast<char>(m.mode);
  out += ' ';
  appendPadded(out, m.addr, 7);
  out += ' ';
  // NAK is written as '!' here; other ack values go out as their own character.
  out += m.ack == NAK ? '!' : static_cast<char>(m.ack);
  out += ' ';
  appendPadded(out, m.label, 2);
  out += ' ';
  out += static_cast<char>(m.blockid);
  out += ' ';
  appendPadded(out, m.msgno, 4);
  out += ' ';
  appendPadded(out, m.flightid, 6);
  out += ' ';
  appendFlattened(out, m.text);
  return out;
}

std::string encodeForFeed(int dataType, const Message& m) {
  switch (dataType) {
    case 0: return formatSbs(m);
    case 2: return formatPlanePlotter(m);
    default: return formatOvx(m);
  }
}

bool FeedLineParser::parseLine(const std::string& line, Message& m) const {
  // Positions of the first ten commas; the text is everything after the tenth, commas and all.
  std::size_t comma[10];
  std::size_t found = 0;
  // found counts commas; the loop stops at the tenth or when no more are left, so found ends
  // between 0 and 10.
  for (std::size_t pos = 0; found < 10; ++found) {
    pos = line.find(',', pos);
    if (pos == std::string::npos) break;
    comma[found] = pos++;
  }
  // With exactly nine commas the last field runs to the end of the line and the text is not
  // assigned.
  if (found < 9) return false;  // fewer than ten fields
  auto fieldBegin = [&](int i) { return i == 0 ? std::size_t{0} : comma[i - 1] + 1; };
  auto fieldEnd = [&](int i) { return i < static_cast<int>(found) ? comma[i] : line.size(); };

  // The frequency in MHz; anything but a complete finite number that fits a 32-bit Hz count
  // rejects the line (a conversion of such a value would be meaningless or undefined).
  const char* fb = line.data() + fieldBegin(2);
  const char* fe = line.data() + fieldEnd(2);
  double mhz = 0;
  const auto res = std::from_chars(fb, fe, mhz, std::chars_format::general);
  if (fb == fe || res.ec != std::errc() || res.ptr != fe) return false;
  const double hz = mhz * 1000000.0;
  // E.g. "131.550" gives 131550000 Hz; the cast below truncates any fraction of a hertz.
  if (!std::isfinite(hz) || hz < 0 || hz >= 4294967296.0) return false;

  m.freq = static_cast<std::uint32_t>(hz);
  // Fields 0 and 1, the date and time, are not read; single-character fields take their first
  // byte, or 0 when empty.
  m.mode = firstChar(line, fieldBegin(3), fieldEnd(3));
  m.addr.assign(line, fieldBegin(4), fieldEnd(4) - fieldBegin(4));
  m.ack = firstChar(line, fieldBegin(5), fieldEnd(5));
  m.label.assign(line, fieldBegin(6), fieldEnd(6) - fieldBegin(6));
  m.blockid = firstChar(line, fieldBegin(7), fieldEnd(7));
  m.msgno.assign(line, fieldBegin(8), fieldEnd(8) - fieldBegin(8));
  m.flightid.assign(line, fieldBegin(9), fieldEnd(9) - fieldBegin(9));
  if (found == 10) m.text.assign(line, comma[9] + 1, std::string::npos);
  m.source = NET;
  m.sourceId = sourceId_;

  // A letter mode means SITA: uppercase is air-to-ground, lowercase ground-to-air. Otherwise a
  // digit block id means air-to-ground.
  m.station_family = isLetter(m.mode) ? SITA : ARINC;
  if (isLetter(m.mode))
    m.direction = (m.mode >= 'A' && m.mode <= 'Z') ? A2G : G2A;
  else
    m.direction = isDigit(m.blockid) ? A2G : G2A;
  // A digit acknowledgement is taken as sent ground-to-air, anything else air-to-ground; NAK
  // leaves ack_direction unchanged.
  if (m.ack != NAK) m.ack_direction = isDigit(m.ack) ? G2A : A2G;
  return true;
}

std::size_t FeedLineParser::parse(const char* data, std::size_t length, std::vector<Message>& out) {
  // The size check runs before the new chunk is added, so an over-long leftover is dropped while
  // the new bytes are still kept and parsed.
  if (buffer_.size() > kMaxBuffered) {
    buffer_.clear();
    logError(
        "suspiciously long message buffer - probably, delimiter not found due to the wrong input format; "
        "buffer rejected");
  }
  buffer_.append(data, length);
  if (mode_ != 0 && mode_ != 1) return 0;
  const std::string& delimiter = mode_ == 0 ? kCrLf : kNulNul;

  std::size_t count = 0;
  std::size_t pos = 0;  // start of the unconsumed bytes; erased once at the end
  std::string line;
  while (buffer_.size() - pos >= 2) {
    const std::size_t at = buffer_.find(delimiter, pos);
    if (at == std::string::npos) break;
    if (at == pos) {  // an empty line
      pos += 2;
      continue;
    }
    // The slice includes the delimiter; trailing NULs and then CR or LF are stripped, so an ovx
    // frame ending "text\r\n\0\0" yields "text".
    line.assign(buffer_, pos, at + 2 - pos);
    pos = at + 2;
    while (!line.empty() && line.back() == '\0') line.pop_back();
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();

    Message m;
    // A rejected line is still consumed, so it cannot block the lines behind it.
    if (!parseLine(line, m)) {
      std::cerr << "message rejected" << std::endl;
      continue;
    }
    out.push_back(std::move(m));
    ++count;
  }
  // An incomplete tail stays buffered for the next call.
  buffer_.erase(0, pos);
  return count;
}

}  // namespace ovx
