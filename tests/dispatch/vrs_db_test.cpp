// The delivery stage's Virtual Radar Server list against a real list server on 127.0.0.1.
#include <chrono>
#include <mutex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../http_client/loopback_server.h"
#include "dispatch/message_dispatcher.h"
#include "http_client/http_client.h"
#include "shell/log.h"

namespace ovx {
namespace {

using testing_support::LoopbackServer;
using ::testing::HasSubstr;
using ::testing::Not;

const char* const kListPath = "/VirtualRadar/AircraftList.json?trFmt=f";

// Two elements carry N123AB; only the first must be kept. The element without Reg must be dropped.
// The G-EUPT element repeats Icao, and its later value must win. The loaded list therefore holds
// two registrations.
const char* const kAircraftList = R"({"totalAc": 3, "acList": [
  {"Id": 10597059, "Reg": "N123AB", "Icao": "A1B2C3", "Call": " UAL12 ", "Alt": 35000, "Mdl": "   ",
   "Type": "B738", "Cou": "United States", "Op": "United Airlines", "OpIcao": "UAL", "Trak": [1, 2],
   "Spd": 451.5, "Lat": 40.5},
  {"Reg": "N123AB", "Icao": "SECOND"},
  {"Icao": "NOREG1", "Call": "XXX"},
  {"Reg": "G-EUPT", "Icao": "400A0B", "Icao": "400A0C"}
]})";

// A list server whose reply the test can change between requests.
class VrsServer {
 public:
  // The handler replies to every request with the body current at that moment, read under the same
  // mutex setBody takes. A test can therefore change the list between refreshes while the server
  // thread runs.
  VrsServer()
      : server_([this](LoopbackServer&, int fd, const std::string&) {
          std::lock_guard<std::mutex> lock(mutex_);
          LoopbackServer::sendAll(fd, "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n" + body_);
        }) {}
  void setBody(const std::string& body) {
    std::lock_guard<std::mutex> lock(mutex_);
    body_ = body;
  }
  std::string url() const { return server_.url(kListPath); }
  LoopbackServer& server() { return server_; }

 private:
  std::mutex mutex_;
  std::string body_ = kAircraftList;
  // As the last member it is also destroyed first, so its thread stops before the mutex and body
  // go away.
  LoopbackServer server_;  // last: its thread uses the members above
};

// Short enough to keep the stalled-server case quick, long enough for a loaded machine.
HttpClientLimits shortLimits() {
  HttpClientLimits limits;
  // The stalled-server case only fails through these timeouts, so they bound how long that test
  // waits.
  limits.connectTimeout = std::chrono::milliseconds(2000);
  limits.exchangeTimeout = std::chrono::milliseconds(2000);
  return limits;
}

// The extended console layout prints these fields. Mode '2' shows as "2 (50)" and block id '5' as
// "5 (53)", the character followed by its code.
Message makeMessage(const std::string& addr, const std::string& text) {
  Message m;
  m.mode = '2';
  m.addr = addr;
  m.ack = NAK;
  m.label = "H1";
  m.blockid = '5';
  m.msgno = "M01A";
  m.flightid = "UA0012";
  m.text = text;
  m.freq = 131550000;
  m.direction = A2G;
  return m;
}

class VrsDbTest : public ::testing::Test {
 protected:
  // The log goes to log_ at debug level and the console to console_. The VrsDb clock returns now_,
  // so tests control when refreshes fall due.
  void SetUp() override {
    setLogConsole(true);
    setLogLevel(LOG_DEBUG);
    previousLog_ = setLogStream(&log_);
    dispatcher_.setConsoleStream(&console_);
    dispatcher_.vrsDb().setClock([this] { return now_; });
  }
  void TearDown() override {
    // The process-wide log stream is restored so later tests do not write into a destroyed member.
    setLogStream(previousLog_);
    setLogConsole(false);
  }

  // Dispatches one message at the current clock and runs it through the delivery stage.
  void deliver(const std::string& addr, const std::string& text) {
    dispatcher_.dispatch(now_, makeMessage(addr, text));
    // An ASSERT in a void helper only returns from the helper, so a test goes on after a failed
    // delivery.
    ASSERT_TRUE(dispatcher_.vrsDb().processOne());
  }
  // The recent list is newest first, so the front is the message just delivered.
  const Message& lastDelivered() { return dispatcher_.recentMessages().front(); }
  std::size_t countInLog(const std::string& text) {
    const std::string all = log_.str();
    std::size_t n = 0;
    // Restarting one past each match lets overlapping occurrences count too.
    for (std::size_t pos = all.find(text); pos != std::string::npos; pos = all.find(text, pos + 1)) ++n;
    return n;
  }

  // A fixed starting second; tests advance it to cross or stay inside the refresh interval.
  std::uint32_t now_ = 1545000000;
  std::ostringstream log_;
  std::ostream* previousLog_ = nullptr;
  std::ostringstream console_;
  // Every list request from this dispatcher uses the two-second limits.
  MessageDispatcher dispatcher_{std::make_shared<HttpClientSync>(shortLimits())};
};

TEST_F(VrsDbTest, ListedRegistrationIsDeliveredWithItsRecordInTheExtendedLayout) {
  VrsServer vrs;
  dispatcher_.vrsDb().setUrl(vrs.url());

  // The first message triggers the first list request.
  deliver("N123AB", "listed");
  ASSERT_EQ(vrs.server().requestCount(), 1u);
  EXPECT_THAT(vrs.server().requests()[0], ::testing::StartsWith(std::string("GET ") + kListPath + " HTTP/1.0\r\n"));
  // The request asks the server not to compress the reply.
  EXPECT_THAT(vrs.server().requests()[0], HasSubstr("Accept-Encoding: gzip;q=0,deflate;q=0\r\n"));
  EXPECT_THAT(log_.str(), HasSubstr("DEBUG    Success update VrsDb"));

  ASSERT_TRUE(lastDelivered().vrs_info);
  // The first element with a registration wins; values are trimmed; blank members, arrays and
  // objects are left out.
  EXPECT_EQ(*lastDelivered().vrs_info, (VrsAircraft{{"Alt", "35000"},
                                                    {"Call", "UAL12"},
                                                    {"Cou", "United States"},
                                                    {"Icao", "A1B2C3"},
                                                    {"Id", "10597059"},
                                                    {"Lat", "40.5"},
                                                    {"Op", "United Airlines"},
                                                    {"OpIcao", "UAL"},
                                                    {"Reg", "N123AB"},
                                                    {"Spd", "451.5"},
                                                    {"Type", "B738"}}));
  // With a record attached the console switches to the extended layout, which prints "RX ID" with
  // a space.
  const std::string text = console_.str();
  EXPECT_THAT(text, HasSubstr("RX ID: 0, Freq: 131.550MHz\r\n"
                              "Mode: 2 (50), Label: H1\r\n"
                              "Block ID: 5 (53), Msg No: M01A\r\n"
                              "REG: N123AB, Flight ID: UA0012\r\n"
                              "ICAO: A1B2C3  Callsign: UAL12  \r\n"
                              "CNTRY: United States  Operator: United Airlines  (UAL)\r\n"
                              "Type: B738\r\n"
                              "LAT: 40.5\xC2\xB0 GS: 451.5 kts \r\n"
                              "ALT: 35000 ft\r\n"));

  // A later duplicate name keeps its last value; an unlisted address keeps the standard layout.
  now_ += 1;
  deliver("G-EUPT", "other listed");
  ASSERT_TRUE(lastDelivered().vrs_info);
  // The duplicated Icao member keeps its later value, 400A0C.
  EXPECT_EQ(lastDelivered().vrs_info->at("Icao"), "400A0C");
  deliver("N999ZZ", "unlisted");
  EXPECT_FALSE(lastDelivered().vrs_info);
  EXPECT_THAT(log_.str(), HasSubstr("DEBUG    No info for N999ZZ"));
  // Without a record the standard layout, with "RX_ID", is used.
  EXPECT_THAT(console_.str(), HasSubstr("RX_ID: 2, Freq: 131.550MHz\r\n"));
  // All three messages fall within the same second window, so the list is fetched only once.
  EXPECT_EQ(vrs.server().requestCount(), 1u);
  EXPECT_EQ(dispatcher_.vrsDb().aircraftList().size(), 2u);
  // The element without a registration is not stored under an empty key.
  EXPECT_EQ(dispatcher_.vrsDb().aircraftList().count(""), 0u);
}

TEST_F(VrsDbTest, RefreshesAtMostOnceInTenSeconds) {
  VrsServer vrs;
  dispatcher_.vrsDb().setUrl(vrs.url());
  const std::uint32_t start = now_;
  struct Step {
    std::uint32_t after;
    std::size_t requests;
  };
  // Seconds after the first refresh, and the requests made so far.
  const Step steps[] = {{0, 1}, {5, 1}, {9, 1}, {10, 2}, {15, 2}, {19, 2}, {20, 3}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.after);
    now_ = start + s.after;
    deliver("N123AB", "at " + std::to_string(s.after));
    EXPECT_EQ(vrs.server().requestCount(), s.requests);
    EXPECT_TRUE(lastDelivered().vrs_info);
  }
}

TEST_F(VrsDbTest, EachRefreshReplacesTheWholeListAndAttachedRecordsStayValid) {
  VrsServer vrs;
  dispatcher_.vrsDb().setUrl(vrs.url());
  deliver("N123AB", "first");
  // The shared_ptr held here must keep its record after the list it came from is replaced.
  const std::shared_ptr<VrsAircraft> attached = lastDelivered().vrs_info;
  ASSERT_TRUE(attached);

  vrs.setBody(R"({"acList": [{"Reg": "N777", "Icao": "777777"}]})");
  now_ += 10;
  deliver("N123AB", "second");
  // The new list lacks N123AB, so the refresh replaced the list rather than merging into it.
  EXPECT_FALSE(lastDelivered().vrs_info);
  deliver("N777", "third");
  ASSERT_TRUE(lastDelivered().vrs_info);
  EXPECT_EQ(lastDelivered().vrs_info->at("Icao"), "777777");
  EXPECT_EQ(attached->at("Icao"), "A1B2C3");
  EXPECT_EQ(dispatcher_.vrsDb().aircraftList().size(), 1u);
}

TEST_F(VrsDbTest, FailingServerIsLoggedAndMessagesStillFlow) {
  // A loopback server is opened and destroyed just to get a port, so a connection to it is
  // expected to be refused.
  int closedPort = 0;
  {
    LoopbackServer probe(nullptr);
    closedPort = probe.port();
  }
  LoopbackServer notFound(testing_support::replyWith("HTTP/1.0 404 Not Found", "no list here"));
  // The handler never replies and blocks until the server shuts down, so only the client's
  // exchange timeout ends the request.
  LoopbackServer stalled([](LoopbackServer& s, int, const std::string&) { s.waitForShutdown(); });
  // The three URLs cover a refused connection, an HTTP error status and a server that never
  // answers.
  const std::string urls[] = {
      "http://127.0.0.1:" + std::to_string(closedPort) + kListPath,
      notFound.url(kListPath),
      stalled.url(kListPath),
  };
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    // Log and console are cleared so each URL's counts start from zero.
    log_.str("");
    console_.str("");
    dispatcher_.vrsDb().setUrl(url);
    // While the failure lasts every message tries again, since no refresh has succeeded.
    deliver("N123AB", "one " + url);
    deliver("N123AB", "two " + url);
    EXPECT_EQ(countInLog("ERROR    Error update VrsDb from " + url + "\n"), 2u);
    EXPECT_FALSE(lastDelivered().vrs_info);
    EXPECT_THAT(console_.str(), HasSubstr("one " + url));
    EXPECT_THAT(console_.str(), HasSubstr("two " + url));
    EXPECT_THAT(log_.str(), HasSubstr("No info for N123AB"));
  }
}

// The bodies are not JSON, truncated JSON, and valid JSON without acList. Unlike a network
// failure, a reply that fails to parse must hold off the next request for ten seconds.
TEST_F(VrsDbTest, MalformedReplyIsLoggedAndNotAskedAgainForTenSeconds) {
  struct Case {
    const char* body;
    const char* logged;
  };
  const Case cases[] = {
      {"<html>Virtual Radar</html>", "ERROR    Unable parse VRS json reply "},
      {R"({"acList": [{"Reg": "N1"})", "ERROR    Unable parse VRS json reply "},
      {R"({"totalAc": 0})", "ERROR    Unable parse VRS json reply No such node (acList)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // A new server per case restarts its request count at zero.
    VrsServer vrs;
    vrs.setBody(c.body);
    log_.str("");
    dispatcher_.vrsDb().setUrl(vrs.url());
    // The 100-second jump takes each case past any refresh window left by the previous one.
    now_ += 100;
    deliver("N1", std::string("first ") + c.body);
    EXPECT_EQ(countInLog(c.logged), 1u);
    EXPECT_FALSE(lastDelivered().vrs_info);
    EXPECT_TRUE(dispatcher_.vrsDb().aircraftList().empty());
    // Five seconds is still inside the window, so no second request may be made. The message must
    // still reach the console.
    now_ += 5;
    deliver("N1", std::string("second ") + c.body);
    EXPECT_EQ(vrs.server().requestCount(), 1u);
    EXPECT_THAT(console_.str(), HasSubstr(std::string("second ") + c.body));
  }
}

TEST_F(VrsDbTest, WithoutUrlNothingIsRequested) {
  VrsServer vrs;
  // No URL was set, so the server must stay untouched and the message goes out without a record.
  deliver("N123AB", "no server configured");
  EXPECT_EQ(vrs.server().requestCount(), 0u);
  EXPECT_FALSE(lastDelivered().vrs_info);
  EXPECT_THAT(log_.str(), HasSubstr("DEBUG    No info for N123AB"));
  EXPECT_THAT(log_.str(), Not(HasSubstr("VrsDb from")));
}

TEST(VrsDbWorkerTest, WorkerThreadAttachesRecordsWhileMessagesArrive) {
  VrsServer vrs;
  std::ostringstream console;
  MessageDispatcher dispatcher(std::make_shared<HttpClientSync>(shortLimits()));
  dispatcher.setConsoleStream(&console);
  dispatcher.vrsDb().setUrl(vrs.url());
  dispatcher.vrsDb().start();
  const std::uint32_t now = 1545000000;
  for (int i = 0; i < 20; ++i)
    dispatcher.dispatch(now, makeMessage(i % 2 ? "N123AB" : "N999ZZ", "message " + std::to_string(i)));

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::size_t delivered = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      auto lock = dispatcher.lockMain();
      delivered = dispatcher.recentMessages().size();
    }
    if (delivered == 20) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  dispatcher.vrsDb().stop();
  ASSERT_EQ(delivered, 20u);
  auto lock = dispatcher.lockMain();
  // Exactly the N123AB messages must carry a record.
  for (const Message& m : dispatcher.recentMessages()) EXPECT_EQ(static_cast<bool>(m.vrs_info), m.addr == "N123AB");
  // Twenty messages in one burst must share a single list request.
  EXPECT_EQ(vrs.server().requestCount(), 1u);
  EXPECT_THAT(console.str(), HasSubstr("ICAO: A1B2C3  Callsign: UAL12  \r\n"));
}

}  // namespace
}  // namespace ovx
