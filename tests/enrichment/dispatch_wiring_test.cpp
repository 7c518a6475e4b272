// The dispatcher hands messages to the information cache and the aircraft cache.
#include <gtest/gtest.h>

#include <sstream>

#include <boost/asio/io_context.hpp>

#include "dispatch/message_dispatcher.h"
#include "enrichment/aircraft_info.h"
#include "storage/aircraft_cache.h"
#include "storage/memory_db.h"

namespace ovx {
namespace {

TEST(DispatchWiring, AcceptedMessagesReachBothCaches) {
  boost::asio::io_context io;
  AircraftCache aircraft(io);
  AircraftInfoCache info;
  std::ostringstream console;
  MessageDispatcher dispatcher;
  dispatcher.setConsoleStream(&console);
  dispatcher.setAircraftCache(&aircraft);
  dispatcher.setAircraftInfoCache(&info);

  Message m;
  m.addr = "G-EUPT";
  m.flightid = "BA0123";
  m.label = "H1";
  m.text = "one";
  m.direction = A2G;
  dispatcher.dispatch(1000, m);
  dispatcher.dispatch(1000, m);  // duplicate in the same second: goes nowhere

  // Queued for assembly at dispatch time, before delivery.
  ASSERT_TRUE(info.processOne());
  EXPECT_FALSE(info.processOne());
  AircraftInfo got;
  ASSERT_TRUE(info.get("G-EUPT", got));
  EXPECT_EQ(got.icao_flightid, "BAW123");

  EXPECT_EQ(aircraft.total(), 0u);
  ASSERT_TRUE(dispatcher.vrsDb().processOne());
  EXPECT_FALSE(dispatcher.vrsDb().processOne());
  EXPECT_EQ(aircraft.total(), 1u);
  const auto stored = aircraft.store()->getMessages("G-EUPT", 0);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].timestamp, 1000u);

  // The address has information now: its next message is not queued again.
  m.text = "two";
  dispatcher.dispatch(1001, m);
  EXPECT_FALSE(info.processOne());
}

}  // namespace
}  // namespace ovx
