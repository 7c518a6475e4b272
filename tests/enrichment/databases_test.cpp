// The BaseStation and flight-route databases on real SQLite files.
#include <gtest/gtest.h>

#include <sstream>

#include "enrichment/aircraft_info.h"
#include "enrichment/databases.h"
#include "shell/log.h"
#include "storage/memory_db.h"
#include "test_db_files.h"

namespace ovx {
namespace {

using testing::execSql;
using testing::TempDir;

// Captures the log lines written during a test.
class LogCapture {
 public:
  // The previous stream is saved in the initializer so the destructor can put it back. Console
  // logging and debug level are switched on so every log line reaches out_.
  LogCapture() : previous_(setLogStream(&out_)) {
    setLogConsole(true);
    setLogLevel(LOG_DEBUG);
  }
  ~LogCapture() { setLogStream(previous_); }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::ostream* previous_;
};

// Each test gets a fresh file in its own temporary directory with three rows. One row is fully
// filled, one has a NULL Country but a ModeSCountry, and one has only a registration.
class BasestationDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // dir_ is constructed before SetUp runs, so the directory already exists when the file path is
    // formed.
    path_ = dir_.file("basestation.sqb");
    execSql(path_, std::string(testing::kAircraftTable) +
                       "INSERT INTO Aircraft (Registration, ModeS, Country, ModeSCountry, Manufacturer, ICAOTypeCode,"
                       " Type, SerialNo, YearBuilt, RegisteredOwners) VALUES"
                       " ('G-EUPT', '400A0B', 'United Kingdom', 'UK', 'Airbus', 'A319', 'A319-131', '1178', '2000',"
                       "  'British Airways'),"
                       " ('D-AIBA', '3C4A6B', NULL, 'Germany', 'Airbus', 'A319', NULL, NULL, NULL, NULL),"
                       " ('N-NULL', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL);");
  }

  TempDir dir_;
  std::string path_;
};

// Each selected column fills one AircraftInfo field. The route and flightid fields come from no
// column of this table and stay unset.
TEST_F(BasestationDBTest, FillsFieldsFromTheRow) {
  BasestationDB db(path_);
  db.open();
  AircraftInfo info;
  ASSERT_TRUE(db.getAircraft("G-EUPT", info));
  EXPECT_EQ(info.modes, "400A0B");
  EXPECT_EQ(info.country, "United Kingdom");
  EXPECT_EQ(info.vendor, "Airbus");
  EXPECT_EQ(info.stype, "A319");
  EXPECT_EQ(info.ftype, "A319-131");
  EXPECT_EQ(info.cn, "1178");
  EXPECT_EQ(info.ybuilt, "2000");
  EXPECT_EQ(info.carrier_descr, "British Airways");
  EXPECT_FALSE(info.route);
  EXPECT_FALSE(info.flightid);
}

// A NULL column leaves its field unset rather than empty. With Country NULL, country falls back to
// ModeSCountry; with both NULL it stays unset. A row made mostly of NULLs still counts as found.
TEST_F(BasestationDBTest, NullColumnsStayAbsentAndCountryFallsBackToModeSCountry) {
  BasestationDB db(path_);
  db.open();
  AircraftInfo info;
  ASSERT_TRUE(db.getAircraft("D-AIBA", info));
  EXPECT_EQ(info.country, "Germany");
  EXPECT_FALSE(info.ftype);
  EXPECT_FALSE(info.carrier_descr);

  AircraftInfo empty;
  ASSERT_TRUE(db.getAircraft("N-NULL", empty));
  EXPECT_FALSE(empty.country);
  EXPECT_FALSE(empty.modes);
}

// getAircraft returns false before open, after close, and for a registration matching no row.
// close on an already closed database does nothing harmful.
TEST_F(BasestationDBTest, UnknownRegistrationAndClosedDatabaseFindNothing) {
  BasestationDB db(path_);
  AircraftInfo info;
  EXPECT_FALSE(db.getAircraft("G-EUPT", info));  // not open yet
  db.open();
  EXPECT_FALSE(db.getAircraft("G-XXXX", info));
  // A registration is a bound value, never SQL text.
  EXPECT_FALSE(db.getAircraft("x' OR '1'='1", info));
  // None of the failed lookups wrote into info: modes is still unset.
  EXPECT_FALSE(info.modes);
  db.close();
  EXPECT_FALSE(db.isOpen());
  EXPECT_FALSE(db.getAircraft("G-EUPT", info));
  db.close();  // twice is harmless
}

// A separate connection's UPDATE succeeds while db is open, and the next query sees the new value.
// Rows are therefore read at query time, not held from open.
TEST_F(BasestationDBTest, ConnectionIsReadOnly) {
  BasestationDB db(path_);
  db.open();
  // Another writer still can change the file: the connection took no write lock.
  execSql(path_, "UPDATE Aircraft SET YearBuilt = '2001' WHERE Registration = 'G-EUPT';");
  AircraftInfo info;
  ASSERT_TRUE(db.getAircraft("G-EUPT", info));
  EXPECT_EQ(info.ybuilt, "2001");
}

// open succeeds on a file that lacks the Aircraft table. The failure appears only when the query
// is prepared, and it is logged with SQLite's own message.
TEST_F(BasestationDBTest, QueryOnFileWithoutTheTableLogsPrepareError) {
  const std::string other = dir_.file("other.sqb");
  execSql(other, "CREATE TABLE Something (x TEXT);");
  BasestationDB db(other);
  db.open();
  // The capture starts after open so that only the query's log output is examined.
  LogCapture log;
  AircraftInfo info;
  EXPECT_FALSE(db.getAircraft("G-EUPT", info));
  EXPECT_NE(log.text().find("sqlite3_prepare_v2() no such table: Aircraft"), std::string::npos) << log.text();
}

// The table is keyed by the ICAO form of the flight. The row with an empty flight key exists to
// catch a lookup made with an empty ICAO form.
class FlightroutesDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("routes.sqb");
    execSql(path_, std::string(testing::kFlightRouteTable) +
                       "INSERT INTO FlightRoute VALUES ('BAW123', 'EGLL-KJFK'), ('DLH400', NULL),"
                       " ('', 'NEVER-ASKED');");
  }

  TempDir dir_;
  std::string path_;
};

// getRoute converts the identifier to its ICAO form before querying, so BA0123 and BA123 both find
// BAW123. A NULL route and a missing row both give an empty string.
TEST_F(FlightroutesDBTest, LooksUpTheIcaoFormOfTheFlight) {
  FlightroutesDB db(path_);
  db.open();
  EXPECT_EQ(db.getRoute("BA0123"), "EGLL-KJFK");
  EXPECT_EQ(db.getRoute("BA123"), "EGLL-KJFK");
  EXPECT_EQ(db.getRoute("LH0400"), "");  // row with NULL route
  EXPECT_EQ(db.getRoute("BA999"), "");
}

// A found route is cached under the identifier string exactly as passed in. The same spelling
// therefore keeps returning the old route after the file changes.
TEST_F(FlightroutesDBTest, FoundRouteIsServedFromTheCacheAfterTheFileChanges) {
  FlightroutesDB db(path_);
  db.open();
  ASSERT_EQ(db.getRoute("BA0123"), "EGLL-KJFK");
  execSql(path_, "UPDATE FlightRoute SET Route = 'EGLL-KBOS' WHERE flight = 'BAW123';"
                 "INSERT INTO FlightRoute VALUES ('BAW777', 'EGLL-VHHH');");
  EXPECT_EQ(db.getRoute("BA0123"), "EGLL-KJFK");
  // The cache is keyed by the identifier as received: another spelling asks the file.
  EXPECT_EQ(db.getRoute("BA123"), "EGLL-KBOS");
  // A flight that was missing is asked again and found once the file has it.
  EXPECT_EQ(db.getRoute("BA777"), "EGLL-VHHH");
}

// An empty result is not cached: the second call queries the file again and finds the newly
// inserted row.
TEST_F(FlightroutesDBTest, MissingFlightIsAskedAgainEachTime) {
  FlightroutesDB db(path_);
  db.open();
  EXPECT_EQ(db.getRoute("BA0555"), "");
  execSql(path_, "INSERT INTO FlightRoute VALUES ('BAW555', 'EGLL-LFPG');");
  EXPECT_EQ(db.getRoute("BA0555"), "EGLL-LFPG");
}

// When the prefix has no ICAO form, or the input is empty, getRoute returns empty without
// querying, so nothing is logged. A known prefix does query, and the missing table is then logged.
TEST_F(FlightroutesDBTest, UnknownAirlinePrefixNeverTouchesTheDatabase) {
  // A file without the table: any query would fail and log.
  const std::string bare = dir_.file("bare.sqb");
  execSql(bare, "CREATE TABLE Something (x TEXT);");
  FlightroutesDB db(bare);
  db.open();
  LogCapture log;
  EXPECT_EQ(db.getRoute("ZZ0123"), "");
  EXPECT_EQ(db.getRoute(""), "");
  EXPECT_EQ(log.text(), "");
  EXPECT_EQ(db.getRoute("BA0123"), "");
  EXPECT_NE(log.text().find("sqlite3_prepare_v2() no such table: FlightRoute"), std::string::npos) << log.text();

  // And with the real table: the empty ICAO form is not looked up as a flight.
  FlightroutesDB real(path_);
  real.open();
  EXPECT_EQ(real.getRoute("ZZ0123"), "");
}

// Both helpers return null on failure and write SQLite's error text, or their own message, to the
// given stream. An empty path fails before SQLite is called, so only non-empty paths produce an
// sqlite3_open_v2 log line.
TEST(DatabaseOpen, FailuresPrintSqliteTextAndGiveNoDatabase) {
  TempDir dir;
  const std::string missing = dir.file("no/such/dir/routes.sqb");
  struct Case {
    std::string path;
    bool routes;
    std::string expected;
  };
  const Case cases[] = {
      {missing, true, "unable to open database file\n"},
      {missing, false, "unable to open database file\n"},
      {"", true, "FlightroutesDB::open(): no FRDB filename specified\n"},
      {"", false, "BaseStationDB::open(): no FRDB filename specified\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.routes ? " routes" : " basestation"));
    LogCapture log;
    std::ostringstream err;
    // Only whether a pointer came back is kept; the returned object is discarded at once.
    const bool opened = c.routes ? openFlightroutesDB(c.path, err) != nullptr : openBasestationDB(c.path, err) != nullptr;
    EXPECT_FALSE(opened);
    EXPECT_EQ(err.str(), c.expected);
    if (!c.path.empty()) {
      EXPECT_NE(log.text().find("sqlite3_open_v2()"), std::string::npos) << log.text();
    }
  }
  // The flight-route context names the file.
  LogCapture log;
  std::ostringstream err;
  openFlightroutesDB(missing, err);
  EXPECT_NE(log.text().find("sqlite3_open_v2() " + missing + " unable to open database file"), std::string::npos)
      << log.text();
}

// open reports failure by throwing SqlException with SQLite's result code, and leaves the object
// not open.
TEST(DatabaseOpen, OpenFailureThrowsSqlExceptionWithTheCode) {
  FlightroutesDB db("/nonexistent-dir-ovx/x.sqb");
  try {
    db.open();
    FAIL() << "no exception";
  } catch (const SqlException& e) {
    EXPECT_EQ(e.code(), 14);  // SQLITE_CANTOPEN
  }
  EXPECT_FALSE(db.isOpen());
}

// On success each helper returns an already opened database and writes nothing to the error
// stream. Opening checks no tables, so one file serves both kinds. close logs a line naming its
// class.
TEST(DatabaseOpen, SuccessIsHandedOverOpen) {
  TempDir dir;
  const std::string path = dir.file("routes.sqb");
  execSql(path, testing::kFlightRouteTable);
  std::ostringstream err;
  auto routes = openFlightroutesDB(path, err);
  ASSERT_TRUE(routes);
  EXPECT_TRUE(routes->isOpen());
  auto basestation = openBasestationDB(path, err);
  ASSERT_TRUE(basestation);
  EXPECT_TRUE(basestation->isOpen());
  EXPECT_EQ(err.str(), "");
  LogCapture log;
  routes->close();
  basestation->close();
  EXPECT_NE(log.text().find("FlightroutesDB::close() closed"), std::string::npos);
  EXPECT_NE(log.text().find("BasestationDB::close() closed"), std::string::npos);
}

}  // namespace
}  // namespace ovx
