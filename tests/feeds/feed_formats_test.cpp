// Feed line formats and the input line parser.
#include "feeds/feed_formats.h"

#include <sstream>

#include <boost/date_time/gregorian/gregorian.hpp>
#include <gtest/gtest.h>

#include "shell/log.h"

namespace ovx {
namespace {

// Fixed message shared by the format and parser checks. Its text holds a comma and a CRLF, and its
// time has microseconds, which the formats drop.
Message sampleMessage() {
  Message m;
  m.date = boost::gregorian::date(2018, 12, 1);
  m.time_of_day = boost::posix_time::time_duration(9, 5, 3) + boost::posix_time::microseconds(987654);
  m.freq = 131550000;
  m.mode = '2';
  m.addr = "G-EUPT";
  m.ack = NAK;
  m.label = "H1";
  m.blockid = '5';
  m.msgno = "M01A";
  m.flightid = "BA0123";
  m.text = "POS N51,W001\r\nETA 1030";
  return m;
}

// Fields are comma-separated, with the frequency in MHz to three decimals (131550000 gives
// 131.550) and the time in whole seconds. The text's CR and LF each become a space while its
// commas stay, so text must be the last field. The line ends with CRLF.
TEST(FeedFormats, SbsLineFlattensTextAndKeepsCommas) {
  EXPECT_EQ(formatSbs(sampleMessage()),
            "2018-12-01,09:05:03,131.550,2,G-EUPT,\x15,H1,5,M01A,BA0123,POS N51,W001  ETA 1030\r\n");
}

// The text keeps its CRLF unchanged, and the record ends with CRLF plus two NUL bytes. A record is
// complete only once the final byte arrives.
TEST(FeedFormats, OvxLineKeepsTextAndEndsWithTwoNuls) {
  const std::string expected =
      std::string("2018-12-01,09:05:03,131.550,2,G-EUPT,\x15,H1,5,M01A,BA0123,POS N51,W001\r\nETA 1030\r\n") +
      std::string(2, '\0');
  EXPECT_EQ(formatOvx(sampleMessage()), expected);
}

// Fields are space-separated, and short fields are padded on the left with dots: registration to
// 7, label to 2, message number to 4 and flight to 6 characters. A longer value is written whole.
// NAK is shown as '!', text newlines become spaces, and empty text still leaves the separating
// space.
TEST(FeedFormats, PlanePlotterPadsFieldsAndShowsNakAsBang) {
  Message m = sampleMessage();
  EXPECT_EQ(formatPlanePlotter(m), "AC2 .G-EUPT ! H1 5 M01A BA0123 POS N51,W001  ETA 1030");
  m.ack = 'A';
  m.msgno.clear();
  m.flightid = "XY1";
  m.label = "_";
  m.addr = "N123456789";  // longer than its field: written whole
  m.text.clear();
  EXPECT_EQ(formatPlanePlotter(m), "AC2 N123456789 A ._ 5 .... ...XY1 ");
}

// Data type 0 gives SBS, 1 gives OVX, 2 gives PlanePlotter, and 3 also gives OVX.
TEST(FeedFormats, EncodingFollowsDataType) {
  const Message m = sampleMessage();
  EXPECT_EQ(encodeForFeed(0, m), formatSbs(m));
  EXPECT_EQ(encodeForFeed(1, m), formatOvx(m));
  EXPECT_EQ(encodeForFeed(2, m), formatPlanePlotter(m));
  EXPECT_EQ(encodeForFeed(3, m), formatOvx(m));
}

// Captures the log lines written while it lives.
class LogCapture {
 public:
  // The destructor restores the saved stream and also switches console logging off.
  LogCapture() {
    setLogConsole(true);
    setLogLevel(LOG_DEBUG);
    previous_ = setLogStream(&out_);
  }
  ~LogCapture() {
    setLogStream(previous_);
    setLogConsole(false);
  }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::ostream* previous_;
};

// parse appends to out and returns how many messages it added. Because out starts empty, the two
// must agree.
std::vector<Message> parseAll(FeedLineParser& p, const std::string& bytes) {
  std::vector<Message> out;
  const std::size_t count = p.parse(bytes.data(), bytes.size(), out);
  EXPECT_EQ(count, out.size());
  return out;
}

// Mode 1 reads OVX records. The frequency passes through MHz with three decimals, so it is
// compared within 1 kHz. Parsed messages are marked as network-sourced with the set source id, and
// no bytes remain buffered.
TEST(FeedLineParser, OvxRoundTripKeepsEveryField) {
  FeedLineParser p;
  p.setMode(1);
  p.setSourceId("station-7");
  const Message in = sampleMessage();
  const auto out = parseAll(p, formatOvx(in));
  ASSERT_EQ(out.size(), 1u);
  const Message& m = out[0];
  EXPECT_EQ(m.mode, in.mode);
  EXPECT_EQ(m.addr, in.addr);
  EXPECT_EQ(m.ack, in.ack);
  EXPECT_EQ(m.label, in.label);
  EXPECT_EQ(m.blockid, in.blockid);
  EXPECT_EQ(m.msgno, in.msgno);
  EXPECT_EQ(m.flightid, in.flightid);
  EXPECT_EQ(m.text, in.text);
  EXPECT_NEAR(static_cast<double>(m.freq), in.freq, 1000.0);
  EXPECT_EQ(m.source, NET);
  EXPECT_EQ(m.sourceId, "station-7");
  EXPECT_EQ(m.station_family, ARINC);
  EXPECT_EQ(m.direction, A2G);
  EXPECT_EQ(p.buffered(), 0u);
}

// A letter mode (E or e) gives SITA, and a digit gives ARINC. For ARINC the block id decides the
// direction: a letter means ground-to-air, a digit air-to-ground, and the ack direction is the
// opposite. For SITA, uppercase mode gives A2G and lowercase G2A, and the ack direction is the
// same.
TEST(FeedLineParser, DerivesFamilyAndDirectionsFromCharacters) {
  struct Case {
    const char* fields;  // mode, ack, blockid
    StationFamily family;
    Direction direction;
    Direction ackDirection;
  };
  const Case cases[] = {
      {"2,A,A", ARINC, G2A, A2G},  {"2,5,5", ARINC, A2G, G2A}, {"E,A,A", SITA, A2G, A2G},
      {"e,1,5", SITA, G2A, G2A},   {"2,\x15,5", ARINC, A2G, G2A},
  };
  for (const Case& c : cases) {
    std::string f = c.fields;
    // The case string's characters at positions 0, 2 and 4 fill the mode, ack and block-id fields.
    const std::string line = "2018-12-01,09:05:03,131.550," + f.substr(0, 1) + ",ADDR," + f.substr(2, 1) + ",H1," +
                             f.substr(4, 1) + ",M01A,BA0123,TXT\r\n";
    FeedLineParser p;
    const auto out = parseAll(p, line);
    ASSERT_EQ(out.size(), 1u) << c.fields;
    EXPECT_EQ(out[0].station_family, c.family) << c.fields;
    EXPECT_EQ(out[0].direction, c.direction) << c.fields;
    EXPECT_EQ(out[0].ack_direction, c.ackDirection) << c.fields;
  }
}

// Everything after the tenth comma is text, so commas inside the text survive. A line with exactly
// ten fields has empty text, and empty one-character fields give 0.
TEST(FeedLineParser, SbsTextKeepsCommasAndTenFieldsGiveEmptyText) {
  FeedLineParser p;
  p.setMode(0);
  auto out = parseAll(p, "2018-12-01,09:05:03,131.725,2,ADDR,A,H1,5,M01A,BA0123,A,B,,C\r\n"
                         "d,t,129.125,,,,,,,\r\n");
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].text, "A,B,,C");
  EXPECT_NEAR(out[0].freq, 131725000.0, 1000.0);
  EXPECT_EQ(out[1].text, "");
  EXPECT_EQ(out[1].freq, 129125000u);
  EXPECT_EQ(out[1].mode, 0);
  EXPECT_EQ(out[1].ack, 0);
  EXPECT_EQ(out[1].blockid, 0);
}

// The first 30 bytes stay buffered with no message; the line is parsed once its remainder arrives.
TEST(FeedLineParser, LineSplitOverTwoReadsIsParsedWhenComplete) {
  FeedLineParser p;
  p.setMode(0);
  const std::string line = formatSbs(sampleMessage());
  EXPECT_TRUE(parseAll(p, line.substr(0, 30)).empty());
  const auto out = parseAll(p, line.substr(30));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].flightid, "BA0123");
}

// All but the last byte produces nothing; the record is recognised only when that final byte
// arrives in a later read.
TEST(FeedLineParser, DelimiterSplitBetweenReadsOfOvx) {
  FeedLineParser p;
  p.setMode(1);
  const std::string line = formatOvx(sampleMessage());
  EXPECT_TRUE(parseAll(p, line.substr(0, line.size() - 1)).empty());
  EXPECT_EQ(parseAll(p, line.substr(line.size() - 1)).size(), 1u);
}

// With the default mode, each bad line writes "message rejected" to stderr and is dropped, and the
// good line after it in the same chunk is still parsed. The frequency must be a finite,
// non-negative number whose Hz value fits in 32 bits: 99999 MHz is 99,999,000,000 Hz.
TEST(FeedLineParser, RejectedLinesAreSkippedAndTheNextIsParsed) {
  const char* bad[] = {
      "a,b,131.550,2,ADDR,A,H1,5,M01A\r\n",          // 9 fields
      "a,b,131.55x,2,ADDR,A,H1,5,M01A,BA0123\r\n",   // frequency not a number
      "a,b,,2,ADDR,A,H1,5,M01A,BA0123\r\n",          // empty frequency
      "a,b,inf,2,ADDR,A,H1,5,M01A,BA0123\r\n",       // no Hz value at all
      "a,b,-131.5,2,ADDR,A,H1,5,M01A,BA0123\r\n",    // would wrap around
      "a,b,99999,2,ADDR,A,H1,5,M01A,BA0123\r\n",     // beyond 32-bit Hz
  };
  for (const char* line : bad) {
    FeedLineParser p;
    testing::internal::CaptureStderr();
    const auto out = parseAll(p, std::string(line) + formatSbs(sampleMessage()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "message rejected\n") << line;
    ASSERT_EQ(out.size(), 1u) << line;
    EXPECT_EQ(out[0].addr, "G-EUPT");
  }
}

// Empty lines yield no message and leave nothing buffered.
TEST(FeedLineParser, EmptyLinesAreSkipped) {
  FeedLineParser p;
  const auto out = parseAll(p, "\r\n\r\n" + formatSbs(sampleMessage()) + "\r\n");
  EXPECT_EQ(out.size(), 1u);
  EXPECT_EQ(p.buffered(), 0u);
}

// 3000 bytes with no delimiter are kept after the first chunk, and nothing is logged. The length
// check runs when the next chunk arrives: the old buffer is dropped with an error log line, and
// the new chunk parses normally.
TEST(FeedLineParser, OverlongBufferIsDroppedAtTheNextChunk) {
  LogCapture log;
  FeedLineParser p;
  p.setMode(0);
  EXPECT_TRUE(parseAll(p, std::string(3000, 'x')).empty());
  EXPECT_EQ(log.text().find("buffer rejected"), std::string::npos);
  const auto out = parseAll(p, formatSbs(sampleMessage()));
  EXPECT_EQ(out.size(), 1u);
  EXPECT_NE(log.text().find("ERROR    suspiciously long message buffer - probably, delimiter not found due to the "
                            "wrong input format; buffer rejected"),
            std::string::npos);
  EXPECT_EQ(p.buffered(), 0u);
}

// Mode 2 yields no messages, even for a valid SBS line.
TEST(FeedLineParser, UnknownModeParsesNothing) {
  FeedLineParser p;
  p.setMode(2);
  EXPECT_TRUE(parseAll(p, formatSbs(sampleMessage())).empty());
}

}  // namespace
}  // namespace ovx
