// CSV message file: sbs and ESBS lines, file naming, reopening and the daily timer delay.
#include "output/file_dumper.h"

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/algorithm/string/split.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "enrichment/aircraft_info.h"
#include "feeds/feed_formats.h"
#include "shell/log.h"

namespace ovx {
namespace {

namespace fs = boost::filesystem;
using boost::posix_time::ptime;
using boost::posix_time::time_from_string;

// Fixed fields with the text varied per call, so tests can tell lines apart; the date and time
// become the first two CSV columns.
Message makeMessage(const std::string& text) {
  Message m;
  m.date = boost::gregorian::date(2018, 12, 1);
  m.time_of_day = boost::posix_time::time_duration(15, 30, 7);
  m.freq = 131550000;
  m.mode = '2';
  m.addr = "G-EUPT";
  m.ack = 'A';
  m.label = "H1";
  m.blockid = '5';
  m.msgno = "M01A";
  m.flightid = "BA0123";
  m.text = text;
  return m;
}

// boost::split keeps empty tokens, so consecutive commas yield empty fields and the column counts
// below depend on that.
std::vector<std::string> splitCommas(const std::string& s) {
  std::vector<std::string> fields;
  boost::split(fields, s, [](char c) { return c == ','; });
  return fields;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Routes log output into a string for the fixture's lifetime, with console output on and DEBUG
// level so startTimer's line is captured; the destructor restores the previous stream.
class LogCapture {
 public:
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

// Unique directory under the system temp path; removal uses the error_code overload so the
// destructor does not throw.
class TempDir {
 public:
  TempDir() : path_(fs::temp_directory_path() / fs::unique_path("ovx-csv-%%%%%%%%")) { fs::create_directories(path_); }
  ~TempDir() {
    boost::system::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string str() const { return path_.string(); }

 private:
  fs::path path_;
};

// sbs replaces CRLF in the text with two spaces, ESBS keeps it; commas in the text are not
// escaped, and ESBS without a cache puts 17 empty columns between the flight ID and the text.
TEST(CsvLines, EsbsKeepsCrLfWhileSbsHasTwoSpaces) {
  const Message m = makeMessage("LINE1\r\nLINE2,X");
  EXPECT_EQ(formatSbs(m), "2018-12-01,15:30:07,131.550,2,G-EUPT,A,H1,5,M01A,BA0123,LINE1  LINE2,X\r\n");
  EXPECT_EQ(formatEsbs(m, nullptr),
            "2018-12-01,15:30:07,131.550,2,G-EUPT,A,H1,5,M01A,BA0123,"
            ",,,,,,,,,,,,,,,,,"
            "LINE1\r\nLINE2,X\r\n");
}

TEST(CsvLines, EsbsColumnsComeFromTheCacheAndTheVrsRecord) {
  AircraftInfoCache cache;
  Message m = makeMessage("T");
  cache.enqueue(m);
  ASSERT_TRUE(cache.processOne());
  AircraftInfo stored;
  ASSERT_TRUE(cache.get(m.addr, stored));
  ASSERT_TRUE(stored.icao_flightid.has_value());

  m.vrs_info = std::make_shared<VrsAircraft>(VrsAircraft{
      {"Sqk", "7000"}, {"Icao", "4CA2D6"}, {"Cou", "Ireland"}, {"Man", "Boeing"}, {"Mdl", "737-8AS"},
      {"Type", "B738"}, {"Year", "2009"}, {"Lat", "53.1"}, {"Long", "-6.2"}, {"Trak", "270"}, {"Alt", "35000"},
      {"Spd", "450"}, {"Vsi", "-64"}, {"Call", "IGNORED-CACHE-HAS-IT"}});
  // After dropping the final CRLF the line splits into 28 fields: ten base columns, 17 extra
  // columns, then the text.
  const std::string line = formatEsbs(m, &cache);
  ASSERT_EQ(line.substr(line.size() - 4), ",T\r\n");
  const auto f = splitCommas(line.substr(0, line.size() - 2));
  ASSERT_EQ(f.size(), 28u);
  // The cache supplies the flight ID, carrier description and route columns and the VRS record the
  // rest; Call is not used because the cache has the flight ID, and the eighth column has no VRS
  // key here.
  const std::vector<std::string> columns(f.begin() + 10, f.begin() + 27);
  const std::vector<std::string> expected = {*stored.icao_flightid,
                                             "7000",
                                             "4CA2D6",
                                             "Ireland",
                                             "Boeing",
                                             "737-8AS",
                                             "B738",
                                             "",
                                             "2009",
                                             stored.carrier_descr.value_or(""),
                                             stored.route.value_or(""),
                                             "53.1",
                                             "-6.2",
                                             "270",
                                             "35000",
                                             "450",
                                             "-64"};
  EXPECT_EQ(columns, expected);
  EXPECT_EQ(f[27], "T");
  // The merge touches the line only, not the stored entry.
  AircraftInfo after;
  ASSERT_TRUE(cache.get(m.addr, after));
  EXPECT_FALSE(after.modes.has_value());
}

// Names use minute precision: the seconds in 15:30:59 are dropped, a trailing slash gives no
// suffix after the stamp, and a bare name is placed in the current directory.
TEST(CsvFileNames, PathSplitAndDatedNames) {
  const ptime at = time_from_string("2018-12-01 15:30:59");
  const std::string cwd = fs::current_path().string();
  struct Case {
    std::string path;
    std::string expected;
  };
  const Case cases[] = {
      {"/var/log/acars", "/var/log/20181201-1530-acars.csv"},
      {"/var/log/", "/var/log/20181201-1530.csv"},
      {"acars", cwd + "/20181201-1530-acars.csv"},
  };
  for (const Case& c : cases) EXPECT_EQ(datedFileName(splitFilePath(c.path), at, ".csv"), c.expected) << c.path;
}

// The target is 00:01 of the next local day: 23:59:30 is 30 s to midnight plus 60 gives 90; at
// exactly 00:01:00 the result is a full day, not zero; 23:59:59.9 gives 60, so the fraction is
// dropped.
TEST(CsvFileNames, DelayToOneMinutePastNextLocalMidnight) {
  struct Case {
    const char* local;
    long seconds;
  };
  const Case cases[] = {
      {"2018-12-01 23:59:30", 90},
      {"2018-12-01 00:00:30", 86430},
      {"2018-12-01 00:01:00", 86400},
      {"2018-12-01 12:00:00", 43260},
      {"2018-12-31 23:59:59.9", 60},
  };
  for (const Case& c : cases) EXPECT_EQ(FileDumper::secondsToNextReopen(time_from_string(c.local)), c.seconds) << c.local;
}

// Injected clocks decouple the two times: file names follow utc_ (22:59 gives "2259") and the
// timer delay follows local_ (23:59:30 gives 90 s).
class FileDumperTest : public testing::Test {
 protected:
  std::shared_ptr<FileDumper> makeDumper(const std::string& path) {
    // io_ is never run in these tests, so the armed timer never fires and every reopen is driven
    // by hand.
    auto d = std::make_shared<FileDumper>(io_, nullptr);
    d->setPath(path);
    d->setClocks([this] { return utc_; }, [this] { return local_; });
    return d;
  }

  std::shared_ptr<boost::asio::io_context> io_ = std::make_shared<boost::asio::io_context>();
  ptime utc_ = time_from_string("2018-12-01 22:59:30");
  ptime local_ = time_from_string("2018-12-01 23:59:30");
  TempDir dir_;
  LogCapture log_;
};

TEST_F(FileDumperTest, StartOpensTheFileAndLogsTheDelay) {
  auto d = makeDumper(dir_.str() + "/");
  d->output()->start();
  d->start();
  EXPECT_EQ(d->currentFileName(), dir_.str() + "/20181201-2259.csv");
  EXPECT_NE(log_.text().find("DEBUG    FileDumper::startTimer(): timer expired in 90\n"), std::string::npos);
  EXPECT_EQ(d->output()->displayName(), "csvOut(" + dir_.str() + "/)");

  // The default type writes sbs lines; after switching to FORMAT_ESBS the next line is ESBS in the
  // same file, and FORMAT_PP messages are not written at all.
  d->output()->message(makeMessage("ONE\r\nTWO"));
  d->output()->setDataType(FORMAT_ESBS);
  d->output()->message(makeMessage("THREE\r\nFOUR"));
  EXPECT_EQ(slurp(d->currentFileName()), formatSbs(makeMessage("ONE\r\nTWO")) +
                                             formatEsbs(makeMessage("THREE\r\nFOUR"), nullptr));
  d->output()->setDataType(FORMAT_PP);
  d->output()->message(makeMessage("IGNORED"));
  EXPECT_EQ(slurp(d->currentFileName()).find("IGNORED"), std::string::npos);
}

TEST_F(FileDumperTest, ReopeningStartsANewFileAndTruncatesOneOfTheSameName) {
  auto d = makeDumper(dir_.str() + "/acars");
  d->output()->start();
  d->start();
  const std::string first = d->currentFileName();
  d->output()->message(makeMessage("BEFORE"));

  // A new UTC minute gives a new file name, and the earlier file keeps what was written before the
  // reopen.
  utc_ = time_from_string("2018-12-02 23:01:00");
  d->reopenCurrentFile();
  const std::string second = d->currentFileName();
  EXPECT_EQ(second, dir_.str() + "/20181202-2301-acars.csv");
  d->output()->message(makeMessage("AFTER"));
  EXPECT_EQ(slurp(first), formatSbs(makeMessage("BEFORE")));
  EXPECT_EQ(slurp(second), formatSbs(makeMessage("AFTER")));

  // The clock has not moved, so the same name is reopened and its content is truncated.
  d->reopenCurrentFile();  // same minute: the file starts empty again
  EXPECT_EQ(slurp(second), "");
}

// A missing directory makes the open fail: the full file name is logged as an error and the reopen
// timer is still armed.
TEST_F(FileDumperTest, UnopenableFileIsLoggedAndTheTimerStillArmed) {
  auto d = makeDumper(dir_.str() + "/missing-dir/acars");
  d->output()->start();
  d->start();
  EXPECT_NE(log_.text().find("ERROR    FileDumper::reopenCurrentFile() unable to open " + dir_.str() +
                             "/missing-dir/20181201-2259-acars.csv"),
            std::string::npos);
  EXPECT_NE(log_.text().find("timer expired in 90"), std::string::npos);
  d->output()->message(makeMessage("LOST"));  // written to a failed stream: dropped, no crash

  // Once the directory exists, a manual reopen succeeds and later messages land in the new file.
  fs::create_directories(dir_.str() + "/missing-dir");
  d->reopenCurrentFile();
  d->output()->message(makeMessage("KEPT"));
  EXPECT_EQ(slurp(d->currentFileName()), formatSbs(makeMessage("KEPT")));
}

// A writer thread sends 3000 long messages while the main thread keeps reopening; every line in
// every listed file must be a complete 11-field sbs line. The file opened by start() is not
// listed, so the count is only bounded above.
TEST_F(FileDumperTest, LinesNeverInterleaveWithReopening) {
  auto d = makeDumper(dir_.str() + "/acars");
  d->output()->start();
  d->start();
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 3000; ++i) d->output()->message(makeMessage(std::string(200, 'W') + std::to_string(i)));
    done = true;
  });
  std::vector<std::string> files;
  int minute = 0;
  while (!done) {
    // Each reopen advances UTC by one minute so every file gets a distinct name; reusing a minute
    // would truncate the file already written.
    utc_ = time_from_string("2018-12-02 00:00:00") + boost::posix_time::minutes(++minute);
    d->reopenCurrentFile();
    files.push_back(d->currentFileName());
  }
  writer.join();
  std::size_t lines = 0;
  for (const std::string& f : files) {
    const std::string content = slurp(f);
    std::size_t pos = 0;
    while (pos < content.size()) {
      const std::size_t end = content.find("\r\n", pos);
      ASSERT_NE(end, std::string::npos) << f;
      const auto fields = splitCommas(content.substr(pos, end - pos));
      ASSERT_EQ(fields.size(), 11u) << f;
      EXPECT_EQ(fields[10].substr(0, 200), std::string(200, 'W'));
      ++lines;
      pos = end + 2;
    }
  }
  EXPECT_LE(lines, 3000u);
}

// After stop() the output reports not running and further messages are not written, so the file
// keeps only the first line.
TEST_F(FileDumperTest, StoppedOutputClosesTheFile) {
  auto d = makeDumper(dir_.str() + "/acars");
  d->output()->start();
  d->start();
  EXPECT_TRUE(d->output()->running());
  d->output()->message(makeMessage("ONE"));
  d->output()->stop();
  EXPECT_FALSE(d->output()->running());
  d->output()->message(makeMessage("TWO"));
  EXPECT_EQ(slurp(d->currentFileName()), formatSbs(makeMessage("ONE")));
}

}  // namespace
}  // namespace ovx
