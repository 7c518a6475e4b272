// The aircraft cache: records, listing, and the expiry sweep with an injected clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

#include <boost/asio/error.hpp>
#include <boost/property_tree/json_parser.hpp>

#include "enrichment/aircraft_info.h"
#include "shell/log.h"
#include "storage/aircraft_cache.h"
#include "storage/memory_db.h"

namespace ovx {
namespace {

// Builds an A2G message on 131,525,000 Hz by default. The fixed flight id is what the information
// cache works from in the tests below.
std::shared_ptr<Message> msg(const std::string& addr, std::uint32_t timestamp, Direction dir = A2G,
                             std::uint32_t freq = 131525000) {
  auto m = std::make_shared<Message>();
  m->addr = addr;
  m->timestamp = timestamp;
  m->direction = dir;
  m->freq = freq;
  m->flightid = "BA0123";
  m->text = "text of " + addr;
  return m;
}

// Flattens a property-tree list into text: each entry's key (empty for array entries), then its
// fields as key=value in stored order. The expected strings therefore also check key order.
std::string listText(const boost::property_tree::ptree& list) {
  std::string text;
  for (const auto& [unnamed, obj] : list) {
    text += unnamed + "{";
    for (const auto& [k, v] : obj) text += k + "=" + v.data() + ";";
    text += "}";
  }
  return text;
}

class LogCapture {
 public:
  // Captures log lines from INFO up. The destructor restores only the stream, leaving the console
  // switch and level as set here.
  LogCapture() : previous_(setLogStream(&out_)) {
    setLogConsole(true);
    setLogLevel(LOG_INFO);
  }
  ~LogCapture() { setLogStream(previous_); }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::ostream* previous_;
};

class AircraftCacheTest : public ::testing::Test {
 protected:
  // io_ is declared before cache_, so it is built first. The clock is set in the body, once now_
  // exists, so each test chooses the time a sweep sees.
  AircraftCacheTest() : cache_(io_) {
    cache_.setClock([this] { return now_.load(); });
  }

  boost::asio::io_context io_;
  AircraftCache cache_;
  std::atomic<std::uint32_t> now_{0};
};

TEST_F(AircraftCacheTest, GroundToAirIsStoredButMakesNoRecord) {
  // An uplink goes into the store but opens no record.
  cache_.addMessage(msg("G-EUPT", 100, G2A));
  EXPECT_EQ(cache_.total(), 0u);
  EXPECT_EQ(listText(cache_.getAllAircrafts()), "");
  EXPECT_EQ(cache_.store()->messageCount(), 1);

  cache_.addMessage(msg("G-EUPT", 110));
  // A later uplink changes nothing in the record: last_freq and msgs stay as the A2G message left
  // them.
  cache_.addMessage(msg("G-EUPT", 120, G2A, 1));
  EXPECT_EQ(listText(cache_.getAllAircrafts()),
            "{regno=G-EUPT;first_seen=110;last_seen=110;last_freq=131525000;msgs=1;}");
}

TEST_F(AircraftCacheTest, LastSeenIsTheLatestMessageNotTheMaximum) {
  cache_.addMessage(msg("G-EUPT", 100, A2G, 131525000));
  // The message with timestamp 90 arrives last, so it still becomes last_seen and sets last_freq.
  // first_seen keeps 100.
  cache_.addMessage(msg("G-EUPT", 90, A2G, 131725000));
  EXPECT_EQ(cache_.total(), 1u);
  EXPECT_EQ(listText(cache_.getAllAircrafts()),
            "{regno=G-EUPT;first_seen=100;last_seen=90;last_freq=131725000;msgs=2;}");
}

TEST_F(AircraftCacheTest, RecordJsonHasInformationKeysAfterTheFive) {
  auto info = std::make_shared<AircraftInfoCache>();
  cache_.setInfoCache(info);
  cache_.addMessage(msg("G-EUPT", 100));
  cache_.addMessage(msg("G-NOINF", 100));
  // Only G-EUPT gets information. After processOne its record gains flightid and icao_flightid
  // after the five base keys, while G-NOINF keeps the base five only.
  info->enqueue(*msg("G-EUPT", 100));
  ASSERT_TRUE(info->processOne());
  const std::string text = listText(cache_.getAircraftsList(0, 10));
  EXPECT_NE(text.find("{regno=G-EUPT;first_seen=100;last_seen=100;last_freq=131525000;msgs=1;flightid=BA0123;"
                      "icao_flightid=BAW123;}"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("{regno=G-NOINF;first_seen=100;last_seen=100;last_freq=131525000;msgs=1;}"), std::string::npos)
      << text;
}

TEST_F(AircraftCacheTest, EmptyAddressHasNoRegnoKey) {
  // An empty address drops the regno key but still makes a record.
  cache_.addMessage(msg("", 5));
  EXPECT_EQ(listText(cache_.getAllAircrafts()), "{first_seen=5;last_seen=5;last_freq=131525000;msgs=1;}");
}

TEST_F(AircraftCacheTest, PagingIsNewestFirstAndSkipsAddressesWithoutRecord) {
  cache_.addMessage(msg("A-OLD", 100));
  cache_.addMessage(msg("B-MID", 200));
  cache_.addMessage(msg("C-NEW", 300));
  // Stored behind the cache's back: the store knows it, the cache does not.
  cache_.store()->addMessage(msg("D-ORPHAN", 250));

  LogCapture log;
  // The store lists C-NEW, D-ORPHAN, B-MID, A-OLD, newest first, and offset and count apply to
  // that list. D-ORPHAN is dropped with a log line, so the first page of three holds two.
  const auto page = cache_.getAircraftsList(0, 3);
  std::string order;
  for (const auto& [unnamed, obj] : page) order += obj.get<std::string>("regno") + " ";
  EXPECT_EQ(order, "C-NEW B-MID ");  // a page can hold fewer than `count`
  EXPECT_NE(log.text().find("AircraftCache::getAircraftsList(): regno in DB but not in cache"), std::string::npos);

  // Offset 3 is the fourth store entry, A-OLD.
  const auto second = cache_.getAircraftsList(3, 3);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second.front().second.get<std::string>("regno"), "A-OLD");
  EXPECT_EQ(cache_.getAircraftsList(10, 3).size(), 0u);
}

TEST_F(AircraftCacheTest, SweepKeepsExactlyTwelveHoursAndRemovesOlderAndFuture) {
  auto info = std::make_shared<AircraftInfoCache>();
  cache_.setInfoCache(info);
  cache_.addMessage(msg("G-EXACT", 1000));
  cache_.addMessage(msg("G-OLDER", 999));
  cache_.addMessage(msg("G-FUTURE", 1000 + 43201));
  cache_.addMessage(msg("G-OLDER", 50000));  // still heard: age counts from first_seen
  for (const char* a : {"G-EXACT", "G-OLDER", "G-FUTURE"}) info->enqueue(*msg(a, 1));
  while (info->processOne()) {
  }
  ASSERT_EQ(cache_.total(), 3u);

  // Age is now minus first_seen. At 44,200, G-EXACT is 43,200 s old and stays. G-OLDER is 43,201 s
  // old and goes, despite its later message. G-FUTURE was first seen at 44,201, ahead of the
  // clock, and goes too.
  now_ = 1000 + 43200;
  cache_.removeOutdatedEntries(boost::system::error_code());

  EXPECT_EQ(cache_.total(), 1u);
  const std::string text = listText(cache_.getAllAircrafts());
  EXPECT_NE(text.find("regno=G-EXACT;"), std::string::npos) << text;
  EXPECT_EQ(text.find("G-OLDER"), std::string::npos) << text;
  EXPECT_EQ(text.find("G-FUTURE"), std::string::npos) << text;

  // Stored messages and information go with the record; the survivor keeps both.
  EXPECT_TRUE(cache_.store()->getMessages("G-OLDER", 0).empty());
  EXPECT_TRUE(cache_.store()->getMessages("G-FUTURE", 0).empty());
  EXPECT_EQ(cache_.store()->getMessages("G-EXACT", 0).size(), 1u);
  AircraftInfo got;
  EXPECT_FALSE(info->get("G-OLDER", got));
  EXPECT_FALSE(info->get("G-FUTURE", got));
  EXPECT_TRUE(info->get("G-EXACT", got));

  // One second later the last one goes too; it comes back as a new record when heard again.
  now_ = 1000 + 43201;
  cache_.removeOutdatedEntries(boost::system::error_code());
  EXPECT_EQ(cache_.total(), 0u);
  cache_.addMessage(msg("G-EXACT", 44300));
  EXPECT_EQ(listText(cache_.getAllAircrafts()),
            "{regno=G-EXACT;first_seen=44300;last_seen=44300;last_freq=131525000;msgs=1;}");
  EXPECT_EQ(cache_.store()->getMessages("G-EXACT", 0).size(), 1u);
}

TEST_F(AircraftCacheTest, TimerErrorsAreLoggedAndCancellationIsSilent) {
  cache_.addMessage(msg("G-OLDER", 1));
  now_ = 100000;
  LogCapture log;
  // The entry is 99,999 s old, yet neither call sweeps. An aborted wait logs nothing, and any
  // other error logs one line.
  cache_.removeOutdatedEntries(boost::asio::error::operation_aborted);
  cache_.removeOutdatedEntries(make_error_code(boost::system::errc::io_error));
  EXPECT_EQ(cache_.total(), 1u);  // neither swept
  const std::string text = log.text();
  EXPECT_NE(text.find("AircraftCache::removeOutdatedEntries(): timer error "), std::string::npos) << text;
  EXPECT_EQ(text.find("\n"), text.size() - 1) << text;  // exactly one line
}

TEST(AircraftCacheTimer, SweepRunsOnTheEventLoopAndReArms) {
  boost::asio::io_context io;
  // The 5 ms period arms the first sweep at construction. run_one_for returns the number of
  // handlers run, so 1 means one sweep ran.
  AircraftCache cache(io, std::chrono::milliseconds(5));
  std::atomic<std::uint32_t> now{0};
  cache.setClock([&now] { return now.load(); });
  cache.addMessage(msg("G-FIRST", 10));
  now = 10 + 43201;
  ASSERT_EQ(io.run_one_for(std::chrono::seconds(10)), 1u);
  EXPECT_EQ(cache.total(), 0u);

  cache.addMessage(msg("G-SECOND", 20));
  now = 20 + 43201;
  ASSERT_EQ(io.run_one_for(std::chrono::seconds(10)), 1u);  // the sweep re-armed the timer
  EXPECT_EQ(cache.total(), 0u);
}

TEST(AircraftCacheTimer, DestructionCancelsThePendingSweep) {
  boost::asio::io_context io;
  {
    // The one-hour period means only cancellation can complete this wait within the five seconds
    // below.
    AircraftCache cache(io, std::chrono::hours(1));
  }
  // The cancelled wait completes after the cache is gone and must not touch it.
  EXPECT_EQ(io.run_for(std::chrono::seconds(5)), 1u);
}

// Run under the thread sanitizer: delivery, listing, information assembly and sweeps at once.
TEST(AircraftCacheConcurrency, DeliverWhileListingAndSweeping) {
  boost::asio::io_context io;
  AircraftCache cache(io);
  auto info = std::make_shared<AircraftInfoCache>();
  info->start();
  cache.setInfoCache(info);
  std::atomic<std::uint32_t> now{0};
  cache.setClock([&now] { return now.load(); });

  std::atomic<bool> done{false};
  std::thread deliver([&] {
    for (std::uint32_t i = 0; i < 600; ++i) {
      // Addresses cycle over 40 values, and every fifth message is an uplink. Because 40 is a
      // multiple of 5, R-0, R-5, …, R-35 only ever receive uplinks and never get a record.
      auto m = msg("R-" + std::to_string(i % 40), i, i % 5 == 0 ? G2A : A2G);
      info->enqueue(*m);
      cache.addMessage(m);
    }
    done = true;
  });
  std::thread reader([&] {
    while (!done) {
      cache.getAircraftsList(0, 10);
      cache.getAllAircrafts();
      cache.total();
      cache.store()->getMessages("R-3", 0);
    }
  });
  std::uint32_t sweeps = 0;
  while (!done) {
    // Each sweep moves the clock 20,000 s on, so records are removed and re-created while delivery
    // continues.
    now = now + 20000;
    cache.removeOutdatedEntries(boost::system::error_code());
    ++sweeps;
  }
  deliver.join();
  reader.join();
  info->stop();
  EXPECT_GT(sweeps, 0u);
  now = 0xFFFFFFFF;  // every first_seen is now long past
  cache.removeOutdatedEntries(boost::system::error_code());
  EXPECT_EQ(cache.total(), 0u);
  EXPECT_EQ(cache.getAllAircrafts().size(), 0u);
}

}  // namespace
}  // namespace ovx
