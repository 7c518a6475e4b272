// A small blocking HTTP client over a real loopback socket, and a scratch directory, for the
// engine and front-end tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace ovx::testing {

// Holds one parsed reply. When the server stops sending before the reply is complete, the fields
// filled so far are kept and `closed` is set, so tests can inspect a partial reply.
struct HttpReply {
  int status = 0;
  std::string statusLine;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string head;                            // the raw header block
  std::string body;                            // de-chunked when chunked
  bool closed = false;                         // the server closed before a full reply

  bool has(const std::string& name) const { return headers.count(name) > 0; }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class TestClient {
 public:
  // The timeouts apply to every later send and recv, so a server that never answers makes `fill`
  // fail after `timeoutSeconds` rather than block the test. A failed connect is only recorded in
  // `connected_`; the descriptor is still kept and closed by the destructor.
  explicit TestClient(unsigned port, int timeoutSeconds = 10) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{timeoutSeconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~TestClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  // Loops because one send may take only part of the data. MSG_NOSIGNAL turns a write to a closed
  // peer into a false return instead of a SIGPIPE that would end the test process.
  bool send(const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Reads one reply. expectBody = false for HEAD requests.
  HttpReply read(bool expectBody = true) {
    HttpReply r;
    std::size_t end;
    // `buf_` can already hold bytes of a following reply from an earlier read, so the search runs
    // before any new data is read.
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) {
        r.closed = true;
        return r;
      }
    }
    // The head keeps the status line and every header line, each with its CRLF, but not the blank
    // line; erasing `end + 4` drops that blank line from the buffer too.
    r.head = buf_.substr(0, end + 2);
    buf_.erase(0, end + 4);
    std::size_t lineEnd = r.head.find("\r\n");
    r.statusLine = r.head.substr(0, lineEnd);
    // The status code starts at column 9: "HTTP/1.1 404 Not Found" gives atoi("404 Not Found") =
    // 404. The length check makes sure all three digits are present.
    if (r.statusLine.size() >= 12) r.status = std::atoi(r.statusLine.c_str() + 9);
    std::size_t pos = lineEnd + 2;
    // Every header line still ends in CRLF because the head kept its final CRLF, so `find` here
    // does not return npos.
    while (pos < r.head.size()) {
      std::size_t e = r.head.find("\r\n", pos);
      std::string line = r.head.substr(pos, e - pos);
      pos = e + 2;
      std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::size_t v = line.find_first_not_of(' ', colon + 1);
      // Leading spaces in the value are skipped. A repeated header name keeps only its last value.
      r.headers[name] = v == std::string::npos ? std::string() : line.substr(v);
    }
    // These statuses are read as head only, whatever their headers say. Any body bytes stay in
    // `buf_` and come first in the next read.
    if (!expectBody || r.status == 304 || r.status == 100 || r.status == 301) return r;
    if (r.header("transfer-encoding") == "chunked") {
      for (;;) {
        std::size_t e;
        while ((e = buf_.find("\r\n")) == std::string::npos)
          if (!fill()) {
            r.closed = true;
            return r;
          }
        // The chunk size is hex and parsing stops at the first non-hex character, so "1a;ext"
        // gives 26. The wait is for size + 2 bytes so that the CRLF after the chunk data is also
        // buffered.
        std::size_t size = std::strtoul(buf_.substr(0, e).c_str(), nullptr, 16);
        buf_.erase(0, e + 2);
        while (buf_.size() < size + 2)
          if (!fill()) {
            r.closed = true;
            return r;
          }
        r.body += buf_.substr(0, size);
        buf_.erase(0, size + 2);
        // The zero-size last chunk ends the body after its CRLF has been consumed.
        if (size == 0) break;
      }
    } else if (r.has("content-length")) {
      std::size_t size = std::strtoul(r.header("content-length").c_str(), nullptr, 10);
      while (buf_.size() < size)
        if (!fill()) {
          r.closed = true;
          return r;
        }
      r.body = buf_.substr(0, size);
      buf_.erase(0, size);
    } else {
      // With neither chunked encoding nor a length, the body is everything up to the close or the
      // receive timeout.
      while (fill()) {
      }
      r.body = buf_;
      buf_.clear();
    }
    return r;
  }

  // True when the server closes the connection with nothing more sent.
  bool waitClosed() {
    char c;
    ssize_t n = ::recv(fd_, &c, 1, 0);
    if (n > 0) buf_ += c;
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

  // Whatever arrives until the server closes (or the timeout).
  std::string readToEnd() {
    while (fill()) {
    }
    std::string all = buf_;
    buf_.clear();
    return all;
  }

  const std::string& pending() const { return buf_; }

 private:
  // Returns false on orderly close, on error and on timeout alike.
  bool fill() {
    char tmp[4096];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

// One round trip on a fresh connection.
inline HttpReply fetch(unsigned port, const std::string& request, bool expectBody = true) {
  // The send result is not checked; a failed connect or send shows up as a reply with `closed`
  // set.
  TestClient c(port);
  c.send(request);
  return c.read(expectBody);
}

class ScratchDir {
 public:
  ScratchDir() {
    char tmpl[] = "/tmp/ovx_web_test_XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~ScratchDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing.
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  // Parent directories are created for nested names, so "a/b.txt" also creates the directory `a`.
  // The full path is returned.
  std::string write(const std::string& name, const std::string& content) const {
    std::string full = path_ + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    std::ofstream(full, std::ios::binary) << content;
    return full;
  }

 private:
  std::string path_;
};

}  // namespace ovx::testing
