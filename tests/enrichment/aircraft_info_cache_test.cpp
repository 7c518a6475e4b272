// Assembly of aircraft information, the information cache and its JSON form.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "enrichment/aircraft_info.h"
#include "enrichment/databases.h"
#include "enrichment/dictionaries.h"
#include "enrichment/image_paths.h"
#include "test_db_files.h"

namespace ovx {
namespace {

using testing::execSql;
using testing::TempDir;

// Only address, flight id and direction are set; every other field keeps its default.
Message message(const std::string& addr, const std::string& flightid) {
  Message m;
  m.addr = addr;
  m.flightid = flightid;
  m.direction = A2G;
  return m;
}

// Flattens the top-level children in order as "key=value;", so one string comparison checks both
// order and values.
std::string keysOf(const boost::property_tree::ptree& obj) {
  std::string keys;
  for (const auto& [k, v] : obj) keys += k + "=" + v.data() + ";";
  return keys;
}

// Only the file's existence matters to the lookups tested.
void touch(const boost::filesystem::path& p) { std::ofstream(p.string()) << "BM"; }

// Restores the process-wide image directories after a test.
struct ImageDirs {
  // Runs even when a failed ASSERT ends the test early, so later tests never see the directories
  // set here.
  ~ImageDirs() {
    setBannersDir("");
    setSilhouettesDir("");
  }
};

class AircraftInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Primary lines hold registration, vendor, short type, full type, construction number, IATA
    // carrier, ICAO carrier and remark. Secondary lines hold registration, ICAO carrier, full type
    // and construction number, as the assertions below read them. D-AIBA appears in both; G-EMPT
    // has every value blank.
    airlines_.parseLine("BAW, British Airways");
    airlines_.parseLine("EZ, Name by IATA code");
    primary_.parseLine("D-AIBA, PrimaryVendor, A319, Primary Full Type, 111, LH, DLH, remark");
    primary_.parseLine("G-EMPT, , , , , , ,");
    secondary_.parseLine("D-AIBA, SEC, Secondary Full Type, 222");
    secondary_.parseLine("G-SECO, EZY, Secondary Only Type, 333");
    cache_.setDictionaries(&primary_, &secondary_, &airlines_);
  }

  // Creates the Aircraft table plus the given INSERT rows in a SQLite file in the temp directory,
  // then opens it for the cache.
  std::shared_ptr<BasestationDB> basestation(const std::string& rows) {
    const std::string path = dir_.file("bs.sqb");
    execSql(path, std::string(testing::kAircraftTable) + rows);
    auto db = std::make_shared<BasestationDB>(path);
    db->open();
    return db;
  }

  TempDir dir_;
  AcarsAirlinesDict airlines_;
  AcarsAircraftPrimaryDict primary_;
  AcarsAircraftSecondaryDict secondary_;
  AircraftInfoCache cache_;
};

TEST_F(AircraftInfoTest, FlightOfKnownAirlineWithoutOtherSources) {
  // The carrier is the flight id's first two characters. The ICAO flight id puts BAW before the
  // number with leading zeros dropped: BA0123 becomes BAW123.
  const AircraftInfo info = cache_.assemble(message("G-ABCD", "BA0123"));
  EXPECT_EQ(info.flightid, "BA0123");
  EXPECT_EQ(info.icao_flightid, "BAW123");
  EXPECT_EQ(info.carrier, "BA");
  EXPECT_EQ(info.carrierIcao, "BAW");
  EXPECT_EQ(info.carrier_descr, "British Airways");
  EXPECT_FALSE(info.country);
  EXPECT_FALSE(info.flag);
  EXPECT_FALSE(info.modes);
  EXPECT_FALSE(info.route);
}

TEST_F(AircraftInfoTest, UnknownAirlineAndEmptyFlight) {
  // The fields are optional. For an unknown airline the ICAO flight id is present but empty, while
  // carrierIcao and the airline name stay absent.
  const AircraftInfo unknown = cache_.assemble(message("G-ABCD", "ZZ0123"));
  EXPECT_EQ(unknown.flightid, "ZZ0123");
  EXPECT_EQ(unknown.icao_flightid, "");
  EXPECT_EQ(unknown.carrier, "ZZ");
  EXPECT_FALSE(unknown.carrierIcao);
  EXPECT_FALSE(unknown.carrier_descr);

  const AircraftInfo empty = cache_.assemble(message("G-ABCD", ""));
  EXPECT_EQ(empty.flightid, "");
  EXPECT_EQ(empty.icao_flightid, "");
  EXPECT_EQ(empty.carrier, "");  // present even when empty
  EXPECT_FALSE(empty.carrierIcao);
}

TEST_F(AircraftInfoTest, AirlineNameFallsBackToTheIataCode) {
  const AircraftInfo info = cache_.assemble(message("G-ABCD", "EZ0001"));
  EXPECT_EQ(info.carrier_descr, "Name by IATA code");
}

TEST_F(AircraftInfoTest, AddressBlockCountryReplacesTheDatabaseCountry) {
  cache_.setBasestationDB(basestation(
      "INSERT INTO Aircraft (Registration, ModeS, Country, Manufacturer) VALUES ('D-AIBA', '3C4A6B', 'Austria', "
      "'Airbus'), ('N-BADHEX', 'XYZ', 'Nowhere', NULL), ('N-ZERO', '003FFF', 'Somewhere', NULL);"));
  // Modes 3C4A6B falls in a block that gives Germany, overriding the database's Austria and adding
  // a flag path.
  const AircraftInfo info = cache_.assemble(message("D-AIBA", "LH0400"));
  EXPECT_EQ(info.modes, "3C4A6B");
  EXPECT_EQ(info.country, "Germany");
  EXPECT_EQ(info.flag, "/img/flags/Germany.bmp");
  // The database's value wins over the dictionary's; the dictionaries fill the rest.
  EXPECT_EQ(info.vendor, "Airbus");
  EXPECT_EQ(info.stype, "A319");
  EXPECT_EQ(info.ftype, "Primary Full Type");
  EXPECT_EQ(info.cn, "111");
  EXPECT_EQ(info.carrier, "LH");
  EXPECT_EQ(info.carrierIcao, "DLH");

  // Addresses outside every block keep the database's country and get no flag.
  const std::pair<const char*, const char*> outside[] = {{"N-BADHEX", "Nowhere"}, {"N-ZERO", "Somewhere"}};
  for (const auto& [reg, country] : outside) {
    const AircraftInfo other = cache_.assemble(message(reg, ""));
    EXPECT_EQ(other.country, country) << reg;
    EXPECT_FALSE(other.flag) << reg;
  }
}

TEST_F(AircraftInfoTest, RegistrationVariantsWithDash) {
  cache_.setBasestationDB(basestation(
      "INSERT INTO Aircraft (Registration, Type) VALUES ('AB-CDE', 'third try'), ('N-12345', 'second try'),"
      " ('XY', 'short'), ('Q-R', 'never'), ('XY-Z', 'never'), ('XYZ', 'as it is');"));
  // An address without a dash and at least three characters long is tried as is. It is then tried
  // with a dash after the first character, then after the second. For example, ABCDE is found on
  // the third try as AB-CDE.
  const std::pair<const char*, const char*> cases[] = {
      {"ABCDE", "third try"},  // ABCDE, A-BCDE, AB-CDE
      {"N12345", "second try"},
      {"N-12345", "second try"},
      {"XY", "short"},
      {"QR", nullptr},    // shorter than 3: tried only as it is
      {"XYZ", "as it is"},
      {"XY-", nullptr},   // contains a dash: tried only as it is
      {"A-BCDE", nullptr},
  };
  for (const auto& [addr, type] : cases) {
    const AircraftInfo info = cache_.assemble(message(addr, ""));
    if (type)
      EXPECT_EQ(info.ftype, type) << addr;
    else
      EXPECT_FALSE(info.ftype) << addr;
  }
}

TEST_F(AircraftInfoTest, DictionaryEntriesWithEmptyValuesChangeNothing) {
  // Blank dictionary values leave fields absent, so carrierIcao still comes from the flight: BAW.
  const AircraftInfo info = cache_.assemble(message("G-EMPT", "BA1"));
  EXPECT_FALSE(info.vendor);
  EXPECT_FALSE(info.stype);
  EXPECT_EQ(info.carrier, "BA");
  EXPECT_EQ(info.carrierIcao, "BAW");

  const AircraftInfo secondary = cache_.assemble(message("G-SECO", "BA1"));
  EXPECT_EQ(secondary.ftype, "Secondary Only Type");
  EXPECT_EQ(secondary.cn, "333");
  // Here the secondary dictionary's EZY replaces the carrier code derived from flight BA1, while
  // the carrier stays BA.
  EXPECT_EQ(secondary.carrierIcao, "EZY");
  EXPECT_EQ(secondary.carrier, "BA");
}

TEST_F(AircraftInfoTest, RouteComesFromTheRouteDatabase) {
  const std::string path = dir_.file("routes.sqb");
  // The route key is the ICAO flight id, so BA0123 finds the row stored under BAW123.
  execSql(path, std::string(testing::kFlightRouteTable) + "INSERT INTO FlightRoute VALUES ('BAW123', 'EGLL-KJFK');");
  auto routes = std::make_shared<FlightroutesDB>(path);
  routes->open();
  cache_.setFlightroutesDB(routes);
  EXPECT_EQ(cache_.assemble(message("G-ABCD", "BA0123")).route, "EGLL-KJFK");
  EXPECT_FALSE(cache_.assemble(message("G-ABCD", "BA0999")).route);
  routes->close();
  // After the database is closed, the lookup yields no route instead of failing.
  EXPECT_FALSE(cache_.assemble(message("G-ABCD", "BA0123")).route);
}

TEST_F(AircraftInfoTest, LogoAndSilhouetteOnlyWhenTheFileExists) {
  ImageDirs restore;
  const auto banners = dir_.path() / "banners";
  const auto silhouettes = dir_.path() / "silhouettes";
  boost::filesystem::create_directories(banners);
  boost::filesystem::create_directories(silhouettes);
  cache_.setBasestationDB(basestation(
      "INSERT INTO Aircraft (Registration, ICAOTypeCode) VALUES ('G-IMGA', 'T1SIL'), ('G-IMGB', 'T2SIL'),"
      " ('G-IMGC', '../T1SIL');"));
  primary_.parseLine("G-IMGA, V, T1SIL, F, 1, Q1, Q1X, r");
  primary_.parseLine("G-IMGB, V, T2SIL, F, 1, Q2, Q2X, r");
  touch(banners / "Q1X.bmp");
  touch(silhouettes / "T1SIL.bmp");
  // A directory with the expected name must not count as the silhouette file.
  boost::filesystem::create_directories(silhouettes / "T2SIL.bmp");  // not a regular file

  // Without the directory options nothing is looked for.
  AircraftInfo none = cache_.assemble(message("G-IMGA", ""));
  EXPECT_FALSE(none.operator_logo);
  EXPECT_FALSE(none.silhouette);

  setBannersDir(banners.string());
  setSilhouettesDir(silhouettes.string());
  AircraftInfo a = cache_.assemble(message("G-IMGA", ""));
  EXPECT_EQ(a.operator_logo, "/img/banners/Q1X.bmp");
  EXPECT_EQ(a.silhouette, "/img/silhouettes/T1SIL.bmp");

  AircraftInfo b = cache_.assemble(message("G-IMGB", ""));
  EXPECT_FALSE(b.operator_logo);
  EXPECT_FALSE(b.silhouette);
  // A miss is not remembered: the file added later is found at the next assembly.
  touch(banners / "Q2X.bmp");
  EXPECT_EQ(cache_.assemble(message("G-IMGB", "")).operator_logo, "/img/banners/Q2X.bmp");

  // A type that is not a plain file name never leads outside the directory.
  touch(dir_.path() / "T1SIL.bmp");
  // G-IMGC's type climbs out of the silhouette directory to a file that does exist, and it must
  // still give no silhouette.
  EXPECT_FALSE(cache_.assemble(message("G-IMGC", "")).silhouette);
}

TEST_F(AircraftInfoTest, QueueGetAndErase) {
  EXPECT_FALSE(cache_.processOne());
  cache_.enqueue(message("G-ABCD", "BA0001"));
  // Enqueueing is refused only when a cache entry exists, so two messages for one address can wait
  // together before either is processed.
  cache_.enqueue(message("G-ABCD", "BA0002"));  // no entry yet: queued as well
  AircraftInfo info;
  EXPECT_FALSE(cache_.get("G-ABCD", info));
  EXPECT_TRUE(cache_.processOne());
  ASSERT_TRUE(cache_.get("G-ABCD", info));
  EXPECT_EQ(info.flightid, "BA0001");
  // Processing is first-in first-out, and each assembly overwrites the entry for its address.
  EXPECT_TRUE(cache_.processOne());
  ASSERT_TRUE(cache_.get("G-ABCD", info));
  EXPECT_EQ(info.flightid, "BA0002");  // the later assembly replaces the earlier
  EXPECT_FALSE(cache_.processOne());

  cache_.enqueue(message("G-ABCD", "BA0003"));  // has an entry: not queued
  EXPECT_FALSE(cache_.processOne());

  // Erasing the entry lets the next message for that address be queued again.
  cache_.erase("G-ABCD");
  EXPECT_FALSE(cache_.get("G-ABCD", info));
  cache_.enqueue(message("G-ABCD", "BA0004"));
  EXPECT_TRUE(cache_.processOne());
  ASSERT_TRUE(cache_.get("G-ABCD", info));
  EXPECT_EQ(info.flightid, "BA0004");
}

TEST_F(AircraftInfoTest, WorkerAssemblesQueuedMessages) {
  cache_.start();
  EXPECT_TRUE(cache_.running());
  cache_.enqueue(message("G-WORK", "BA0042"));
  AircraftInfo info;
  // One deadline covers both waits, ten seconds in total.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cache_.get("G-WORK", info) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(info.icao_flightid, "BAW42");
  // Sources can be swapped while the worker runs.
  cache_.setBasestationDB(basestation("INSERT INTO Aircraft (Registration, Type) VALUES ('G-LATE', 'late');"));
  cache_.enqueue(message("G-LATE", ""));
  while (!cache_.get("G-LATE", info) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(info.ftype, "late");
  cache_.setBasestationDB(nullptr);
  cache_.stop();
  EXPECT_FALSE(cache_.running());
  // Calling stop on an already stopped cache must simply return.
  cache_.stop();
}

TEST(AircraftInfoJson, OnlyPresentFieldsInFixedOrder) {
  AircraftInfo flightsOnly;
  flightsOnly.flightid = "BA0123";
  flightsOnly.icao_flightid = "";
  boost::property_tree::ptree obj;
  AircraftInfoCache::toJson(flightsOnly, obj);
  // Only the two present fields are written. An empty but present value still appears as an empty
  // string.
  EXPECT_EQ(keysOf(obj), "flightid=BA0123;icao_flightid=;");

  AircraftInfo all;
  all.route = "R";
  all.operator_logo = "L";
  all.silhouette = "S";
  all.flag = "F";
  all.carrierIcao = "not written";
  all.carrier = "not written";
  all.icao_flightid = "I";
  all.flightid = "FI";
  all.carrier_descr = "D";
  all.ybuilt = "Y";
  all.cn = "C";
  all.ftype = "FT";
  all.stype = "ST";
  all.vendor = "V";
  all.country = "CO";
  all.modes = "M";
  boost::property_tree::ptree full;
  full.put("first", "x");
  full.put("flightid", "old");
  AircraftInfoCache::toJson(all, full);
  // An existing key is updated where it stands and new keys follow in the fixed order. carrier and
  // carrierIcao are never written.
  EXPECT_EQ(keysOf(full),
            "first=x;flightid=FI;modes=M;country=CO;vendor=V;stype=ST;ftype=FT;cn=C;ybuilt=Y;carrier_descr=D;"
            "icao_flightid=I;flag=F;silhouette=S;operator_logo=L;route=R;");
}

TEST(AircraftInfoJson, MergeVrsFillsOnlyAbsentFields) {
  const VrsAircraft vrs{{"Cou", "VrsCountry"}, {"Icao", "ABCDEF"}, {"Call", "VRS1"}, {"Type", "B744"},
                        {"Year", "1999"},      {"Mdl", "Model"},    {"Man", "Maker"}, {"OpIcao", "VOP"},
                        {"Reg", "G-VRS"}};
  AircraftInfo info;
  info.country = "Kept";
  info.icao_flightid = "";  // present, even if empty
  // Vrs members map Icao to modes, Type to stype, Year to ybuilt, Mdl to ftype, Man to vendor and
  // OpIcao to carrierIcao. Cou is skipped because country is already present; Call and Reg fill
  // neither flight field.
  AircraftInfoCache::mergeVrs(vrs, info);
  EXPECT_EQ(info.country, "Kept");
  EXPECT_EQ(info.icao_flightid, "");
  EXPECT_EQ(info.modes, "ABCDEF");
  EXPECT_EQ(info.stype, "B744");
  EXPECT_EQ(info.ybuilt, "1999");
  EXPECT_EQ(info.ftype, "Model");
  EXPECT_EQ(info.vendor, "Maker");
  EXPECT_EQ(info.carrierIcao, "VOP");
  EXPECT_FALSE(info.carrier_descr);
  EXPECT_FALSE(info.flightid);
}

}  // namespace
}  // namespace ovx
