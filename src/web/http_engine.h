// The embedded HTTP/1.1 engine: one listener, a list of non-blocking connections driven by a
// poll() step, an option table and one event callback through which the front end answers.
// Requests the callback declines are served from the document root (files, ranges, conditional
// GET, server-side includes). Only the thread that calls web_server_poll touches a server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

namespace ovx {

enum WebEvent : int {
  WEB_POLL = 100,
  WEB_CONNECT = 101,
  WEB_AUTHORIZE = 102,
  WEB_REQUEST = 103,
  WEB_REPLY = 104,
  WEB_CLOSE = 105,
  WEB_HTTP_ERROR = 107,
};

constexpr int kWebMaxHeaders = 30;
// Longest request head kept in memory; a longer one is refused with 413.
constexpr std::size_t kWebMaxRequestHead = 16384;
// Largest announced request body; a larger Content-Length is refused with 413 before reading.
constexpr std::size_t kWebMaxRequestBody = 1024 * 1024;
// Connections without I/O for longer than this are closed.
constexpr int kWebIdleSeconds = 30;

struct WebServer;
struct WebConnectionState;

struct WebHeader {
  std::string name;
  std::string value;
};

// What the callback sees of one connection and its current request.
struct WebConnection {
  std::string method;
  std::string uri;          // decoded, cleaned, without the query
  std::string httpVersion;  // "1.0" or "1.1"
  bool hasQueryString = false;
  std::string queryString;  // text after "?" (meaningful when hasQueryString)
  std::string remoteIp;
  const char* localIp = "";
  std::uint16_t remotePort = 0;
  std::uint16_t localPort = 0;
  int headerCount = 0;
  WebHeader headers[kWebMaxHeaders];
  const char* content = nullptr;  // request body inside the receive buffer
  std::size_t contentLength = 0;
  int statusCode = 0;  // status of the reply once written; 0 = none yet
  void* frontEnd = nullptr;
  void* userData = nullptr;

  // Reply bytes written and not yet sent. A connection made without a server (for tests and
  // tools) simply collects its reply here.
  std::string sendBuffer;
  bool chunked = false;  // the reply body uses chunk framing
  // The reply announced its Content-Length: its body goes out as it is, never chunked, because
  // a message with both framings is refused by strict clients.
  bool lengthAnnounced = false;
  bool bodyStarted = false;
  // An HTTP/1.0 client cannot read chunks: its body goes out as it is and the connection
  // closes after it, which is how the client finds the end.
  bool closeDelimited = false;

  // Engine bookkeeping; null for a connection made outside the engine.
  WebConnectionState* state = nullptr;
};

// Event callback: see WebEvent. For WEB_REQUEST: 1 = answered, 0 = let the engine serve it,
// anything else = answer still in progress.
using WebCallback = std::function<int(WebConnection*, WebEvent)>;

WebServer* web_server_new(void* frontEnd, WebCallback callback);
// Returns an empty text on success, otherwise the error ("No such option", "Cannot bind to port",
// "Unknown user", "setgid() failed", "setuid() failed").
std::string web_server_option(WebServer* server, const std::string& name, const std::string& value);
// Current value of an option; empty when absent or unknown.
std::string web_server_get_option(WebServer* server, const std::string& name);
// One poll step waiting at most milliseconds; returns the number of connections.
int web_server_poll(WebServer* server, int milliseconds);
void web_server_free(WebServer* server);
// Wakes a poll step waiting on another thread (one byte over the control socket pair).
void web_server_wakeup(WebServer* server);

// Test seams: the clock in seconds (default time()) and the idle limit (default 30 s).
void web_server_set_clock(WebServer* server, std::function<std::time_t()> clock);
void web_server_set_idle_timeout(WebServer* server, int seconds);

// Reply writing, for the callback; everything is appended to the connection's send buffer.
void web_reply_status(WebConnection* conn, int code);
void web_reply_header(WebConnection* conn, const std::string& name, const std::string& value);
// Body bytes of the reply. The first call ends the header block; without an announced
// Content-Length it adds "Transfer-Encoding: chunked" and frames every call as one chunk.
void web_reply_chunk(WebConnection* conn, const void* bytes, std::size_t length);
void web_reply_chunkf(WebConnection* conn, const char* format, ...) __attribute__((format(printf, 2, 3)));
void web_reply_raw(WebConnection* conn, const char* format, ...) __attribute__((format(printf, 2, 3)));
void web_reply_bytes(WebConnection* conn, const void* bytes, std::size_t length);

// First header whose name matches case-insensitively, or null.
const char* web_request_header(const WebConnection* conn, const std::string& name);
bool web_keep_alive(const WebConnection* conn);

// Reason text of a status code.
const char* web_status_text(int code);
// Seconds since 1970 UTC of an HTTP, RFC 850, asctime-like or log-style date; 0 when unreadable.
std::time_t web_parse_date(const std::string& text);
// Length of the prefix of text matched by pattern ("|" alternatives, "**", "*", "?", "$"), or -1.
int web_match_pattern(const std::string& pattern, const std::string& text);

// Request head parsing, exposed for tests and the fuzz target. Fills conn from the head at the
// start of data. Returns the head length (> 0), 0 when the head is not complete yet, or an
// HTTP error code negated (-400, -413, -505).
int web_parse_request(const char* data, std::size_t length, WebConnection* conn);

}  // namespace ovx
