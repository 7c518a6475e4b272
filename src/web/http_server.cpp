// The web front end: request routing, JSON envelope, embedded assets and image directories.
#define BOOST_BIND_GLOBAL_PLACEHOLDERS  // quiets a deprecation note inside the JSON parser
#include "web/http_server.h"

#include <lodepng.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <boost/property_tree/json_parser.hpp>

#include "shell/log.h"
#include "web/http_engine.h"

namespace ovx {

namespace fs = std::filesystem;

namespace {

// Returns empty text both when the header is absent and when the request has no connection, so
// callers cannot tell an empty header value from a missing one.
std::string header(const HttpRequestPtr& request, const char* name) {
  if (request->connection == nullptr) return std::string();
  const char* value = web_request_header(request->connection, name);
  return value == nullptr ? std::string() : std::string(value);
}

// A request without a connection always gets "close"; otherwise web_keep_alive decides from the
// request's version and headers.
const char* connectionValue(const HttpRequestPtr& request) {
  return request->connection != nullptr && web_keep_alive(request->connection) ? "keep-alive" : "close";
}

// If-None-Match counts only when the whole header text equals the etag exactly, so a list of tags
// or a weak tag never matches. If-Modified-Since counts when its date is not older than
// lastModified: a parsed 1000 against a file time of 999 gives true. An unreadable date parses as
// 0, so it only matches a lastModified of 0 or less.
bool notModified(const HttpRequestPtr& request, const std::string& etag, std::time_t lastModified) {
  const std::string inm = header(request, "If-None-Match");
  if (!inm.empty() && inm == etag) return true;
  const std::string ims = header(request, "If-Modified-Since");
  return !ims.empty() && web_parse_date(ims) >= lastModified;
}

// Takes the text after the last dot, so "a.tar.gz" gives "gz". A name without a dot gives an empty
// extension, which contentTypeFor maps to text/plain.
std::string extensionOf(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

// Every caller announces Content-Length before this, so the engine sends these bytes as they are
// rather than framed as a chunk.
void sendBody(const HttpRequestPtr& request, const std::string& bytes) {
  web_reply_chunk(request->connection, bytes.data(), bytes.size());
}

// Reads a little-endian 16-bit value at offset at: bytes 0x34, 0x12 give 0x1234. The caller must
// make sure at + 1 lies inside b.
unsigned le16(const std::string& b, std::size_t at) {
  return static_cast<unsigned char>(b[at]) | (static_cast<unsigned>(static_cast<unsigned char>(b[at + 1])) << 8);
}

// Bridges engine events to the HttpServer stored as the connection's frontEnd. Without a server, a
// request gets a plain 500 and every other event returns 0.
int frontEndCallback(WebConnection* conn, WebEvent event) {
  auto* server = static_cast<HttpServer*>(conn->frontEnd);
  if (server == nullptr) {
    if (event != WEB_REQUEST) return 0;
    web_reply_status(conn, 500);
    static const char kText[] = "Internal error";
    web_reply_chunk(conn, kText, sizeof kText - 1);
    return 1;
  }
  switch (event) {
    // Returns 1 for every connection, with no check of the request.
    case WEB_AUTHORIZE:
      return 1;
    case WEB_CONNECT:
      conn->userData = nullptr;
      return 1;
    // Copies the connection's request into a shared HttpRequest. The body is copied because
    // content points into the engine's receive buffer. A false result from handleRequest becomes
    // 0, which hands the request back to the engine for the document root.
    case WEB_REQUEST: {
      auto request = std::make_shared<HttpRequest>();
      request->method = conn->method;
      request->uri = conn->uri;
      request->httpVersion = conn->httpVersion;
      if (conn->hasQueryString) request->queryString = conn->queryString;
      request->remoteIp = conn->remoteIp;
      request->remotePort = conn->remotePort;
      if (conn->content != nullptr) request->body.assign(conn->content, conn->contentLength);
      request->connection = conn;
      return server->handleRequest(request) ? 1 : 0;
    }
    default:
      return 0;
  }
}

}  // namespace

// ---- HttpRequest ----

std::shared_ptr<HttpRequest> HttpRequest::makeDetached(const std::string& method, const std::string& uri,
                                                       const std::string& body) {
  // The request owns its WebConnection, which has no engine state, so reply calls append to its
  // sendBuffer and replyText() returns that text. The remote address is fixed to loopback.
  auto request = std::make_shared<HttpRequest>();
  request->method = method;
  request->uri = uri;
  request->httpVersion = "1.1";
  request->body = body;
  request->remoteIp = "127.0.0.1";
  request->owned_ = std::make_shared<WebConnection>();
  request->owned_->method = method;
  request->owned_->uri = uri;
  request->owned_->httpVersion = "1.1";
  request->connection = request->owned_.get();
  return request;
}

std::string HttpRequest::replyText() const { return connection == nullptr ? std::string() : connection->sendBuffer; }

// ---- JSON API ----

void BaseJsonCommand::run(const HttpRequestPtr& request, const JsonTree& requestTree) {
  // The reply starts as {"status": "OK"}, so a command that adds nothing still answers OK.
  JsonTree reply;
  reply.put("status", "OK");
  try {
    execute(request, requestTree, reply);
    // When sendsOwnReply() is true, the command has already written its reply inside execute.
    if (!sendsOwnReply()) sendJsonReply(request, reply);
  } catch (const std::exception& e) {
    // A command that wrote its JSON reply and then threw is left alone, since an error reply would
    // append a second response to the same request.
    if (request->replied) return;
    JsonTree error;
    error.put("status", "ERROR");
    error.put("message", e.what());
    sendJsonReply(request, error);
  }
}

// The JSON is rendered before anything is marked or written. A throw from write_json therefore
// leaves replied false and lets run() send an error reply instead.
void sendJsonReply(const HttpRequestPtr& request, const JsonTree& tree) {
  std::ostringstream text;
  boost::property_tree::write_json(text, tree, true);
  const std::string body = text.str();
  WebConnection* conn = request->connection;
  // Set even for a request without a connection, so run() still treats that request as answered.
  request->replied = true;
  if (conn == nullptr) return;
  web_reply_status(conn, 200);
  web_reply_header(conn, "Content-Type", "application/json");
  // Announcing Content-Length makes the engine send the body as it is, not chunked.
  web_reply_header(conn, "Content-Length", std::to_string(body.size()));
  web_reply_chunk(conn, body.data(), body.size());
}

// ---- helpers ----

void sendNotFoundReply(const HttpRequestPtr& request, const std::string& text) {
  // Sends a plain-text 404 with the exact body length and a Connection value taken from the
  // request.
  WebConnection* conn = request->connection;
  web_reply_status(conn, 404);
  web_reply_header(conn, "Content-Type", "text/plain");
  web_reply_header(conn, "Content-Length", std::to_string(text.size()));
  web_reply_header(conn, "Connection", connectionValue(request));
  sendBody(request, text);
}

// The 304 carries validators but no body; the raw "\r\n" ends the header block without starting
// one.
void sendNotModifiedReply(const HttpRequestPtr& request, const std::string& date, const std::string& lastModified,
                          const std::string& etag) {
  WebConnection* conn = request->connection;
  web_reply_status(conn, 304);
  web_reply_header(conn, "Date", date);
  web_reply_header(conn, "Last-Modified", lastModified);
  web_reply_header(conn, "Etag", etag);
  web_reply_header(conn, "Connection", connectionValue(request));
  web_reply_raw(conn, "\r\n");
}

// Matches the extension exactly and case-sensitively, so "PNG" or any unknown extension becomes
// text/plain.
std::string contentTypeFor(const std::string& extension) {
  if (extension == "html") return "text/html";
  if (extension == "png") return "image/png";
  if (extension == "jpg" || extension == "jpeg") return "image/jpeg";
  if (extension == "gif") return "image/gif";
  if (extension == "css") return "text/css";
  if (extension == "js") return "application/x-javascript";
  return "text/plain";
}

// Builds an RFC 1123 date in UTC. The modulo keeps both table indices in range whatever gmtime_r
// leaves in tmv.
std::string httpDate(std::time_t t) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm tmv;
  gmtime_r(&t, &tmv);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tmv.tm_wday % 7], tmv.tm_mday,
                kMonths[tmv.tm_mon % 12], tmv.tm_year + 1900, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
  return buf;
}

// Joins the seconds in hex, a dot and the size in decimal: t = 255 and size = 10 give "ff.10". A
// change to either the time or the size changes the tag.
std::string makeEtag(std::time_t t, std::uint64_t size) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%llx.%llu", static_cast<unsigned long long>(t), static_cast<unsigned long long>(size));
  return buf;
}

bool convertBmpToPng(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  const std::string bmp((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Shorter data cannot hold the header fields read below.
  if (bmp.size() < 54 || bmp[0] != 'B' || bmp[1] != 'M') return false;
  const unsigned bpp = static_cast<unsigned char>(bmp[28]);
  // Only 24- and 32-bit pixels are converted; any other depth returns false and leaves out
  // unchanged.
  if (bpp != 24 && bpp != 32) return false;
  const std::uint64_t offset = le16(bmp, 10);
  const unsigned width = le16(bmp, 18);
  const unsigned height = le16(bmp, 22);
  const unsigned bytesPerPixel = bpp / 8;
  // Each row is padded to a multiple of 4 bytes: a width of 3 at 24 bits is 9 bytes, stored as 12.
  const std::uint64_t stride = (static_cast<std::uint64_t>(width) * bytesPerPixel + 3) / 4 * 4;
  // Every row the loop reads must lie inside the file, otherwise the conversion is refused.
  if (bmp.size() < offset + stride * height) return false;

  // The output is top-down 8-bit RGBA at 4 bytes a pixel, which is the default input of
  // lodepng::encode.
  std::vector<unsigned char> rgba(static_cast<std::size_t>(width) * height * 4);
  for (unsigned y = 0; y < height; ++y) {
    // Rows are stored bottom-up.
    const unsigned char* row =
        reinterpret_cast<const unsigned char*>(bmp.data()) + offset + stride * (height - 1 - y);
    unsigned char* dst = rgba.data() + static_cast<std::size_t>(y) * width * 4;
    for (unsigned x = 0; x < width; ++x, row += bytesPerPixel, dst += 4) {
      // A 24-bit pixel is stored blue, green, red; it becomes red, green, blue with full opacity.
      if (bpp == 24) {
        dst[0] = row[2];
        dst[1] = row[1];
        dst[2] = row[0];
        dst[3] = 255;
      } else {
        dst[0] = row[3];
        dst[1] = row[2];
        dst[2] = row[1];
        dst[3] = row[0];
      }
    }
  }
  std::vector<unsigned char> png;
  const unsigned error = lodepng::encode(png, rgba, width, height);
  if (error != 0) {
    logError("PNG encode file " + path + " error " + std::to_string(error) + ": " + lodepng_error_text(error));
    return false;
  }
  // out is only written after encoding succeeds.
  out.assign(png.begin(), png.end());
  return true;
}

// ---- HttpServer ----

HttpServer::HttpServer(const AssetMap* assets) : assets_(assets), startTime_(std::time(nullptr)) {}

// stop() joins the server thread before the commands and routes that the thread reads are
// released.
HttpServer::~HttpServer() {
  stop();
  commands_.clear();
  imageRoutes_.clear();
}

// emplace keeps an existing entry, so the first command registered under a name stays.
void HttpServer::addCommand(const JsonCommandPtr& command) { commands_.emplace(command->name(), command); }

void HttpServer::addImageRoute(const std::string& prefix, const std::string& directory) {
  // Routes are matched in the order they are added, and every route added here converts BMP files.
  imageRoutes_.push_back(ImageRoute{prefix, directory, true});
}

void HttpServer::setEngineOption(const std::string& name, const std::string& value) {
  // start() applies these after its built-in options, so a value given here, such as
  // document_root, replaces the default.
  extraOptions_.emplace_back(name, value);
}

void HttpServer::start(unsigned port) {
  // A restart first frees the previous engine and joins the previous thread.
  if (engine_ != nullptr) stop();
  engine_ = web_server_new(this, frontEndCallback);
  // Options are applied in order, and the first error skips all later ones, so the thrown text
  // names the step that failed.
  std::string error = web_server_option(engine_, "listening_port", std::to_string(port));
  if (error.empty()) error = web_server_option(engine_, "document_root", "static");
  if (error.empty()) error = web_server_option(engine_, "index_files", "index.html");
  for (const auto& option : extraOptions_)
    if (error.empty()) error = web_server_option(engine_, option.first, option.second);
  // On failure the engine is freed and no thread is started, so the server stays stopped with
  // port() at 0.
  if (!error.empty()) {
    web_server_free(engine_);
    engine_ = nullptr;
    throw std::runtime_error("http error: " + error);
  }
  if (idleTimeout_ > 0) web_server_set_idle_timeout(engine_, idleTimeout_);
  // The port is read back from the engine because port 0 lets it pick a free one.
  port_ = static_cast<unsigned>(std::stoul(web_server_get_option(engine_, "listening_port")));
  stopFlag_ = false;
  // The flag is cleared before the thread starts, otherwise threadMain would exit at once.
  thread_ = std::thread(&HttpServer::threadMain, this);
}

// The flag guards the join, so a repeated call only re-checks the engine. The wakeup cuts short a
// poll that is waiting, so the join does not wait out the full step.
void HttpServer::stop() {
  if (!stopFlag_) {
    stopFlag_ = true;
    if (engine_ != nullptr) web_server_wakeup(engine_);
    if (thread_.joinable()) thread_.join();
  }
  if (engine_ != nullptr) {
    web_server_free(engine_);
    engine_ = nullptr;
  }
  port_ = 0;
}

// Each poll waits at most 100 ms, so the stop flag is seen within one step even without a wakeup.
void HttpServer::threadMain() {
  while (!stopFlag_) web_server_poll(engine_, 100);
}

// Requests go first to the JSON API, then to embedded assets, then to image routes by prefix. A
// false result leaves the request to the engine's document root.
bool HttpServer::handleRequest(const HttpRequestPtr& request) {
  if (request->uri == "/json") {
    serveJson(request);
    return true;
  }
  if (assets_ != nullptr) {
    // The key is the URI without its leading slash, so "/" and an empty URI both map to
    // "index.html".
    std::string key = request->uri.empty() ? std::string() : request->uri.substr(1);
    if (key.empty()) key = "index.html";
    auto it = assets_->find(key);
    if (it != assets_->end()) {
      serveAsset(request, it->second, key);
      return true;
    }
  }
  for (const ImageRoute& route : imageRoutes_) {
    // This is a plain prefix compare, so the first route added wins when prefixes overlap.
    if (request->uri.compare(0, route.prefix.size(), route.prefix) == 0) {
      serveImage(request, route);
      return true;
    }
  }
  return false;
}

// The reply starts as ERROR; each failed step adds its message and answers at once.
void HttpServer::serveJson(const HttpRequestPtr& request) {
  JsonTree reply;
  reply.put("status", "ERROR");
  JsonTree tree;
  try {
    std::istringstream in(request->body);
    boost::property_tree::read_json(in, tree);
  } catch (const std::exception&) {
    reply.put("message", "Can't parse json");
    sendJsonReply(request, reply);
    return;
  }
  // The command name is the "req" field of the body, and the whole parsed tree is passed on to the
  // command.
  auto name = tree.get_optional<std::string>("req");
  if (!name) {
    reply.put("message", "Can't get request name");
    sendJsonReply(request, reply);
    return;
  }
  auto it = commands_.find(*name);
  if (it == commands_.end()) {
    reply.put("message", "Unknown request name");
    sendJsonReply(request, reply);
    return;
  }
  it->second->run(request, tree);
}

// Other methods get 404. The etag and Last-Modified come from the server start time and the asset
// size, since embedded content only changes with a restart. HEAD gets the same headers, including
// the full Content-Length, but no body.
void HttpServer::serveAsset(const HttpRequestPtr& request, const EmbeddedAsset& asset, const std::string& key) {
  if (request->method != "GET" && request->method != "HEAD") {
    sendNotFoundReply(request, "Not found");
    return;
  }
  const std::string etag = makeEtag(startTime_, asset.content.size());
  if (notModified(request, etag, startTime_)) {
    sendNotModifiedReply(request, httpDate(std::time(nullptr)), httpDate(startTime_), etag);
    return;
  }
  WebConnection* conn = request->connection;
  web_reply_status(conn, 200);
  web_reply_header(conn, "Content-Type", contentTypeFor(extensionOf(key)));
  web_reply_header(conn, "Content-Length", std::to_string(asset.content.size()));
  web_reply_header(conn, "Date", httpDate(std::time(nullptr)));
  web_reply_header(conn, "Last-Modified", httpDate(startTime_));
  web_reply_header(conn, "Etag", etag);
  web_reply_header(conn, "Connection", connectionValue(request));
  if (request->method == "GET")
    sendBody(request, asset.content);
  else
    web_reply_raw(conn, "\r\n");
}

// Follows the same method and validator rules as serveAsset, but takes the validators from the
// file's modification time and size.
void HttpServer::serveImage(const HttpRequestPtr& request, const ImageRoute& route) {
  if (request->method != "GET" && request->method != "HEAD") {
    sendNotFoundReply(request, "Not found");
    return;
  }
  std::string path = route.directory;
  const std::string rest = request->uri.substr(route.prefix.size());
  // A slash is inserted only when neither the directory nor the rest supplies one. With directory
  // "pics", prefix "/img/pics/" and URI "/img/pics/a.bmp", rest is "a.bmp" and the path is
  // "pics/a.bmp".
  if (!path.empty() && path.back() != '/' && (rest.empty() || rest[0] != '/')) path += '/';
  path += rest;

  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  // Directories and missing files give 404. Only errors other than a missing file or a missing
  // path component are logged.
  if (ec || !fs::is_regular_file(status)) {
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
      logError("Can't open file " + path);
    sendNotFoundReply(request, "Not found");
    return;
  }
  const std::uint64_t size = fs::file_size(path, ec);
  std::time_t mtime = 0;
  if (!ec) {
    struct stat st;
    // ::stat supplies the modification time. A failure there is turned into an error code, so the
    // branch below handles it together with a size failure.
    if (::stat(path.c_str(), &st) == 0)
      mtime = st.st_mtime;
    else
      ec = std::error_code(errno, std::generic_category());
  }
  if (ec) {
    logError("Can't open file " + path);
    sendNotFoundReply(request, "Not found");
    return;
  }
  const std::string etag = makeEtag(mtime, size);
  if (notModified(request, etag, mtime)) {
    sendNotModifiedReply(request, httpDate(std::time(nullptr)), httpDate(mtime), etag);
    return;
  }
  const std::string extension = path.rfind('.') == std::string::npos ? std::string() : extensionOf(path);
  WebConnection* conn = request->connection;
  // A GET of a BMP is converted to PNG. If the conversion fails, the raw file is sent below; HEAD
  // always skips the conversion.
  if (extension == "bmp" && route.convertBmp && request->method != "HEAD") {
    std::string png;
    if (convertBmpToPng(path, png)) {
      web_reply_status(conn, 200);
      web_reply_header(conn, "Content-Type", "image/png");
      web_reply_header(conn, "Content-Length", std::to_string(png.size()));
      web_reply_header(conn, "Date", httpDate(std::time(nullptr)));
      web_reply_header(conn, "Last-Modified", httpDate(mtime));
      web_reply_header(conn, "Etag", etag);
      web_reply_header(conn, "Connection", connectionValue(request));
      sendBody(request, png);
      return;
    }
  }
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    // Reading to the end of the file sets both eofbit and failbit, so eof() separates a normal end
    // from a failure to open or read.
    if (in) bytes.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in && !in.eof()) {
      logError("Can't open file " + path);
      sendNotFoundReply(request, "Not found");
      return;
    }
  }
  // The whole file is held in memory and sent with its exact length.
  web_reply_status(conn, 200);
  web_reply_header(conn, "Content-Type", contentTypeFor(extension));
  web_reply_header(conn, "Content-Length", std::to_string(bytes.size()));
  web_reply_header(conn, "Date", httpDate(std::time(nullptr)));
  web_reply_header(conn, "Last-Modified", httpDate(mtime));
  web_reply_header(conn, "Etag", etag);
  web_reply_header(conn, "Connection", connectionValue(request));
  if (request->method == "GET")
    sendBody(request, bytes);
  else
    web_reply_raw(conn, "\r\n");
}

}  // namespace ovx
