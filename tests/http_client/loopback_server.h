// A scripted TCP server on 127.0.0.1 for tests of HTTP clients: records each request and
// answers it the way the test says (reply, stall, trickle, close).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ovx {
namespace testing_support {

class LoopbackServer {
 public:
  // Called on the server thread with the accepted socket and the request head as received.
  using Handler = std::function<void(LoopbackServer& server, int fd, const std::string& request)>;

  explicit LoopbackServer(Handler handler, int backlog = 16) : handler_(std::move(handler)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listenFd_ < 0) throw std::runtime_error("socket() failed");
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, backlog) != 0)
      throw std::runtime_error("bind/listen failed");
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (handler_) thread_ = std::thread([this] { run(); });
  }

  ~LoopbackServer() {
    stopping_ = true;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      cond_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    ::close(listenFd_);
  }

  int port() const { return port_; }
  std::string url(const std::string& rest = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + rest;
  }

  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  std::size_t requestCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.size();
  }

  // For handlers: block until the server is being destroyed (a stalled peer).
  void waitForShutdown() {
    std::unique_lock<std::mutex> lock(mutex_);
    cond_.wait(lock, [this] { return stopping_.load(); });
  }
  // For handlers: sleep, but wake early when the server is being destroyed.
  bool sleepFor(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(mutex_);
    return !cond_.wait_for(lock, d, [this] { return stopping_.load(); });
  }

  static void sendAll(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
      const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;  // the client went away
      sent += static_cast<std::size_t>(n);
    }
  }

 private:
  void run() {
    while (!stopping_) {
      pollfd p{listenFd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept(listenFd_, nullptr, nullptr);
      if (fd < 0) continue;
      const std::string request = readHead(fd);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
      }
      handler_(*this, fd, request);
      ::close(fd);
    }
  }

  std::string readHead(int fd) {
    std::string head;
    char buf[4096];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (head.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline && !stopping_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    return head;
  }

  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<std::string> requests_;
};

// A complete reply with the given status line and body, and the connection closed after it.
inline LoopbackServer::Handler replyWith(const std::string& statusLine, const std::string& body,
                                         const std::string& headers = "Content-Type: text/plain\r\n") {
  return [=](LoopbackServer&, int fd, const std::string&) {
    LoopbackServer::sendAll(fd, statusLine + "\r\n" + headers + "\r\n" + body);
  };
}

}  // namespace testing_support
}  // namespace ovx
