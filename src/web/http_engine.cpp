// The embedded HTTP/1.1 engine: listener, poll step, request parsing, reply writing, serving
// from the document root with ranges, conditional GET and server-side includes.
#include "web/http_engine.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

namespace ovx {

namespace {

// Runs a single-threaded HTTP/1.1 server driven by repeated calls to web_server_poll. Each call
// lets the callback see WEB_POLL, advances file transfers and drops idle or finished connections,
// then polls the listener, the control pair and every connection. Received bytes collect in
// recvBuf. processRequests parses one head at a time with web_parse_request, waits for the whole
// body and offers the request to the callback. The callback answers itself (1), defers, or returns
// 0 so that serveFromRoot serves a file. Replies only append to sendBuffer, which trySend writes
// out; endRequest drops the consumed bytes and decides whether the connection survives.
constexpr std::size_t kReceivePiece = 2048;
// At most this many file bytes are queued per connection in each poll round, so large files go out
// over many rounds.
constexpr std::size_t kFilePiece = 8192;
// Include nesting deeper than this is refused, which also ends a file that includes itself.
constexpr int kMaxSsiDepth = 10;
// A tag longer than this, measured from "<!--#" to ">" or to the end of the file, stops processing
// of the file.
constexpr std::size_t kMaxSsiTag = 8190;
// A connection whose reply is this far behind the client stops reading new requests until the
// client catches up, so a pipelining client that never reads cannot grow our memory.
constexpr std::size_t kSendBacklogLimit = 256 * 1024;
// Bytes of unread request data drained before closing, so the client gets our reply rather
// than a reset.
constexpr std::size_t kDrainOnClose = 64 * 1024;

// The only names web_server_option accepts; any other gets "No such option".
const char* const kOptionNames[] = {
    "access_control_list", "access_log_file", "document_root", "extra_mime_types", "hide_files_patterns",
    "index_files",         "listening_port",  "run_as_user",   "ssi_pattern",      "url_rewrites",
};

// English abbreviations shared by gmtDate and web_parse_date, indexed by tm_mon.
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct MimeEntry {
  const char* extension;
  const char* type;
};

// Consulted after extra_mime_types; the first suffix that matches without regard to case wins, and
// a path matching none is served as text/plain.
const MimeEntry kMimeTypes[] = {
    {".html", "text/html"},
    {".htm", "text/html"},
    {".shtm", "text/html"},
    {".shtml", "text/html"},
    {".css", "text/css"},
    {".js", "application/x-javascript"},
    {".ico", "image/x-icon"},
    {".gif", "image/gif"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".txt", "text/plain"},
    {".torrent", "application/x-bittorrent"},
    {".wav", "audio/x-wav"},
    {".mp3", "audio/x-mp3"},
    {".mid", "audio/mid"},
    {".m3u", "audio/x-mpegurl"},
    {".ogg", "application/ogg"},
    {".ram", "audio/x-pn-realaudio"},
    {".xml", "text/xml"},
    {".json", "text/json"},
    {".xslt", "application/xml"},
    {".xsl", "application/xml"},
    {".ra", "audio/x-pn-realaudio"},
    {".doc", "application/msword"},
    {".exe", "application/octet-stream"},
    {".zip", "application/x-zip-compressed"},
    {".xls", "application/excel"},
    {".tgz", "application/x-tar-gz"},
    {".tar", "application/x-tar"},
    {".gz", "application/x-gunzip"},
    {".arj", "application/x-arj-compressed"},
    {".rar", "application/x-arj-compressed"},
    {".rtf", "application/rtf"},
    {".pdf", "application/pdf"},
    {".swf", "application/x-shockwave-flash"},
    {".mpg", "video/mpeg"},
    {".webm", "video/webm"},
    {".mpeg", "video/mpeg"},
    {".mov", "video/quicktime"},
    {".mp4", "video/mp4"},
    {".m4v", "video/x-m4v"},
    {".asf", "video/x-ms-asf"},
    {".avi", "video/x-msvideo"},
    {".bmp", "image/bmp"},
    {".ttf", "application/x-font-ttf"},
};

// ASCII-only lowering, independent of the locale.
int lowerAscii(int c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

bool equalsNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lowerAscii(static_cast<unsigned char>(a[i])) != lowerAscii(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool endsWithNoCase(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && equalsNoCase(text.substr(text.size() - suffix.size()), suffix);
}

// "a=b,c=d" -> pairs; entries without "=" are skipped.
std::vector<std::pair<std::string, std::string>> splitPairs(const std::string& list) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t pos = 0;
  // Runs while pos <= size so the last entry is seen even without a closing comma; "a=b,c,d="
  // gives ("a","b") and ("d","").
  while (pos <= list.size()) {
    std::size_t comma = list.find(',', pos);
    if (comma == std::string::npos) comma = list.size();
    std::string entry = list.substr(pos, comma - pos);
    std::size_t eq = entry.find('=');
    if (eq != std::string::npos) out.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    pos = comma + 1;
  }
  return out;
}

// Formats into an 8 KiB stack buffer first. When the output is longer, the length vsnprintf
// reported sizes a second buffer: 10000 characters need 10001 bytes, and the trailing null is
// trimmed afterwards.
std::string vformat(const char* format, va_list ap) {
  char small[8192];
  va_list copy;
  // The first pass works on a copy because it consumes its va_list, and the second pass still
  // needs ap.
  va_copy(copy, ap);
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return std::string();
  if (static_cast<std::size_t>(n) < sizeof small) return std::string(small, static_cast<std::size_t>(n));
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  std::vsnprintf(&big[0], big.size(), format, ap);
  big.resize(static_cast<std::size_t>(n));
  return big;
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  return s;
}

// Dates for the Date and Last-Modified headers; for example, 0 gives "Thu, 01 Jan 1970 00:00:00
// GMT".
std::string gmtDate(std::time_t t) {
  struct tm tmv;
  gmtime_r(&t, &tmv);
  char buf[64];
  // The day and month names must be the English ones whatever the locale: write them ourselves.
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tmv.tm_wday % 7], tmv.tm_mday,
                kMonths[tmv.tm_mon % 12], tmv.tm_year + 1900, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
  return buf;
}

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's civil-date algorithm).
long long daysFromCivil(long long y, unsigned m, unsigned d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Check: 1970-01-01 gives y=1969, era=4, yoe=369, doy=306 and doe=135080, and
  // 4*146097+135080-719468 = 0.
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

// Pattern matching with the results after each star remembered, so that patterns with many
// stars stay polynomial in the text length instead of exponential.
class PatternMatcher {
 public:
  PatternMatcher(const std::string& pattern, const std::string& text) : p_(pattern), s_(text) {}

  // Tries the "|" alternatives left to right and returns the first match length that is not
  // negative, else -1. A match need not reach the end of the text unless it ends in "$". For
  // example, "**.shtml$|**.shtm$" against "/a.shtm" fails the first alternative and returns 7 from
  // the second.
  int match() {
    std::size_t start = 0;
    for (;;) {
      std::size_t bar = p_.find('|', start);
      const std::size_t end = bar == std::string::npos ? p_.size() : bar;
      int res = segment(start, end, 0);
      if (res >= 0 || bar == std::string::npos) return res;
      start = bar + 1;
    }
  }

 private:
  // Matches p_[pi, pend) against s_ from sj; the length of s_ matched from sj, or -1.
  int segment(std::size_t pi, std::size_t pend, std::size_t sj) {
    const std::size_t slen = s_.size();
    std::size_t i = pi, j = sj;
    for (; i < pend; ++i, ++j) {
      const char pc = p_[i];
      // A "?" takes any one character, a slash included.
      if (pc == '?') {
        if (j >= slen) return -1;
        continue;
      }
      // "$" succeeds only at the end of the text.
      if (pc == '$') return j == slen ? static_cast<int>(j - sj) : -1;
      if (pc == '*') {
        ++i;
        std::size_t run;
        // "**" may run over slashes; a single "*" stops at the next "/", so "*" against "a/b"
        // covers only "a".
        if (i < pend && p_[i] == '*') {
          ++i;
          run = slen - j;
        } else {
          run = 0;
          while (j + run < slen && s_[j + run] != '/') ++run;
        }
        // A star that ends the alternative takes all it may.
        if (i == pend) return static_cast<int>(j + run - sj);
        // Longest run first, then shorter ones.
        for (std::size_t len = run + 1; len-- > 0;) {
          int res = remembered(i, pend, j + len);
          if (res >= 0) return static_cast<int>(j + len - sj) + res;
        }
        return -1;
      }
      // Literal characters compare without regard to ASCII case.
      if (j >= slen || lowerAscii(static_cast<unsigned char>(pc)) != lowerAscii(static_cast<unsigned char>(s_[j])))
        return -1;
    }
    return static_cast<int>(j - sj);
  }

  // A pattern offset lies in one alternative only, so (pi, sj) identifies the sub-problem.
  int remembered(std::size_t pi, std::size_t pend, std::size_t sj) {
    // The pattern offset goes in the high half and the text position in the low half.
    const std::uint64_t key = (static_cast<std::uint64_t>(pi) << 32) | sj;
    auto it = memo_.find(key);
    if (it != memo_.end()) return it->second;
    int res = segment(pi, pend, sj);
    memo_.emplace(key, res);
    return res;
  }

  const std::string& p_;
  const std::string& s_;
  std::unordered_map<std::uint64_t, int> memo_;
};

// Only these methods pass web_parse_request; any other gets 400.
bool isMethod(const std::string& m) {
  static const char* const kMethods[] = {"GET", "POST", "HEAD", "CONNECT", "PUT", "DELETE", "OPTIONS", "PROPFIND", "MKCOL"};
  for (const char* k : kMethods)
    if (m == k) return true;
  return false;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Drops, after every slash or backslash, the following run of slashes, backslashes and ".."
// pairs, so that a cleaned uri can never climb above the document root.
std::string cleanUri(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i++];
    out += c;
    if (c != '/' && c != '\\') continue;
    while (i < s.size()) {
      if (s[i] == '/' || s[i] == '\\') {
        ++i;
      } else if (s[i] == '.' && i + 1 < s.size() && s[i + 1] == '.') {
        i += 2;
      } else {
        break;
      }
    }
  }
  return out;
}

void setNonBlockingCloexec(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// True when ip (host order) may connect under the comma-separated list of "+"/"-" entries.
bool aclAllows(const std::string& acl, std::uint32_t ip) {
  int decision = '-';
  std::size_t pos = 0;
  while (pos <= acl.size()) {
    std::size_t comma = acl.find(',', pos);
    if (comma == std::string::npos) comma = acl.size();
    std::string entry = acl.substr(pos, comma - pos);
    pos = comma + 1;
    unsigned a, b, c, d, bits = 32;
    char sign = 0;
    int consumed = 0;
    if (entry.empty()) return false;
    if (std::sscanf(entry.c_str(), " %c%u.%u.%u.%u%n", &sign, &a, &b, &c, &d, &consumed) != 5) return false;
    const char* rest = entry.c_str() + consumed;
    if (*rest == '/') {
      int more = 0;
      if (std::sscanf(rest, "/%u%n", &bits, &more) != 1) return false;
      rest += more;
    }
    while (*rest == ' ') ++rest;
    if (*rest != '\0' || (sign != '+' && sign != '-') || a > 255 || b > 255 || c > 255 || d > 255 || bits > 32)
      return false;
    const std::uint32_t net = (a << 24) | (b << 16) | (c << 8) | d;
    // Zero bits is handled apart because shifting a 32-bit value by 32 is undefined; /0 matches
    // every address.
    const std::uint32_t mask = bits == 0 ? 0 : 0xffffffffu << (32 - bits);
    if ((ip & mask) == (net & mask)) decision = sign;
  }
  return decision == '+';
}

}  // namespace

// None: no reply is under way; File: serveFromRoot is streaming a file; User: the callback holds
// the request.
enum class Endpoint { None, File, User };

struct WebConnectionState {
  WebServer* server = nullptr;
  int fd = -1;
  bool closeAfterSend = false;
  bool closeNow = false;
  bool requestPending = false;  // the callback is still answering
  // Time of the last received or sent bytes, compared with idleSeconds in web_server_poll.
  std::time_t lastIo = 0;
  std::string recvBuf;
  Endpoint endpoint = Endpoint::None;
  std::FILE* file = nullptr;
  // File bytes still to be queued; a range request starts it at the range length.
  long long fileRemaining = 0;
  bool headParsed = false;
  // Bytes of the parsed head at the front of recvBuf; the body follows them.
  std::size_t headLength = 0;
  // The part handed to the callback; view.state points back to this state.
  WebConnection view;
};

struct WebServer {
  void* frontEnd = nullptr;
  WebCallback callback;
  std::map<std::string, std::string> options;
  int listener = -1;
  std::string localIp;
  // Loopback socket pair: web_server_wakeup writes into ctl[1] and poll watches ctl[0], so a write
  // from another thread can cut a wait short.
  int ctl[2] = {-1, -1};
  std::list<std::unique_ptr<WebConnectionState>> connections;
  std::function<std::time_t()> clock;
  // Seconds without traffic before web_server_poll closes a connection.
  int idleSeconds = kWebIdleSeconds;
};

namespace {

int raise(WebConnectionState* c, WebEvent event) {
  WebServer* s = c->server;
  // With no callback, every request is treated as answered with 0, so files are served from the
  // root.
  if (!s->callback) return 0;
  return s->callback(&c->view, event);
}

bool hasOption(const WebServer* s, const char* name) { return s->options.count(name) > 0; }

std::string option(const WebServer* s, const char* name) {
  auto it = s->options.find(name);
  return it == s->options.end() ? std::string() : it->second;
}

void closeFile(WebConnectionState* c) {
  if (c->file != nullptr) std::fclose(c->file);
  c->file = nullptr;
  c->fileRemaining = 0;
}

// The view is reused for each request on the connection, so every field a request may set is
// cleared here.
void resetRequest(WebConnection& v) {
  v.method.clear();
  v.uri.clear();
  v.httpVersion.clear();
  v.hasQueryString = false;
  v.queryString.clear();
  for (int i = 0; i < v.headerCount; ++i) {
    v.headers[i].name.clear();
    v.headers[i].value.clear();
  }
  v.headerCount = 0;
  v.content = nullptr;
  v.contentLength = 0;
  v.statusCode = 0;
  v.chunked = false;
  v.lengthAnnounced = false;
  v.bodyStarted = false;
  v.closeDelimited = false;
}

void processRequests(WebConnectionState* c);

void endRequest(WebConnectionState* c) {
  // Computed before resetRequest clears the method and headers that web_keep_alive reads; only
  // file and callback replies may keep the connection.
  const bool keepAlive = web_keep_alive(&c->view) && (c->endpoint == Endpoint::File || c->endpoint == Endpoint::User);
  closeFile(c);
  // After a parsed head, the head and body are consumed and pipelined requests stay in place.
  // Without a parsed head, as after a malformed one, all buffered input goes.
  std::size_t consumed = c->headParsed ? c->headLength + c->view.contentLength : c->recvBuf.size();
  c->recvBuf.erase(0, std::min(consumed, c->recvBuf.size()));
  resetRequest(c->view);
  c->headParsed = false;
  c->headLength = 0;
  c->endpoint = Endpoint::None;
  c->requestPending = false;
  // A connection that is not kept closes once its queued reply is sent, or at once when nothing is
  // queued.
  if (!keepAlive) {
    if (!c->view.sendBuffer.empty())
      c->closeAfterSend = true;
    else
      c->closeNow = true;
  }
}

// Numeric url_rewrites keys map a status code to a page, e.g. "404=/missing.html".
std::string uriRewriteTarget(const WebServer* s, int code) {
  const std::string key = std::to_string(code);
  for (const auto& p : splitPairs(option(s, "url_rewrites")))
    if (p.first == key) return p.second;
  return std::string();
}

void sendError(WebConnectionState* c, int code, const std::string& detail = std::string()) {
  WebConnection& v = c->view;
  v.statusCode = code;
  // A callback returning 1 has written its own error reply.
  if (raise(c, WEB_HTTP_ERROR) == 1) {
    endRequest(c);
    return;
  }
  const std::string target = uriRewriteTarget(c->server, code);
  if (!target.empty()) {
    // The error page is reached through a 302 whose query carries the code, uri and query string.
    web_reply_raw(&v, "HTTP/1.1 %d Moved\r\nLocation: %s?code=%d&orig_uri=%s&query_string=%s\r\n\r\n", 302,
                  target.c_str(), code, v.uri.c_str(), v.hasQueryString ? v.queryString.c_str() : "");
  } else {
    std::string body;
    // 3xx replies, such as 304, carry an empty body; others get the status line text plus detail,
    // cut to 200 bytes.
    if (code < 300 || code > 399) {
      body = format("%d %s\n", code, web_status_text(code)) + detail;
      if (body.size() > 200) body.resize(200);
    }
    web_reply_raw(&v, "HTTP/1.1 %d %s\r\nContent-Length: %d\r\nContent-Type: text/plain\r\n\r\n", code,
                  web_status_text(code), static_cast<int>(body.size()));
    web_reply_bytes(&v, body.data(), body.size());
  }
  endRequest(c);
}

std::string mimeType(const WebServer* s, const std::string& path) {
  for (const auto& p : splitPairs(option(s, "extra_mime_types"))) {
    std::string ext = p.first;
    // A key given without a dot gets one, so "json=application/json" matches ".json".
    if (!ext.empty() && ext[0] != '.') ext = "." + ext;
    if (endsWithNoCase(path, ext)) return p.second;
  }
  for (const MimeEntry& e : kMimeTypes)
    if (endsWithNoCase(path, e.extension)) return e.type;
  return "text/plain";
}

bool readWholeFile(std::FILE* f, std::string& out) {
  char buf[8192];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // Whatever was read stays in out, even when a read error makes the result false.
  return !std::ferror(f);
}

// Reads a quoted argument starting at p ('"' expected); returns false when malformed.
bool quotedArg(const std::string& text, std::size_t p, std::string& out) {
  if (p >= text.size() || text[p] != '"') return false;
  std::size_t end = text.find('"', p + 1);
  // Empty quotes count as malformed.
  if (end == std::string::npos || end == p + 1) return false;
  out = text.substr(p + 1, end - p - 1);
  return true;
}

void ssiProcess(WebConnectionState* c, const std::string& path, std::FILE* f, int depth);

// "virtual" is relative to document_root, "abspath" is taken as it is, and "file" or a bare quoted
// name is relative to the including file's directory: "y.inc" in "/www/a/x.shtml" opens
// "/www/a/y.inc". Failures are written into the page rather than failing the reply.
void ssiInclude(WebConnectionState* c, const std::string& path, const std::string& args, int depth) {
  WebConnection& v = c->view;
  std::size_t p = args.find_first_not_of(" \t");
  std::string name, target;
  bool ok = false;
  if (p != std::string::npos) {
    auto keyed = [&](const char* key) {
      const std::size_t klen = std::strlen(key);
      if (args.compare(p, klen, key) != 0) return false;
      return quotedArg(args, p + klen, name);
    };
    if (keyed("virtual=")) {
      target = option(c->server, "document_root") + "/" + name;
      ok = true;
    } else if (keyed("abspath=")) {
      target = name;
      ok = true;
    } else if (keyed("file=") || quotedArg(args, p, name)) {
      std::size_t slash = path.find_last_of("/\\");
      target = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + name;
      ok = true;
    }
  }
  if (!ok) {
    web_reply_raw(&v, "Bad SSI #include: [%s]", args.c_str());
    return;
  }
  std::FILE* f = std::fopen(target.c_str(), "rb");
  if (f == nullptr) {
    web_reply_raw(&v, "Cannot open SSI #include: [%s]: fopen(%s): %s", args.c_str(), target.c_str(), std::strerror(errno));
    return;
  }
  // Only an included file that itself matches ssi_pattern is processed again, one level deeper;
  // anything else is copied verbatim.
  if (web_match_pattern(option(c->server, "ssi_pattern"), target) > 0) {
    ssiProcess(c, target, f, depth + 1);
  } else {
    std::string data;
    readWholeFile(f, data);
    web_reply_bytes(&v, data.data(), data.size());
  }
  std::fclose(f);
}

void ssiProcess(WebConnectionState* c, const std::string& path, std::FILE* f, int depth) {
  WebConnection& v = c->view;
  // Depth is 0 for the requested file and one more per include; beyond kMaxSsiDepth a message
  // replaces the content.
  if (depth > kMaxSsiDepth) {
    web_reply_raw(&v, "SSI #include level is too deep (%s)", path.c_str());
    return;
  }
  std::string data;
  readWholeFile(f, data);
  static const char kOpen[] = "<!--#";
  std::size_t pos = 0;
  while (pos < data.size()) {
    std::size_t tag = data.find(kOpen, pos);
    if (tag == std::string::npos) {
      web_reply_bytes(&v, data.data() + pos, data.size() - pos);
      break;
    }
    web_reply_bytes(&v, data.data() + pos, tag - pos);
    std::size_t close = data.find('>', tag);
    const std::size_t tagEnd = close == std::string::npos ? data.size() : close;
    if (tagEnd - tag > kMaxSsiTag) {
      web_reply_raw(&v, "%s: SSI tag is too large", path.c_str());
      break;
    }
    if (close == std::string::npos) {
      // An unterminated tag is plain text.
      web_reply_bytes(&v, data.data() + tag, data.size() - tag);
      break;
    }
    // Skips the five characters of "<!--#". For <!--#include file="a.inc" --> the arguments are `
    // file="a.inc" --`, and only the first quoted value is read.
    const std::string body = data.substr(tag + 5, close - tag - 5);
    const std::string wholeTag = data.substr(tag, close - tag + 1);
    if (body.compare(0, 7, "include") == 0) {
      ssiInclude(c, path, body.substr(7), depth);
    } else if (body.compare(0, 4, "exec") == 0) {
      // Running shell commands named in served files is never allowed.
      std::string args = body.substr(4);
      web_reply_raw(&v, "Bad SSI #exec: [%s]: #exec is disabled", args.c_str());
    } else {
      web_reply_raw(&v, "%s: unknown SSI command: \"%s\"", path.c_str(), wholeTag.c_str());
    }
    pos = close + 1;
  }
}

// Path of the request in the file system, honouring "url_rewrites"; empty when there is none.
std::string resolvePath(const WebServer* s, const WebConnection& v) {
  std::string root = option(s, "document_root");
  bool haveRoot = hasOption(s, "document_root");
  for (const auto& p : splitPairs(option(s, "url_rewrites"))) {
    // "@host=dir" entries switch the root when the Host header, without its port, equals host
    // regardless of case; such entries never end the loop.
    if (!p.first.empty() && p.first[0] == '@') {
      const char* host = web_request_header(&v, "Host");
      if (host == nullptr) continue;
      std::string h = host;
      std::size_t colon = h.find(':');
      if (colon != std::string::npos) h.resize(colon);
      if (equalsNoCase(h, p.first.substr(1))) {
        root = p.second;
        haveRoot = true;
      }
      continue;
    }
    // The first other entry whose pattern matches the uri replaces the matched prefix and ignores
    // the root: "/img=/srv/pics" maps "/img/a.png" to "/srv/pics/a.png".
    int matched = web_match_pattern(p.first, v.uri);
    if (matched > 0) return p.second + v.uri.substr(static_cast<std::size_t>(matched));
  }
  // Without a document_root or a matching rewrite, nothing maps to disk, and serveFromRoot answers
  // 404 for anything but OPTIONS.
  if (!haveRoot) return std::string();
  return root + v.uri;
}

void serveFromRoot(WebConnectionState* c) {
  WebServer* s = c->server;
  WebConnection& v = c->view;
  std::string path = resolvePath(s, v);
  struct stat st;
  const bool exists = !path.empty() && ::stat(path.c_str(), &st) == 0;

  // OPTIONS is answered before the existence check, so it succeeds for any path.
  if (v.method == "OPTIONS") {
    web_reply_raw(&v,
                  "HTTP/1.1 200 OK\r\nAllow: GET, POST, HEAD, CONNECT, PUT, DELETE, OPTIONS, PROPFIND, MKCOL\r\n"
                  "DAV: 1\r\n\r\n");
    v.statusCode = 200;
    endRequest(c);
    return;
  }
  // Files ending in .htpasswd are hidden for every request, and hide_files_patterns adds more;
  // both answer as if the file were absent.
  if (!exists || web_match_pattern("**.htpasswd$", path) > 0 ||
      (hasOption(s, "hide_files_patterns") && web_match_pattern(option(s, "hide_files_patterns"), path) > 0)) {
    sendError(c, 404);
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    // A directory requested without a trailing slash is redirected to the same uri with the slash
    // added.
    if (v.uri.empty() || v.uri.back() != '/') {
      v.statusCode = 301;
      web_reply_raw(&v, "HTTP/1.1 301 Moved Permanently\r\nLocation: %s/\r\n\r\n", v.uri.c_str());
      endRequest(c);
      return;
    }
    bool found = false;
    std::size_t pos = 0;
    const std::string list = option(s, "index_files");
    // index_files is tried in order and the first regular file wins; with none found the request
    // gets 501, since directories are not listed.
    while (pos <= list.size() && !found) {
      std::size_t comma = list.find(',', pos);
      if (comma == std::string::npos) comma = list.size();
      std::string name = list.substr(pos, comma - pos);
      pos = comma + 1;
      if (name.empty()) continue;
      std::string candidate = path + (path.back() == '/' ? "" : "/") + name;
      struct stat ist;
      if (::stat(candidate.c_str(), &ist) == 0 && S_ISREG(ist.st_mode)) {
        path = candidate;
        st = ist;
        found = true;
      }
    }
    if (!found) {
      sendError(c, 501, "Directory listing is not supported");
      return;
    }
  }
  // Script files are refused with 501 rather than sent as they are.
  if (web_match_pattern("**.lp$", path) > 0 || web_match_pattern("**.cgi$|**.pl$|**.php$", path) > 0) {
    sendError(c, 501);
    return;
  }
  if (web_match_pattern(option(s, "ssi_pattern"), path) > 0) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
      sendError(c, 500, format("fopen(%s): %s", path.c_str(), std::strerror(errno)));
      return;
    }
    v.statusCode = 200;
    const std::string type = mimeType(s, path);
    // SSI output has no known length, so the reply is close-delimited; endpoint is still None, so
    // endRequest closes the connection.
    web_reply_raw(&v, "HTTP/1.1 %d OK\r\nContent-Type: %s\r\nConnection: close\r\n\r\n", 200, type.c_str());
    ssiProcess(c, path, f, 0);
    std::fclose(f);
    endRequest(c);
    return;
  }

  const long long size = static_cast<long long>(st.st_size);
  // The tag is the hex mtime, a dot and the decimal size: mtime 0x5f000000 and 1234 bytes give
  // "5f000000.1234" in quotes.
  const std::string etag = format("\"%lx.%lld\"", static_cast<unsigned long>(st.st_mtime), size);
  const char* inm = web_request_header(&v, "If-None-Match");
  const char* ims = web_request_header(&v, "If-Modified-Since");
  // Either header alone is enough for 304: an equal tag, compared without regard to case, or a
  // date not earlier than the file's mtime. An unparsable date yields 0.
  if ((inm != nullptr && equalsNoCase(inm, etag)) ||
      (ims != nullptr && web_parse_date(ims) >= st.st_mtime)) {
    sendError(c, 304);
    return;
  }
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    sendError(c, 404);
    return;
  }
  int status = 200;
  long long length = size;
  std::string rangeLine;
  const char* range = web_request_header(&v, "Range");
  long long first = 0, last = 0;
  // Accepts "bytes=N-" (n == 1) and "bytes=N-M" (n == 2); any other form, or M < N, is ignored and
  // the whole file is sent with 200.
  int n = range == nullptr ? 0 : std::sscanf(range, "bytes=%lld-%lld", &first, &last);
  if (n >= 1 && first >= 0 && (n == 1 || (last >= 0 && last >= first))) {
    // A start at or past the end is unsatisfiable: the reply is 416 with the full size in
    // Content-Range.
    if (first >= size) {
      // Nothing of the file lies in the range.
      std::fclose(f);
      const std::string body = format("%d %s\n", 416, web_status_text(416));
      v.statusCode = 416;
      web_reply_raw(&v, "HTTP/1.1 416 %s\r\nContent-Range: bytes */%lld\r\nContent-Length: %d\r\n"
                    "Content-Type: text/plain\r\n\r\n",
                    web_status_text(416), size, static_cast<int>(body.size()));
      web_reply_bytes(&v, body.data(), body.size());
      endRequest(c);
      return;
    }
    status = 206;
    // The end is clipped to the file: size 1000 with "bytes=900-1999" gives length 100 and "bytes
    // 900-999/1000".
    length = n == 2 ? std::min(last, size - 1) - first + 1 : size - first;
    rangeLine = format("Content-Range: bytes %lld-%lld/%lld\r\n", first, first + length - 1, size);
    std::fseek(f, static_cast<long>(first), SEEK_SET);
  }
  const std::string type = mimeType(s, path);
  const std::string now = gmtDate(s->clock());
  const std::string modified = gmtDate(st.st_mtime);
  v.statusCode = status;
  // Marks the connection as streaming: web_server_poll feeds it through sendFilePiece and stops
  // reading requests, and endRequest may keep the connection afterwards.
  c->endpoint = Endpoint::File;
  const bool keepAlive = web_keep_alive(&v);
  web_reply_raw(&v,
                "HTTP/1.1 %d %s\r\nDate: %s\r\nLast-Modified: %s\r\nEtag: %s\r\nContent-Type: %s\r\n"
                "Content-Length: %lld\r\nConnection: %s\r\nAccept-Ranges: bytes\r\n%s\r\n",
                status, status == 206 ? "Partial Content" : "OK", now.c_str(), modified.c_str(), etag.c_str(),
                type.c_str(), length, keepAlive ? "keep-alive" : "close", rangeLine.c_str());
  // HEAD sends the head only and closes the connection once it has gone out.
  if (v.method == "HEAD") {
    std::fclose(f);
    c->closeAfterSend = true;
    c->endpoint = Endpoint::None;
    endRequest(c);
    return;
  }
  // The connection now holds f; closeFile releases it when the request ends or the connection is
  // freed.
  c->file = f;
  c->fileRemaining = length;
}

// Appends the next piece of the file being served; ends the request when it is all out.
void sendFilePiece(WebConnectionState* c) {
  // A short read, at end of file or on an error, ends the request even with bytes still due.
  if (c->fileRemaining > 0 && c->file != nullptr) {
    char buf[kFilePiece];
    std::size_t want = static_cast<std::size_t>(std::min<long long>(c->fileRemaining, kFilePiece));
    std::size_t got = std::fread(buf, 1, want, c->file);
    web_reply_bytes(&c->view, buf, got);
    c->fileRemaining -= static_cast<long long>(got);
    if (got == want && c->fileRemaining > 0) return;
  }
  endRequest(c);
  // Pipelined requests already received are handled straight away.
  processRequests(c);
}

// Handles buffered requests one after another while nothing else owns the connection: no close is
// pending, no callback is deferred and no file is streaming.
void processRequests(WebConnectionState* c) {
  WebConnection& v = c->view;
  while (!c->closeNow && !c->closeAfterSend && !c->requestPending && c->endpoint == Endpoint::None &&
         !c->recvBuf.empty()) {
    if (!c->headParsed) {
      int n = web_parse_request(c->recvBuf.data(), c->recvBuf.size(), &v);
      // 0 means the head is incomplete; a negative result is the status to answer with, e.g. -413.
      if (n == 0) return;
      if (n < 0) {
        sendError(c, -n);
        return;
      }
      c->headParsed = true;
      c->headLength = static_cast<std::size_t>(n);
      const char* expect = web_request_header(&v, "Expect");
      // Clients that wait for 100 Continue get it before the body is needed.
      if (expect != nullptr && equalsNoCase(expect, "100-continue"))
        web_reply_raw(&v, "HTTP/1.1 100 Continue\r\n\r\n");
    }
    // Waits until the whole announced body is buffered.
    if (c->recvBuf.size() < c->headLength + v.contentLength) return;
    v.content = c->recvBuf.data() + c->headLength;
    // The callback owns the request while it runs, which web_keep_alive reports to it.
    c->endpoint = Endpoint::User;
    int answer = raise(c, WEB_REQUEST);
    // 1: the callback answered in full, and a chunked reply gets its closing zero chunk here. 0:
    // the request falls to serveFromRoot. Any other value defers it, and requestPending stays set
    // until endRequest runs for that request.
    if (answer == 1) {
      if (v.chunked) web_reply_raw(&v, "0\r\n\r\n");
      endRequest(c);
    } else if (answer == 0) {
      c->endpoint = Endpoint::None;
      serveFromRoot(c);
    } else {
      c->requestPending = true;
    }
  }
}

void freeConnection(WebConnectionState* c) {
  // WEB_CLOSE is raised while the connection state is still intact.
  raise(c, WEB_CLOSE);
  closeFile(c);
  if (c->fd >= 0) {
    // Read what the client still sent so that close() does not answer it with a reset that
    // could discard the reply we have just sent.
    ::shutdown(c->fd, SHUT_WR);
    char sink[4096];
    std::size_t drained = 0;
    ssize_t n;
    // Reads at most kDrainOnClose bytes, without blocking.
    while (drained < kDrainOnClose && (n = ::recv(c->fd, sink, sizeof sink, MSG_DONTWAIT)) > 0)
      drained += static_cast<std::size_t>(n);
    ::close(c->fd);
    c->fd = -1;
  }
}

// False when nothing more is waiting to be accepted.
bool acceptOne(WebServer* s, std::time_t now) {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  int fd = ::accept(s->listener, reinterpret_cast<sockaddr*>(&peer), &len);
  // EINTR and ECONNABORTED are worth another try; EAGAIN and other errors end this round of
  // accepting.
  if (fd < 0) return errno == EINTR || errno == ECONNABORTED;
  setNonBlockingCloexec(fd);
  const std::uint32_t ip = ntohl(peer.sin_addr.s_addr);
  // A refused peer is closed without a reply.
  if (hasOption(s, "access_control_list") && !aclAllows(option(s, "access_control_list"), ip)) {
    ::close(fd);
    return true;
  }
  auto c = std::make_unique<WebConnectionState>();
  c->server = s;
  c->fd = fd;
  c->lastIo = now;
  // The view points back to its state, so web_keep_alive can see the endpoint.
  c->view.state = c.get();
  c->view.frontEnd = s->frontEnd;
  char text[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  c->view.remoteIp = text;
  c->view.remotePort = ntohs(peer.sin_port);
  sockaddr_in local{};
  socklen_t llen = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) == 0) c->view.localPort = ntohs(local.sin_port);
  c->view.localIp = s->localIp.c_str();
  s->connections.push_back(std::move(c));
  return true;
}

bool transientError(int e) { return e == EINTR || e == EINPROGRESS || e == EAGAIN || e == EWOULDBLOCK; }

// Sends as much as the socket takes and keeps the rest. A connection marked closeAfterSend closes
// when the buffer empties, unless a file is still streaming.
void trySend(WebConnectionState* c, std::time_t now) {
  ssize_t n = ::send(c->fd, c->view.sendBuffer.data(), c->view.sendBuffer.size(), MSG_NOSIGNAL);
  if (n > 0) {
    c->view.sendBuffer.erase(0, static_cast<std::size_t>(n));
    c->lastIo = now;
    if (c->view.sendBuffer.empty() && c->closeAfterSend && c->endpoint != Endpoint::File) c->closeNow = true;
  } else if (n < 0 && !transientError(errno)) {
    // Transient errors keep the connection for the next round; any other error closes it.
    c->closeNow = true;
  }
}

void closeSocket(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Builds a connected loopback TCP pair through a listener on an ephemeral port, trying up to ten
// times. On failure ctl stays -1, and waking and polling skip it.
bool makeControlPair(int ctl[2]) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    int lst = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (lst < 0) continue;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    int a = -1, b = -1;
    if (::bind(lst, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(lst, 1) == 0 &&
        ::getsockname(lst, reinterpret_cast<sockaddr*>(&sa), &len) == 0 &&
        (a = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) >= 0 &&
        ::connect(a, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        (b = ::accept4(lst, nullptr, nullptr, SOCK_CLOEXEC)) >= 0) {
      ::close(lst);
      setNonBlockingCloexec(a);
      setNonBlockingCloexec(b);
      ctl[0] = a;
      ctl[1] = b;
      return true;
    }
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
    ::close(lst);
  }
  return false;
}

// Accepts "port" or "a.b.c.d:port", and %n must reach the end, so "80x" fails. Port 0 lets the
// kernel choose, and the stored option becomes the port it chose.
std::string openListener(WebServer* s, const std::string& value, std::string& newValue) {
  unsigned a = 0, b = 0, c = 0, d = 0, port = 0;
  int consumed = 0;
  std::uint32_t address = INADDR_ANY;
  if (std::sscanf(value.c_str(), "%u.%u.%u.%u:%u%n", &a, &b, &c, &d, &port, &consumed) == 5 &&
      static_cast<std::size_t>(consumed) == value.size()) {
    if (a > 255 || b > 255 || c > 255 || d > 255) return "Cannot bind to port";
    address = (a << 24) | (b << 16) | (c << 8) | d;
  } else if (std::sscanf(value.c_str(), "%u%n", &port, &consumed) != 1 ||
             static_cast<std::size_t>(consumed) != value.size()) {
    return "Cannot bind to port";
  }
  if (port > 65535) return "Cannot bind to port";
  // The previous listener is closed before the new one is tried.
  closeSocket(s->listener);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "Cannot bind to port";
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(address);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 128) != 0) {
    ::close(fd);
    return "Cannot bind to port";
  }
  setNonBlockingCloexec(fd);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  char text[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
  s->localIp = text;
  s->listener = fd;
  newValue = port == 0 ? std::to_string(ntohs(sa.sin_port)) : value;
  return std::string();
}

std::string runAsUser(const std::string& user) {
  struct passwd pw;
  struct passwd* result = nullptr;
  std::vector<char> buf(16384);
  if (getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &result) != 0 || result == nullptr)
    return "Unknown user";
  // The group is changed first, since after setuid the process may no longer change it.
  if (setgid(pw.pw_gid) != 0) return "setgid() failed";
  if (setuid(pw.pw_uid) != 0) return "setuid() failed";
  return std::string();
}

}  // namespace

// Ignoring SIGPIPE applies to the whole process; sends also pass MSG_NOSIGNAL.
WebServer* web_server_new(void* frontEnd, WebCallback callback) {
  ::signal(SIGPIPE, SIG_IGN);
  auto* s = new WebServer;
  s->frontEnd = frontEnd;
  s->callback = std::move(callback);
  s->clock = [] { return std::time(nullptr); };
  // Defaults are the index list and the SSI pattern; every other option stays unset until
  // web_server_option sets it.
  s->options["index_files"] = "index.html,index.htm,index.shtml,index.cgi,index.php,index.lp";
  s->options["ssi_pattern"] = "**.shtml$|**.shtm$";
  makeControlPair(s->ctl);
  return s;
}

// listening_port and run_as_user take effect at once, and their value is stored only when that
// succeeds; other options are simply stored.
std::string web_server_option(WebServer* s, const std::string& name, const std::string& value) {
  bool known = false;
  for (const char* n : kOptionNames)
    if (name == n) known = true;
  if (!known) return "No such option";
  std::string stored = value;
  if (name == "listening_port") {
    std::string err = openListener(s, value, stored);
    if (!err.empty()) return err;
  } else if (name == "run_as_user") {
    std::string err = runAsUser(value);
    if (!err.empty()) return err;
  }
  s->options[name] = stored;
  return std::string();
}

std::string web_server_get_option(WebServer* s, const std::string& name) { return option(s, name.c_str()); }

void web_server_set_clock(WebServer* s, std::function<std::time_t()> clock) { s->clock = std::move(clock); }
void web_server_set_idle_timeout(WebServer* s, int seconds) { s->idleSeconds = seconds; }

void web_server_wakeup(WebServer* s) {
  if (s->ctl[1] >= 0) {
    const char byte = 0;
    // Non-blocking: when the pair's buffer is full the byte is dropped, but bytes already queued
    // will wake poll anyway.
    ssize_t ignored = ::send(s->ctl[1], &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    (void)ignored;
  }
}

// One round: housekeeping on existing connections, removal of closed ones, one poll, then
// accepting, draining wake-up bytes, reading and sending. Returns the number of connections left.
int web_server_poll(WebServer* s, int milliseconds) {
  const std::time_t now = s->clock();
  for (auto& cp : s->connections) {
    WebConnectionState* c = cp.get();
    // A callback returning 1 on WEB_POLL asks for the connection to close once its reply is out.
    if (raise(c, WEB_POLL) == 1) c->closeAfterSend = true;
    if (c->endpoint == Endpoint::File && !c->closeNow) sendFilePiece(c);
    // With idleSeconds 30, a connection last active at 100 stays through a round at 130 and closes
    // in a round at 131.
    if (now - c->lastIo > s->idleSeconds) c->closeNow = true;
    if (c->closeAfterSend && c->view.sendBuffer.empty() && c->endpoint != Endpoint::File) c->closeNow = true;
  }
  for (auto it = s->connections.begin(); it != s->connections.end();) {
    if ((*it)->closeNow) {
      freeConnection(it->get());
      it = s->connections.erase(it);
    } else {
      ++it;
    }
  }

  std::vector<pollfd> fds;
  std::vector<WebConnectionState*> owners;
  fds.reserve(s->connections.size() + 2);
  // The listener and control socket come first, so connection entries start at index fixed.
  if (s->listener >= 0) fds.push_back({s->listener, POLLIN, 0});
  if (s->ctl[0] >= 0) fds.push_back({s->ctl[0], POLLIN, 0});
  const std::size_t fixed = fds.size();
  for (auto& cp : s->connections) {
    WebConnectionState* c = cp.get();
    short events = 0;
    // Reading stops while a file streams, while a callback holds a request, or while 256 KiB or
    // more waits to be sent.
    if (c->endpoint != Endpoint::File && !c->requestPending && c->view.sendBuffer.size() < kSendBacklogLimit)
      events |= POLLIN;
    if (!c->view.sendBuffer.empty()) events |= POLLOUT;
    fds.push_back({c->fd, events, 0});
    owners.push_back(c);
  }
  int ready = ::poll(fds.data(), fds.size(), milliseconds);
  // On timeout or a poll error, nothing else happens this round.
  if (ready <= 0) return static_cast<int>(s->connections.size());

  const std::time_t after = s->clock();
  std::size_t idx = 0;
  if (s->listener >= 0) {
    if (fds[idx].revents & POLLIN)
      for (int i = 0; i < 64 && acceptOne(s, after); ++i) {
      }
    ++idx;
  }
  if (s->ctl[0] >= 0) {
    if (fds[idx].revents & POLLIN) {
      char sink[64];
      // Wake-up bytes carry nothing; they are only drained.
      while (::recv(s->ctl[0], sink, sizeof sink, MSG_DONTWAIT) > 0) {
      }
    }
    ++idx;
  }
  for (std::size_t i = 0; i < owners.size(); ++i) {
    WebConnectionState* c = owners[i];
    const short rev = fds[fixed + i].revents;
    // Hang-ups and errors also go through recv, which then returns 0 or an error and marks the
    // connection for closing.
    if (rev & (POLLIN | POLLHUP | POLLERR)) {
      char buf[kReceivePiece];
      ssize_t n = ::recv(c->fd, buf, sizeof buf, 0);
      if (n > 0) {
        c->recvBuf.append(buf, static_cast<std::size_t>(n));
        c->lastIo = after;
        processRequests(c);
      } else if (n == 0 || !transientError(errno)) {
        c->closeNow = true;
      }
    }
    // A reply made just now goes out at once rather than one poll round later.
    if ((rev & (POLLOUT | POLLIN)) && !c->closeNow && !c->view.sendBuffer.empty()) trySend(c, after);
  }
  for (auto it = s->connections.begin(); it != s->connections.end();) {
    if ((*it)->closeNow) {
      freeConnection(it->get());
      it = s->connections.erase(it);
    } else {
      ++it;
    }
  }
  return static_cast<int>(s->connections.size());
}

void web_server_free(WebServer* s) {
  if (s == nullptr) return;
  // One last round with no wait sends whatever the ready sockets take before everything is closed.
  web_server_poll(s, 0);
  closeSocket(s->listener);
  closeSocket(s->ctl[0]);
  closeSocket(s->ctl[1]);
  // Each remaining connection still sees WEB_CLOSE.
  for (auto& c : s->connections) freeConnection(c.get());
  s->connections.clear();
  delete s;
}

// ---- reply writing ----

void web_reply_bytes(WebConnection* conn, const void* bytes, std::size_t length) {
  if (length > 0) conn->sendBuffer.append(static_cast<const char*>(bytes), length);
}

void web_reply_status(WebConnection* conn, int code) {
  // Nothing is written when statusCode is already set.
  if (conn->statusCode != 0) return;
  conn->statusCode = code;
  web_reply_raw(conn, "HTTP/1.1 %d %s\r\n", code, web_status_text(code));
}

void web_reply_header(WebConnection* conn, const std::string& name, const std::string& value) {
  // A header without a status line gets a 200 line first.
  if (conn->statusCode == 0) web_reply_status(conn, 200);
  // An announced length makes later web_reply_chunk calls write the body plainly.
  if (equalsNoCase(name, "Content-Length")) conn->lengthAnnounced = true;
  conn->sendBuffer += name;
  conn->sendBuffer += ": ";
  conn->sendBuffer += value;
  conn->sendBuffer += "\r\n";
}

void web_reply_chunk(WebConnection* conn, const void* bytes, std::size_t length) {
  // The first chunk ends the head. HTTP/1.1 without Content-Length switches to chunked encoding,
  // and HTTP/1.0 to a body ended by closing, which web_keep_alive then refuses to keep.
  if (!conn->bodyStarted) {
    if (conn->statusCode == 0) web_reply_status(conn, 200);
    if (!conn->lengthAnnounced) {
      if (conn->httpVersion == "1.1") {
        web_reply_header(conn, "Transfer-Encoding", "chunked");
        conn->chunked = true;
      } else {
        conn->closeDelimited = true;
      }
    }
    conn->sendBuffer += "\r\n";
    conn->bodyStarted = true;
  }
  if (!conn->chunked) {
    web_reply_bytes(conn, bytes, length);
    return;
  }
  if (length == 0) return;  // a zero-size chunk would end the body
  char head[32];
  // Chunk sizes are hex: 26 bytes go out as "1A\r\n", the data and "\r\n".
  std::snprintf(head, sizeof head, "%zX\r\n", length);
  conn->sendBuffer += head;
  web_reply_bytes(conn, bytes, length);
  conn->sendBuffer += "\r\n";
}

void web_reply_chunkf(WebConnection* conn, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = vformat(fmt, ap);
  va_end(ap);
  web_reply_chunk(conn, text.data(), text.size());
}

void web_reply_raw(WebConnection* conn, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = vformat(fmt, ap);
  va_end(ap);
  // No status or header bookkeeping; the caller writes exact HTTP.
  conn->sendBuffer += text;
}

const char* web_request_header(const WebConnection* conn, const std::string& name) {
  // Returns the first header whose name matches without regard to case.
  for (int i = 0; i < conn->headerCount; ++i)
    if (equalsNoCase(conn->headers[i].name, name)) return conn->headers[i].value.c_str();
  return nullptr;
}

bool web_keep_alive(const WebConnection* conn) {
  // The checks run in order. A close-delimited body forbids reuse; only GET or a callback's reply
  // may keep the connection; an explicit Connection header decides; otherwise HTTP/1.1 keeps it
  // and 1.0 closes it.
  if (conn->closeDelimited) return false;
  const bool user = conn->state != nullptr && conn->state->endpoint == Endpoint::User;
  if (conn->method != "GET" && !user) return false;
  const char* connection = web_request_header(conn, "Connection");
  if (connection != nullptr) return equalsNoCase(connection, "keep-alive");
  return conn->httpVersion == "1.1";
}

const char* web_status_text(int code) {
  switch (code) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 423: return "Locked";
    case 501: return "Not Implemented";
    // Any unlisted code, 500 included, reads "Server Error".
    default: return "Server Error";
  }
}

std::time_t web_parse_date(const std::string& text) {
  char month[4] = {0};
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  const char* s = text.c_str();
  // Four layouts are tried; "Sun, 06 Nov 1994 08:49:37 GMT" matches the third. Month names must
  // match case exactly.
  if (std::sscanf(s, "%d/%3s/%d %d:%d:%d", &day, month, &year, &hour, &minute, &second) != 6 &&
      std::sscanf(s, "%d %3s %d %d:%d:%d", &day, month, &year, &hour, &minute, &second) != 6 &&
      std::sscanf(s, "%*3s, %d %3s %d %d:%d:%d", &day, month, &year, &hour, &minute, &second) != 6 &&
      std::sscanf(s, "%d-%3s-%d %d:%d:%d", &day, month, &year, &hour, &minute, &second) != 6)
    return 0;
  int m = -1;
  for (int i = 0; i < 12; ++i)
    if (std::strcmp(month, kMonths[i]) == 0) m = i;
  // 0 means unparsable; years up to 1970 are refused too.
  if (m < 0 || year <= 1970) return 0;
  if (day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 60) return 0;
  const long long days = daysFromCivil(year, static_cast<unsigned>(m + 1), static_cast<unsigned>(day));
  // For example, "Fri, 01 Jan 1971 00:00:00 GMT" gives 365 days, which is 31536000.
  return static_cast<std::time_t>(days * 86400LL + hour * 3600LL + minute * 60LL + second);
}

int web_match_pattern(const std::string& pattern, const std::string& text) {
  return PatternMatcher(pattern, text).match();
}

// Parses one request head from the front of data into conn. Returns the head's length, 0 while the
// head is incomplete, or a negated status (-400, -413, -505).
int web_parse_request(const char* data, std::size_t length, WebConnection* conn) {
  // Find the end of the head and refuse control bytes on the way.
  std::size_t headEnd = 0;
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned char ch = static_cast<unsigned char>(data[i]);
    // Control bytes other than CR and LF are refused anywhere in the head; bytes from 0x80 up
    // pass.
    if (ch < 0x80 && ch != '\r' && ch != '\n' && (ch < 0x20 || ch == 0x7f)) return -400;
    if (ch == '\n') {
      // The head ends at an empty line, either "\n\n" or "\n\r\n".
      if (i + 1 < length && data[i + 1] == '\n') {
        headEnd = i + 2;
        break;
      }
      if (i + 2 < length && data[i + 1] == '\r' && data[i + 2] == '\n') {
        headEnd = i + 3;
        break;
      }
    }
  }
  // An incomplete head already longer than the limit can never fit, so 413 is returned without
  // waiting.
  if (headEnd == 0) return length > kWebMaxRequestHead ? -413 : 0;
  if (headEnd > kWebMaxRequestHead) return -413;

  WebConnection& v = *conn;
  resetRequest(v);
  std::vector<std::string> lines;
  {
    std::size_t pos = 0;
    while (pos < headEnd) {
      std::size_t nl = pos;
      while (nl < headEnd && data[nl] != '\n') ++nl;
      std::size_t end = nl;
      if (end > pos && data[end - 1] == '\r') --end;
      lines.emplace_back(data + pos, end - pos);
      pos = nl + 1;
    }
  }
  if (lines.empty()) return -400;
  // Request line: method, uri and version separated by spaces.
  const std::string& first = lines[0];
  std::vector<std::string> parts;
  std::size_t p = 0;
  while (p < first.size()) {
    while (p < first.size() && first[p] == ' ') ++p;
    if (p >= first.size()) break;
    std::size_t e = first.find(' ', p);
    if (e == std::string::npos) e = first.size();
    parts.push_back(first.substr(p, e - p));
    p = e;
  }
  // Requires exactly three space-separated parts, a known method and a version starting "HTTP/".
  if (parts.size() != 3 || !isMethod(parts[0]) || parts[2].compare(0, 5, "HTTP/") != 0) return -400;
  v.method = parts[0];
  v.httpVersion = parts[2].substr(5);

  bool lengthSeen = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.empty()) break;
    // Headers beyond kWebMaxHeaders are dropped without notice.
    if (v.headerCount >= kWebMaxHeaders) continue;
    // The name ends at the first colon or space, and the value starts after the run of both: "Host
    // : x" gives "Host" and "x".
    std::size_t nameEnd = line.find_first_of(": ");
    if (nameEnd == std::string::npos) nameEnd = line.size();
    std::size_t valueStart = line.find_first_not_of(": ", nameEnd);
    if (valueStart == std::string::npos) valueStart = line.size();
    WebHeader& h = v.headers[v.headerCount++];
    h.name = line.substr(0, nameEnd);
    h.value = line.substr(valueStart);
    if (equalsNoCase(h.name, "Content-Length")) {
      std::string value = h.value;
      while (!value.empty() && value.back() == ' ') value.pop_back();
      if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) return -400;
      // Compare as text length first so that a huge number cannot overflow.
      if (value.size() > 9 || std::stoul(value) > kWebMaxRequestBody) return -413;
      const std::size_t announced = std::stoul(value);
      // Repeated Content-Length headers must agree.
      if (lengthSeen && announced != v.contentLength) return -400;
      v.contentLength = announced;
      lengthSeen = true;
    }
  }

  std::string raw = parts[1];
  std::size_t q = raw.find('?');
  if (q != std::string::npos) {
    v.hasQueryString = true;
    v.queryString = raw.substr(q + 1);
    raw.resize(q);
  }
  std::string decoded;
  decoded.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // Invalid escapes stay as written; "%41" becomes "A".
    if (raw[i] == '%' && i + 2 < raw.size() && hexValue(raw[i + 1]) >= 0 && hexValue(raw[i + 2]) >= 0) {
      decoded += static_cast<char>(hexValue(raw[i + 1]) * 16 + hexValue(raw[i + 2]));
      i += 2;
    } else {
      decoded += raw[i];
    }
  }
  // A decoded control byte would end up in reply headers (Location) and file names.
  for (char ch : decoded) {
    const unsigned char u = static_cast<unsigned char>(ch);
    if (u < 0x20 || u == 0x7f) return -400;
  }
  // Cleaned after decoding, so an encoded "/%2e%2e/x" also ends up as "/x".
  v.uri = cleanUri(decoded);
  // "*" stands alone; any other uri must start with "/".
  if (v.uri != "*" && (v.uri.empty() || v.uri[0] != '/')) return -400;
  // The version is checked last, so a malformed uri gets 400 even with an unsupported version.
  if (v.httpVersion != "1.0" && v.httpVersion != "1.1") return -505;
  return static_cast<int>(headEnd);
}

}  // namespace ovx
