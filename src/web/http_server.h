// The web front end: runs the HTTP engine on a thread of its own and routes each request to the
// JSON command API ("/json"), the embedded asset map or an image directory; everything else is
// left to the engine, which serves it from the "static" directory.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "web/asset_map.h"

namespace ovx {

struct WebConnection;
struct WebServer;

// One request as the front end and the commands see it. Held by shared handle so that a command
// may keep it while it writes its reply; the reply itself is written inside the request event.
struct HttpRequest {
  std::string method;
  std::string uri;  // decoded, without the query
  std::string httpVersion;
  std::string queryString;
  std::string remoteIp;
  std::string body;
  std::uint16_t remotePort = 0;
  WebConnection* connection = nullptr;
  bool replied = false;  // a JSON reply was written for this request

  // A request not tied to a socket: its reply is collected in memory and read back with
  // replyText(). Meant for command tests and tools.
  static std::shared_ptr<HttpRequest> makeDetached(const std::string& method, const std::string& uri,
                                                   const std::string& body);
  // Bytes written to the connection so far (status line, headers and chunks as sent).
  std::string replyText() const;

 private:
  std::shared_ptr<WebConnection> owned_;
};

using HttpRequestPtr = std::shared_ptr<HttpRequest>;
using JsonTree = boost::property_tree::ptree;

// Base of the JSON API commands. A command fills the reply tree (it starts as {"status": "OK"});
// an exception derived from std::exception becomes {"status": "ERROR", "message": what()}.
class BaseJsonCommand : public std::enable_shared_from_this<BaseJsonCommand> {
 public:
  virtual ~BaseJsonCommand() = default;
  virtual void execute(const HttpRequestPtr& request, const JsonTree& requestTree, JsonTree& reply) = 0;
  virtual const std::string name() const = 0;
  // True when execute sends the reply itself with sendJsonReply.
  virtual bool sendsOwnReply() const { return false; }

  // Runs execute and answers the request exactly once.
  void run(const HttpRequestPtr& request, const JsonTree& requestTree);
};

using JsonCommandPtr = std::shared_ptr<BaseJsonCommand>;

// Writes tree as pretty JSON with status 200, Content-Type and Content-Length. Throws when the
// tree cannot be written as JSON; nothing is written then.
void sendJsonReply(const HttpRequestPtr& request, const JsonTree& tree);

struct ImageRoute {
  std::string prefix;     // with leading and trailing slash, e.g. "/img/pics/"
  std::string directory;  // local directory
  bool convertBmp = true;
};

class HttpServer {
 public:
  // assets: the map embedded assets are served from; null skips the asset step. By default the
  // process-wide embeddedAssets().
  explicit HttpServer(const AssetMap* assets = &embeddedAssets());
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // First registration of a name wins. Call before start().
  void addCommand(const JsonCommandPtr& command);
  void addImageRoute(const std::string& prefix, const std::string& directory);

  // Opens the listener on port (0 = any free port) and starts the server thread.
  // Throws std::runtime_error("http error: " + reason) on failure.
  void start(unsigned port);
  // Idempotent: stops and joins the thread, then frees the engine.
  void stop();

  // The port actually listened on (useful after start(0)); 0 when not started.
  unsigned port() const { return port_; }
  std::time_t startTime() const { return startTime_; }
  // Engine options set by start(); tests may override before start (e.g. "document_root").
  void setEngineOption(const std::string& name, const std::string& value);
  // Test seam: idle limit of engine connections in seconds.
  void setIdleTimeout(int seconds) { idleTimeout_ = seconds; }

  // True when the request was answered, false to let the engine serve it.
  bool handleRequest(const HttpRequestPtr& request);

 private:
  void threadMain();
  void serveJson(const HttpRequestPtr& request);
  void serveAsset(const HttpRequestPtr& request, const EmbeddedAsset& asset, const std::string& key);
  void serveImage(const HttpRequestPtr& request, const ImageRoute& route);

  WebServer* engine_ = nullptr;
  std::map<std::string, JsonCommandPtr> commands_;
  std::thread thread_;
  std::atomic<bool> stopFlag_{false};
  std::vector<ImageRoute> imageRoutes_;
  const AssetMap* assets_;
  std::time_t startTime_;
  unsigned port_ = 0;
  int idleTimeout_ = 0;
  std::vector<std::pair<std::string, std::string>> extraOptions_;
};

// Reply helpers shared by the front end and the commands.
void sendNotFoundReply(const HttpRequestPtr& request, const std::string& text);
void sendNotModifiedReply(const HttpRequestPtr& request, const std::string& date, const std::string& lastModified,
                          const std::string& etag);
std::string contentTypeFor(const std::string& extension);
std::string httpDate(std::time_t t);
std::string makeEtag(std::time_t t, std::uint64_t size);
// False (out unchanged) when the file is not a 24- or 32-bit BMP or cannot be encoded.
bool convertBmpToPng(const std::string& path, std::string& out);

}  // namespace ovx
