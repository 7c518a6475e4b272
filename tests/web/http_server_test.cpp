// The web front end over a real engine: JSON envelope and commands, embedded assets with
// conditional requests, image routes with BMP conversion, and start-up failures.
#define BOOST_BIND_GLOBAL_PLACEHOLDERS  // quiets a deprecation note inside the JSON parser
#include "web/http_server.h"

#include <lodepng.h>
#include <sys/stat.h>
#include <utime.h>

#include <sstream>
#include <stdexcept>

#include <boost/property_tree/json_parser.hpp>
#include <gtest/gtest.h>

#include "http_test_client.h"
#include "shell/log.h"
#include "web/http_engine.h"

namespace ovx {
namespace {

using testing::HttpReply;
using testing::ScratchDir;
using testing::TestClient;
using testing::fetch;

// sizeof kIndex - 1 leaves out the terminating NUL and is the length used for Content-Length and
// the etag.
const char kIndex[] = "<!DOCTYPE html><html><body>test page</body></html>";

// Echoes "data.value"; a missing value is an error of the command.
class EchoCommand : public BaseJsonCommand {
 public:
  // tag_ tells apart two commands that share one name, so the reply shows which registration is
  // used.
  explicit EchoCommand(std::string tag = "first") : tag_(std::move(tag)) {}
  void execute(const HttpRequestPtr&, const JsonTree& request, JsonTree& reply) override {
    // get throws when data.value is missing. The front end turns that into an ERROR reply whose
    // message names the path, and "tag" is never put.
    reply.put("value", request.get<std::string>("data.value"));
    reply.put("tag", tag_);
  }
  // This name is matched against the envelope's "req" field.
  const std::string name() const override { return "echo"; }

 private:
  std::string tag_;
};

// Sends its own reply, then fails: the request must still be answered once only.
class OwnReplyCommand : public BaseJsonCommand {
 public:
  void execute(const HttpRequestPtr& request, const JsonTree&, JsonTree& reply) override {
    reply.put("mine", "yes");
    // The command sends its reply itself, then throws. sendsOwnReply returning true tells the
    // server not to answer again.
    sendJsonReply(request, reply);
    throw std::runtime_error("after the reply");
  }
  const std::string name() const override { return "own"; }
  bool sendsOwnReply() const override { return true; }
};

// A tree that cannot be written as JSON (a node with both a value and children).
class BadTreeCommand : public BaseJsonCommand {
 public:
  void execute(const HttpRequestPtr&, const JsonTree&, JsonTree& reply) override {
    reply.put("node", "value");
    // After this put, "node" holds both a value and a child, which the JSON writer cannot express.
    reply.put("node.child", "x");
  }
  const std::string name() const override { return "bad"; }
};

// Little-endian 32-bit encoding: 54 becomes the bytes 54, 0, 0, 0.
std::string le32(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}

// A bottom-up BMP whose pixel (x, y), y counted from the top, is given as 4 bytes in file order.
std::string makeBmp(unsigned width, unsigned height, unsigned bpp,
                    const std::function<std::array<unsigned char, 4>(unsigned, unsigned)>& pixel) {
  const unsigned bytes = bpp / 8;
  // Each row is padded to a multiple of 4 bytes. For example, width 3 at 24 bpp is 9 bytes,
  // rounded up to 12.
  const unsigned stride = (width * bytes + 3) / 4 * 4;
  // The 14-byte file header ("BM", file size, reserved, pixel offset 54) is followed by the start
  // of the 40-byte info header. The positive height marks a bottom-up image.
  std::string out = "BM" + le32(54 + stride * height) + le32(0) + le32(54) + le32(40) + le32(width) + le32(height);
  // The planes count is 1 and bits per pixel is a 16-bit field. The 24 zero bytes fill the six
  // remaining 4-byte fields, so the headers end at offset 54.
  out += std::string("\x01\x00", 2);
  out += static_cast<char>(bpp);
  out += '\0';
  out += std::string(24, '\0');
  for (unsigned row = 0; row < height; ++row) {
    // The first row stored in the file is the bottom one, y = height - 1.
    const unsigned y = height - 1 - row;
    std::string line;
    for (unsigned x = 0; x < width; ++x) {
      auto p = pixel(x, y);
      // Only the first bpp/8 bytes of each 4-byte pixel are kept: 3 at 24 bpp, 2 at 16 and 1 at 8.
      line.append(reinterpret_cast<const char*>(p.data()), bytes);
    }
    line.resize(stride, '\0');
    out += line;
  }
  return out;
}

std::array<unsigned char, 4> testPixel(unsigned x, unsigned y) {
  // Every channel differs by position. For example, pixel (1, 0) is {11, 2, 31, 0x80}.
  return {static_cast<unsigned char>(10 * x + 1), static_cast<unsigned char>(20 * y + 2),
          static_cast<unsigned char>(30 + x + y), 0x80};
}

class FrontEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    assets_["index.html"] = EmbeddedAsset{"index.html", kIndex};
    assets_["js/app.js"] = EmbeddedAsset{"js/app.js", "var x = 1;"};
    // The server holds a pointer to assets_, which lives as long as the fixture.
    server_ = std::make_unique<HttpServer>(&assets_);
    server_->addCommand(std::make_shared<EchoCommand>());
    server_->addCommand(std::make_shared<EchoCommand>("second"));  // ignored: first wins
    server_->addCommand(std::make_shared<OwnReplyCommand>());
    server_->addCommand(std::make_shared<BadTreeCommand>());
    server_->addImageRoute("/img/silhouettes/", images_.path());
    server_->addImageRoute("/img/pics/", images_.path() + "/pics/");
    server_->setEngineOption("document_root", root_.path());
    // start(0) binds an ephemeral port, which port() reports. stop in TearDown releases it after
    // each test.
    server_->start(0);
  }
  void TearDown() override { server_->stop(); }

  HttpReply get(const std::string& uri, const std::string& extra = "") {
    return fetch(server_->port(), "GET " + uri + " HTTP/1.1\r\n" + extra + "\r\n");
  }
  // Posts the body as a JSON envelope and checks the framing: status 200, JSON type and an exact
  // Content-Length. read_json throws if the reply is not valid JSON.
  JsonTree json(const std::string& body) {
    HttpReply r = fetch(server_->port(), "POST /json HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                                             "\r\n\r\n" + body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
    JsonTree tree;
    std::istringstream in(r.body);
    boost::property_tree::read_json(in, tree);
    return tree;
  }

  AssetMap assets_;
  ScratchDir images_;
  ScratchDir root_;
  std::unique_ptr<HttpServer> server_;
};

TEST_F(FrontEnd, RootServesTheIndexAssetAndImgIsDeclined) {
  HttpReply r = get("/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "text/html");
  EXPECT_EQ(r.header("content-length"), std::to_string(sizeof kIndex - 1));
  // Assets have no file time, so the etag and Last-Modified come from the server's start time and
  // the asset's length.
  EXPECT_EQ(r.header("etag"), makeEtag(server_->startTime(), sizeof kIndex - 1));
  EXPECT_EQ(r.header("last-modified"), httpDate(server_->startTime()));
  EXPECT_EQ(r.header("connection"), "keep-alive");
  EXPECT_EQ(r.body, kIndex);

  EXPECT_EQ(get("/js/app.js").header("content-type"), "application/x-javascript");

  // Not an asset key and no route: the engine answers from the document root.
  root_.write("img/index.html", "from the root");
  // "/img/" matches neither asset key nor route prefix, so the engine serves it from the document
  // root.
  HttpReply declined = get("/img/");
  EXPECT_EQ(declined.body, "from the root");
  EXPECT_EQ(get("/img/none.png").body, "404 Not Found\n");
}

TEST_F(FrontEnd, AssetConditionalRequests) {
  const std::string etag = get("/").header("etag");
  const std::string lastModified = httpDate(server_->startTime());
  struct Case {
    std::string headers;
    int status;
  };
  // A failed tag match still falls back to If-Modified-Since, and an equal date counts as
  // unmodified. A date one second earlier forces 200, and a tag wrapped in extra quotes does not
  // match.
  const Case cases[] = {
      {"If-None-Match: " + etag + "\r\n", 304},
      {"If-None-Match: other\r\nIf-Modified-Since: " + lastModified + "\r\n", 304},
      {"If-Modified-Since: " + httpDate(server_->startTime() - 1) + "\r\n", 200},
      {"If-None-Match: \"" + etag + "\"\r\n", 200},  // compared byte for byte
  };
  for (const Case& c : cases) {
    TestClient client(server_->port());
    // Connection: close lets readToEnd finish as soon as the server closes.
    client.send("GET / HTTP/1.1\r\nConnection: close\r\n" + c.headers + "\r\n");
    HttpReply r = client.read();
    EXPECT_EQ(r.status, c.status) << c.headers;
    if (c.status == 304) {
      EXPECT_EQ(r.header("etag"), etag);
      EXPECT_EQ(r.header("last-modified"), lastModified);
      EXPECT_FALSE(r.has("content-length"));
      EXPECT_EQ(client.readToEnd(), "") << "a 304 carries no body";
    }
  }
}

TEST_F(FrontEnd, OtherMethodsOnAnAssetAreNotFound) {
  HttpReply put = fetch(server_->port(), "PUT /index.html HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi");
  EXPECT_EQ(put.statusLine, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(put.header("content-type"), "text/plain");
  EXPECT_EQ(put.body, "Not found");

  // The last argument, false, reads no body: the HEAD reply gives the asset's length only.
  HttpReply head = fetch(server_->port(), "HEAD /index.html HTTP/1.1\r\n\r\n", false);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), std::to_string(sizeof kIndex - 1));
}

TEST_F(FrontEnd, JsonEnvelopeErrors) {
  struct Case {
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {"", "Can't parse json"},
      {"{\"req\": ", "Can't parse json"},
      {"{\"data\": {}}", "Can't get request name"},
      {"{\"req\": \"getNothing\"}", "Unknown request name"},
      {"{\"req\": \"Echo\"}", "Unknown request name"},  // names are case-sensitive
  };
  for (const Case& c : cases) {
    JsonTree reply = json(c.body);
    EXPECT_EQ(reply.get<std::string>("status"), "ERROR") << c.body;
    EXPECT_EQ(reply.get<std::string>("message"), c.message) << c.body;
  }
}

TEST_F(FrontEnd, CommandsRunWithTheirErrorsReported) {
  JsonTree ok = json("{\"req\": \"echo\", \"data\": {\"value\": \"a/b\"}}");
  EXPECT_EQ(ok.get<std::string>("status"), "OK");
  EXPECT_EQ(ok.get<std::string>("value"), "a/b");
  EXPECT_EQ(ok.get<std::string>("tag"), "first");

  JsonTree failed = json("{\"req\": \"echo\", \"data\": {}}");
  EXPECT_EQ(failed.get<std::string>("status"), "ERROR");
  EXPECT_NE(failed.get<std::string>("message").find("data.value"), std::string::npos);
  // No "tag" shows that a command's partial reply is dropped when it throws.
  EXPECT_FALSE(failed.get_optional<std::string>("tag"));

  JsonTree bad = json("{\"req\": \"bad\"}");
  EXPECT_EQ(bad.get<std::string>("status"), "ERROR");
  EXPECT_FALSE(bad.get<std::string>("message").empty());
}

TEST_F(FrontEnd, OwnReplyIsSentExactlyOnce) {
  TestClient c(server_->port());
  const std::string body = "{\"req\": \"own\"}";
  c.send("POST /json HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  HttpReply r = c.read();
  EXPECT_NE(r.body.find("\"mine\": \"yes\""), std::string::npos);
  // The next request on the same connection gets its own, first reply.
  c.send("GET /js/app.js HTTP/1.1\r\n\r\n");
  HttpReply next = c.read();
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.body, "var x = 1;");
}

TEST(JsonReply, PrettyTextWithEscapesAndFraming) {
  JsonTree tree;
  tree.put("status", "OK");
  tree.put("text", std::string("a/b\"\\\n\x01\xc3\xa9", 9));
  JsonTree list;
  JsonTree one;
  // Children under empty keys are written as a JSON array of their values.
  one.put("", "1");
  list.push_back({"", one});
  list.push_back({"", one});
  tree.add_child("list", list);
  tree.put("empty", "");
  // A detached request has no connection. replyText returns what would have been sent.
  auto request = HttpRequest::makeDetached("POST", "/json", "");
  sendJsonReply(request, tree);
  const std::string body =
      "{\n"
      "    \"status\": \"OK\",\n"
      "    \"text\": \"a\\/b\\\"\\\\\\n\\u0001\xc3\xa9\",\n"
      "    \"list\": [\n"
      "        \"1\",\n"
      "        \"1\"\n"
      "    ],\n"
      "    \"empty\": \"\"\n"
      "}\n";
  // The announced length frames the body: no chunk framing besides it.
  EXPECT_EQ(request->replyText(), "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                      std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_TRUE(request->replied);
}

TEST_F(FrontEnd, BmpIsConvertedForGetAndDescribedAsIsForHead) {
  const std::string bmp = makeBmp(3, 2, 24, testPixel);
  // The route maps "/img/silhouettes/" to images_, so this file is found directly under it.
  images_.write("a320.bmp", bmp);
  HttpReply r = get("/img/silhouettes/a320.bmp");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "image/png");
  EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
  std::vector<unsigned char> rgba;
  unsigned w = 0, h = 0;
  ASSERT_EQ(lodepng::decode(rgba, w, h, reinterpret_cast<const unsigned char*>(r.body.data()), r.body.size()), 0u);
  ASSERT_EQ(w, 3u);
  ASSERT_EQ(h, 2u);
  // The decoded RGBA rows run from the top, 4 bytes per pixel, so pixel (x, y) starts at (y * 3 +
  // x) * 4. The file's B, G, R order is reversed, and alpha is 255 for 24-bit input.
  for (unsigned y = 0; y < 2; ++y)
    for (unsigned x = 0; x < 3; ++x) {
      auto p = testPixel(x, y);  // B, G, R in the file
      const unsigned char* q = &rgba[(y * 3 + x) * 4];
      EXPECT_EQ(q[0], p[2]);
      EXPECT_EQ(q[1], p[1]);
      EXPECT_EQ(q[2], p[0]);
      EXPECT_EQ(q[3], 255);
    }

  // HEAD describes the stored BMP as it is (text/plain and the raw file size), yet shares the GET
  // reply's etag.
  HttpReply head = fetch(server_->port(), "HEAD /img/silhouettes/a320.bmp HTTP/1.1\r\n\r\n", false);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-type"), "text/plain");
  EXPECT_EQ(head.header("content-length"), std::to_string(bmp.size()));
  EXPECT_EQ(head.header("etag"), r.header("etag"));
}

TEST_F(FrontEnd, BmpThatCannotBeConvertedIsSentAsIs) {
  // Pixels at 16 and 8 bits are not converted, so the raw file is sent as text/plain.
  for (unsigned bpp : {16u, 8u}) {
    const std::string bmp = makeBmp(4, 4, bpp, testPixel);
    images_.write("low.bmp", bmp);
    HttpReply r = get("/img/silhouettes/low.bmp");
    EXPECT_EQ(r.status, 200) << bpp;
    EXPECT_EQ(r.header("content-type"), "text/plain") << bpp;
    EXPECT_TRUE(r.body == bmp) << bpp;
  }
  // Truncated pixel data.
  images_.write("short.bmp", makeBmp(8, 8, 24, testPixel).substr(0, 100));
  EXPECT_EQ(get("/img/silhouettes/short.bmp").header("content-type"), "text/plain");
}

TEST_F(FrontEnd, ImageFilesAndTheirErrors) {
  images_.write("pics/D-ABCD.jpg", "jpegdata");
  images_.write("dir/readme", "x");
  HttpReply jpg = get("/img/pics/D-ABCD.jpg");
  EXPECT_EQ(jpg.header("content-type"), "image/jpeg");
  EXPECT_EQ(jpg.body, "jpegdata");
  // Image files honour If-None-Match with their own etag.
  EXPECT_EQ(get("/img/pics/D-ABCD.jpg", "If-None-Match: " + jpg.header("etag") + "\r\n").status, 304);

  struct Case {
    std::string request;
  };
  // A missing file, a directory and a non-GET method on an image route all get the same short 404.
  const Case cases[] = {
      {"GET /img/pics/missing.jpg HTTP/1.1\r\nConnection: close\r\n\r\n"},
      {"GET /img/silhouettes/dir HTTP/1.1\r\nConnection: close\r\n\r\n"},
      {"POST /img/pics/D-ABCD.jpg HTTP/1.1\r\nConnection: close\r\n\r\n"},
  };
  for (const Case& c : cases) {
    TestClient client(server_->port());
    client.send(c.request);
    HttpReply r = client.read();
    EXPECT_EQ(r.status, 404) << c.request;
    EXPECT_EQ(r.body, "Not found") << c.request;
    EXPECT_EQ(client.readToEnd(), "") << c.request;
  }
}

TEST(BmpConversion, ThirtyTwoBitPixelsAndRejectedFiles) {
  ScratchDir dir;
  const std::string path = dir.write("p.bmp", makeBmp(2, 2, 32, testPixel));
  std::string png = "unchanged";
  // At 32 bpp the fourth byte becomes alpha, so pixel (1, 0) fills rgba[4..7] as R, G, B, A from
  // the file's B, G, R, A.
  ASSERT_TRUE(convertBmpToPng(path, png));
  std::vector<unsigned char> rgba;
  unsigned w = 0, h = 0;
  ASSERT_EQ(lodepng::decode(rgba, w, h, reinterpret_cast<const unsigned char*>(png.data()), png.size()), 0u);
  auto p = testPixel(1, 0);
  EXPECT_EQ(rgba[4], p[3]);
  EXPECT_EQ(rgba[5], p[2]);
  EXPECT_EQ(rgba[6], p[1]);
  EXPECT_EQ(rgba[7], p[0]);

  // Rejected inputs: empty, a bare signature, 60 bytes of junk and a 16-bit image. Each must
  // return false and leave the output string untouched.
  const std::string rejected[] = {"", "BM", std::string(60, 'x'), makeBmp(2, 2, 16, testPixel)};
  for (const std::string& content : rejected) {
    std::string out = "unchanged";
    EXPECT_FALSE(convertBmpToPng(dir.write("r.bmp", content), out));
    EXPECT_EQ(out, "unchanged");
  }
  std::string out = "unchanged";
  EXPECT_FALSE(convertBmpToPng(dir.path() + "/absent.bmp", out));
}

TEST(FrontEndHelpers, ContentTypesEtagsAndDates) {
  // Extensions are given without a dot and are case-sensitive. Unknown ones, "htm" and "bmp" among
  // them, fall back to text/plain.
  const std::pair<const char*, const char*> types[] = {
      {"", "text/plain"},        {"html", "text/html"},   {"png", "image/png"},
      {"jpg", "image/jpeg"},     {"jpeg", "image/jpeg"},  {"gif", "image/gif"},
      {"css", "text/css"},       {"js", "application/x-javascript"},
      {"htm", "text/plain"},     {"bmp", "text/plain"},   {"HTML", "text/plain"},
  };
  for (const auto& t : types) EXPECT_EQ(contentTypeFor(t.first), t.second) << t.first;
  // The etag is the time in lower-case hex, a dot, then the size in decimal.
  EXPECT_EQ(makeEtag(0x5c01f2a0, 13694), "5c01f2a0.13694");
  EXPECT_EQ(httpDate(1709208000), "Thu, 29 Feb 2024 12:00:00 GMT");
}

TEST(HttpServerLifecycle, PortInUseAndRestart) {
  HttpServer first(nullptr);
  first.start(0);
  const unsigned port = first.port();
  ASSERT_GT(port, 0u);
  HttpServer second(nullptr);
  try {
    second.start(port);
    FAIL() << "second server started on a taken port";
  } catch (const std::runtime_error& e) {
    // The engine's error text comes back in a runtime_error with an "http error: " prefix.
    EXPECT_STREQ(e.what(), "http error: Cannot bind to port");
  }
  second.stop();  // harmless after a failed start
  first.stop();
  first.stop();  // idempotent
  // After stop nothing listens on the port any more.
  EXPECT_FALSE(TestClient(port).connected());
}

}  // namespace
}  // namespace ovx
