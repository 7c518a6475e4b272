// Helpers of the feed tests: an I/O thread, a thread-safe log capture, free ports, polling.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>

#include "shell/log.h"

namespace ovx::test {

// Runs an io_context on its own thread, as the main thread does in production.
class IoThread {
 public:
  IoThread() : io_(std::make_shared<boost::asio::io_context>()), guard_(io_->get_executor()) {
    thread_ = std::thread([this] { io_->run(); });
  }
  ~IoThread() { stop(); }
  void stop() {
    if (!thread_.joinable()) return;
    guard_.reset();
    io_->stop();
    thread_.join();
  }
  const std::shared_ptr<boost::asio::io_context>& io() const { return io_; }

  // Runs fn on the I/O thread and waits for it; feed objects are only touched there.
  template <class Fn>
  auto run(Fn fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    boost::asio::post(*io_, [&task] { task(); });
    return result.get();
  }

 private:
  std::shared_ptr<boost::asio::io_context> io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// Collects log lines written from any thread.
class LogCapture {
 public:
  LogCapture() : stream_(&buf_) {
    setLogConsole(true);
    setLogLevel(LOG_DEBUG);
    previous_ = setLogStream(&stream_);
  }
  ~LogCapture() {
    setLogStream(previous_);
    setLogConsole(false);
  }
  std::string text() const { return buf_.text(); }
  bool contains(const std::string& s) const { return text().find(s) != std::string::npos; }
  int count(const std::string& s) const {
    const std::string t = text();
    int n = 0;
    for (auto pos = t.find(s); pos != std::string::npos; pos = t.find(s, pos + 1)) ++n;
    return n;
  }

 private:
  class Buf : public std::streambuf {
   public:
    std::string text() const {
      std::lock_guard<std::mutex> lock(mutex_);
      return text_;
    }

   protected:
    int overflow(int c) override {
      if (c == EOF) return 0;
      std::lock_guard<std::mutex> lock(mutex_);
      text_ += static_cast<char>(c);
      return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      std::lock_guard<std::mutex> lock(mutex_);
      text_.append(s, static_cast<std::size_t>(n));
      return n;
    }

   private:
    mutable std::mutex mutex_;
    std::string text_;
  };
  Buf buf_;
  std::ostream stream_;
  std::ostream* previous_ = nullptr;
};

// A port nobody listens on right now (the kernel's pick for an ephemeral bind).
inline int freeTcpPort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint().port();
}

inline int freeUdpPort() {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket s(io, {boost::asio::ip::address_v4::loopback(), 0});
  return s.local_endpoint().port();
}

// Polls pred until it holds or the (generous) deadline passes.
inline bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

}  // namespace ovx::test
