// The HTTP client against real servers on 127.0.0.1: request bytes, replies, every failure text.
#include "http_client/http_client.h"

#include <fcntl.h>

#include <chrono>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "loopback_server.h"

namespace ovx {
namespace {

using testing_support::LoopbackServer;
using testing_support::replyWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A short connect bound for the unanswered-connect test; the exchange bound stays generous so
// that a busy machine does not turn a slow loopback reply into a timeout.
HttpClientLimits shortLimits() {
  HttpClientLimits limits;
  limits.connectTimeout = std::chrono::milliseconds(400);
  limits.exchangeTimeout = std::chrono::milliseconds(10000);
  return limits;
}

// Runs a request on another thread so that a client that never returns fails the test instead
// of hanging it; the server's destruction then releases the client.
struct TimedGet {
  bool finished = false;
  bool ok = false;
};
TimedGet getWithin(HttpClientSync& client, const std::string& url, std::chrono::seconds limit,
                   std::future<bool>* pending) {
  *pending = std::async(std::launch::async, [&client, url] { return client.get(url, false); });
  TimedGet r;
  r.finished = pending->wait_for(limit) == std::future_status::ready;
  if (r.finished) r.ok = pending->get();
  return r;
}

TEST(HttpUrlTest, ParsesTheAcceptedForms) {
  struct Case {
    const char* url;
    const char* host;
    int port;
    const char* path;
    bool credentials;
    const char* user;
    const char* password;
  };
  const Case cases[] = {
      {"http://vrs", "vrs", 80, "/", false, "", ""},
      {"http://vrs/", "vrs", 80, "/", false, "", ""},
      {"http://vrs:8080", "vrs", 8080, "/", false, "", ""},
      {"http://vrs:8080/VirtualRadar/AircraftList.json?trFmt=f", "vrs", 8080,
       "/VirtualRadar/AircraftList.json?trFmt=f", false, "", ""},
      {"http://u:p@vrs/x", "vrs", 80, "/x", true, "u", "p"},
      {"http://u:p:q@vrs:65535", "vrs", 65535, "/", true, "u", "p:q"},
      {"http://:@vrs", "vrs", 80, "/", true, "", ""},
      {"http://vrs/a@b", "vrs", 80, "/a@b", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    HttpUrl u;
    ASSERT_TRUE(parseHttpUrl(c.url, &u));
    EXPECT_EQ(u.host, c.host);
    EXPECT_EQ(u.port, c.port);
    EXPECT_EQ(u.path, c.path);
    EXPECT_EQ(u.hasCredentials, c.credentials);
    EXPECT_EQ(u.user, c.user);
    EXPECT_EQ(u.password, c.password);
  }
}

const char* const kBadUrls[] = {
    "http://vrs:0/",  "https://vrs/", "HTTP://vrs/",    "ftp://vrs/", "http://user@vrs/", "http://vrs:abc/",
    "http://vrs:/x",  "http://vrs:65536", "http://vrs:-1", "http://",    "http:///path",     "vrs",
    "",
};

TEST(HttpUrlTest, RejectsEverythingElse) {
  for (const char* url : kBadUrls) {
    HttpUrl u;
    EXPECT_FALSE(parseHttpUrl(url, &u)) << url;
  }
}

TEST(HttpUrlTest, Base64FollowsRfc4648) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"},
  };
  for (const auto& c : cases) EXPECT_EQ(base64Encode(c.first), c.second) << c.first;
}

TEST(HttpClientSyncTest, UnparseableUrlsFailBeforeAnyConnection) {
  HttpClientSync client;
  for (const char* url : kBadUrls) {
    EXPECT_FALSE(client.get(url, false)) << url;
    EXPECT_EQ(client.errorText(), "Unable parse url") << url;
    EXPECT_TRUE(client.failed());
  }
}

TEST(HttpClientSyncTest, SendsTheRequestByteForByte) {
  LoopbackServer server(replyWith("HTTP/1.0 200 OK", "ok"));
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string url;
    bool compressed;
    std::string expected;
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + port, false,
       "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\nAccept: */*\r\nAccept-Encoding: gzip;q=0,deflate;q=0\r\n"
       "Connection: close\r\n\r\n"},
      {"http://127.0.0.1:" + port + "/VirtualRadar/AircraftList.json?trFmt=f", true,
       "GET /VirtualRadar/AircraftList.json?trFmt=f HTTP/1.0\r\nHost: 127.0.0.1\r\nAccept: */*\r\n"
       "Accept-Encoding: gzip,deflate\r\nConnection: close\r\n\r\n"},
      {"http://Aladdin:open sesame@localhost:" + port + "/a", false,
       "GET /a HTTP/1.0\r\nHost: localhost\r\nAccept: */*\r\nAccept-Encoding: gzip;q=0,deflate;q=0\r\n"
       "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\nConnection: close\r\n\r\n"},
  };
  HttpClientSync client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const std::size_t before = server.requestCount();
    ASSERT_TRUE(client.get(c.url, c.compressed)) << client.errorText();
    ASSERT_EQ(server.requestCount(), before + 1);
    EXPECT_EQ(server.requests().back(), c.expected);
  }
}

TEST(HttpClientSyncTest, ReturnsBodyHeadersAndStatusOfASuccess) {
  // The body carries an empty line, CR LF pairs and non-text bytes: it is taken as is.
  const std::string body = std::string("first\r\n\r\nsecond\x00\x1f\x8b", 18) + std::string(100000, 'x');
  LoopbackServer server(replyWith("HTTP/1.1 200 OK", body,
                                  "Content-Type:  application/json \r\nContent-Encoding: gzip\r\nX-Odd:no-space\r\n"));
  HttpClientSync client;
  ASSERT_TRUE(client.get(server.url("/list"), false)) << client.errorText();
  EXPECT_FALSE(client.failed());
  EXPECT_EQ(client.statusCode(), 200);
  EXPECT_EQ(client.body(), body);
  ASSERT_TRUE(client.headers());
  EXPECT_EQ(*client.headers(), (HttpHeaders{{"Content-Encoding", "gzip"},
                                            {"Content-Type", "application/json"},
                                            {"X-Odd", "no-space"}}));
}

TEST(HttpClientSyncTest, AcceptsAReplyWithoutHeaders) {
  LoopbackServer server([](LoopbackServer&, int fd, const std::string&) {
    LoopbackServer::sendAll(fd, "HTTP/1.0 200 OK\r\n\r\nbare");
  });
  HttpClientSync client;
  ASSERT_TRUE(client.get(server.url(), false)) << client.errorText();
  EXPECT_EQ(client.body(), "bare");
  ASSERT_TRUE(client.headers());
  EXPECT_TRUE(client.headers()->empty());
}

TEST(HttpClientSyncTest, BadRepliesFailWithTheirText) {
  struct Case {
    std::string reply;
    std::string error;
  };
  const Case cases[] = {
      {"HTTP/1.0 404 Not Found\r\nContent-Type: text/html\r\n\r\n<h1>missing</h1>", "HTTP response code: 404"},
      {"HTTP/1.1 500 Internal Server Error\r\n\r\n", "HTTP response code: 500"},
      {"SSH-2.0-OpenSSH_9.2\r\n", "Invalid HTTP response SSH-2.0-OpenSSH_9.2"},
      {"HTTP/1.1 abc OK\r\n\r\n", "Invalid HTTP response HTTP/1.1"},
      {"", "Read error End of file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    LoopbackServer good(replyWith("HTTP/1.0 200 OK", "previous body"));
    LoopbackServer bad([&c](LoopbackServer&, int fd, const std::string&) { LoopbackServer::sendAll(fd, c.reply); });
    HttpClientSync client;
    // A failure after a success must not leave the earlier reply behind.
    ASSERT_TRUE(client.get(good.url(), false));
    EXPECT_FALSE(client.get(bad.url(), false));
    EXPECT_TRUE(client.failed());
    EXPECT_EQ(client.errorText(), c.error);
    EXPECT_EQ(client.body(), "");
    EXPECT_FALSE(client.headers());
  }
}

TEST(HttpClientSyncTest, RefusedConnectionNamesHostAndPort) {
  int port = 0;
  {
    LoopbackServer probe(nullptr);  // only to learn a free port, closed again at once
    port = probe.port();
  }
  HttpClientSync client(shortLimits());
  EXPECT_FALSE(client.get("http://127.0.0.1:" + std::to_string(port) + "/", false));
  EXPECT_EQ(client.errorText(), "Connect host 127.0.0.1:" + std::to_string(port) + " error Connection refused");
}

TEST(HttpClientSyncTest, ConnectAttemptThatIsNeverAnsweredTimesOut) {
  // A listener that never accepts, with its queue already full, drops further connection
  // attempts without an answer.
  LoopbackServer server(nullptr, 0);
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(server.port()));
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(fd);
  }
  HttpClientSync client(shortLimits());
  const std::string url = server.url("/");
  std::future<bool> pending;
  const TimedGet r = getWithin(client, url, std::chrono::seconds(20), &pending);
  ASSERT_TRUE(r.finished) << "connect was not bounded";
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(client.errorText(), "Connect timeout url " + url);
  for (int fd : fillers) ::close(fd);
}

TEST(HttpClientSyncTest, StalledServerEndsWithReadTimeout) {
  const LoopbackServer::Handler stalls[] = {
      // Accepts and never answers.
      [](LoopbackServer& s, int, const std::string&) { s.waitForShutdown(); },
      // Stops in the middle of the headers.
      [](LoopbackServer& s, int fd, const std::string&) {
        LoopbackServer::sendAll(fd, "HTTP/1.0 200 OK\r\nContent-Ty");
        s.waitForShutdown();
      },
      // Stops in the middle of the body.
      [](LoopbackServer& s, int fd, const std::string&) {
        LoopbackServer::sendAll(fd, "HTTP/1.0 200 OK\r\n\r\n{\"acList\":[");
        s.waitForShutdown();
      },
  };
  for (const auto& stall : stalls) {
    LoopbackServer server(stall);
    HttpClientLimits limits = shortLimits();
    limits.exchangeTimeout = std::chrono::milliseconds(400);
    HttpClientSync client(limits);
    const std::string url = server.url("/VirtualRadar/AircraftList.json?trFmt=f");
    std::future<bool> pending;
    const TimedGet r = getWithin(client, url, std::chrono::seconds(20), &pending);
    ASSERT_TRUE(r.finished) << "the exchange with a stalled server was not bounded";
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(client.errorText(), "Read timeout url " + url);
    EXPECT_EQ(client.body(), "");
  }
}

TEST(HttpClientSyncTest, SlowButSteadyServerIsNotCutOff) {
  // The bound is on silence, not on the whole transfer: eight pieces a fifth of the bound apart
  // take well over the bound in all.
  HttpClientLimits limits = shortLimits();
  limits.exchangeTimeout = std::chrono::milliseconds(1500);
  LoopbackServer server([](LoopbackServer& s, int fd, const std::string&) {
    LoopbackServer::sendAll(fd, "HTTP/1.0 200 OK\r\n\r\n");
    for (int i = 0; i < 8; ++i) {
      if (!s.sleepFor(std::chrono::milliseconds(300))) return;
      LoopbackServer::sendAll(fd, "piece" + std::to_string(i) + ";");
    }
  });
  HttpClientSync client(limits);
  ASSERT_TRUE(client.get(server.url(), false)) << client.errorText();
  EXPECT_EQ(client.body(), "piece0;piece1;piece2;piece3;piece4;piece5;piece6;piece7;");
}

TEST(HttpClientSyncTest, BodySizeIsBounded) {
  HttpClientLimits limits = shortLimits();
  limits.maxResponseSize = 50000;
  struct Case {
    std::size_t size;
    bool ok;
  };
  const Case cases[] = {{50000, true}, {50001, false}, {2000000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    LoopbackServer server(replyWith("HTTP/1.0 200 OK", std::string(c.size, 'b')));
    HttpClientSync client(limits);
    EXPECT_EQ(client.get(server.url(), false), c.ok);
    if (c.ok) {
      EXPECT_EQ(client.body().size(), c.size);
    } else {
      EXPECT_EQ(client.errorText(), "Response too large");
      EXPECT_EQ(client.body(), "");
    }
  }
}

TEST(HttpClientSyncTest, EndlessHeaderBlockIsBounded) {
  LoopbackServer server([](LoopbackServer& s, int fd, const std::string&) {
    LoopbackServer::sendAll(fd, "HTTP/1.0 200 OK\r\n");
    const std::string filler = "X-Filler: " + std::string(4000, 'f') + "\r\n";
    for (int i = 0; i < 400 && s.sleepFor(std::chrono::milliseconds(0)); ++i) LoopbackServer::sendAll(fd, filler);
  });
  HttpClientSync client(shortLimits());
  EXPECT_FALSE(client.get(server.url(), false));
  EXPECT_EQ(client.errorText(), "Response too large");
}

class RecordingReceiver : public HttpClientReceiver {
 public:
  void onResponse(HttpClient& client) override { responses.push_back(client.body()); }
  void onError(const std::string& message) override { errors.push_back(message); }
  std::vector<std::string> responses;
  std::vector<std::string> errors;
};

TEST(HttpClientTest, SecondGetWhileBusyFailsAtOnceAndTheFirstCompletes) {
  LoopbackServer server(replyWith("HTTP/1.0 200 OK", "first"));
  boost::asio::io_context io;
  RecordingReceiver receiver;
  auto client = std::make_shared<HttpClient>(io, receiver, false);
  client->get(server.url());
  EXPECT_FALSE(client->idle());
  client->get(server.url("/second"));
  EXPECT_EQ(receiver.errors, std::vector<std::string>{"Already started"});
  EXPECT_TRUE(receiver.responses.empty());

  io.run();
  EXPECT_EQ(receiver.responses, std::vector<std::string>{"first"});
  EXPECT_EQ(receiver.errors.size(), 1u);
  EXPECT_TRUE(client->idle());
  EXPECT_EQ(server.requestCount(), 1u);
}

TEST(HttpClientTest, AReusedClientForgetsTheEarlierRequest) {
  LoopbackServer server(replyWith("HTTP/1.0 200 OK", "reply"));
  boost::asio::io_context io;
  RecordingReceiver receiver;
  auto client = std::make_shared<HttpClient>(io, receiver, false);
  client->get("http://user:secret@127.0.0.1:" + std::to_string(server.port()) + "/private");
  io.run();
  io.restart();
  client->get(server.url("/public"));
  io.run();

  EXPECT_EQ(receiver.responses, (std::vector<std::string>{"reply", "reply"}));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_THAT(requests[0], HasSubstr("Authorization: Basic dXNlcjpzZWNyZXQ=\r\n"));
  EXPECT_THAT(requests[1], ::testing::Not(HasSubstr("Authorization")));
}

}  // namespace
}  // namespace ovx
