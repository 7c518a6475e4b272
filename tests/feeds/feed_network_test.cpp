// Feeds on real loopback sockets: round trips, servers with several peers, slow peers,
// back-off, UDP session expiry and start failures.
#include <atomic>
#include <regex>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/date_time/gregorian/gregorian.hpp>
#include <gtest/gtest.h>

#include "dispatch/message_dispatcher.h"
#include "feeds/feed_sessions.h"
#include "feed_test_util.h"

namespace ovx {
namespace {

using test::IoThread;
using test::LogCapture;
using test::waitFor;
namespace asio = boost::asio;

Message makeMessage(const std::string& text) {
  Message m;
  m.date = boost::gregorian::date(2018, 12, 1);
  m.time_of_day = boost::posix_time::time_duration(15, 30, 0);
  m.freq = 131725000;
  m.mode = 'E';
  m.addr = "EI-FJN";
  m.ack = NAK;
  m.label = "Q0";
  m.blockid = '3';
  m.msgno = "S12A";
  m.flightid = "EI0155";
  m.text = text;
  return m;
}

FeedSpec spec(FeedKind kind, FeedFormat format, int port, const std::string& host = "",
              const std::string& id = "") {
  FeedSpec s;
  s.kind = kind;
  s.format = format;
  s.port = port;
  s.host = host;
  s.id = id;
  s.named = !id.empty();
  return s;
}

// Messages the dispatcher accepted, oldest first, once `n` have been delivered.
std::vector<Message> delivered(MessageDispatcher& d, std::size_t n) {
  std::vector<Message> out;
  waitFor([&] {
    while (d.vrsDb().processOne()) {
    }
    auto lock = d.lockMain();
    return d.recentMessages().size() >= n;
  });
  auto lock = d.lockMain();
  for (auto it = d.recentMessages().rbegin(); it != d.recentMessages().rend(); ++it) out.push_back(*it);
  return out;
}

std::shared_ptr<TcpOutputServerFeed> serverFeed(FeedManager& m) {
  return std::dynamic_pointer_cast<TcpOutputServerFeed>(m.outputFeeds().at(0));
}

std::size_t runningSessions(IoThread& io, const std::shared_ptr<TcpOutputServerFeed>& feed) {
  return io.run([&] {
    std::size_t n = 0;
    for (auto& s : feed->sessions()) n += s->running();
    return n;
  });
}

class FeedNetwork : public testing::Test {
 protected:
  void SetUp() override { dispatcher_.setConsole(false); }
  void TearDown() override { io_.stop(); }

  LogCapture log_;
  IoThread io_;
  MessageDispatcher dispatcher_;
};

TEST_F(FeedNetwork, OutputServerReadBackByInputClientKeepsEveryField) {
  struct Case {
    FeedFormat format;
    std::string id;  // named input feed when not empty
    std::string text;
    std::string expectedText;
  };
  const Case cases[] = {
      {FORMAT_OVX, "", "LINE ONE\r\nLINE TWO, WITH COMMA", "LINE ONE\r\nLINE TWO, WITH COMMA"},
      {FORMAT_SBS, "", "A,B,,C\r\nD", "A,B,,C  D"},
      {FORMAT_OVX, "north-station", "X", "X"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(round);
    const int port = test::freeTcpPort();
    FeedManager sender(io_.io(), nullptr);
    FeedManager receiver(io_.io(), &dispatcher_);
    sender.addFeed(spec(FEED_OUT_SERVER, c.format, port));
    receiver.addFeed(spec(FEED_IN_CONNECT, c.format, port, "127.0.0.1", c.id));
    io_.run([&] {
      sender.startAll();
      receiver.startAll();
    });
    auto server = serverFeed(sender);
    ASSERT_TRUE(waitFor([&] { return runningSessions(io_, server) == 1; }));

    Message in = makeMessage(c.text);
    in.text += std::to_string(round);  // distinct content: no duplicate suppression
    sender.messageToOutputs(in);
    const auto out = delivered(dispatcher_, static_cast<std::size_t>(round + 1));
    ASSERT_EQ(out.size(), static_cast<std::size_t>(round + 1));
    const Message& m = out.back();
    EXPECT_EQ(m.mode, in.mode);
    EXPECT_EQ(m.addr, in.addr);
    EXPECT_EQ(m.ack, in.ack);
    EXPECT_EQ(m.label, in.label);
    EXPECT_EQ(m.blockid, in.blockid);
    EXPECT_EQ(m.msgno, in.msgno);
    EXPECT_EQ(m.flightid, in.flightid);
    EXPECT_EQ(m.text, c.expectedText + std::to_string(round));
    EXPECT_NEAR(static_cast<double>(m.freq), in.freq, 1000.0);
    EXPECT_EQ(m.source, NET);
    const std::string name = std::string(c.id.empty() ? "inConnect(" : "inConnectId(") +
                             (c.format == FORMAT_OVX ? "OVX" : "SBS") + ":127.0.0.1:" + std::to_string(port) +
                             (c.id.empty() ? "" : ":" + c.id) + ")";
    EXPECT_EQ(m.sourceId, c.id.empty() ? name : c.id);
    EXPECT_TRUE(log_.contains(name + " connected"));

    io_.run([&] {
      receiver.stopAll();
      sender.stopAll();
    });
    ++round;
  }
}

// A plain client of an output server that reads everything it is sent on its own thread.
class ReadingClient {
 public:
  explicit ReadingClient(int port) : socket_(io_) {
    socket_.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)});
    thread_ = std::thread([this] {
      char buf[65536];
      boost::system::error_code ec;
      for (;;) {
        const std::size_t n = socket_.read_some(asio::buffer(buf), ec);
        if (ec) break;
        std::lock_guard<std::mutex> lock(mutex_);
        data_.append(buf, n);
      }
    });
  }
  ~ReadingClient() { close(); }
  void close() {
    if (!thread_.joinable()) return;
    boost::system::error_code ec;
    socket_.shutdown(asio::socket_base::shutdown_both, ec);
    thread_.join();
    socket_.close(ec);
  }
  std::size_t frames(const std::string& delimiter) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t n = 0;
    for (auto pos = data_.find(delimiter); pos != std::string::npos; pos = data_.find(delimiter, pos + 1)) ++n;
    return n;
  }
  std::string data() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return data_;
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::string data_;
};

TEST_F(FeedNetwork, TwoClientsOfAServerBothReceiveAndOneLeavingDoesNotStopTheOther) {
  const int port = test::freeTcpPort();
  FeedManager feeds(io_.io(), nullptr);
  feeds.addFeed(spec(FEED_OUT_SERVER, FORMAT_SBS, port));
  io_.run([&] { feeds.startAll(); });
  auto server = serverFeed(feeds);
  EXPECT_TRUE(log_.contains("outServer(SBS:" + std::to_string(port) + ") started"));

  ReadingClient a(port), b(port);
  ASSERT_TRUE(waitFor([&] { return runningSessions(io_, server) == 2; }));
  for (int i = 0; i < 50; ++i) feeds.messageToOutputs(makeMessage("FIRST " + std::to_string(i)));
  ASSERT_TRUE(waitFor([&] { return a.frames("\r\n") == 50 && b.frames("\r\n") == 50; }));
  EXPECT_EQ(a.data(), b.data());
  const std::string firstLine = formatSbs(makeMessage("FIRST 0"));
  EXPECT_EQ(a.data().substr(0, firstLine.size()), firstLine);

  a.close();
  ASSERT_TRUE(waitFor([&] { return runningSessions(io_, server) == 1; }));
  EXPECT_TRUE(waitFor([&] { return log_.contains(" disconnected"); }));
  for (int i = 0; i < 50; ++i) feeds.messageToOutputs(makeMessage("SECOND " + std::to_string(i)));
  EXPECT_TRUE(waitFor([&] { return b.frames("\r\n") == 100; }));
  EXPECT_EQ(a.frames("\r\n"), 50u);
  io_.run([&] { feeds.stopAll(); });
}

TEST_F(FeedNetwork, PeerThatNeverReadsIsDroppedWithBoundedQueueAndOthersGoOn) {
  const int port = test::freeTcpPort();
  FeedManager feeds(io_.io(), nullptr);
  FeedTimings timings;
  const std::size_t limit = timings.writeQueueLimit;
  feeds.setTimings(timings);
  feeds.addFeed(spec(FEED_OUT_SERVER, FORMAT_OVX, port));
  io_.run([&] { feeds.startAll(); });
  auto server = serverFeed(feeds);

  asio::io_context clientIo;
  asio::ip::tcp::socket stalled(clientIo);
  stalled.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)});
  ReadingClient reader(port);
  ASSERT_TRUE(waitFor([&] { return runningSessions(io_, server) == 2; }));

  // Keep sending until the stalled peer is dropped; the reader is never allowed to lag far.
  const std::string body(1000, 'Z');
  std::size_t sent = 0;
  std::size_t bytes = 0;
  const std::size_t maxBytes = 256u << 20;
  while (!log_.contains("disconnected: write queue full") && bytes < maxBytes) {
    Message m = makeMessage(body + std::to_string(sent));
    bytes += formatOvx(m).size();
    feeds.messageToOutputs(m);
    ++sent;
    if (sent % 64 == 0) {
      for (auto& s : server->sessions())
        if (s->running() && s->queuedBytes() > limit / 4 && s->peakQueuedBytes() < limit / 2)
          waitFor([&] { return s->queuedBytes() < limit / 8 || log_.contains("write queue full"); },
                  std::chrono::milliseconds(200));
    }
  }
  ASSERT_TRUE(log_.contains("disconnected: write queue full")) << "sent " << bytes << " bytes";
  EXPECT_EQ(log_.count("disconnected: write queue full"), 1);
  for (auto& s : server->sessions()) EXPECT_LE(s->peakQueuedBytes(), limit);
  ASSERT_TRUE(waitFor([&] { return runningSessions(io_, server) == 1; }));
  // The dropped peer's queue is gone, though it sent several times the limit.
  EXPECT_GT(bytes, 2 * limit);
  for (auto& s : server->sessions()) {
    if (!s->running()) {
      EXPECT_EQ(s->queuedBytes(), 0u);
    }
  }

  // The reading peer got everything, before and after the other was dropped.
  for (int i = 0; i < 10; ++i) feeds.messageToOutputs(makeMessage("AFTER " + std::to_string(i)));
  sent += 10;
  EXPECT_TRUE(waitFor([&] { return reader.frames(std::string(2, '\0')) == sent; }));
  EXPECT_EQ(reader.frames(std::string(2, '\0')), sent);
  io_.run([&] { feeds.stopAll(); });
}

TEST(ReconnectDelay, DoublesUpToTheCapWithJitterAndFloor) {
  struct Case {
    int delay;
    unsigned random;
    int next;
  };
  const Case cases[] = {
      {10, 10, 20}, {10, 0, 10},    {10, 19, 29},   {20, 0, 30},     {300, 10, 600},
      {600, 19, 609}, {609, 0, 590}, {400, 10, 600}, {10, 20 + 5, 15}, {5, 0, 10},
  };
  for (const Case& c : cases) EXPECT_EQ(nextReconnectDelay(c.delay, c.random), c.next) << c.delay << " " << c.random;
}

// Seconds of the successive " reconnect in N seconds" lines.
std::vector<int> reconnectWaits(const std::string& log) {
  std::vector<int> waits;
  const std::regex re(" reconnect in (\\d+) seconds");
  for (std::sregex_iterator it(log.begin(), log.end(), re), end; it != end; ++it) waits.push_back(std::stoi((*it)[1]));
  return waits;
}

TEST_F(FeedNetwork, UnresolvableHostBacksOffWithJitterWithinBounds) {
  FeedManager feeds(io_.io(), nullptr);
  FeedTimings timings;
  timings.second = std::chrono::milliseconds(1);  // a back-off "second" lasts 1 ms here
  feeds.setTimings(timings);
  feeds.addFeed(spec(FEED_OUT_CONNECT, FORMAT_SBS, 5555, "no-such-host.invalid"));
  io_.run([&] { feeds.startAll(); });
  ASSERT_TRUE(waitFor([&] { return reconnectWaits(log_.text()).size() >= 9; }));
  io_.run([&] { feeds.stopAll(); });

  EXPECT_TRUE(log_.contains("ERROR    outConnect(SBS:no-such-host.invalid:5555) unable to resolve host "
                            "no-such-host.invalid "));
  const auto waits = reconnectWaits(log_.text());
  EXPECT_TRUE(log_.contains("INFO     outConnect(SBS:no-such-host.invalid:5555) reconnect in 10 seconds"));
  ASSERT_EQ(waits.at(0), 10);
  for (std::size_t i = 1; i < waits.size(); ++i) {
    const int base = std::min(2 * waits[i - 1], 600);
    EXPECT_GE(waits[i], std::max(10, base - 10)) << i;
    EXPECT_LE(waits[i], base + 9) << i;
    EXPECT_LE(waits[i], 609);
  }
  EXPECT_GE(waits.back(), 590);  // the cap is reached
}

TEST_F(FeedNetwork, SuccessfulConnectResetsTheWaitAndMessagesFlow) {
  const int port = test::freeTcpPort();
  FeedManager feeds(io_.io(), nullptr);
  FeedTimings timings;
  timings.second = std::chrono::milliseconds(5);
  feeds.setTimings(timings);
  feeds.addFeed(spec(FEED_OUT_CONNECT, FORMAT_OVX, port, "127.0.0.1"));
  auto feed = std::dynamic_pointer_cast<TcpOutputClientFeed>(feeds.outputFeeds().at(0));
  feeds.messageToOutputs(makeMessage("BEFORE START"));
  io_.run([&] { feeds.startAll(); });
  const std::string name = "outConnect(OVX:127.0.0.1:" + std::to_string(port) + ")";
  ASSERT_TRUE(waitFor([&] { return reconnectWaits(log_.text()).size() >= 3; }));
  EXPECT_TRUE(log_.contains(name + " connect host 127.0.0.1 port " + std::to_string(port) + " error"));
  EXPECT_TRUE(log_.contains(name + " connecting127.0.0.1:" + std::to_string(port)));
  EXPECT_GT(io_.run([&] { return feed->reconnectDelay(); }), 10);

  asio::io_context serverIo;
  asio::ip::tcp::acceptor acceptor(serverIo, {asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)});
  asio::ip::tcp::socket peer(serverIo);
  acceptor.accept(peer);
  ASSERT_TRUE(waitFor([&] { return log_.contains(name + " connected"); }));
  EXPECT_EQ(io_.run([&] { return feed->reconnectDelay(); }), 10);

  const Message m = makeMessage("AFTER CONNECT");
  feeds.messageToOutputs(m);
  const std::string expected = formatOvx(m);
  std::string got(expected.size(), '\0');
  asio::read(peer, asio::buffer(got));
  EXPECT_EQ(got, expected);  // the message sent before the connection was not kept
  io_.run([&] { feeds.stopAll(); });
}

TEST_F(FeedNetwork, UdpSenderSilentFor121SecondsLosesItsSession) {
  const int port = test::freeUdpPort();
  std::atomic<std::uint32_t> now{1000000};
  FeedManager feeds(io_.io(), &dispatcher_);
  FeedTimings timings;
  timings.udpCleanInterval = std::chrono::milliseconds(5);
  feeds.setTimings(timings);
  feeds.setClock([&now] { return now.load(); });
  feeds.addFeed(spec(FEED_IN_SERVER_UDP, FORMAT_SBS, port));
  auto feed = std::dynamic_pointer_cast<UdpInputServerFeed>(feeds.inputFeeds().at(0));
  io_.run([&] { feeds.startAll(); });

  asio::io_context clientIo;
  asio::ip::udp::socket sender(clientIo, {asio::ip::address_v4::loopback(), 0});
  const asio::ip::udp::endpoint target(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
  const std::string session = "inServerUdp(SBS:" + std::to_string(port) + ") 127.0.0.1:" +
                              std::to_string(sender.local_endpoint().port());
  sender.send_to(asio::buffer(formatSbs(makeMessage("ONE"))), target);
  const auto first = delivered(dispatcher_, 1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].sourceId, session);
  EXPECT_EQ(first[0].timestamp, 1000000u);
  EXPECT_EQ(log_.count(session + " accepted"), 1);
  EXPECT_EQ(log_.count(session + " connected"), 1);

  now += 120;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // several clean rounds
  EXPECT_EQ(io_.run([&] { return feed->sessionCount(); }), 1u);
  now += 1;
  ASSERT_TRUE(waitFor([&] { return io_.run([&] { return feed->sessionCount(); }) == 0; }));

  sender.send_to(asio::buffer(formatSbs(makeMessage("TWO"))), target);
  EXPECT_TRUE(waitFor([&] { return log_.count(session + " accepted") == 2; }));
  EXPECT_EQ(delivered(dispatcher_, 2).size(), 2u);
  io_.run([&] { feeds.stopAll(); });
  EXPECT_TRUE(log_.contains("inServerUdp(SBS:" + std::to_string(port) + ") stopped"));
}

TEST_F(FeedNetwork, NamedInputServerTagsMessagesWithItsIdAcrossSplitWrites) {
  const int port = test::freeTcpPort();
  FeedManager feeds(io_.io(), &dispatcher_);
  feeds.addFeed(spec(FEED_IN_SERVER, FORMAT_SBS, port, "", "tower"));
  io_.run([&] { feeds.startAll(); });
  EXPECT_TRUE(log_.contains("inServerId(SBS:" + std::to_string(port) + ":tower) started"));

  asio::io_context clientIo;
  asio::ip::tcp::socket client(clientIo);
  client.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)});
  const std::string lines = formatSbs(makeMessage("SPLIT")) + "too,few,fields\r\n" + formatSbs(makeMessage("NEXT"));
  asio::write(client, asio::buffer(lines.substr(0, 40)));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  asio::write(client, asio::buffer(lines.substr(40)));
  const auto out = delivered(dispatcher_, 2);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].text, "SPLIT");
  EXPECT_EQ(out[1].text, "NEXT");
  EXPECT_EQ(out[0].sourceId, "tower");
  EXPECT_TRUE(log_.contains("inServerId(SBS:" + std::to_string(port) + ":tower) 127.0.0.1:"));

  client.close();
  EXPECT_TRUE(waitFor([&] { return log_.contains(" disconnected"); }));
  io_.run([&] { feeds.stopAll(); });
  EXPECT_TRUE(log_.contains("inServerId(SBS:" + std::to_string(port) + ":tower) terminated"));
}

TEST_F(FeedNetwork, UdpOutputSendsOneDatagramPerMessage) {
  asio::io_context peerIo;
  asio::ip::udp::socket peer(peerIo, {asio::ip::address_v4::loopback(), 0});
  const int port = peer.local_endpoint().port();
  FeedManager feeds(io_.io(), nullptr);
  feeds.addFeed(spec(FEED_OUT_CONNECT_UDP, FORMAT_PP, port, "127.0.0.1"));
  auto feed = std::dynamic_pointer_cast<UdpOutputClientFeed>(feeds.outputFeeds().at(0));
  io_.run([&] { feeds.startAll(); });
  ASSERT_TRUE(waitFor([&] { return feed->resolved(); }));
  EXPECT_TRUE(log_.contains("outConnectUdp(PP:127.0.0.1:" + std::to_string(port) + ") start sending"));

  const Message m = makeMessage("HELLO\r\nWORLD");
  feeds.messageToOutputs(m);
  char buf[4096];
  const std::size_t n = peer.receive(asio::buffer(buf));
  EXPECT_EQ(std::string(buf, n), formatPlanePlotter(m));
  io_.run([&] { feeds.stopAll(); });
}

TEST_F(FeedNetwork, FeedsThatCannotStartAreLoggedAndTheOthersStart) {
  asio::io_context otherIo;
  asio::ip::tcp::acceptor taken(otherIo, {asio::ip::address_v4::any(), 0});
  const int busy = taken.local_endpoint().port();
  const int good = test::freeTcpPort();

  FeedManager feeds(io_.io(), &dispatcher_);
  feeds.addFeed(spec(FEED_IN_SERVER, FORMAT_SBS, busy));
  feeds.addFeed(spec(FEED_IN_SERVER, FORMAT_SBS, 70000));
  feeds.addFeed(spec(FEED_OUT_SERVER, FORMAT_OVX, -5));
  feeds.addFeed(spec(FEED_OUT_CONNECT, FORMAT_OVX, 65536, "127.0.0.1"));
  feeds.addFeed(spec(FEED_OUT_SERVER, FORMAT_OVX, good));
  io_.run([&] { feeds.startAll(); });

  const std::string busyName = "inServer(SBS:" + std::to_string(busy) + ")";
  EXPECT_TRUE(log_.contains("ERROR    " + busyName + " unable to start bind: Address already in use"));
  EXPECT_TRUE(log_.contains("ERROR    inServer(SBS:70000) unable to start port 70000 is outside 1 to 65535"));
  EXPECT_TRUE(log_.contains("ERROR    outServer(OVX:-5) unable to start port -5 is outside 1 to 65535"));
  EXPECT_TRUE(log_.contains("ERROR    outConnect(OVX:127.0.0.1:65536) unable to start port 65536"));
  EXPECT_TRUE(log_.contains("INFO     outServer(OVX:" + std::to_string(good) + ") started"));

  const auto inputs = feeds.inputFeeds();
  EXPECT_FALSE(inputs[0]->running());
  EXPECT_FALSE(inputs[1]->running());
  const auto outputs = feeds.outputFeeds();
  EXPECT_FALSE(outputs[0]->running());
  EXPECT_FALSE(outputs[1]->running());
  EXPECT_TRUE(outputs[2]->running());
  // No feed listens on the wrapped-around port 70000 - 65536.
  asio::ip::tcp::socket probe(otherIo);
  boost::system::error_code ec;
  probe.connect({asio::ip::address_v4::loopback(), 70000 - 65536}, ec);
  EXPECT_TRUE(ec);
  io_.run([&] { feeds.stopAll(); });
  EXPECT_TRUE(feeds.outputFeeds().empty());
}

TEST(FeedFactory, DisplayNamesAndKindChecks) {
  auto io = std::make_shared<asio::io_context>();
  struct Case {
    FeedSpec spec;
    const char* name;
  };
  const Case cases[] = {
      {spec(FEED_IN_CONNECT, FORMAT_SBS, 5555, "h"), "inConnect(SBS:h:5555)"},
      {spec(FEED_IN_CONNECT, FORMAT_OVX, 5555, "h", "ID1"), "inConnectId(OVX:h:5555:ID1)"},
      {spec(FEED_IN_SERVER, FORMAT_SBS, 30003), "inServer(SBS:30003)"},
      {spec(FEED_IN_SERVER, FORMAT_OVX, 30003, "", "X"), "inServerId(OVX:30003:X)"},
      {spec(FEED_IN_SERVER_UDP, FORMAT_SBS, 9), "inServerUdp(SBS:9)"},
      {spec(FEED_OUT_CONNECT, FORMAT_PP, 1, "a.b"), "outConnect(PP:a.b:1)"},
      {spec(FEED_OUT_SERVER, FORMAT_ESBS, 2), "outServer(:2)"},
      {spec(FEED_OUT_CONNECT_UDP, FORMAT_OVX, 3, "c"), "outConnectUdp(OVX:c:3)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(feedDisplayName(c.spec), c.name);
    if (c.spec.kind <= FEED_IN_SERVER_UDP) {
      EXPECT_EQ(createInputFeed(c.spec, io)->displayName(), c.name);
      EXPECT_THROW(createOutputFeed(c.spec, io), std::runtime_error);
    } else {
      EXPECT_EQ(createOutputFeed(c.spec, io)->displayName(), c.name);
      EXPECT_THROW(createInputFeed(c.spec, io), std::runtime_error);
    }
  }
  try {
    createInputFeed(cases[0].spec, nullptr);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "no boost::asio::io_service provided");
  }
  try {
    createInputFeed(cases[5].spec, io);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "attempt to create output feed");
  }
}

}  // namespace
}  // namespace ovx
