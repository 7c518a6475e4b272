// Message dispatcher: duplicates, filters, numbering, recent list, daily log, delivery stage.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>

#include "dispatch/message_dispatcher.h"
#include "enrichment/dictionaries.h"
#include "shell/log.h"

namespace ovx {
namespace {

namespace fs = boost::filesystem;
using boost::posix_time::ptime;
using boost::posix_time::time_from_string;

// Builds the message the dispatcher tests start from. Address, NAK acknowledgement, STX and the
// frequency of 131550000 Hz are fixed, so the console shows it as 131.550MHz. Tests change only
// text, mode, block id and label through the arguments, or edit single fields afterwards.
Message msg(const std::string& text, char mode = '2', char blockid = '3', const std::string& label = "H1") {
  Message m;
  m.mode = static_cast<unsigned char>(mode);
  m.addr = "G-EUPT";
  m.ack = NAK;
  m.label = label;
  m.blockid = static_cast<unsigned char>(blockid);
  m.stx = 0x02;
  m.text = text;
  m.freq = 131550000;
  return m;
}

class StderrCapture {
 public:
  // buffer_ is declared before previous_, so it is already built when this initializer hands its
  // buffer to std::cerr. The destructor body puts the old buffer back before buffer_ is destroyed.
  StderrCapture() : previous_(std::cerr.rdbuf(buffer_.rdbuf())) {}
  ~StderrCapture() { std::cerr.rdbuf(previous_); }
  std::string text() const { return buffer_.str(); }

 private:
  std::ostringstream buffer_;
  std::streambuf* previous_;
};

// Each test gets a dispatcher whose console output lands in a string it can search. Only the
// airline dictionary is given; the three other dictionary slots are null.
class Dispatcher : public ::testing::Test {
 protected:
  Dispatcher() {
    d.setConsoleStream(&console);
    d.setDictionaries(nullptr, nullptr, nullptr, &airlines);
  }
  // Runs the delivery stage on this thread and returns the ids delivered, in order.
  std::vector<std::uint32_t> drain() {
    std::vector<std::uint32_t> before;
    // No worker thread is started here, so each processOne call delivers one queued message on
    // this thread. It returns false once the queue is empty.
    while (d.vrsDb().processOne()) {
    }
    // The recent list is read under the main lock and is newest first, so the ids come back in
    // descending order.
    auto lock = d.lockMain();
    for (const auto& m : d.recentMessages()) before.push_back(m.id);
    return before;
  }
  AcarsAirlinesDict airlines;
  std::ostringstream console;
  MessageDispatcher d;
};

TEST_F(Dispatcher, DuplicateInSameSecondIsDroppedAndAcceptedNextSecond) {
  // Trace: the second dispatch at 1000 repeats the first in the same second and is dropped. The
  // first at 1001 is accepted as id 1, and the repeat is dropped again, leaving ids {1, 0}.
  d.dispatch(1000, msg("hello"));
  d.dispatch(1000, msg("hello"));
  d.dispatch(1001, msg("hello"));
  d.dispatch(1001, msg("hello"));
  const auto ids = drain();
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 0}));
  auto lock = d.lockMain();
  EXPECT_EQ(d.recentMessages().front().timestamp, 1001u);
  EXPECT_EQ(d.recentMessages().back().timestamp, 1000u);
}

// Base plus eight variants, each differing in one field, gives nine distinct messages. The
// frequency variant at the end must be dropped, which makes the count 9 and not 10.
TEST_F(Dispatcher, EveryContentFieldTakesPartInTheHash) {
  Message base = msg("text");
  std::vector<Message> variants(8, base);
  variants[0].mode = 'E';
  variants[1].ack = '1';
  variants[2].blockid = '4';
  variants[3].addr = "G-EUPU";
  variants[4].label = "H2";
  variants[5].msgno = "M01A";
  variants[6].flightid = "BA0001";
  variants[7].text = "texT";
  d.dispatch(50, base);
  for (const auto& v : variants) d.dispatch(50, v);
  // The frequency is not content: the same block heard on two channels is one message.
  Message other = base;
  other.freq = 131725000;
  d.dispatch(50, other);
  EXPECT_EQ(drain().size(), 9u);
}

TEST_F(Dispatcher, EntriesSurviveUntilPurgedMoreThanThreeSecondsLater) {
  // A wrapped clock must not keep entries for ever either: the arithmetic is modulo 2^32.
  for (std::uint32_t now : {10u, 11u, 15u, 16u}) d.dispatch(now, msg("again"));
  d.dispatch(16, msg("again"));
  EXPECT_EQ(drain().size(), 4u);
}

TEST_F(Dispatcher, FilteredMessageStillCountsAsDuplicate) {
  // The first SQ message is filtered, yet it is still recorded, so the identical one at the same
  // second is dropped with the filter off. At 201 it passes and takes id 0, because filtered
  // messages consume no id.
  d.setNoSq(true);
  d.dispatch(200, msg("squitter", '2', '3', "SQ"));
  d.setNoSq(false);
  d.dispatch(200, msg("squitter", '2', '3', "SQ"));
  EXPECT_TRUE(drain().empty());
  d.dispatch(201, msg("squitter", '2', '3', "SQ"));
  EXPECT_EQ(drain(), (std::vector<std::uint32_t>{0}));
}

// Each case uses a fresh dispatcher, so no duplicate record or id carries over between rows.
// processOne reports true only when the message reached the delivery queue.
TEST(DispatcherFilters, EachSwitchDropsItsMessages) {
  struct Case {
    bool noUplink, noSq, noEmpty;
    Message m;
    bool accepted;
    const char* what;
  };
  Message etx = msg("x");
  etx.stx = 0x03;
  const Case cases[] = {
      {true, false, false, msg("x", '2', 'A'), false, "uplink block id"},
      {true, false, false, msg("x", '2', '3'), true, "downlink block id"},
      {true, false, false, msg("x", 'a', '3'), false, "lower-case mode"},
      {true, false, false, etx, false, "ETX right after the block id"},
      {false, false, false, msg("x", '2', 'A'), true, "uplink without the filter"},
      {false, true, false, msg("x", '2', '3', "SQ"), false, "SQ label"},
      {false, true, false, msg("x", '2', '3', "Sq"), true, "label is case-sensitive"},
      {false, false, true, msg(""), false, "empty text"},
      {false, false, false, msg(""), true, "empty text without the filter"},
  };
  for (const auto& c : cases) {
    MessageDispatcher d;
    std::ostringstream console;
    AcarsAirlinesDict airlines;
    d.setConsoleStream(&console);
    d.setDictionaries(nullptr, nullptr, nullptr, &airlines);
    d.setNoUplink(c.noUplink);
    d.setNoSq(c.noSq);
    d.setNoEmpty(c.noEmpty);
    d.dispatch(1, c.m);
    // The case's description is streamed into the failure output, so a failing row names itself.
    EXPECT_EQ(d.vrsDb().processOne(), c.accepted) << c.what;
  }
}

// Trace: "a" at 5 takes id 0, its repeat is dropped, and the empty text is filtered. "b" takes id
// 1 and "a" at second 6 takes id 2, so drain gives {2, 1, 0}.
TEST_F(Dispatcher, IdsAreConsecutiveOverAcceptedMessagesOnly) {
  d.setNoEmpty(true);
  d.dispatch(5, msg("a"));
  d.dispatch(5, msg("a"));  // duplicate
  d.dispatch(5, msg(""));   // filtered
  d.dispatch(5, msg("b"));
  d.dispatch(6, msg("a"));
  EXPECT_EQ(drain(), (std::vector<std::uint32_t>{2, 1, 0}));
}

TEST_F(Dispatcher, RecentListKeepsTheNewestHundred) {
  // All 150 texts differ, so every message is accepted with ids 0 to 149. Only the newest hundred,
  // ids 149 down to 50, may remain in the recent list.
  for (int i = 0; i < 150; ++i) d.dispatch(7, msg("message " + std::to_string(i)));
  const auto ids = drain();
  ASSERT_EQ(ids.size(), 100u);
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], 149 - i);
  auto lock = d.lockMain();
  EXPECT_EQ(d.recentMessages().front().text, "message 149");
}

TEST_F(Dispatcher, ConsoleGetsTheTextBlockAndCanBeSwitchedOff) {
  d.dispatch(9, msg("to console"));
  drain();
  EXPECT_NE(console.str().find("Message content:-\r\nto console\r\n"), std::string::npos);
  // The frequency of 131550000 Hz is printed in megahertz with three decimals.
  EXPECT_NE(console.str().find("RX_ID: 0, Freq: 131.550MHz\r\n"), std::string::npos);
  // Switching the console off must stop output for later messages without affecting delivery.
  d.setConsole(false);
  d.dispatch(9, msg("silent"));
  drain();
  EXPECT_EQ(console.str().find("silent"), std::string::npos);
}

TEST(DailyLogName, DirectoryAndNameParts) {
  MessageDispatcher d;
  // The minutes are kept and the seconds dropped: 15:30:59 becomes 1530. The last path component,
  // if any, follows the time as a suffix; a relative path is resolved against the current
  // directory.
  const ptime at = time_from_string("2018-12-01 15:30:59");
  d.setLogFile("/var/log/acars");
  EXPECT_EQ(d.logFileNameAt(at), "/var/log/20181201-1530-acars.log");
  d.setLogFile("/var/log/");
  EXPECT_EQ(d.logFileNameAt(at), "/var/log/20181201-1530.log");
  d.setLogFile("relative/acars");
  EXPECT_EQ(d.logFileNameAt(at), (fs::current_path() / "relative").string() + "/20181201-1530-acars.log");
}

class DailyLog : public Dispatcher {
 protected:
  // Each fixture gets its own unique temporary directory, removed in the destructor. The injected
  // UTC clock reads now at each call, so tests move time by assigning it.
  DailyLog() : dir(fs::temp_directory_path() / fs::unique_path("ovx-log-%%%%%%")) {
    fs::create_directories(dir);
    d.setUtcClock([this] { return now; });
  }
  ~DailyLog() override { fs::remove_all(dir); }
  std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path dir;
  ptime now = time_from_string("2018-12-01 23:59:58");
};

TEST_F(DailyLog, NewFileAtTheFirstMessageOfEachUtcDay) {
  StderrCapture err;
  d.setLogFile((dir / "acars").string());
  // 23:59:58 opens 20181201-2359. 23:59:59 is the same UTC day and reuses that file, while
  // 00:00:01 opens 20181202-0000. The name takes the time of the day's first message, not
  // midnight.
  d.dispatch(1, msg("first day"));
  drain();
  now = time_from_string("2018-12-01 23:59:59");
  d.dispatch(2, msg("same day"));
  drain();
  now = time_from_string("2018-12-02 00:00:01");
  d.dispatch(3, msg("next day"));
  drain();

  const std::string first = (dir / "20181201-2359-acars.log").string();
  const std::string second = (dir / "20181202-0000-acars.log").string();
  // Each file opening is announced exactly once on stderr.
  EXPECT_EQ(err.text(), "Open log file " + first + "\nOpen log file " + second + "\n");
  const std::string a = readFile(first);
  EXPECT_NE(a.find("first day"), std::string::npos);
  EXPECT_NE(a.find("same day"), std::string::npos);
  EXPECT_EQ(a.find("next day"), std::string::npos);
  const std::string b = readFile(second);
  // The third message has id 2 and is the first entry in the new file.
  EXPECT_EQ(b.rfind("SOURCE: AIR\r\nRX_ID: 2,", 0), 0u) << b;
  // The log holds exactly what the console shows.
  EXPECT_EQ(a + b, console.str());
}

TEST_F(DailyLog, PathEndingInSlashGivesDateAndTimeOnly) {
  StderrCapture err;
  d.setLogFile(dir.string() + "/");
  d.dispatch(1, msg("x"));
  drain();
  EXPECT_TRUE(fs::exists(dir / "20181201-2359.log"));
}

TEST_F(DailyLog, UnwritablePathIsReportedOnceAndLoggingStops) {
  StderrCapture err;
  // The missing subdirectory is never created, so opening the file fails.
  d.setLogFile((dir / "missing" / "acars").string());
  d.dispatch(1, msg("one"));
  d.dispatch(1, msg("two"));
  drain();
  // Only one error line is expected for two messages: after the failure no further opening is
  // attempted.
  EXPECT_EQ(err.text(), "Error open log file " + (dir / "missing" / "20181201-2359-acars.log").string() + "\n");
  EXPECT_FALSE(d.logEnabled());
  // Everything else goes on.
  EXPECT_NE(console.str().find("two"), std::string::npos);
}

TEST(DeliveryStage, WorkerDeliversInQueueOrderAndLogsMissingVrsInfo) {
  std::ostringstream logged;
  // setLogStream returns the stream it replaces, which is put back after the inner scope.
  std::ostream* previousLog = setLogStream(&logged);
  setLogConsole(true);
  setLogLevel(LOG_DEBUG);
  {
    MessageDispatcher d;
    std::ostringstream console;
    AcarsAirlinesDict airlines;
    d.setConsoleStream(&console);
    d.setDictionaries(nullptr, nullptr, nullptr, &airlines);
    // From here a worker thread drains the queue, so the test only polls the recent list under the
    // main lock.
    d.vrsDb().start();
    for (int i = 0; i < 20; ++i) d.dispatch(3, msg("m" + std::to_string(i)));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      {
        auto lock = d.lockMain();
        if (d.recentMessages().size() == 20) break;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    d.vrsDb().stop();
    const std::string text = console.str();
    std::size_t pos = 0;
    for (int i = 0; i < 20; ++i) {
      // Each search starts where the previous id was found, so a missing or earlier-placed id
      // fails. The trailing comma keeps "RX_ID: 1," from matching "RX_ID: 10,".
      pos = text.find("RX_ID: " + std::to_string(i) + ",", pos);
      ASSERT_NE(pos, std::string::npos) << "message " << i << " out of order";
    }
  }
  setLogStream(previousLog);
  setLogConsole(false);
  // No VRS list is configured, so every message logs a debug line saying it has no info.
  EXPECT_NE(logged.str().find("DEBUG    No info for G-EUPT\n"), std::string::npos);
}

TEST(DispatcherConcurrency, ManyThreadsNeverShareAnId) {
  MessageDispatcher d;
  std::ostringstream console;
  AcarsAirlinesDict airlines;
  d.setConsoleStream(&console);
  d.setDictionaries(nullptr, nullptr, nullptr, &airlines);
  d.vrsDb().start();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&d, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Thread t's own texts are unique across threads, giving 4 × 300 = 1200 accepted messages.
        d.dispatch(100, msg("t" + std::to_string(t) + " m" + std::to_string(i)));
        // Every thread also sends the same few messages: only one copy of each may pass.
        d.dispatch(100, msg("common " + std::to_string(i / 50)));
      }
    });
  }
  for (auto& th : threads) th.join();
  // 300 / 50 gives six common texts, common 0 to common 5, all at second 100. Only one copy of
  // each may pass, so 1200 + 6 = 1206 are expected.
  const std::size_t expected = kThreads * kPerThread + kPerThread / 50;
  std::vector<std::uint32_t> ids;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    // The console string is copied while holding the main lock.
    const std::string text = [&] {
      auto lock = d.lockMain();
      return console.str();
    }();
    std::size_t count = 0;
    for (std::size_t p = text.find("RX_ID: "); p != std::string::npos; p = text.find("RX_ID: ", p + 1)) ++count;
    if (count == expected) {
      for (std::size_t p = text.find("RX_ID: "); p != std::string::npos; p = text.find("RX_ID: ", p + 1))
        ids.push_back(static_cast<std::uint32_t>(std::stoul(text.substr(p + 7))));
      break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << count << " of " << expected;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  d.vrsDb().stop();
  std::set<std::uint32_t> unique(ids.begin(), ids.end());
  // 1206 distinct ids, all unsigned and none above 1205, can only be exactly 0 to 1205. This
  // proves no two threads got the same id and none were skipped.
  EXPECT_EQ(unique.size(), expected);
  EXPECT_EQ(*unique.rbegin(), expected - 1);
}

}  // namespace
}  // namespace ovx
