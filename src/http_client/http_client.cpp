// HTTP/1.0 GET over Boost.Asio: URL parsing, request text, bounded resolve/connect/exchange.
#include "http_client/http_client.h"

#include <algorithm>
#include <cstring>

#include <boost/algorithm/string/trim.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

namespace ovx {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Generous bound for the status line and headers, which are buffered whole before parsing.
constexpr std::size_t kMaxHeadSize = 1024 * 1024;

bool allDigits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool parseHttpUrl(const std::string& url, HttpUrl* out) {
  static const std::string kScheme = "http://";
  if (url.compare(0, kScheme.size(), kScheme) != 0) return false;
  HttpUrl u;
  std::string rest = url.substr(kScheme.size());

  // Credentials belong to the authority only: an '@' in the path is part of the path.
  const std::size_t slash = rest.find('/');
  const std::size_t at = rest.find('@');
  if (at != std::string::npos && (slash == std::string::npos || at < slash)) {
    const std::string credentials = rest.substr(0, at);
    const std::size_t colon = credentials.find(':');
    if (colon == std::string::npos) return false;
    u.hasCredentials = true;
    u.user = credentials.substr(0, colon);
    u.password = credentials.substr(colon + 1);
    rest.erase(0, at + 1);
  }

  const std::size_t hostEnd = rest.find_first_of(":/");
  u.host = rest.substr(0, hostEnd);
  if (u.host.empty()) return false;
  std::size_t pathStart = hostEnd;
  if (hostEnd != std::string::npos && rest[hostEnd] == ':') {
    pathStart = rest.find('/', hostEnd + 1);
    const std::string port = rest.substr(hostEnd + 1, pathStart == std::string::npos ? std::string::npos
                                                                                      : pathStart - hostEnd - 1);
    // The length check comes before stoul, so a long run of digits cannot overflow it and throw. A
    // five-digit value such as 65536 passes here and is refused on the next line.
    if (!allDigits(port) || port.size() > 5) return false;
    const unsigned long value = std::stoul(port);
    if (value == 0 || value > 65535) return false;
    u.port = static_cast<std::uint16_t>(value);
  }
  // Without a path, the default "/" of HttpUrl is kept.
  if (pathStart != std::string::npos) {
    u.path = rest.substr(pathStart);
    if (u.path.empty() || u.path[0] != '/') u.path.insert(0, "/");
  }
  *out = std::move(u);
  return true;
}

std::string base64Encode(const std::string& data) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // The reserve matches the padded output length: 4 characters for every started group of 3 bytes.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Encodes each full group of 3 bytes as 4 characters. One or two bytes may be left over.
  for (; i + 2 < data.size(); i += 3) {
    const std::uint32_t v = (static_cast<unsigned char>(data[i]) << 16) |
                            (static_cast<unsigned char>(data[i + 1]) << 8) | static_cast<unsigned char>(data[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t left = data.size() - i;
  if (left > 0) {
    std::uint32_t v = static_cast<unsigned char>(data[i]) << 16;
    // Example: "ab" gives v = 0x616200, which encodes as "YWI=". A single byte "a" gives "YQ==".
    if (left == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += left == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// head_ is capped at kMaxHeadSize. When read_until fills it without finding the delimiter, the
// read fails with not_found.
HttpClient::HttpClient(asio::io_context& io, HttpClientReceiver& receiver, bool acceptCompressed,
                       HttpClientLimits limits)
    : acceptCompressed_(acceptCompressed),
      head_(kMaxHeadSize),
      resolver_(io),
      socket_(io),
      timer_(io),
      receiver_(receiver),
      limits_(limits) {}

void HttpClient::get(const std::string& url) {
  // idle_ is false from here until finish(). A get() made meanwhile reports an error to the
  // receiver without disturbing the running request.
  if (!idle_) {
    receiver_.onError("Already started");
    return;
  }
  idle_ = false;
  finished_ = false;
  url_ = url;
  // Nothing of an earlier request on this client may leak into this one, credentials least of all.
  extraHeaders_.erase("Authorization");
  request_.clear();
  statusCode_ = 0;
  responseHeaders_.reset();
  body_.clear();
  // Drops any bytes still buffered from an earlier response.
  head_.consume(head_.size());
  if (!parseHttpUrl(url, &parsed_)) {
    fail("Unable parse url");
    return;
  }
  if (parsed_.hasCredentials)
    extraHeaders_["Authorization"] = "Basic " + base64Encode(parsed_.user + ":" + parsed_.password);

  request_ = "GET " + parsed_.path + " HTTP/1.0\r\n";
  request_ += "Host: " + parsed_.host + "\r\n";
  request_ += "Accept: */*\r\n";
  request_ += acceptCompressed_ ? "Accept-Encoding: gzip,deflate\r\n" : "Accept-Encoding: gzip;q=0,deflate;q=0\r\n";
  // The headers map is ordered, so the extra headers are sent sorted by name.
  for (const auto& h : extraHeaders_) request_ += h.first + ": " + h.second + "\r\n";
  // HTTP/1.0 with Connection: close means the body is complete only when the server closes the
  // connection, which onBody() treats as success.
  request_ += "Connection: close\r\n\r\n";

  armTimer(Phase::Resolving);
  auto self = shared_from_this();
  // The port is set on the endpoint after resolving; a numeric service avoids needing a
  // services database on small systems.
  resolver_.async_resolve(parsed_.host, "80", asio::ip::tcp::resolver::numeric_service,
                          [self](const error_code& ec, const asio::ip::tcp::resolver::results_type& results) {
                            self->onResolved(ec, results);
                          });
}

// Every step re-arms the timer. The bound therefore limits each single wait, not the whole
// request, and any phase other than resolving or connecting uses exchangeTimeout.
void HttpClient::armTimer(Phase phase) {
  phase_ = phase;
  std::chrono::milliseconds bound = limits_.exchangeTimeout;
  if (phase == Phase::Resolving) bound = limits_.resolveTimeout;
  if (phase == Phase::Connecting) bound = limits_.connectTimeout;
  timer_.expires_after(bound);
  auto self = shared_from_this();
  timer_.async_wait([self](const error_code& ec) { self->onTimer(ec); });
}

void HttpClient::onTimer(const error_code& ec) {
  // Re-arming or cancelling the timer completes the old wait with operation_aborted. A finished
  // request ignores late waits.
  if (finished_ || ec == asio::error::operation_aborted) return;
  if (ec) {
    switch (phase_) {
      case Phase::Resolving: fail("Resolve timer " + ec.message()); return;
      case Phase::Connecting: fail("Connect timer " + ec.message()); return;
      case Phase::Exchanging: fail("Read timer " + ec.message()); return;
    }
  }
  // A wait that completed just before the timer was re-armed is not a timeout.
  if (timer_.expiry() > asio::steady_timer::clock_type::now()) return;
  switch (phase_) {
    case Phase::Resolving: fail("Resolve host " + parsed_.host + " timeout"); return;
    case Phase::Connecting: fail("Connect timeout url " + url_); return;
    case Phase::Exchanging: fail("Read timeout url " + url_); return;
  }
}

void HttpClient::onResolved(const error_code& ec, const asio::ip::tcp::resolver::results_type& results) {
  if (finished_) return;
  // An empty result without an error code is also a failure, because there is no endpoint to
  // connect to.
  if (ec || results.empty()) {
    fail("Can't resolve host " + parsed_.host + " " + (ec ? ec.message() : std::string("no address")));
    return;
  }
  asio::ip::tcp::endpoint endpoint = results.begin()->endpoint();
  // The resolver was asked for port 80. The URL's port replaces it here, and only the first
  // resolved address is tried.
  endpoint.port(parsed_.port);
  armTimer(Phase::Connecting);
  auto self = shared_from_this();
  socket_.async_connect(endpoint, [self](const error_code& e) { self->onConnected(e); });
}

void HttpClient::onConnected(const error_code& ec) {
  if (finished_) return;
  if (ec) {
    fail("Connect host " + parsed_.host + ":" + std::to_string(parsed_.port) + " error " + ec.message());
    return;
  }
  // A fresh bound starts for writing the request.
  armTimer(Phase::Exchanging);
  auto self = shared_from_this();
  asio::async_write(socket_, asio::buffer(request_), [self](const error_code& e, std::size_t) { self->onWritten(e); });
}

void HttpClient::onWritten(const error_code& ec) {
  if (finished_) return;
  if (ec) {
    fail("Write error " + ec.message());
    return;
  }
  // The timer is re-armed after the write, so reading the status line gets the full bound.
  armTimer(Phase::Exchanging);
  auto self = shared_from_this();
  asio::async_read_until(socket_, head_, "\r\n",
                         [self](const error_code& e, std::size_t n) { self->onStatusLine(e, n); });
}

void HttpClient::onStatusLine(const error_code& ec, std::size_t length) {
  if (finished_) return;
  if (ec) {
    // not_found here means the head buffer filled up before a CR LF was seen.
    fail(ec == asio::error::not_found ? std::string("Response too large") : "Read error " + ec.message());
    return;
  }
  const char* data = asio::buffer_cast<const char*>(head_.data());
  // Example: "HTTP/1.0 200 OK\r\n" gives length 17, and the line is the 15 characters before CR
  // LF. read_until may have buffered more bytes past the line; they stay in head_.
  const std::string line(data, length - 2);
  // The line's own CR LF stays in the buffer, so that the header block always ends with an
  // empty line, even when there are no headers at all.
  head_.consume(length - 2);

  const std::string firstWord = line.substr(0, line.find(' '));
  const std::size_t codeStart = line.find(' ');
  std::string code;
  if (codeStart != std::string::npos) {
    const std::size_t codeEnd = line.find(' ', codeStart + 1);
    // The code is the second space-separated word, so "HTTP/1.0 200 OK" gives "200".
    code = line.substr(codeStart + 1, codeEnd == std::string::npos ? std::string::npos : codeEnd - codeStart - 1);
  }
  // Limiting the code to three digits keeps stoi from overflowing. Every status other than 200,
  // redirects included, fails.
  if (line.compare(0, 5, "HTTP/") != 0 || !allDigits(code) || code.size() > 3) {
    fail("Invalid HTTP response " + firstWord);
    return;
  }
  statusCode_ = std::stoi(code);
  if (statusCode_ != 200) {
    fail("HTTP response code: " + code);
    return;
  }
  armTimer(Phase::Exchanging);
  auto self = shared_from_this();
  // The search for the empty line covers the bytes already buffered, starting at the status line's
  // CR LF.
  asio::async_read_until(socket_, head_, "\r\n\r\n",
                         [self](const error_code& e, std::size_t n) { self->onHeaders(e, n); });
}

void HttpClient::onHeaders(const error_code& ec, std::size_t length) {
  if (finished_) return;
  if (ec) {
    fail(ec == asio::error::not_found ? std::string("Response too large") : "Read error " + ec.message());
    return;
  }
  const char* data = asio::buffer_cast<const char*>(head_.data());
  // The buffer holds the status line's CR LF, the header lines, then the empty line.
  const std::string block = length >= 6 ? std::string(data + 2, length - 6) : std::string();
  head_.consume(length);

  responseHeaders_ = std::make_shared<HttpHeaders>();
  std::size_t pos = 0;
  while (pos < block.size()) {
    std::size_t end = block.find("\r\n", pos);
    if (end == std::string::npos) end = block.size();
    const std::string line = block.substr(pos, end - pos);
    pos = end + 2;
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    // Lines without a colon are skipped. Names keep the case the server sent, and a repeated name
    // keeps its last value.
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    boost::algorithm::trim(name);
    boost::algorithm::trim(value);
    (*responseHeaders_)[name] = value;
  }

  // Whatever came with the headers is the start of the body.
  if (head_.size() > limits_.maxResponseSize) {
    fail("Response too large");
    return;
  }
  body_.assign(asio::buffer_cast<const char*>(head_.data()), head_.size());
  head_.consume(head_.size());
  readBody();
}

void HttpClient::readBody() {
  armTimer(Phase::Exchanging);
  auto self = shared_from_this();
  // Each read takes at most the size of chunk_, and every read re-arms the exchange timer.
  socket_.async_read_some(asio::buffer(chunk_), [self](const error_code& e, std::size_t n) { self->onBody(e, n); });
}

void HttpClient::onBody(const error_code& ec, std::size_t length) {
  if (finished_) return;
  // Received bytes are appended before the error code is checked, so data delivered together with
  // end of stream is kept.
  if (length > 0) {
    if (body_.size() + length > limits_.maxResponseSize) {
      fail("Response too large");
      return;
    }
    body_.append(chunk_, length);
  }
  // End of stream is the only way to succeed. A stalled server ends with the read timeout instead.
  if (ec == asio::error::eof) {
    succeed();
    return;
  }
  if (ec) {
    fail("Read error " + ec.message());
    return;
  }
  readBody();
}

void HttpClient::finish() {
  // finished_ is set first, so every handler that completes after the cancels below returns at
  // once.
  finished_ = true;
  error_code ignored;
  // The errors are ignored because the socket may never have been opened or connected.
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  timer_.cancel();
  resolver_.cancel();
  // idle_ becomes true again, so the same client accepts another get().
  idle_ = true;
}

void HttpClient::fail(const std::string& message) {
  finish();
  // A failed request exposes no partial body to the receiver.
  body_.clear();
  receiver_.onError(message);
}

void HttpClient::succeed() {
  finish();
  // The receiver reads the status, headers and body through this reference.
  receiver_.onResponse(*this);
}

bool HttpClientSync::get(const std::string& url, bool acceptCompressed) {
  failed_ = false;
  // A new client is made for each request on this object's own io_context, with this object as
  // receiver.
  auto client = std::make_shared<HttpClient>(io_, *this, acceptCompressed, limits_);
  client->get(url);
  while (!client->finished()) {
    // run_one() runs one completion handler at a time until the client has finished. A return of 0
    // means no work is left.
    if (io_.run_one() == 0) break;
  }
  // Run the completions of the operations the client cancelled, so that nothing of this
  // request is left for the next one. A name lookup still in progress may outlive it; its
  // late completion is ignored by the finished client.
  io_.poll();
  // Once the io_context has run out of work, it counts as stopped. restart() lets the next get()
  // run it again.
  io_.restart();
  return !failed_;
}

void HttpClientSync::onResponse(HttpClient& client) {
  failed_ = false;
  errorText_.clear();
  body_ = client.body();
  statusCode_ = client.statusCode();
  // The headers pointer is shared with the client, not copied.
  headers_ = client.headers();
}

void HttpClientSync::onError(const std::string& message) {
  errorText_ = message;
  failed_ = true;
  body_.clear();
  // After a failure, body and headers are emptied, so nothing from an earlier success remains.
  headers_.reset();
}

}  // namespace ovx
