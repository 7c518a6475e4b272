// The HTTP engine driven over real loopback sockets: parsing, limits, files, ranges,
// conditional GET, keep-alive, access list and server-side includes.
#include "web/http_engine.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http_test_client.h"

namespace ovx {
namespace {

using testing::HttpReply;
using testing::ScratchDir;
using testing::TestClient;
using testing::fetch;

// An engine polled on its own thread, with a callback the test chooses and a clock it can move.
class Engine {
 public:
  using Handler = std::function<int(WebConnection*)>;

  explicit Engine(Handler onRequest = nullptr, const std::vector<std::pair<std::string, std::string>>& options = {})
      : onRequest_(std::move(onRequest)) {
    // The lambda captures this, so the Engine must outlive the server. The destructor keeps that
    // order by freeing the server only after the poll thread has stopped.
    server_ = web_server_new(this, [this](WebConnection* c, WebEvent e) { return callback(c, e); });
    // The engine's clock is wall time plus offset_, so advanceClock can move keep-alive timeouts
    // forward without sleeping. offset_ is atomic because the poll thread reads it while the test
    // thread changes it.
    web_server_set_clock(server_, [this] { return std::time(nullptr) + offset_.load(); });
    // web_server_option returns an empty string on success and an error text otherwise. The option
    // name is streamed into the failure message so a bad option in a list is easy to spot.
    for (const auto& o : options) EXPECT_EQ(web_server_option(server_, o.first, o.second), "") << o.first;
    // The caller's options are applied first and the listening port is set last.
    EXPECT_EQ(web_server_option(server_, "listening_port", "0"), "");
    // Port "0" asks for an ephemeral port, and get_option reports the bound number as text.
    // std::stoul throws if that text is not a number.
    port_ = static_cast<unsigned>(std::stoul(web_server_get_option(server_, "listening_port")));
    // stop_ is checked only between polls, so shutting down waits for the current web_server_poll
    // call to return.
    thread_ = std::thread([this] {
      while (!stop_) web_server_poll(server_, 20);
    });
  }
  ~Engine() {
    // The order matters: end the loop, join the thread, then free, so the server is never freed
    // while it is still being polled.
    stop_ = true;
    thread_.join();
    web_server_free(server_);
  }

  unsigned port() const { return port_; }
  // Offsets accumulate: advanceClock(29) followed by advanceClock(31) puts the engine's clock 60 s
  // ahead.
  void advanceClock(long seconds) { offset_ += seconds; }
  // Returns a copy taken under the lock, because the poll thread appends to uris_ while tests read
  // it.
  std::vector<std::string> uris() {
    std::lock_guard<std::mutex> lock(mutex_);
    return uris_;
  }
  int requestCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(uris_.size());
  }

 private:
  // Only WEB_REQUEST events are recorded and forwarded; every other event returns 0. The recorded
  // URI is the one the engine hands over after normalizing it.
  int callback(WebConnection* c, WebEvent e) {
    if (e != WEB_REQUEST) return 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      uris_.push_back(c->uri);
    }
    // With no handler the callback returns 0 and leaves the request to the engine. The file tests
    // rely on this to serve from document_root, or to answer 404 when no root is set.
    return onRequest_ ? onRequest_(c) : 0;
  }

  Handler onRequest_;
  WebServer* server_ = nullptr;
  unsigned port_ = 0;
  std::atomic<long> offset_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> uris_;
};

// Answers 200 with the body "uri=<uri>" and returns 1, so the engine does not serve the request
// itself. The echoed URI lets tests see exactly what reached the callback.
int answerOk(WebConnection* c) {
  web_reply_status(c, 200);
  web_reply_chunkf(c, "uri=%s", c->uri.c_str());
  return 1;
}

// Byte i holds 'A' + i % 26, so bytes 0-1 are "AB", bytes 2-3 are "CD" and byte 26 starts again at
// 'A'. The range and keep-alive tests compare against these known slices.
std::string hundredBytes() {
  std::string s;
  for (int i = 0; i < 100; ++i) s += static_cast<char>('A' + i % 26);
  return s;
}

TEST(HttpEngine, EphemeralPortIsReadBackAsTheChosenNumber) {
  Engine engine;
  // A nonzero port shows the "0" request was replaced by the real bound number, and the connection
  // below shows that something is listening there.
  EXPECT_GT(engine.port(), 0u);
  TestClient c(engine.port());
  EXPECT_TRUE(c.connected());
}

TEST(HttpEngine, UnknownOptionAndBadPortAreReported) {
  // A bare server with no callback is enough to test option errors. 70000 lies beyond the 16-bit
  // port range and "abc" is not a number, so both give the bind error.
  WebServer* s = web_server_new(nullptr, nullptr);
  EXPECT_EQ(web_server_option(s, "no_such", "1"), "No such option");
  EXPECT_EQ(web_server_option(s, "listening_port", "abc"), "Cannot bind to port");
  EXPECT_EQ(web_server_option(s, "listening_port", "70000"), "Cannot bind to port");
  EXPECT_EQ(web_server_option(s, "run_as_user", "no-such-user-ovx"), "Unknown user");
  web_server_free(s);
}

TEST(HttpEngine, PortTakenCannotBind) {
  Engine first;
  WebServer* s = web_server_new(nullptr, nullptr);
  // The first engine still holds its port, so binding a second server to the same number must
  // fail.
  EXPECT_EQ(web_server_option(s, "listening_port", std::to_string(first.port())), "Cannot bind to port");
  web_server_free(s);
}

TEST(HttpEngine, OversizedHeadIsRefusedWith413) {
  Engine engine(answerOk);
  TestClient c(engine.port());
  // The head grows to 20000 bytes without a blank line. The engine must refuse it once it outgrows
  // its buffer, not wait for more, and the callback must never run.
  std::string head = "GET /x HTTP/1.1\r\nX-Filler: ";
  head += std::string(20000 - head.size(), 'a');  // no empty line ever comes
  c.send(head);
  HttpReply r = c.read();
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.statusLine, "HTTP/1.1 413 Request Entity Too Large");
  EXPECT_EQ(engine.requestCount(), 0);
}

TEST(HttpEngine, AnnouncedBodyAboveOneMebibyteIsRefusedBeforeReading) {
  Engine engine(answerOk);
  TestClient c(engine.port());
  // Only the head is sent: the refusal must not wait for the body.
  c.send("POST /upload HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n");
  // 1048577 is one byte over the 1 MiB limit (1048576), so the engine answers from the
  // Content-Length header alone.
  HttpReply r = c.read();
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(engine.requestCount(), 0);

  // Exactly the limit is accepted and the whole body reaches the callback.
  std::atomic<std::size_t> seen{0};
  // seen is written on the poll thread and read by the test thread, which is why it is atomic.
  Engine accepting([&seen](WebConnection* conn) {
    seen = conn->contentLength;
    web_reply_status(conn, 200);
    web_reply_chunk(conn, "ok", 2);
    return 1;
  });
  TestClient d(accepting.port());
  // The head and exactly 1048576 body bytes go out in one send. The callback must see the full
  // announced length.
  d.send("POST /upload HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n" + std::string(1048576, 'b'));
  EXPECT_EQ(d.read().body, "ok");
  EXPECT_EQ(seen.load(), 1048576u);
}

TEST(HttpEngine, DotDotSegmentsAreRemovedBeforeTheCallback) {
  Engine engine(answerOk);
  // The expected URI shows that ".." segments are dropped, not resolved against their parent:
  // "/x/../../etc/passwd" reaches the callback as "/x/etc/passwd".
  HttpReply r = fetch(engine.port(), "GET /x/../../etc/passwd HTTP/1.1\r\n\r\n");
  EXPECT_EQ(r.body, "uri=/x/etc/passwd");
  ASSERT_EQ(engine.uris().size(), 1u);
  EXPECT_EQ(engine.uris()[0], "/x/etc/passwd");
}

TEST(HttpEngine, RequestHeadParsing) {
  struct Case {
    std::string head;
    int result;  // > 0 parsed, 0 incomplete, < 0 error code
    std::string uri;
    std::string query;
  };
  // The cases show that percent-decoding happens before dot segments are removed ("%2e%2e"
  // vanishes) and that bare LF line ends are accepted. The target must be absolute or "*". A tab
  // in a header, an encoded CR LF, a negative length and an unknown method or protocol are all
  // errors. HTTP/2.0 gets 505, and a length too large for its type gets 413.
  const Case cases[] = {
      {"GET /a/b?x=1&y HTTP/1.1\r\n\r\n", 1, "/a/b", "x=1&y"},
      {"GET /%2e%2e/%2E%2E/secret HTTP/1.0\n\n", 1, "/secret", ""},
      {"GET //a\\\\..\\b/.. HTTP/1.1\r\n\r\n", 1, "/a\\b/", ""},
      {"GET /a%20b HTTP/1.1\r\n\r\n", 1, "/a b", ""},
      {"GET * HTTP/1.1\r\n\r\n", 1, "*", ""},
      {"GET /incomplete HTTP/1.1\r\nHost: x\r\n", 0, "", ""},
      {"FETCH / HTTP/1.1\r\n\r\n", -400, "", ""},
      {"GET / HTTX/1.1\r\n\r\n", -400, "", ""},
      {"GET relative HTTP/1.1\r\n\r\n", -400, "", ""},
      {"GET / HTTP/2.0\r\n\r\n", -505, "", ""},
      {"GET / HTTP/1.1\r\nX-Tab:\ta\r\n\r\n", -400, "", ""},
      {"GET /a%0d%0aSet-Cookie:x HTTP/1.1\r\n\r\n", -400, "", ""},
      {"POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\n", -400, "", ""},
      {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", -413, "", ""},
  };
  for (const Case& c : cases) {
    // A fresh WebConnection for each case keeps parsed fields from leaking into the next case.
    WebConnection conn;
    int n = web_parse_request(c.head.data(), c.head.size(), &conn);
    if (c.result > 0) {
      // A parsed head must be consumed whole, blank line included, so the return equals the head's
      // size.
      EXPECT_EQ(n, static_cast<int>(c.head.size())) << c.head;
      EXPECT_EQ(conn.uri, c.uri) << c.head;
      EXPECT_EQ(conn.queryString, c.query) << c.head;
    } else {
      EXPECT_EQ(n, c.result) << c.head;
    }
  }
}

TEST(HttpEngine, HeadersAreCappedAtThirtyAndLookedUpWithoutCase) {
  std::string head = "GET / HTTP/1.1\r\nContent-Length: 3\r\nX-Name:  value \r\n";
  // With Content-Length and X-Name, that makes 42 headers in all. Only kWebMaxHeaders of them are
  // stored, so a late one such as H39 cannot be looked up.
  for (int i = 0; i < 40; ++i) head += "H" + std::to_string(i) + ": v\r\n";
  head += "\r\nabc";
  WebConnection conn;
  int n = web_parse_request(head.data(), head.size(), &conn);
  // The return counts the head only, not the 3 trailing body bytes "abc". contentLength comes from
  // the header.
  EXPECT_EQ(n, static_cast<int>(head.size()) - 3);
  EXPECT_EQ(conn.headerCount, kWebMaxHeaders);
  EXPECT_EQ(conn.contentLength, 3u);
  ASSERT_NE(web_request_header(&conn, "x-name"), nullptr);
  // Leading blanks of a value are skipped but trailing ones are kept, so "  value " reads back as
  // "value ".
  EXPECT_STREQ(web_request_header(&conn, "x-name"), "value ");
  EXPECT_EQ(web_request_header(&conn, "H39"), nullptr);
}

class EngineFiles : public ::testing::Test {
 protected:
  // An engine with no callback sends every request to file serving from the scratch root. file_
  // keeps the full path so tests can change f.txt's times.
  void SetUp() override {
    file_ = dir_.write("f.txt", hundredBytes());
    dir_.write("sub/index.html", "<p>index</p>");
    engine_ = std::make_unique<Engine>(nullptr, std::vector<std::pair<std::string, std::string>>{
                                                    {"document_root", dir_.path()}});
  }
  ScratchDir dir_;
  std::string file_;
  std::unique_ptr<Engine> engine_;
};

TEST_F(EngineFiles, ByteRanges) {
  struct Case {
    const char* range;
    int status;
    const char* contentRange;
    std::size_t bytes;
    std::size_t first;
  };
  const Case cases[] = {
      {"bytes=10-", 206, "bytes 10-99/100", 90, 10},
      {"bytes=0-999", 206, "bytes 0-99/100", 100, 0},
      {"bytes=5-9", 206, "bytes 5-9/100", 5, 5},
      {"bytes=99-", 206, "bytes 99-99/100", 1, 99},
      {"bytes=100-", 416, "bytes */100", 0, 0},
      {"bytes=500-600", 416, "bytes */100", 0, 0},
      {"bytes=20-10", 200, "", 100, 0},  // unusable range: the whole file
  };
  const std::string all = hundredBytes();
  for (const Case& c : cases) {
    HttpReply r = fetch(engine_->port(), std::string("GET /f.txt HTTP/1.1\r\nRange: ") + c.range + "\r\n\r\n");
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.header("content-range"), c.contentRange) << c.range;
    // A 416 reply's body and length are not checked.
    if (c.status != 416) {
      EXPECT_EQ(r.body, all.substr(c.first, c.bytes)) << c.range;
      EXPECT_EQ(r.header("content-length"), std::to_string(c.bytes)) << c.range;
      EXPECT_EQ(r.header("accept-ranges"), "bytes");
    }
  }
}

TEST_F(EngineFiles, MatchingEntityTagGives304WithoutBody) {
  HttpReply first = fetch(engine_->port(), "GET /f.txt HTTP/1.1\r\n\r\n");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.body, hundredBytes());
  EXPECT_EQ(first.header("content-type"), "text/plain");
  const std::string etag = first.header("etag");
  // Only the leading quote is checked; what the tag contains is treated as opaque.
  ASSERT_EQ(etag.front(), '"');

  TestClient c(engine_->port());
  // The tag is sent back exactly as received, so the engine must match its own format.
  c.send("GET /f.txt HTTP/1.1\r\nIf-None-Match: " + etag + "\r\n\r\n");
  HttpReply r = c.read();
  EXPECT_EQ(r.status, 304);
  EXPECT_EQ(r.header("content-length"), "0");
  EXPECT_EQ(c.readToEnd(), "");  // nothing after the header block

  // A different tag fails the match, so the full file is sent.
  HttpReply other = fetch(engine_->port(), "GET /f.txt HTTP/1.1\r\nIf-None-Match: \"1.2\"\r\n\r\n");
  EXPECT_EQ(other.status, 200);
}

TEST_F(EngineFiles, LeapDayIfModifiedSince) {
  // 29 Feb 2024 12:00:00 UTC.
  const std::time_t leap = 1709208000;
  // utimbuf is {access time, modification time}. Both are set so Last-Modified is known to the
  // second.
  utimbuf times{leap, leap};
  ASSERT_EQ(::utime(file_.c_str(), &times), 0);
  HttpReply same = fetch(engine_->port(), "GET /f.txt HTTP/1.1\r\nIf-Modified-Since: Thu, 29 Feb 2024 12:00:00 GMT\r\n\r\n");
  EXPECT_EQ(same.status, 304);
  HttpReply earlier =
      fetch(engine_->port(), "GET /f.txt HTTP/1.1\r\nIf-Modified-Since: Thu, 29 Feb 2024 11:59:59 GMT\r\n\r\n");
  EXPECT_EQ(earlier.status, 200);
  EXPECT_EQ(earlier.header("last-modified"), "Thu, 29 Feb 2024 12:00:00 GMT");
}

TEST_F(EngineFiles, DirectoryWithoutSlashIsRedirectedAndWithSlashServesIndex) {
  // A directory asked for without a trailing slash is answered with a 301 redirect to the slash
  // form, not with its index.
  HttpReply r = fetch(engine_->port(), "GET /sub HTTP/1.1\r\n\r\n");
  EXPECT_EQ(r.statusLine, "HTTP/1.1 301 Moved Permanently");
  EXPECT_EQ(r.header("location"), "/sub/");
  HttpReply index = fetch(engine_->port(), "GET /sub/ HTTP/1.1\r\n\r\n");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.header("content-type"), "text/html");
  EXPECT_EQ(index.body, "<p>index</p>");
}

TEST_F(EngineFiles, ErrorReplies) {
  // empty/ holds a file but no index.html, so the engine would have to list it.
  dir_.write("empty/readme", "x");
  dir_.write("s.php", "<?php ?>");
  dir_.write(".htpasswd", "user:pw");
  struct Case {
    const char* uri;
    int status;
    const char* body;
  };
  // A directory without an index and a .php file both get 501, and .htpasswd is hidden as 404.
  // Every error body is text/plain.
  const Case cases[] = {
      {"/missing", 404, "404 Not Found\n"},
      {"/empty/", 501, "501 Not Implemented\nDirectory listing is not supported"},
      {"/s.php", 501, "501 Not Implemented\n"},
      {"/.htpasswd", 404, "404 Not Found\n"},
  };
  for (const Case& c : cases) {
    HttpReply r = fetch(engine_->port(), std::string("GET ") + c.uri + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(r.status, c.status) << c.uri;
    EXPECT_EQ(r.body, c.body) << c.uri;
    EXPECT_EQ(r.header("content-type"), "text/plain") << c.uri;
  }
}

TEST_F(EngineFiles, OptionsReply) {
  TestClient c(engine_->port());
  c.send("OPTIONS /f.txt HTTP/1.1\r\n\r\n");
  // The exact bytes show that the OPTIONS reply carries only Allow and DAV and nothing after the
  // blank line.
  EXPECT_EQ(c.readToEnd(),
            "HTTP/1.1 200 OK\r\nAllow: GET, POST, HEAD, CONNECT, PUT, DELETE, OPTIONS, PROPFIND, MKCOL\r\n"
            "DAV: 1\r\n\r\n");
}

TEST_F(EngineFiles, KeepAliveServesPipelinedRequestsThenIdleConnectionIsClosed) {
  TestClient c(engine_->port());
  // Two pipelined requests go out in a single send. The replies must come back in order on the
  // same connection.
  c.send("GET /f.txt HTTP/1.1\r\n\r\nGET /f.txt HTTP/1.1\r\nRange: bytes=0-1\r\n\r\n");
  HttpReply a = c.read();
  HttpReply b = c.read();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("connection"), "keep-alive");
  EXPECT_EQ(b.status, 206);
  EXPECT_EQ(b.body, "AB");

  // The engine's clock moves 29 s with no traffic, and the connection must still serve a request.
  engine_->advanceClock(29);
  c.send("GET /f.txt HTTP/1.1\r\nRange: bytes=2-3\r\n\r\n");
  EXPECT_EQ(c.read().body, "CD");  // still open after 29 s of silence

  // A further 31 s of silence after that request passes the idle limit, so the engine closes the
  // connection.
  engine_->advanceClock(31);
  EXPECT_TRUE(c.waitClosed());
}

TEST_F(EngineFiles, HttpOneZeroAndHeadCloseTheConnection) {
  TestClient c(engine_->port());
  c.send("GET /f.txt HTTP/1.0\r\n\r\n");
  HttpReply r = c.read();
  EXPECT_EQ(r.header("connection"), "close");
  EXPECT_TRUE(c.waitClosed());

  TestClient h(engine_->port());
  h.send("HEAD /f.txt HTTP/1.1\r\n\r\n");
  // read(false) parses the head without waiting for a body. Content-Length still reports the
  // file's 100 bytes.
  HttpReply head = h.read(false);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "100");
  EXPECT_TRUE(h.waitClosed());
  // After the close nothing is left unread, which shows the HEAD reply sent no body bytes.
  EXPECT_EQ(h.pending(), "");
}

TEST_F(EngineFiles, LargeFileIsStreamedWhole) {
  std::string big;
  // i * 7 cut to a char runs through every byte value. The body is compared with == so a failure
  // does not print 300000 bytes.
  for (int i = 0; i < 300000; ++i) big += static_cast<char>(i * 7);
  dir_.write("big.bin", big);
  HttpReply r = fetch(engine_->port(), "GET /big.bin HTTP/1.1\r\n\r\n");
  EXPECT_EQ(r.body.size(), big.size());
  EXPECT_TRUE(r.body == big);
}

TEST(HttpEngine, UrlRewritesAndExtraMimeTypes) {
  ScratchDir root, other, vhost;
  root.write("page.dat", "root");
  other.write("page.dat", "aliased");
  vhost.write("page.dat", "virtual host");
  // url_rewrites is comma-separated. "404=" maps an error code to a redirect target, "/alias/="
  // maps a URI prefix to another directory, and "@example.org=" maps a Host name to a directory.
  // extra_mime_types adds the .dat type.
  Engine engine(nullptr, {{"document_root", root.path()},
                          {"url_rewrites", "404=/lost.html,/alias/=" + other.path() + "/,@example.org=" + vhost.path()},
                          {"extra_mime_types", ".dat=application/x-test"}});
  HttpReply plain = fetch(engine.port(), "GET /page.dat HTTP/1.1\r\n\r\n");
  EXPECT_EQ(plain.body, "root");
  EXPECT_EQ(plain.header("content-type"), "application/x-test");
  EXPECT_EQ(fetch(engine.port(), "GET /alias/page.dat HTTP/1.1\r\n\r\n").body, "aliased");
  // The Host match ignores case and the ":8080" port.
  EXPECT_EQ(fetch(engine.port(), "GET /page.dat HTTP/1.1\r\nHost: Example.org:8080\r\n\r\n").body, "virtual host");
  HttpReply lost = fetch(engine.port(), "GET /missing?a=1 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(lost.statusLine, "HTTP/1.1 302 Moved");
  // The 404 rewrite becomes a 302 whose Location adds code, orig_uri and query_string to the
  // target.
  EXPECT_EQ(lost.header("location"), "/lost.html?code=404&orig_uri=/missing&query_string=a=1");
}

TEST(HttpEngine, NoDocumentRootAnswers404) {
  Engine engine;
  // With no document_root and no callback there is nowhere to serve from, so the answer is 404.
  EXPECT_EQ(fetch(engine.port(), "GET /f.txt HTTP/1.1\r\n\r\n").status, 404);
}

TEST(HttpEngine, CallbackRepliesAreChunkedAndEnded) {
  // No status is set, so the reply defaults to 200 OK. With no length given, an HTTP/1.1 reply is
  // sent chunked.
  Engine engine([](WebConnection* c) {
    web_reply_header(c, "X-Test", "1");
    web_reply_chunk(c, "hello ", 6);
    web_reply_chunkf(c, "%s", "world");
    return 1;
  });
  TestClient c(engine.port());
  // The engine reads the 4-byte body named by Content-Length before the callback runs, so the next
  // request starts cleanly.
  c.send("POST /cb HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody");
  HttpReply r = c.read();
  EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(r.header("transfer-encoding"), "chunked");
  EXPECT_EQ(r.body, "hello world");
  // A POST answered by the callback keeps the connection.
  c.send("GET /again HTTP/1.1\r\n\r\n");
  EXPECT_EQ(c.read().body, "hello world");
}

TEST(HttpEngine, HttpOneZeroClientGetsAnUnchunkedBodyEndedByClose) {
  Engine engine([](WebConnection* c) {
    web_reply_chunk(c, "hello ", 6);
    web_reply_chunk(c, "world", 5);
    return 1;
  });
  TestClient c(engine.port());
  // Even when it asks to keep the connection: without a length the close is the only framing it reads.
  c.send("GET /cb HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  HttpReply r = c.read();
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.has("transfer-encoding"));
  EXPECT_EQ(r.body, "hello world");
  EXPECT_TRUE(c.waitClosed());
}

TEST(HttpEngine, CallbackReplyWithAnnouncedLengthIsNotChunked) {
  // An announced Content-Length turns chunking off. Both pipelined replies must have exactly this
  // head, with no headers added by the engine.
  Engine engine([](WebConnection* c) {
    web_reply_status(c, 200);
    web_reply_header(c, "Content-Length", "11");
    web_reply_chunk(c, "hello ", 6);
    web_reply_chunk(c, "world", 5);
    return 1;
  });
  TestClient c(engine.port());
  c.send("GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n");
  for (int i = 0; i < 2; ++i) {
    HttpReply r = c.read();
    EXPECT_EQ(r.head, "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n");
    EXPECT_EQ(r.body, "hello world");
  }
}

TEST(HttpEngine, AccessList) {
  struct Case {
    const char* acl;
    bool allowed;
  };
  // Entries are comma-separated, each with a + or - sign, an address and an optional /mask. The
  // last matching entry decides. An empty list, no match, or a malformed entry (mask over 32 or no
  // sign) means refusal.
  const Case cases[] = {
      {"+127.0.0.1", true},
      {"-0.0.0.0/0,+127.0.0.0/8", true},
      {"+127.0.0.0/8,-127.0.0.1", false},  // the last matching entry decides
      {"+10.0.0.0/8", false},              // no entry matches
      {"", false},
      {"+127.0.0.1/33", false},  // malformed
      {"127.0.0.1", false},      // malformed: no sign
      {"+0.0.0.0/0", true},
  };
  for (const Case& c : cases) {
    // A fresh engine per case, because the list is set as an engine option.
    Engine engine(answerOk, {{"access_control_list", c.acl}});
    TestClient client(engine.port());
    client.send("GET /a HTTP/1.1\r\n\r\n");
    HttpReply r = client.read();
    EXPECT_EQ(r.status == 200, c.allowed) << c.acl;
    // A refused client sees the connection closed, not a reply.
    EXPECT_EQ(r.closed, !c.allowed) << c.acl;
  }
}

TEST(HttpEngine, ConnectionsBeyondSelectLimitAreServed) {
  // More descriptors than FD_SETSIZE (1024): the engine must keep working and serve the last one.
  rlimit lim{};
  // The soft descriptor limit can be raised only up to the hard limit, hence the std::min. If 3000
  // cannot be reached, the test is skipped.
  getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < 3000) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 3000);
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  if (lim.rlim_cur < 3000) GTEST_SKIP() << "descriptor limit too low";
  Engine engine(answerOk);
  std::vector<std::unique_ptr<TestClient>> clients;
  // 1100 clients plus the engine's own sockets push the server's descriptors past 1024.
  for (int i = 0; i < 1100; ++i) clients.push_back(std::make_unique<TestClient>(engine.port()));
  // Ask on the first and the last, which the server holds beyond descriptor 1024.
  clients.back()->send("GET /last HTTP/1.1\r\n\r\n");
  clients.front()->send("GET /first HTTP/1.1\r\n\r\n");
  EXPECT_EQ(clients.back()->read().body, "uri=/last");
  EXPECT_EQ(clients.front()->read().body, "uri=/first");
}

TEST(HttpEngine, Patterns) {
  struct Case {
    const char* pattern;
    const char* text;
    int result;
  };
  const Case cases[] = {
      {"**.shtml$|**.shtm$", "/a/b/page.shtml", 15},
      {"**.shtml$|**.shtm$", "/a/b/page.SHTM", 14},
      {"**.shtml$|**.shtm$", "/a/page.shtml.txt", -1},
      {"/img/*", "/img/a/b", 6},
      {"/img/**", "/img/a/b", 8},
      {"?bc", "abc", 3},
      {"?bc", "", -1},
      {"abc", "ABCD", 3},
      {"a$", "ab", -1},
      {"x|y|abc", "abc", 3},
      {"**/b*$", "/a/b/c", -1},
      {"**/b*$", "/a/bc", 5},
  };
  for (const Case& c : cases) EXPECT_EQ(web_match_pattern(c.pattern, c.text), c.result) << c.pattern << " " << c.text;
  // Many stars against a long text: a matcher that backtracks without memory never finishes.
  EXPECT_EQ(web_match_pattern("*a*a*a*a*a*a*a*a*a*a*a*a*b", std::string(400, 'a')), -1);
  // 401 is the whole text: 400 'a's and the final 'b'.
  EXPECT_EQ(web_match_pattern("*a*a*a*a*a*a*a*a*a*a*a*a*b", std::string(400, 'a') + "b"), 401);
}

TEST(HttpEngine, DatesMatchTheStandardUtcConversion) {
  struct Case {
    const char* text;
    int year, mon, day, hour, min, sec;  // 0 year = unreadable
  };
  // Accepted forms are the GMT form with weekday and the day-month-year forms separated by '/', '
  // ' or '-'. A lower-case month name is refused. Every unreadable case must give 0.
  const Case cases[] = {
      {"Thu, 29 Feb 2024 23:59:59 GMT", 2024, 2, 29, 23, 59, 59},
      {"Sat, 01 Jan 2000 00:00:00 GMT", 2000, 1, 1, 0, 0, 0},
      {"29/Feb/2000 12:00:00", 2000, 2, 29, 12, 0, 0},
      {"01 Mar 2016 00:00:01", 2016, 3, 1, 0, 0, 1},
      {"31-Jan-2020 10:11:12", 2020, 1, 31, 10, 11, 12},
      {"Mon, 01 Jan 1970 00:00:10 GMT", 0, 0, 0, 0, 0, 0},
      {"Thu, 29 feb 2024 23:59:59 GMT", 0, 0, 0, 0, 0, 0},
      {"yesterday", 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    std::time_t expected = 0;
    if (c.year != 0) {
      struct tm t {};
      t.tm_year = c.year - 1900;
      t.tm_mon = c.mon - 1;
      t.tm_mday = c.day;
      t.tm_hour = c.hour;
      t.tm_min = c.min;
      t.tm_sec = c.sec;
      // timegm reads the fields as UTC, so the expected value does not depend on the machine's
      // time zone.
      expected = timegm(&t);
    }
    EXPECT_EQ(web_parse_date(c.text), expected) << c.text;
  }
}

class EngineSsi : public ::testing::Test {
 protected:
  void SetUp() override {
    // Files are written by each test after the engine starts; the engine reads them only when a
    // request arrives.
    engine_ = std::make_unique<Engine>(nullptr, std::vector<std::pair<std::string, std::string>>{
                                                    {"document_root", dir_.path()}});
  }
  std::string get(const std::string& uri) {
    HttpReply r = fetch(engine_->port(), "GET " + uri + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(r.status, 200) << uri;
    // Every page fetched here is expected to carry Connection: close.
    EXPECT_EQ(r.header("connection"), "close");
    return r.body;
  }
  ScratchDir dir_;
  std::unique_ptr<Engine> engine_;
};

TEST_F(EngineSsi, NestedIncludes) {
  // file="leaf.txt" is resolved from the including file's directory, since leaf.txt lies beside
  // inner.shtml in parts/.
  dir_.write("parts/inner.shtml", "[inner <!--#include file=\"leaf.txt\" -->]");
  dir_.write("parts/leaf.txt", "leaf");
  dir_.write("page.shtml",
             "A<!--#include virtual=\"parts/inner.shtml\" -->B<!--#include \"plain.txt\" -->C"
             "<!--#include abspath=\"" + dir_.path() + "/plain.txt\" -->");
  // plain.txt is included three ways (bare quoted name, virtual via the nested page, abspath). Its
  // own directive text comes out literally, because it is not an SSI file.
  dir_.write("plain.txt", "<!--#include file=\"x\" -->");  // not an SSI file: copied as is
  EXPECT_EQ(get("/page.shtml"), "A[inner leaf]B<!--#include file=\"x\" -->C<!--#include file=\"x\" -->");
}

TEST_F(EngineSsi, SelfIncludeStopsAtTheDepthLimit) {
  // write returns the full path, which appears in the depth error message.
  const std::string loop = dir_.write("loop.shtml", "x<!--#include file=\"loop.shtml\" -->");
  // Depths 0 to 10 each copy one "x"; depth 11 is refused.
  EXPECT_EQ(get("/loop.shtml"), std::string(11, 'x') + "SSI #include level is too deep (" + loop + ")");
}

TEST_F(EngineSsi, ExecIsDisabledAndOtherTagsAreReported) {
  const std::string marker = dir_.path() + "/ran";
  // The page mixes a disabled #exec, an #include with no quoted name, an #include of a missing
  // file and an unknown #echo. Each one must produce its own message.
  const std::string page = dir_.write(
      "cmd.shtml", "<!--#exec \"touch " + marker + "\" -->|<!--#include nothing -->|<!--#include \"absent\" -->|<!--#echo x -->");
  const std::string body = get("/cmd.shtml");
  EXPECT_NE(body.find("Bad SSI #exec: [ \"touch " + marker + "\" --]: #exec is disabled"), std::string::npos) << body;
  EXPECT_NE(body.find("|Bad SSI #include: [ nothing --]|"), std::string::npos) << body;
  EXPECT_NE(body.find("|Cannot open SSI #include: [ \"absent\" --]: fopen(" + dir_.path() + "/absent): No such file"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find(page + ": unknown SSI command: \"<!--#echo x -->\""), std::string::npos) << body;
  struct stat st;
  // The marker must not exist, which proves the touch command never ran.
  EXPECT_NE(::stat(marker.c_str(), &st), 0) << "the command ran";
}

}  // namespace
}  // namespace ovx
