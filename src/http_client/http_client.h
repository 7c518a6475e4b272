// A small HTTP/1.0 GET client over plain TCP: asynchronous HttpClient, blocking HttpClientSync.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>

namespace ovx {

using HttpHeaders = std::map<std::string, std::string>;

// Time and size bounds of one request. The defaults are the production values; tests shorten them.
struct HttpClientLimits {
  std::chrono::milliseconds resolveTimeout{3000};
  std::chrono::milliseconds connectTimeout{3000};
  // Longest wait without any progress once connected (writing the request, reading the reply).
  std::chrono::milliseconds exchangeTimeout{15000};
  std::size_t maxResponseSize = 64u * 1024u * 1024u;
};

// The parts of an "http://[user:password@]host[:port][/path]" URL.
struct HttpUrl {
  std::string host;
  std::uint16_t port = 80;
  std::string path = "/";
  bool hasCredentials = false;
  std::string user;
  std::string password;
};

// False when the text does not fit the form above (another scheme, port 0 or not a number,
// credentials without ':', no host).
bool parseHttpUrl(const std::string& url, HttpUrl* out);
// RFC 4648 Base64 with '=' padding.
std::string base64Encode(const std::string& data);

class HttpClient;

// Gets exactly one of the two calls at the end of a request.
class HttpClientReceiver {
 public:
  virtual ~HttpClientReceiver() = default;
  // Status 200 and the whole body, read until the server closed the connection.
  virtual void onResponse(HttpClient& client) = 0;
  virtual void onError(const std::string& message) = 0;
};

// One GET request, run on the given I/O service. Held by a shared pointer: pending operations
// keep it alive until they complete.
class HttpClient : public std::enable_shared_from_this<HttpClient> {
 public:
  HttpClient(boost::asio::io_context& io, HttpClientReceiver& receiver, bool acceptCompressed,
             HttpClientLimits limits = HttpClientLimits());
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Starts the request; a second call while one is running fails with "Already started".
  void get(const std::string& url);

  bool idle() const { return idle_; }
  // True once the receiver has been told the outcome.
  bool finished() const { return finished_; }
  int statusCode() const { return statusCode_; }
  const std::shared_ptr<HttpHeaders>& headers() const { return responseHeaders_; }
  const std::string& body() const { return body_; }
  // The request text as sent (empty until the URL has been parsed).
  const std::string& requestText() const { return request_; }

 private:
  enum class Phase { Resolving, Connecting, Exchanging };

  void armTimer(Phase phase);
  void onTimer(const boost::system::error_code& ec);
  void onResolved(const boost::system::error_code& ec, const boost::asio::ip::tcp::resolver::results_type& results);
  void onConnected(const boost::system::error_code& ec);
  void onWritten(const boost::system::error_code& ec);
  void onStatusLine(const boost::system::error_code& ec, std::size_t length);
  void onHeaders(const boost::system::error_code& ec, std::size_t length);
  void readBody();
  void onBody(const boost::system::error_code& ec, std::size_t length);
  void fail(const std::string& message);
  void succeed();
  void finish();

  std::string url_;
  HttpUrl parsed_;
  HttpHeaders extraHeaders_;
  std::string request_;
  bool acceptCompressed_;
  int statusCode_ = 0;
  std::shared_ptr<HttpHeaders> responseHeaders_;
  boost::asio::streambuf head_;
  std::string body_;
  char chunk_[16384];
  boost::asio::ip::tcp::resolver resolver_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer timer_;
  Phase phase_ = Phase::Resolving;
  bool idle_ = true;
  bool finished_ = false;
  HttpClientReceiver& receiver_;
  HttpClientLimits limits_;
};

// Runs one HttpClient at a time to completion on the calling thread, on an I/O service of its
// own. Reusable for any number of sequential requests; one thread at a time.
class HttpClientSync : public HttpClientReceiver {
 public:
  explicit HttpClientSync(HttpClientLimits limits = HttpClientLimits()) : limits_(limits) {}

  // True when the request succeeded; then body(), statusCode() and headers() hold the reply,
  // otherwise errorText() says why.
  bool get(const std::string& url, bool acceptCompressed);

  const std::string& errorText() const { return errorText_; }
  bool failed() const { return failed_; }
  int statusCode() const { return statusCode_; }
  const std::shared_ptr<HttpHeaders>& headers() const { return headers_; }
  const std::string& body() const { return body_; }

  void onResponse(HttpClient& client) override;
  void onError(const std::string& message) override;

 private:
  std::string errorText_;
  bool failed_ = false;
  int statusCode_ = 0;
  std::shared_ptr<HttpHeaders> headers_;
  std::string body_;
  HttpClientLimits limits_;
  boost::asio::io_context io_;
};

}  // namespace ovx
