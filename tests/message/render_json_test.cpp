// The JSON object of one message, checked as the text the pretty writer produces.
#include <gtest/gtest.h>

#include <sstream>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "enrichment/aircraft_info.h"
#include "enrichment/dictionaries.h"
#include "message/message.h"

namespace ovx {
namespace {

// Checks the property tree that renderJson fills for one message by writing it with Boost's pretty
// JSON writer, which prints every value as a string, escapes CR, LF and slash, and indents by four
// spaces. render compares the whole text, while keys lists the top-level member names in order, so
// tests can pin down which optional members appear and where they sit relative to the fixed base
// members in kBaseKeys. Aircraft information comes from an AircraftInfoCache filled by enqueue
// followed by processOne before rendering.
Message sample() {
  Message m;
  m.id = 7;
  m.timestamp = 1543655103;
  m.mode = '2';
  m.addr = "G-EUPT";
  m.ack = NAK;
  m.label = "H1";
  m.blockid = '5';
  m.flightid = "BA0123";
  m.msgno = "M01A";
  m.text = "LINE1\r\nLINE2";
  // The JSON keeps the frequency in Hz as written: "131525000".
  m.freq = 131525000;
  m.date = boost::gregorian::date(2018, 12, 1);
  // 7 ms appears as ".007" in the time member.
  m.time_of_day = boost::posix_time::time_duration(9, 5, 3) + boost::posix_time::milliseconds(7);
  m.direction = A2G;
  return m;
}

std::string pretty(const boost::property_tree::ptree& obj) {
  std::ostringstream out;
  boost::property_tree::write_json(out, obj, true);
  return out.str();
}

std::string render(const Message& m, const AcarsMlDict* labels = nullptr, const AircraftInfoCache* cache = nullptr) {
  boost::property_tree::ptree obj;
  renderJson(m, obj, labels, cache);
  return pretty(obj);
}

// Children of a ptree keep insertion order, so this string records both which members exist and
// their order, each followed by one space.
std::string keys(const Message& m, const AcarsMlDict* labels = nullptr, const AircraftInfoCache* cache = nullptr) {
  boost::property_tree::ptree obj;
  renderJson(m, obj, labels, cache);
  std::string k;
  for (const auto& member : obj) k += member.first + " ";
  return k;
}

// Members present for sample(): ack_direction and sourceId are absent because sample() leaves the
// message unacknowledged and from AIR.
const char* const kBaseKeys =
    "timestamp id mode station_family direction acknowledged addr text msgno flightid label freq blockid time "
    "source ";

// sample() sets no station family, and the expected text shows it rendered as SITA; NAK gives
// acknowledged "0".
TEST(RenderJson, NakMessageFromTheRadio) {
  EXPECT_EQ(render(sample()),
            "{\n"
            "    \"timestamp\": \"1543655103\",\n"
            "    \"id\": \"7\",\n"
            "    \"mode\": \"2\",\n"
            "    \"station_family\": \"SITA\",\n"
            "    \"direction\": \"A2G\",\n"
            "    \"acknowledged\": \"0\",\n"
            "    \"addr\": \"G-EUPT\",\n"
            "    \"text\": \"LINE1\\r\\nLINE2\",\n"
            "    \"msgno\": \"M01A\",\n"
            "    \"flightid\": \"BA0123\",\n"
            "    \"label\": \"H1\",\n"
            "    \"freq\": \"131525000\",\n"
            "    \"blockid\": \"5\",\n"
            "    \"time\": \"2018-12-01 09:05:03.007\",\n"
            "    \"source\": \"AIR\"\n"
            "}\n");
}

// An acknowledged message inserts ack_direction right after acknowledged and NET appends sourceId
// last; empty msgno and flightid and space characters are still written.
TEST(RenderJson, AcknowledgedNetMessage) {
  Message m = sample();
  m.ack = 'A';
  m.ack_direction = A2G;
  m.direction = G2A;
  m.station_family = ARINC;
  m.source = NET;
  m.sourceId = "feed-7";
  m.mode = ' ';
  m.blockid = ' ';
  m.msgno = "";
  m.flightid = "";
  EXPECT_EQ(render(m),
            "{\n"
            "    \"timestamp\": \"1543655103\",\n"
            "    \"id\": \"7\",\n"
            "    \"mode\": \" \",\n"
            "    \"station_family\": \"ARINC\",\n"
            "    \"direction\": \"G2A\",\n"
            "    \"acknowledged\": \"1\",\n"
            "    \"ack_direction\": \"A2G\",\n"
            "    \"addr\": \"G-EUPT\",\n"
            "    \"text\": \"LINE1\\r\\nLINE2\",\n"
            "    \"msgno\": \"\",\n"
            "    \"flightid\": \"\",\n"
            "    \"label\": \"H1\",\n"
            "    \"freq\": \"131525000\",\n"
            "    \"blockid\": \" \",\n"
            "    \"time\": \"2018-12-01 09:05:03.007\",\n"
            "    \"source\": \"NET\",\n"
            "    \"sourceId\": \"feed-7\"\n"
            "}\n");
  // ack_direction is printed from its own field, independent of direction.
  m.ack_direction = G2A;
  EXPECT_NE(render(m).find("\"ack_direction\": \"G2A\""), std::string::npos);
}

// The dictionary row's space after the comma is not in the description, and the slash is escaped
// as "\/" by the writer.
TEST(RenderJson, LabelDescriptionOnlyWhenTheDictionaryHasTheLabel) {
  AcarsMlDict labels;
  labels.parseLine("H1, Message to/from terminal");
  Message m = sample();
  EXPECT_EQ(keys(m, &labels), std::string(kBaseKeys) + "label_descr ");
  EXPECT_NE(render(m, &labels).find("\"source\": \"AIR\",\n    \"label_descr\": \"Message to\\/from terminal\"\n"),
            std::string::npos)
      << render(m, &labels);
  // A label missing from the dictionary, or no dictionary at all, leaves exactly the base members.
  m.label = "Q0";
  EXPECT_EQ(keys(m, &labels), kBaseKeys);
  EXPECT_EQ(keys(sample(), nullptr), kBaseKeys);
}

// The cached entry was built with flight ID BA0999, so rendering a message with BA0123 shows the
// cached value in flightid's own position plus icao_flightid appended at the end.
TEST(RenderJson, AircraftInformationReplacesFlightIdInPlaceAndAppendsTheRest) {
  AircraftInfoCache cache;
  Message earlier = sample();
  earlier.flightid = "BA0999";  // the information was assembled from an earlier flight
  cache.enqueue(earlier);
  ASSERT_TRUE(cache.processOne());

  const std::string text = render(sample(), nullptr, &cache);
  EXPECT_EQ(keys(sample(), nullptr, &cache), std::string(kBaseKeys) + "icao_flightid ");
  EXPECT_NE(text.find("\"msgno\": \"M01A\",\n    \"flightid\": \"BA0999\",\n    \"label\": \"H1\""), std::string::npos)
      << text;
  EXPECT_NE(text.find("\"source\": \"AIR\",\n    \"icao_flightid\": \"BAW999\"\n}"), std::string::npos) << text;

  // No record for the address: nothing is added, not even from the VRS record's fields.
  Message other = sample();
  // An address with no cache entry adds no members, even though sample() has no VRS record either.
  other.addr = "G-OTHR";
  EXPECT_EQ(keys(other, nullptr, &cache), kBaseKeys);
}

// The VRS "label" key must not overwrite the message's own label member.
TEST(RenderJson, VrsKeysComeLastInKeyOrderAndNeverReplaceMembers) {
  Message m = sample();
  m.vrs_info = std::make_shared<VrsAircraft>(
      VrsAircraft{{"Reg", "G-EUPT"}, {"Icao", "400A0B"}, {"label", "from vrs"}, {"Cou", "United Kingdom"}});

  // Without information: only the VRS keys the object lacks, in ascending key order.
  EXPECT_EQ(keys(m), std::string(kBaseKeys) + "Cou Icao Reg ");
  EXPECT_NE(render(m).find("\"label\": \"H1\""), std::string::npos);

  // With information: the VRS record fills the absent information fields first ("Icao" ->
  // modes, "Cou" -> country), and all VRS keys still follow every other member.
  AircraftInfoCache cache;
  cache.enqueue(sample());
  ASSERT_TRUE(cache.processOne());
  AcarsMlDict labels;
  labels.parseLine("H1, Terminal");
  EXPECT_EQ(keys(m, &labels, &cache),
            std::string(kBaseKeys) + "label_descr modes country icao_flightid Cou Icao Reg ");
  const std::string text = render(m, &labels, &cache);
  EXPECT_NE(text.find("\"modes\": \"400A0B\",\n    \"country\": \"United Kingdom\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"Icao\": \"400A0B\",\n    \"Reg\": \"G-EUPT\"\n}"), std::string::npos) << text;

  // The stored entry keeps its assembled form.
  AircraftInfo stored;
  // The check below shows modes filled from Icao only in the rendered object; the cache entry
  // stays unset.
  ASSERT_TRUE(cache.get("G-EUPT", stored));
  EXPECT_FALSE(stored.modes);
}

// put() with a dotted key would treat it as a path and nest nodes; the last child is a single
// member named "a.b" holding "1".
TEST(RenderJson, KeysWithDotsAreMembersNotPaths) {
  Message m = sample();
  m.vrs_info = std::make_shared<VrsAircraft>(VrsAircraft{{"a.b", "1"}});
  boost::property_tree::ptree obj;
  renderJson(m, obj, nullptr, nullptr);
  EXPECT_EQ(obj.back().first, "a.b");
  EXPECT_EQ(obj.back().second.data(), "1");
}

}  // namespace
}  // namespace ovx
