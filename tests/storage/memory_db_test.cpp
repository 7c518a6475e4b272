// The in-memory message store: schema behaviour, per-aircraft listing, removal and closed state.
#include "storage/memory_db.h"

#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/log.h"

namespace ovx {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Fills the fields the store keeps, beyond address, time, direction and text, with fixed values,
// so round-trip checks have known expectations.
std::shared_ptr<Message> makeMessage(const std::string& addr, std::uint32_t timestamp, Direction dir = A2G,
                                     const std::string& text = "TEXT") {
  auto m = std::make_shared<Message>();
  m->addr = addr;
  m->timestamp = timestamp;
  m->direction = dir;
  m->text = text;
  m->mode = '2';
  m->label = "H1";
  m->blockid = '5';
  m->freq = 131550000;
  return m;
}

// Keeps only the texts, in the order returned, for ordered matching.
std::vector<std::string> textsOf(const std::vector<Message>& list) {
  std::vector<std::string> out;
  for (const Message& m : list) out.push_back(m.text);
  return out;
}

class MemoryDBTest : public ::testing::Test {
 protected:
  // Logging is captured at DEBUG because the closed-state test looks for a DEBUG line. Each test
  // starts from a freshly opened store.
  void SetUp() override {
    setLogConsole(true);
    setLogLevel(LOG_DEBUG);
    previous_ = setLogStream(&log_);
    db_.open();
  }
  void TearDown() override {
    setLogStream(previous_);
    setLogConsole(false);
  }

  MemoryDB db_;
  std::ostringstream log_;
  std::ostream* previous_ = nullptr;
};

TEST_F(MemoryDBTest, FirstMessageCreatesAircraftRowThatLaterMessagesLeaveAlone) {
  // N1 and N2 each get an aircraft row on their first downlink, and the ids are positive.
  ASSERT_TRUE(db_.addMessage(makeMessage("N1", 100, A2G, "a")));
  ASSERT_TRUE(db_.addMessage(makeMessage("N2", 200, A2G, "b")));
  const std::int64_t id = db_.aircraftIdOf("N1");
  ASSERT_GT(id, 0);
  // A later message of N1 must not refresh its first-seen time: N2 stays the newest row.
  ASSERT_TRUE(db_.addMessage(makeMessage("N1", 300, A2G, "c")));
  EXPECT_EQ(db_.aircraftIdOf("N1"), id);
  // Order follows the aircraft rows, newest row first, so N1's later message does not move it
  // ahead of N2.
  EXPECT_THAT(db_.getAircraftsList(0, 10), ElementsAre("N2", "N1"));
  EXPECT_THAT(textsOf(db_.getMessages("N1", 0)), ElementsAre("a", "c"));
  EXPECT_EQ(db_.messageCount(), 3);
}

TEST_F(MemoryDBTest, GroundToAirMessagesAreStoredWithoutAircraft) {
  // The uplink is counted as a message but creates no aircraft row, so aircraftIdOf reports -1.
  ASSERT_TRUE(db_.addMessage(makeMessage("N1", 100, G2A, "uplink")));
  EXPECT_EQ(db_.messageCount(), 1);
  EXPECT_EQ(db_.aircraftIdOf("N1"), -1);
  EXPECT_THAT(db_.getAircraftsList(0, 10), IsEmpty());
  EXPECT_THAT(db_.getMessages("N1", 0), IsEmpty());

  // Once the aircraft exists, its uplinks are still not among its messages, nor removed with it.
  ASSERT_TRUE(db_.addMessage(makeMessage("N1", 101, A2G, "downlink")));
  EXPECT_THAT(textsOf(db_.getMessages("N1", 0)), ElementsAre("downlink"));
  // Removing N1 takes only its downlink: the count falls from 2 to 1, and the uplink stays.
  db_.removeAircraft("N1");
  EXPECT_EQ(db_.messageCount(), 1);
}

TEST_F(MemoryDBTest, AircraftListIsNewestFirstWithOffsetAndCount) {
  ASSERT_TRUE(db_.addMessage(makeMessage("OLD", 100)));
  ASSERT_TRUE(db_.addMessage(makeMessage("MID", 200)));
  ASSERT_TRUE(db_.addMessage(makeMessage("NEW", 300)));
  EXPECT_THAT(db_.getAircraftsList(0, 10), ElementsAre("NEW", "MID", "OLD"));
  // Offset and count page over the newest-first list. An offset at or past the end, or a count of
  // 0, yields nothing.
  EXPECT_THAT(db_.getAircraftsList(1, 1), ElementsAre("MID"));
  EXPECT_THAT(db_.getAircraftsList(2, 10), ElementsAre("OLD"));
  EXPECT_THAT(db_.getAircraftsList(3, 10), IsEmpty());
  EXPECT_THAT(db_.getAircraftsList(0, 0), IsEmpty());
}

TEST_F(MemoryDBTest, MessagesComeBackOldestFirstAndStrictlyAfterTheTimestamp) {
  auto first = makeMessage("N1", 100, A2G, "first");
  first->vrs_info = std::make_shared<VrsAircraft>(VrsAircraft{{"Icao", "4CA1B2"}});
  first->msgno = "M01A";
  first->id = 7;
  // Stored out of time order on purpose: the listing sorts by timestamp.
  ASSERT_TRUE(db_.addMessage(makeMessage("N1", 300, A2G, "third")));
  ASSERT_TRUE(db_.addMessage(first));
  ASSERT_TRUE(db_.addMessage(makeMessage("N1", 200, A2G, "second")));
  ASSERT_TRUE(db_.addMessage(makeMessage("N2", 150, A2G, "other aircraft")));

  const auto all = db_.getMessages("N1", 0);
  // Sorted by timestamp although stored as 300, 100, 200. N2's message is never mixed in.
  EXPECT_THAT(textsOf(all), ElementsAre("first", "second", "third"));
  // The stored form is the whole message.
  EXPECT_EQ(all[0].id, 7u);
  EXPECT_EQ(all[0].msgno, "M01A");
  EXPECT_EQ(all[0].freq, 131550000u);
  ASSERT_TRUE(all[0].vrs_info);
  EXPECT_EQ(all[0].vrs_info->at("Icao"), "4CA1B2");

  // The lower bound is exclusive: after 100 gives the later two, and after 300 gives none.
  EXPECT_THAT(textsOf(db_.getMessages("N1", 100)), ElementsAre("second", "third"));
  EXPECT_THAT(db_.getMessages("N1", 300), IsEmpty());
  EXPECT_THAT(db_.getMessages("UNKNOWN", 0), IsEmpty());
}

TEST_F(MemoryDBTest, TimestampsPast2038KeepTheirOrder) {
  const std::uint32_t before = 0x7FFFFFF0u;
  // 0x80000005 is above the signed 32-bit maximum 0x7FFFFFFF. Read as signed it would sort before
  // 0x7FFFFFF0, so the expected order shows timestamps are compared unsigned.
  const std::uint32_t after = 0x80000005u;
  ASSERT_TRUE(db_.addMessage(makeMessage("N1", after, A2G, "after")));
  ASSERT_TRUE(db_.addMessage(makeMessage("N1", before, A2G, "before")));
  EXPECT_THAT(textsOf(db_.getMessages("N1", 0)), ElementsAre("before", "after"));
  // The bound 0x7FFFFFFF lies between the two timestamps, so only the later one is after it.
  EXPECT_THAT(textsOf(db_.getMessages("N1", 0x7FFFFFFFu)), ElementsAre("after"));
}

TEST_F(MemoryDBTest, AddressesAreBoundNeverSplicedIntoSql) {
  // The addresses hold quotes, SQL text and an embedded NUL. Each must come back byte for byte, as
  // its own aircraft with its own message.
  const std::string addresses[] = {
      "O'NEIL",
      "\"Q\"",
      "X'); DELETE FROM Messages; --",
      "' OR '1'='1",
      std::string("N1\0Z", 4),  // exact bytes, length included
      "N1",
      "",
  };
  std::uint32_t t = 100;
  // Timestamps rise by one per address, so each address gets a distinct time.
  for (const std::string& addr : addresses) ASSERT_TRUE(db_.addMessage(makeMessage(addr, t++, A2G, "msg of " + addr)));

  EXPECT_EQ(db_.messageCount(), 7);
  EXPECT_EQ(db_.getAircraftsList(0, 100).size(), 7u);
  for (const std::string& addr : addresses) {
    SCOPED_TRACE(addr);
    const auto list = db_.getMessages(addr, 0);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].addr, addr);
    EXPECT_EQ(list[0].text, "msg of " + addr);
  }

  // Removing the address written as an always-true condition takes only its own row and message.
  db_.removeAircraft("' OR '1'='1");
  EXPECT_EQ(db_.messageCount(), 6);
  EXPECT_EQ(db_.getAircraftsList(0, 100).size(), 6u);
  // The four-byte address with a NUL is distinct from "N1", so removing it leaves N1's message.
  db_.removeAircraft(std::string("N1\0Z", 4));
  EXPECT_THAT(textsOf(db_.getMessages("N1", 0)), ElementsAre("msg of N1"));
}

TEST_F(MemoryDBTest, RemovalCascadesAndTheAddressComesBackWithALargerId) {
  ASSERT_TRUE(db_.addMessage(makeMessage("N1", 100, A2G, "a")));
  ASSERT_TRUE(db_.addMessage(makeMessage("N1", 101, A2G, "b")));
  ASSERT_TRUE(db_.addMessage(makeMessage("N2", 102, A2G, "kept")));
  const std::int64_t oldId = db_.aircraftIdOf("N1");
  // The highest row id belongs to N2; a reused id would be at most that.
  const std::int64_t highest = db_.aircraftIdOf("N2");

  db_.removeAircraft("N1");
  EXPECT_EQ(db_.aircraftIdOf("N1"), -1);
  EXPECT_THAT(db_.getMessages("N1", 0), IsEmpty());
  EXPECT_THAT(db_.getAircraftsList(0, 10), ElementsAre("N2"));
  EXPECT_EQ(db_.messageCount(), 1);
  EXPECT_THAT(textsOf(db_.getMessages("N2", 0)), ElementsAre("kept"));

  // Only the new message comes back, though its timestamp 50 is older than those removed.
  ASSERT_TRUE(db_.addMessage(makeMessage("N1", 50, A2G, "again")));
  // Ids are not reused: the re-added N1 gets an id above every id handed out before.
  EXPECT_GT(db_.aircraftIdOf("N1"), highest);
  EXPECT_GT(db_.aircraftIdOf("N1"), oldId);
  EXPECT_THAT(textsOf(db_.getMessages("N1", 0)), ElementsAre("again"));

  db_.removeAircraft("NEVER SEEN");  // harmless
  EXPECT_EQ(db_.messageCount(), 2);
}

TEST_F(MemoryDBTest, OperationsAfterCloseFailTheDocumentedWay) {
  ASSERT_TRUE(db_.addMessage(makeMessage("N1", 100)));
  db_.close();
  EXPECT_FALSE(db_.isOpen());
  // close logs at DEBUG, which the fixture's level lets through.
  EXPECT_THAT(log_.str(), HasSubstr("DEBUG    MemoryDB::close() closed"));

  // After close, addMessage returns false and logs an error rather than throwing.
  EXPECT_FALSE(db_.addMessage(makeMessage("N1", 101)));
  EXPECT_THAT(log_.str(), HasSubstr("ERROR    MemoryDB::add_message() database is not open"));
  db_.removeAircraft("N1");  // nothing happens, nothing crashes

  // Both readers must throw std::runtime_error, not SqlException, with the same text.
  for (int reader = 0; reader < 2; ++reader) {
    try {
      if (reader == 0) db_.getAircraftsList(0, 10);
      else db_.getMessages("N1", 0);
      ADD_FAILURE() << "reader " << reader << " did not throw";
    } catch (const SqlException&) {
      ADD_FAILURE() << "reader " << reader << " threw an SQL error instead of the closed-store error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "MemoryDB::getMessages(): no connection open");
    }
  }
  db_.close();  // twice is harmless
  EXPECT_FALSE(db_.isOpen());
}

TEST(SqlExceptionTest, CarriesTheCodeAndSqliteText) {
  const SqlException e(5);  // SQLITE_BUSY
  EXPECT_EQ(e.code(), 5);
  EXPECT_STREQ(e.what(), "database is locked");
}

TEST(MemoryDBConcurrencyTest, WritersAndReadersOnSeveralThreadsLoseNothing) {
  MemoryDB db;
  db.open();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // All threads write to one store, so any lost or doubled message shows up in the counts below.
    threads.emplace_back([&db, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Every thread writes to its own aircraft and to one shared aircraft.
        const std::string addr = i % 2 ? "SHARED" : "T" + std::to_string(t);
        db.addMessage(makeMessage(addr, 1000 + i, A2G, std::to_string(t) + "/" + std::to_string(i)));
        if (i % 25 == 0) {
          db.getAircraftsList(0, 10);
          db.getMessages("SHARED", 0);
        }
      }
    });
  }
  for (auto& th : threads) th.join();

  EXPECT_EQ(db.messageCount(), kThreads * kPerThread);
  const auto shared = db.getMessages("SHARED", 0);
  // Odd i goes to SHARED: 75 per thread, 300 in all, half of the 600 messages.
  EXPECT_EQ(shared.size(), static_cast<std::size_t>(kThreads * kPerThread / 2));
  std::set<std::string> texts;
  for (const auto& m : shared) texts.insert(m.text);
  // Each text is "thread/index" and so unique per message. A set as large as the list means no
  // message was stored twice.
  EXPECT_EQ(texts.size(), shared.size());
  // Four per-thread aircraft plus SHARED.
  EXPECT_EQ(db.getAircraftsList(0, 100).size(), static_cast<std::size_t>(kThreads + 1));
}

}  // namespace
}  // namespace ovx
