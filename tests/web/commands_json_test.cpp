// The JSON API commands, run through BaseJsonCommand::run on detached requests so that the reply
// is the bytes a browser would receive.
#define BOOST_BIND_GLOBAL_PLACEHOLDERS  // quiets a deprecation note inside the JSON parser
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <boost/asio.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <gtest/gtest.h>
#include <zlib.h>

#include "dispatch/message_dispatcher.h"
#include "http_client/http_client.h"
#include "storage/aircraft_cache.h"
#include "storage/memory_db.h"
#include "web/json_commands.h"

namespace ovx {
namespace {

// The body of a written reply, with chunk framing removed when the reply is chunked.
std::string replyBody(const std::string& raw) {
  // A reply with no blank line after its head yields an empty body, which parse then rejects with
  // an exception, so a malformed reply fails the test loudly.
  const auto headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string::npos) return std::string();
  const std::string head = raw.substr(0, headEnd);
  std::string rest = raw.substr(headEnd + 4);
  // Without chunked framing, everything after the head is the body as written.
  if (head.find("Transfer-Encoding: chunked") == std::string::npos) return rest;
  std::string body;
  std::size_t pos = 0;
  while (pos < rest.size()) {
    const auto lineEnd = rest.find("\r\n", pos);
    if (lineEnd == std::string::npos) break;
    // Each chunk starts with its length in hexadecimal, so a size line "1a" gives 26 bytes;
    // strtoul stops at the first non-hex character.
    const std::size_t len = std::strtoul(rest.substr(pos, lineEnd - pos).c_str(), nullptr, 16);
    // The zero-length chunk ends the body; any trailer after it is ignored.
    if (len == 0) break;
    body += rest.substr(lineEnd + 2, len);
    // Skips the size line's CRLF, the chunk data and the CRLF after it: for
    // "5\r\nhello\r\n0\r\n\r\n", lineEnd is 1, len 5, and pos becomes 1+2+5+2 = 10, the start of
    // "0".
    pos = lineEnd + 2 + len + 2;
  }
  return body;
}

// read_json throws on malformed text, so a reply that is not JSON ends the calling test with an
// exception.
JsonTree parse(const std::string& text) {
  std::istringstream in(text);
  JsonTree t;
  boost::property_tree::read_json(in, t);
  return t;
}

// Runs a command on a request body and returns the parsed reply, checking it was answered once.
JsonTree call(BaseJsonCommand& command, const std::string& body) {
  // The detached request keeps the written reply in memory, and the command gets the same body
  // both as the request and as the parsed tree.
  auto request = HttpRequest::makeDetached("POST", "/json", body);
  command.run(request, parse(body));
  const std::string raw = request->replyText();
  // The status line must open the reply, and a second "HTTP/1.1" found from index 1 onward means
  // the command wrote two replies.
  EXPECT_EQ(raw.find("HTTP/1.1 200"), 0u) << raw;
  EXPECT_EQ(raw.find("HTTP/1.1", 1), std::string::npos) << "answered twice: " << raw;
  return parse(replyBody(raw));
}

// Only addr, timestamp, id and direction vary; text is built from the id so each message differs,
// and direction defaults to A2G.
std::shared_ptr<Message> makeMessage(const std::string& addr, std::uint32_t timestamp, std::uint32_t id,
                                     Direction direction = A2G) {
  auto m = std::make_shared<Message>();
  m->addr = addr;
  m->timestamp = timestamp;
  m->id = id;
  m->mode = '2';
  m->label = "H1";
  m->blockid = '3';
  m->ack = NAK;
  m->text = "TEXT " + std::to_string(id);
  m->freq = 131550000;
  m->direction = direction;
  return m;
}

// ---- getAircrafts / getAircraftMessages ----

class AircraftCommandsTest : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  std::shared_ptr<AircraftCache> cache = std::make_shared<AircraftCache>(io);
  AircraftsCommand aircrafts{cache};
  AircraftMessagesCommand messages{cache};

  void addAircraft(int n) {
    // Aircraft i gets registration .N(100+i), timestamp 1000+i and id i+1, so higher registrations
    // are newer: for 25 aircraft, newest first runs .N124 down to .N100.
    for (int i = 0; i < n; ++i) cache->addMessage(makeMessage(".N" + std::to_string(100 + i), 1000 + i, i + 1));
  }
};

TEST_F(AircraftCommandsTest, TotalOnEmptyCacheIsZero) {
  JsonTree r = call(aircrafts, R"({"req":"getAircrafts","data":{"query":"total"}})");
  EXPECT_EQ(r.get<std::string>("status"), "OK");
  EXPECT_EQ(r.get<std::string>("total"), "0");
  EXPECT_FALSE(r.get_optional<std::string>("message"));
}

TEST_F(AircraftCommandsTest, ListWithoutOffsetGivesEveryRecordAndTotal) {
  addAircraft(25);
  JsonTree r = call(aircrafts, R"({"req":"getAircrafts","data":{"query":"list"}})");
  EXPECT_EQ(r.get<std::string>("status"), "OK");
  EXPECT_EQ(r.get<std::string>("total"), "25");
  std::set<std::string> regnos;
  // Collected into a set so the check does not depend on the order of the unpaged list.
  for (const auto& row : r.get_child("data")) regnos.insert(row.second.get<std::string>("regno"));
  EXPECT_EQ(regnos.size(), 25u);
  EXPECT_TRUE(regnos.count(".N100"));
  EXPECT_TRUE(regnos.count(".N124"));
}

TEST_F(AircraftCommandsTest, ListPagesNewestFirst) {
  addAircraft(25);
  struct Case {
    int offset, count;
    std::vector<std::string> expected;
  };
  // With 25 records: offset 0 count 3 gives the three newest; offset 20 leaves only 25-20 = 5
  // records; offset 40 is past the end and gives none, while total stays 25.
  const Case cases[] = {
      {0, 3, {".N124", ".N123", ".N122"}},
      {20, 20, {".N104", ".N103", ".N102", ".N101", ".N100"}},
      {40, 20, {}},
  };
  for (const Case& c : cases) {
    JsonTree r = call(aircrafts, R"({"req":"getAircrafts","data":{"query":"list","offset":)" +
                                     std::to_string(c.offset) + R"(,"count":)" + std::to_string(c.count) + "}}");
    EXPECT_EQ(r.get<std::string>("total"), "25");
    std::vector<std::string> got;
    // An empty list comes back as an empty string value, and get_child on it yields no children,
    // so the offset-40 case collects nothing.
    for (const auto& row : r.get_child("data")) got.push_back(row.second.get<std::string>("regno"));
    EXPECT_EQ(got, c.expected) << "offset " << c.offset;
  }
}

TEST_F(AircraftCommandsTest, QueryErrors) {
  JsonTree r = call(aircrafts, R"({"req":"getAircrafts","data":{"query":"all"}})");
  EXPECT_EQ(r.get<std::string>("status"), "ERROR");
  EXPECT_EQ(r.get<std::string>("message"), "Wrong query type");

  r = call(aircrafts, R"({"req":"getAircrafts","data":{}})");
  EXPECT_EQ(r.get<std::string>("status"), "ERROR");
  // A missing query is reported with a message naming the path data.query.
  EXPECT_NE(r.get<std::string>("message").find("data.query"), std::string::npos);

  // An unreadable offset gives an error reply carrying neither data nor total.
  r = call(aircrafts, R"({"req":"getAircrafts","data":{"query":"list","offset":"x","count":20}})");
  EXPECT_EQ(r.get<std::string>("status"), "ERROR");
  EXPECT_FALSE(r.get_child_optional("data"));
  EXPECT_FALSE(r.get_child_optional("total"));
}

TEST_F(AircraftCommandsTest, ClosedStoreIsReportedByBothCommands) {
  addAircraft(2);
  // Once the cache's store is closed, both commands pass the store's error text through unchanged.
  cache->store()->close();
  JsonTree r = call(aircrafts, R"({"req":"getAircrafts","data":{"query":"list","offset":0,"count":20}})");
  EXPECT_EQ(r.get<std::string>("status"), "ERROR");
  EXPECT_EQ(r.get<std::string>("message"), "MemoryDB::getMessages(): no connection open");
  r = call(messages, R"({"req":"getAircraftMessages","data":{"addr":".N100","timestamp":0}})");
  EXPECT_EQ(r.get<std::string>("status"), "ERROR");
  EXPECT_EQ(r.get<std::string>("message"), "MemoryDB::getMessages(): no connection open");
}

TEST_F(AircraftCommandsTest, AircraftMessagesAfterTimestampOldestFirst) {
  cache->addMessage(makeMessage(".D-ABCD", 500, 1));
  cache->addMessage(makeMessage(".D-ABCD", 510, 2));
  // An uplink at 515 sits between matching downlinks and must not appear in the result.
  cache->addMessage(makeMessage(".D-ABCD", 515, 5, G2A));  // uplinks belong to no aircraft
  cache->addMessage(makeMessage(".D-ABCD", 520, 3));
  cache->addMessage(makeMessage(".G-XYZW", 530, 4));

  // Only messages strictly after 500 count: id 1 at 500 is excluded, id 5 is an uplink, id 4
  // belongs to another address, leaving ids 2 and 3 oldest first.
  JsonTree r = call(messages, R"({"req":"getAircraftMessages","data":{"addr":".D-ABCD","timestamp":500}})");
  EXPECT_EQ(r.get<std::string>("status"), "OK");
  EXPECT_FALSE(r.get_optional<std::string>("message"));
  std::vector<std::string> ids;
  for (const auto& m : r.get_child("messages")) ids.push_back(m.second.get<std::string>("id"));
  EXPECT_EQ(ids, (std::vector<std::string>{"2", "3"}));

  r = call(messages, R"({"req":"getAircraftMessages","data":{"addr":".D-ABCD","timestamp":520}})");
  // At 520 no message of this address is later, since 520 itself is excluded.
  EXPECT_EQ(r.get<std::string>("messages"), "");  // an empty list is written as an empty string

  // A non-numeric timestamp is an error here, unlike getMessages, which reads such input as zero.
  r = call(messages, R"({"req":"getAircraftMessages","data":{"addr":".D-ABCD","timestamp":"soon"}})");
  EXPECT_EQ(r.get<std::string>("status"), "ERROR");
}

// ---- getMessages ----

class GetMessagesTest : public ::testing::Test {
 protected:
  std::ostringstream console;
  MessageDispatcher dispatcher;
  CommandGetMessages command{&dispatcher};

  // Sends whatever the dispatcher writes to its console stream into the in-memory buffer.
  void SetUp() override { dispatcher.setConsoleStream(&console); }
};

TEST_F(GetMessagesTest, ReturnsHeldMessagesOldestFirstThenNothingAfterTheNewest) {
  dispatcher.deliver(makeMessage(".A", 100, 7));
  dispatcher.deliver(makeMessage(".B", 100, 8));
  dispatcher.deliver(makeMessage(".C", 101, 9));

  // A cursor of id 0 and timestamp 0 returns every held message; this command reports
  // "message":"OK".
  JsonTree r = call(command, R"({"req":"getMessages","data":{"id":0,"timestamp":0}})");
  EXPECT_EQ(r.get<std::string>("message"), "OK");
  ASSERT_EQ(r.get_child("messages").size(), 3u);
  EXPECT_EQ(r.get<std::string>("messages.msg0.id"), "7");
  EXPECT_EQ(r.get<std::string>("messages.msg1.id"), "8");
  EXPECT_EQ(r.get<std::string>("messages.msg2.id"), "9");
  EXPECT_EQ(r.get<std::string>("messages.msg2.addr"), ".C");

  // With the cursor at the newest message (id 9, second 101), the reply has no messages key at all
  // rather than an empty one.
  r = call(command, R"({"req":"getMessages","data":{"id":9,"timestamp":101}})");
  EXPECT_EQ(r.get<std::string>("status"), "OK");
  EXPECT_FALSE(r.get_child_optional("messages"));
}

TEST_F(GetMessagesTest, SameSecondComparesIdsAndKeepsListNumbering) {
  dispatcher.deliver(makeMessage(".A", 100, 7));
  dispatcher.deliver(makeMessage(".B", 100, 8));
  dispatcher.deliver(makeMessage(".C", 101, 9));
  // Within second 100, id 8 is after cursor id 7 and is returned; keys keep each message's
  // position in the held list, so msg0 is absent and numbering starts at msg1.
  JsonTree r = call(command, R"({"req":"getMessages","data":{"id":7,"timestamp":100}})");
  ASSERT_EQ(r.get_child("messages").size(), 2u);
  EXPECT_FALSE(r.get_child_optional("messages.msg0"));
  EXPECT_EQ(r.get<std::string>("messages.msg1.id"), "8");
  EXPECT_EQ(r.get<std::string>("messages.msg2.id"), "9");
}

TEST_F(GetMessagesTest, UnreadableParametersCountAsZero) {
  dispatcher.deliver(makeMessage(".A", 100, 7));
  // A missing data object or one unreadable field resets the whole cursor to zero, which is why
  // timestamp 500 still returns message 7 from second 100.
  for (const char* body : {R"({"req":"getMessages"})", R"({"req":"getMessages","data":{"id":"x","timestamp":500}})"}) {
    JsonTree r = call(command, body);
    EXPECT_EQ(r.get<std::string>("messages.msg0.id"), "7") << body;
  }
}

TEST_F(GetMessagesTest, KeepsOnlyTheHundredNewest) {
  // Of 105 delivered, only the last 100 are held: ids 6 to 105, so msg0 is id 6 and msg99 is id
  // 105.
  for (std::uint32_t i = 1; i <= 105; ++i) dispatcher.deliver(makeMessage(".A", 1000 + i, i));
  JsonTree r = call(command, R"({"req":"getMessages","data":{"id":0,"timestamp":0}})");
  EXPECT_EQ(r.get_child("messages").size(), 100u);
  EXPECT_EQ(r.get<std::string>("messages.msg0.id"), "6");
  EXPECT_EQ(r.get<std::string>("messages.msg99.id"), "105");
}

// ---- getFreq / getConfig ----

TEST(SimpleCommandsTest, FreqListsFrequenciesInOrder) {
  // Frequencies come back under freq0, freq1, … in the order given to the constructor.
  CommandGetFreq command({131550000, 131725000});
  JsonTree r = call(command, R"({"req":"getFreq","data":{}})");
  EXPECT_EQ(r.get<std::string>("freqs.freq0"), "131550000");
  EXPECT_EQ(r.get<std::string>("freqs.freq1"), "131725000");
  EXPECT_EQ(r.get_child("freqs").size(), 2u);
  EXPECT_EQ(r.get<std::string>("message"), "OK");
}

TEST(SimpleCommandsTest, ConfigHoldsAddressesAndVersion) {
  // An empty first argument is still sent, as an empty vrsUrl value.
  CommandGetConfig command("", "http://pics.example/", "/img/pics/");
  JsonTree r = call(command, R"({"req":"getConfig","data":{}})");
  EXPECT_EQ(r.get<std::string>("status"), "OK");
  EXPECT_EQ(r.get<std::string>("vrsUrl"), "");
  EXPECT_EQ(r.get<std::string>("picturesUrl"), "http://pics.example/");
  EXPECT_EQ(r.get<std::string>("localPicturesUrl"), "/img/pics/");
  EXPECT_EQ(r.get<std::string>("version"), "v.20181201");
  EXPECT_EQ(r.get<std::string>("message"), "OK");
}

// ---- ProxyCache ----

TEST(ProxyCacheTest, EntriesLiveSixHoursFromTheirLastRead) {
  // The clock is a lambda reading the local now, so the test moves time forward without waiting.
  std::uint32_t now = 1000000;
  ProxyCache cache([&] { return now; });
  EXPECT_EQ(cache.get("EDDF"), "");
  cache.put("EDDF", "{}");
  // Six hours is 21600 seconds; each read at 21599 seconds restarts the entry's life, so it
  // survives 43198 seconds after put.
  now += 21599;
  EXPECT_EQ(cache.get("EDDF"), "{}");  // read: life starts again
  now += 21599;
  EXPECT_EQ(cache.get("EDDF"), "{}");
  // Now exactly 21600 seconds have passed since the last read, which is enough to expire; size 0
  // shows the entry is removed, not just hidden.
  now += 21600;
  EXPECT_EQ(cache.get("EDDF"), "");  // purged: six hours since the last read
  EXPECT_EQ(cache.size(), 0u);
}

TEST(ProxyCacheTest, PutReplacesTextOfExistingEntry) {
  std::uint32_t now = 5000;
  ProxyCache cache([&] { return now; });
  cache.put("EGLL", "old");
  // A second put on the same key replaces the text instead of adding an entry.
  cache.put("EGLL", "new");
  EXPECT_EQ(cache.get("EGLL"), "new");
  EXPECT_EQ(cache.size(), 1u);
}

// ---- getInfo ----

std::string gzipText(const std::string& text) {
  z_stream zs{};
  // Window bits 31 (15 plus 16) ask zlib for a gzip wrapper rather than a raw zlib stream.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  // The buffer is at least deflateBound's worst case, so one deflate call with Z_FINISH can write
  // the whole stream.
  std::string out(deflateBound(&zs, text.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(&out[0]);
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  // Trims the buffer to the bytes actually produced.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// A loopback airport service answering every request with one fixed body, counting requests.
class FakeAirportService {
 public:
  // Binding port 0 lets the system choose a free port, which url() reads back; the accept thread
  // starts only after the acceptor exists.
  explicit FakeAirportService(std::string body) : body_(std::move(body)), acceptor_(io_, {boost::asio::ip::address_v4::loopback(), 0}) {
    thread_ = std::thread([this] { serve(); });
  }
  // Sets stop_ and then connects to its own port so the blocking accept returns, letting serve see
  // stop_ and exit before join.
  ~FakeAirportService() {
    stop_ = true;
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  int requests() const { return requests_; }
  std::string lastTarget() const {
    std::lock_guard<std::mutex> l(mutex_);
    return lastTarget_;
  }

 private:
  // Serves one request per connection: reads up to the blank line, keeps only the request line,
  // and always answers with the fixed body labelled as gzip.
  void serve() {
    while (!stop_) {
      boost::asio::ip::tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      // An accept error or a stop request ends the loop; the waking connection from the destructor
      // is never answered.
      if (ec || stop_) break;
      boost::asio::streambuf head;
      boost::asio::read_until(s, head, "\r\n\r\n", ec);
      std::string line;
      std::istream in(&head);
      // getline stops at '\n', so the stored line keeps its trailing '\r'; tests therefore compare
      // by prefix.
      std::getline(in, line);
      {
        // lastTarget_ is read from the test thread, so it is guarded by the mutex; requests_ is
        // atomic instead.
        std::lock_guard<std::mutex> l(mutex_);
        lastTarget_ = line;
      }
      ++requests_;
      const std::string reply = "HTTP/1.0 200 OK\r\nContent-Encoding: gzip\r\n\r\n" + body_;
      boost::asio::write(s, boost::asio::buffer(reply), ec);
      s.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    }
  }
  std::string body_;
  // io_ must be declared before acceptor_, since the acceptor is built from it in the initializer
  // list.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  mutable std::mutex mutex_;
  std::string lastTarget_;
};

TEST(GetInfoTest, FetchesOnceThenAnswersFromCache) {
  // The body is gzipped because the fake service labels every reply as gzip.
  FakeAirportService service(gzipText(R"({"name":"Frankfurt Main","icao":"EDDF","iata":"FRA"})"));
  CommandScrapeInfo command(std::make_shared<HttpClientSync>(), std::make_shared<ProxyCache>(), service.url());
  const std::string body = R"({"req":"getInfo","data":{"api":"airport","query":"EDDF"}})";
  // Both calls must give the same data, but the second is served from the ProxyCache, so the
  // service sees one request.
  for (int i = 0; i < 2; ++i) {
    JsonTree r = call(command, body);
    EXPECT_EQ(r.get<std::string>("status"), "OK");
    EXPECT_EQ(r.get<std::string>("data.name"), "Frankfurt Main");
    EXPECT_EQ(r.get<std::string>("data.iata"), "FRA");
  }
  EXPECT_EQ(service.requests(), 1);
  // Prefix check, because the recorded request line still ends in '\r'.
  EXPECT_EQ(service.lastTarget().rfind("GET /api/ap_info.json?icao=EDDF HTTP/1.0", 0), 0u) << service.lastTarget();
}

TEST(GetInfoTest, RejectsBadRequestsWithoutFetching) {
  FakeAirportService service(gzipText("{}"));
  CommandScrapeInfo command(std::make_shared<HttpClientSync>(), std::make_shared<ProxyCache>(), service.url());
  struct Case {
    const char* body;
    const char* message;
  };
  // Lower case, three-letter and five-letter codes and an unknown api are all refused before any
  // network request.
  const Case cases[] = {
      {R"({"req":"getInfo","data":{"api":"airport","query":"eddf"}})", "Incorrect query"},
      {R"({"req":"getInfo","data":{"api":"airport","query":"EDD"}})", "Incorrect query"},
      {R"({"req":"getInfo","data":{"api":"airport","query":"EDDF1"}})", "Incorrect query"},
      {R"({"req":"getInfo","data":{"api":"airline","query":"EDDF"}})", "Incorrect request type"},
  };
  for (const Case& c : cases) {
    JsonTree r = call(command, c.body);
    EXPECT_EQ(r.get<std::string>("status"), "ERROR") << c.body;
    EXPECT_EQ(r.get<std::string>("message"), c.message) << c.body;
  }
  // A body with no api field is also an error.
  JsonTree r = call(command, R"({"req":"getInfo","data":{"query":"EDDF"}})");
  EXPECT_EQ(r.get<std::string>("status"), "ERROR");
  // None of the refused requests reached the service.
  EXPECT_EQ(service.requests(), 0);
}

TEST(GetInfoTest, InvalidServiceReplyIsReportedAndNoServiceMeansNoData) {
  {
    // A reply that is not JSON is reported as an error rather than passed on.
    FakeAirportService service(gzipText("not json"));
    CommandScrapeInfo command(std::make_shared<HttpClientSync>(), std::make_shared<ProxyCache>(), service.url());
    JsonTree r = call(command, R"({"req":"getInfo","data":{"api":"airport","query":"KJFK"}})");
    EXPECT_EQ(r.get<std::string>("status"), "ERROR");
    EXPECT_EQ(r.get<std::string>("message"), "Invalid api reponse");
  }
  // A service that cannot be reached: "OK" and nothing else.
  boost::asio::io_context io;
  // Binding then closing the acceptor yields a port with no listener, so the fetch fails to
  // connect.
  boost::asio::ip::tcp::acceptor closed(io, {boost::asio::ip::address_v4::loopback(), 0});
  const auto port = closed.local_endpoint().port();
  closed.close();
  CommandScrapeInfo command(std::make_shared<HttpClientSync>(), std::make_shared<ProxyCache>(),
                            "http://127.0.0.1:" + std::to_string(port));
  JsonTree r = call(command, R"({"req":"getInfo","data":{"api":"airport","query":"KJFK"}})");
  EXPECT_EQ(r.get<std::string>("status"), "OK");
  // The reply has only one key, status, with no data or message.
  EXPECT_EQ(r.size(), 1u);
}

TEST(GetInfoTest, OfflineTableAnswersInTheServiceShape) {
  auto table = std::make_shared<AirportTable>();
  table->add({"LOWW", "VIE", "Vienna International Airport", "Vienna", "Austria"});
  // No HTTP client and no URL: the airport table alone answers, with the same field names as the
  // service's reply.
  CommandScrapeInfo command(nullptr, std::make_shared<ProxyCache>(), "", table);
  JsonTree r = call(command, R"({"req":"getInfo","data":{"api":"airport","query":"LOWW"}})");
  EXPECT_EQ(r.get<std::string>("status"), "OK");
  EXPECT_EQ(r.get<std::string>("data.name"), "Vienna International Airport");
  EXPECT_EQ(r.get<std::string>("data.location"), "Vienna");
  EXPECT_EQ(r.get<std::string>("data.country"), "Austria");
  EXPECT_EQ(r.get<std::string>("data.iata"), "VIE");
  EXPECT_EQ(r.get<std::string>("data.icao"), "LOWW");
  // An unknown code is still "OK", just without data.
  r = call(command, R"({"req":"getInfo","data":{"api":"airport","query":"ZZZZ"}})");
  EXPECT_EQ(r.get<std::string>("status"), "OK");
  EXPECT_FALSE(r.get_child_optional("data"));
}

TEST(AirportTableTest, LoadsWellFormedLinesOnly) {
  const std::string path = std::string(OVX_BINARY_DIR) + "/airport_table_test.txt";
  {
    std::ofstream out(path);
    // The comment line, the lower-case code and the three-field line are skipped; CRLF is
    // accepted, since country reads "Germany", and an empty IATA field is kept, leaving EDDF and
    // KJFK.
    out << "# comment\nEDDF\tFRA\tFrankfurt am Main Airport\tFrankfurt\tGermany\r\n"
        << "eddm\tMUC\tlower case code\tMunich\tGermany\n"
        << "EGLL\tLHR\ttoo few fields\n"
        << "KJFK\t\tJohn F Kennedy International Airport\tNew York\tUnited States\n";
  }
  AirportTable t;
  ASSERT_TRUE(t.load(path));
  EXPECT_EQ(t.size(), 2u);
  ASSERT_NE(t.find("EDDF"), nullptr);
  EXPECT_EQ(t.find("EDDF")->country, "Germany");
  EXPECT_EQ(t.find("KJFK")->iata, "");
  // A missing file makes load return false.
  EXPECT_FALSE(t.load(path + ".missing"));
}

// ---- start-up registration ----

TEST(RegistrationTest, AllSixCommandsAnswerThroughTheFrontEnd) {
  boost::asio::io_context io;
  auto cache = std::make_shared<AircraftCache>(io);
  MessageDispatcher dispatcher;
  HttpServer server(nullptr);
  const std::string airportFile = std::string(OVX_BINARY_DIR) + "/registration_airports.txt";
  {
    std::ofstream out(airportFile);
    out << "EDDF\tFRA\tFrankfurt am Main Airport\tFrankfurt\tGermany\n";
  }
  // The airport file gives getInfo a local entry for EDDF, so it can return data.name.
  registerDataCommands(server, &dispatcher, {131550000}, cache, "", airportFile);
  registerConfigCommand(server, "http://vrs:8090", "");
  // Each case pairs a request body with a key its reply must contain.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"req":"getMessages","data":{"id":0,"timestamp":0}})", "message"},
      {R"({"req":"getFreq","data":{}})", "freqs.freq0"},
      {R"({"req":"getAircraftMessages","data":{"addr":".X","timestamp":0}})", "messages"},
      {R"({"req":"getAircrafts","data":{"query":"total"}})", "total"},
      {R"({"req":"getInfo","data":{"api":"airport","query":"EDDF"}})", "data.name"},
      {R"({"req":"getConfig","data":{}})", "vrsUrl"},
  };
  for (const auto& c : cases) {
    auto request = HttpRequest::makeDetached("POST", "/json", c.first);
    // handleRequest returning true shows the request was handed to a command.
    ASSERT_TRUE(server.handleRequest(request));
    const JsonTree r = parse(replyBody(request->replyText()));
    EXPECT_EQ(r.get<std::string>("status"), "OK") << c.first;
    EXPECT_TRUE(r.get_optional<std::string>(c.second)) << c.first << " lacks " << c.second;
  }
}

}  // namespace
}  // namespace ovx
