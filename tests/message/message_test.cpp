// Message record: construction, text-archive round trip, and the text block layouts.
#include <gtest/gtest.h>

#include <boost/archive/archive_exception.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "enrichment/dictionaries.h"
#include "message/message.h"

namespace ovx {
namespace {

using boost::posix_time::hours;
using boost::posix_time::microseconds;
using boost::posix_time::minutes;
using boost::posix_time::seconds;

// Builds one fully populated Message and checks it through the default constructor, a text-archive
// round trip compared field by field, the numeric encoding of character fields in the archive,
// failed loads, the frequency and time formatters and the plain-text renderer. Each RenderText
// test starts from sample() and changes only what its case needs, so every expected string shares
// the header, frequency and footer values derived from it. Dictionaries are filled through
// parseLine with comma-separated rows and passed as pointers; a null pointer skips that lookup.
Message sample() {
  Message m;
  m.id = 7;
  m.timestamp = 1543655103;
  m.mode = '2';
  m.addr = "G-EUPT";
  m.ack = NAK;
  m.label = "H1";
  m.blockid = '3';
  m.stx = 0x02;
  m.msgno = "M01A";
  m.flightid = "BA0123";
  m.text = "LINE1\r\nLINE2";
  m.freq = 131550000;
  m.date = boost::gregorian::date(2018, 12, 1);
  // 7100 microseconds is 7.1 ms; kFooter and FrequencyAndFooterTime expect ".007", so the footer
  // time shows whole milliseconds only.
  m.time_of_day = hours(9) + minutes(5) + seconds(3) + microseconds(7100);
  m.station_family = ARINC;
  m.direction = A2G;
  return m;
}

// Covers every field a round trip must keep; vrs_info is compared by whether it is set and then by
// the pointed-to record, not by pointer.
void expectSameFields(const Message& a, const Message& b) {
  EXPECT_EQ(a.id, b.id);
  EXPECT_EQ(a.timestamp, b.timestamp);
  EXPECT_EQ(a.mode, b.mode);
  EXPECT_EQ(a.addr, b.addr);
  EXPECT_EQ(a.ack, b.ack);
  EXPECT_EQ(a.label, b.label);
  EXPECT_EQ(a.blockid, b.blockid);
  EXPECT_EQ(a.stx, b.stx);
  EXPECT_EQ(a.flightid, b.flightid);
  EXPECT_EQ(a.msgno, b.msgno);
  EXPECT_EQ(a.text, b.text);
  EXPECT_EQ(a.freq, b.freq);
  EXPECT_EQ(a.time_of_day, b.time_of_day);
  EXPECT_EQ(a.date, b.date);
  EXPECT_EQ(a.source, b.source);
  EXPECT_EQ(a.sourceId, b.sourceId);
  EXPECT_EQ(a.station_family, b.station_family);
  EXPECT_EQ(a.direction, b.direction);
  EXPECT_EQ(a.ack_direction, b.ack_direction);
  // ASSERT returns from the helper when only one side has a record, so the dereference below runs
  // only when both are set.
  ASSERT_EQ(static_cast<bool>(a.vrs_info), static_cast<bool>(b.vrs_info));
  if (a.vrs_info) {
    EXPECT_EQ(*a.vrs_info, *b.vrs_info);
  }
}

// The one-second margin on each side of the two clock readings keeps the check from depending on
// the clock's resolution.
TEST(MessageRecord, DefaultIsStampedWithCurrentUtc) {
  const auto before = boost::posix_time::microsec_clock::universal_time();
  Message m;
  const auto after = boost::posix_time::microsec_clock::universal_time();
  const boost::posix_time::ptime stamped(m.date, m.time_of_day);
  EXPECT_LE(before - seconds(1), stamped);
  EXPECT_LE(stamped, after + seconds(1));
  EXPECT_EQ(m.id, 0u);
  EXPECT_EQ(m.source, AIR);
  EXPECT_FALSE(m.vrs_info);
}

// The first pass leaves source, sourceId, ack_direction and vrs_info at their defaults and the
// second sets each, so both forms of those fields go through the archive.
TEST(MessageArchive, RoundTripWithAndWithoutVrsInfo) {
  Message plain = sample();
  expectSameFields(plain, deserializeMessage(serializeMessage(plain)));

  Message rich = sample();
  rich.source = NET;
  rich.sourceId = "north";
  rich.ack = '5';
  rich.ack_direction = G2A;
  rich.vrs_info = std::make_shared<VrsAircraft>(VrsAircraft{{"Icao", "4CA1FA"}, {"Alt", "37000"}});
  expectSameFields(rich, deserializeMessage(serializeMessage(rich)));
}

TEST(MessageArchive, CharacterFieldsAreWrittenAsNumbers) {
  const std::string text = serializeMessage(sample());
  // rfind with position 0 tests that the text starts with the archive header; in the expected run
  // below, 51 is block ID '3' and the trailing 2 is stx 0x02.
  EXPECT_EQ(text.rfind("22 serialization::archive ", 0), 0u) << text;
  // mode '2' (50), then the address as length and bytes, then NAK as 21.
  EXPECT_NE(text.find(" 50 6 G-EUPT 21 2 H1 51 2 "), std::string::npos) << text;
}

// Both a text cut to half its length and a string that is not an archive must throw; the exception
// type is not pinned.
TEST(MessageArchive, TruncatedTextFailsToLoad) {
  const std::string text = serializeMessage(sample());
  EXPECT_ANY_THROW(deserializeMessage(text.substr(0, text.size() / 2)));
  EXPECT_ANY_THROW(deserializeMessage("garbage"));
}

// formatMHz turns a frequency in Hz into MHz with three decimals: 131550000 gives "131.550".
TEST(MessageFormat, FrequencyAndFooterTime) {
  EXPECT_EQ(formatMHz(131550000), "131.550");
  EXPECT_EQ(formatMHz(131725000), "131.725");
  EXPECT_EQ(formatMessageTime(sample()), "2018-12-01 09:05:03.007");
}

// Shared ending of every full RenderText expectation: a dash rule, the sample's date and time to
// milliseconds in brackets, then two CRLFs.
const char* kFooter = "-------------------------------------------------------[2018-12-01 09:05:03.007]\r\n\r\n";

// With an empty flight ID the identity line starts directly with " REG:"; NAK prints as NACK with
// Label following without a separator, and that line ends in LF before CRLF.
TEST(RenderText, NakMessageWithoutDictionaries) {
  Message m = sample();
  m.flightid.clear();
  AcarsAirlinesDict airlines;
  const std::string expected = std::string("SOURCE: AIR\r\n") +
                               "RX_ID: 7, Freq: 131.550MHz\r\n"
                               "Mode: 2 NACKLabel: H1 Block ID: 3, Msg No: M01A\r\n"
                               " REG: G-EUPT\n\r\n"
                               "\r\nMessage content:-\r\nLINE1\r\nLINE2\r\n" +
                               kFooter;
  // Null aircraft and label dictionaries add no vendor line and no label description; an empty
  // airlines dictionary adds no Airlines line.
  EXPECT_EQ(renderText(m, nullptr, nullptr, nullptr, &airlines), expected);
}

// ack 'A' with ack_direction A2G prints "ACK, A2G", NET adds NETID, and the Airlines line takes
// the name of the BAW row, not the BA row.
TEST(RenderText, AcknowledgedWithDictionariesAndNetSource) {
  Message m = sample();
  m.ack = 'A';
  m.ack_direction = A2G;
  m.source = NET;
  m.sourceId = "north";
  AcarsAircraftPrimaryDict primary;
  primary.parseLine("G-EUPT,Airbus,A319,Airbus A319-131,1193,BA,BAW,leased");
  AcarsMlDict labels;
  labels.parseLine("H1,Terminal message");
  AcarsAirlinesDict airlines;
  airlines.parseLine("BA,British Airways IATA");
  airlines.parseLine("BAW,British Airways");
  const std::string expected = std::string("SOURCE: NET NETID: north\r\n") +
                               "RX_ID: 7, Freq: 131.550MHz\r\n"
                               "Mode: 2 ACK, A2GLabel: H1 (Terminal message) Block ID: 3, Msg No: M01A\r\n"
                               "Flight ID: BA0123 REG: G-EUPT\n\r\n"
                               "Vendor: Airbus, type: Airbus A319-131 (A319), cn: 1193, carrier: BA, remarks: leased\r\n"
                               "Airlines: British Airways\r\n"
                               "\r\nMessage content:-\r\nLINE1\r\nLINE2\r\n" +
                               kFooter;
  EXPECT_EQ(renderText(m, &primary, nullptr, &labels, &airlines), expected);
}

// The primary row here has no remarks column, so "remarks: " is empty, and its airline code XXX is
// not in the dictionary, so the name comes from the carrier column BA.
TEST(RenderText, AirlineFallsBackToIataCodeAndSecondaryDictionary) {
  Message m = sample();
  AcarsAircraftPrimaryDict primary;
  primary.parseLine("G-EUPT,Airbus,A319,Airbus A319-131,1193,BA,XXX");
  AcarsAircraftSecondaryDict secondary;
  secondary.parseLine("D-AIPX,DLH,Airbus A320-211,0069");
  AcarsAirlinesDict airlines;
  airlines.parseLine("BA,British Airways");
  airlines.parseLine("DLH,Lufthansa");
  const std::string withPrimary = renderText(m, &primary, &secondary, nullptr, &airlines);
  EXPECT_NE(withPrimary.find("remarks: \r\nAirlines: British Airways\r\n"), std::string::npos) << withPrimary;

  // An address found only in the secondary dictionary yields a "Type:" line from its columns, and
  // its code DLH gives the Lufthansa airline line.
  m.addr = "D-AIPX";
  const std::string withSecondary = renderText(m, &primary, &secondary, nullptr, &airlines);
  EXPECT_NE(withSecondary.find("\nType: Airbus A320-211, carrier: DLH, cn: 0069\r\nAirlines: Lufthansa\r\n"),
            std::string::npos)
      << withSecondary;

  // An empty address matches neither dictionary, so no information lines appear and the REG field
  // is empty.
  m.addr.clear();
  const std::string none = renderText(m, &primary, &secondary, nullptr, &airlines);
  EXPECT_NE(none.find(" REG: \n\r\n\r\nMessage content:-"), std::string::npos) << none;
}

// A VRS record switches to a second layout: "RX ID" without underscore, mode and block ID with
// their character codes, REG before Flight ID, and fixed lines where missing fields leave empty
// lines instead of disappearing.
TEST(RenderText, ExtendedLayoutWithSparseVrsRecord) {
  Message m = sample();
  m.vrs_info = std::make_shared<VrsAircraft>(VrsAircraft{{"Icao", "400A1B"}, {"Alt", "36000"}});
  AcarsAirlinesDict airlines;
  const std::string expected = std::string("SOURCE: AIR\r\n") +
                               "RX ID: 7, Freq: 131.550MHz\r\n"
                               "Mode: 2 (50), Label: H1\r\n"
                               "Block ID: 3 (51), Msg No: M01A\r\n"
                               "REG: G-EUPT, Flight ID: BA0123\r\n"
                               "ICAO: 400A1B  \r\n"
                               "\r\n"
                               "\r\n"
                               "\r\n"
                               "ALT: 36000 ft\r\n"
                               "\r\nMessage content:-\r\nLINE1\r\nLINE2\r\n" +
                               kFooter;
  EXPECT_EQ(renderText(m, nullptr, nullptr, nullptr, &airlines), expected);
}

// Only the block from the ICAO line to the ALT line is checked; angles carry the degree sign in
// UTF-8 and OpIcao is printed in parentheses after the operator.
TEST(RenderText, ExtendedLayoutWithFullVrsRecord) {
  Message m = sample();
  m.vrs_info = std::make_shared<VrsAircraft>(VrsAircraft{
      {"Icao", "400A1B"}, {"Call", "BAW123"}, {"Sqk", "7000"}, {"Cou", "United Kingdom"}, {"Op", "British Airways"},
      {"OpIcao", "BAW"}, {"Mdl", "Airbus A319"}, {"Type", "A319"}, {"From", "EGLL"}, {"To", "LFPG"},
      {"Lat", "51.5"}, {"Long", "-0.4"}, {"Trak", "90"}, {"Spd", "420"}, {"Vsi", "-64"}, {"Alt", "36000"}});
  AcarsAirlinesDict airlines;
  const std::string text = renderText(m, nullptr, nullptr, nullptr, &airlines);
  const std::string body = "ICAO: 400A1B  Callsign: BAW123  SQK: 7000  \r\n"
                           "CNTRY: United Kingdom  Operator: British Airways  (BAW)\r\n"
                           "Model: Airbus A319  Type: A319\r\n"
                           "From: EGLL\r\nTo: LFPG\r\n"
                           "LAT: 51.5\xC2\xB0 LON: -0.4\xC2\xB0 TRK: 90\xC2\xB0 GS: 420 kts V/S: -64 ft/m \r\n"
                           "ALT: 36000 ft\r\n";
  EXPECT_NE(text.find(body), std::string::npos) << text;
}

}  // namespace
}  // namespace ovx
