// The concrete feed and session classes. Included by the feed sources and by tests that need
// to look inside a feed (queue sizes, sessions); users go through feed_manager.h.
#pragma once

#include <array>
#include <deque>
#include <map>
#include <set>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "feeds/feed_formats.h"
#include "feeds/feed_manager.h"

namespace ovx {

using boost::asio::ip::tcp;
using boost::asio::ip::udp;

// SO_KEEPALIVE with 3 probes, 30 s idle and 5 s apart, so a dead peer is noticed in ~45 s.
void setTcpKeepAlive(tcp::socket& socket);
// Raises std::runtime_error for a port that would wrap around when narrowed to 16 bits.
std::uint16_t checkedPort(int port);
// "address:port", the address in brackets when it is IPv6.
std::string endpointText(const boost::asio::ip::address& address, std::uint16_t port);

class BaseInputSession : public std::enable_shared_from_this<BaseInputSession> {
 public:
  BaseInputSession(std::string name, MessageDispatcher* dispatcher, int dataType, bool named, std::string id,
                   FeedClock clock);
  virtual ~BaseInputSession();
  BaseInputSession(const BaseInputSession&) = delete;
  BaseInputSession& operator=(const BaseInputSession&) = delete;

  virtual void start() = 0;
  virtual void close() = 0;

  bool running() const { return running_; }
  void setRunning(bool v) { running_ = v; }
  const std::string& name() const { return name_; }
  const FeedLineParser& parser() const { return parser_; }

  // Parses one received chunk and dispatches its messages with one reading of the clock.
  void consume(const char* data, std::size_t length);

 protected:
  // Framing is the data type; the source id is the feed's ID when named, else this name.
  void configureParser();

  bool running_ = false;
  std::string name_;
  MessageDispatcher* dispatcher_;
  int dataType_;
  bool named_;
  std::string id_;
  FeedClock clock_;
  FeedLineParser parser_;
  std::vector<Message> parsed_;
};

// The read loop shared by the client and the server connections of TCP input feeds.
class TcpInputSession : public BaseInputSession {
 public:
  TcpInputSession(tcp::socket socket, std::string name, MessageDispatcher* dispatcher, int dataType, bool named,
                  std::string id, FeedClock clock);
  void start() override;
  void close() override;
  tcp::socket& socket() { return socket_; }

 private:
  void doRead();

  tcp::socket socket_;
  std::array<char, 1024> buffer_;
  bool closed_ = false;
};

class TcpInputClientSession : public TcpInputSession {
 public:
  using TcpInputSession::TcpInputSession;
};

class TcpInputServerSession : public TcpInputSession {
 public:
  using TcpInputSession::TcpInputSession;
};

class UdpInputServerSession : public BaseInputSession {
 public:
  using BaseInputSession::BaseInputSession;
  void start() override;
  void close() override;
  std::uint32_t lastSeen = 0;
};

// One outgoing TCP connection. Dispatching threads encode and queue; the I/O thread writes.
// The queue is bounded: a peer that stops reading is dropped instead of eating the memory.
class BaseOutputSession : public std::enable_shared_from_this<BaseOutputSession> {
 public:
  BaseOutputSession(tcp::socket socket, std::string name, int dataType, std::size_t queueLimit);
  virtual ~BaseOutputSession();
  BaseOutputSession(const BaseOutputSession&) = delete;
  BaseOutputSession& operator=(const BaseOutputSession&) = delete;

  virtual void start();
  virtual void close();
  virtual void message(const Message& m);

  bool running() const { return running_; }
  void setRunning(bool v) { running_ = v; }
  const std::string& name() const { return name_; }
  tcp::socket& socket() { return socket_; }
  void setName(std::string name) { name_ = std::move(name); }

  // Bytes queued or being written, and the most there ever were.
  std::size_t queuedBytes() const;
  std::size_t peakQueuedBytes() const;

 private:
  void doWrite();
  void watchPeer();
  void closeWith(const char* suffix);

  std::atomic<bool> running_{false};
  std::string name_;
  int dataType_;
  tcp::socket socket_;
  std::size_t limit_;
  std::array<char, 256> discard_;

  mutable std::mutex queueMutex_;
  std::deque<std::string> pending_;
  std::string inflight_;
  std::size_t queued_ = 0;
  std::size_t peak_ = 0;
  bool writing_ = false;
  bool overflow_ = false;
  bool closed_ = false;
};

class TcpOutputClientSession : public BaseOutputSession {
 public:
  using BaseOutputSession::BaseOutputSession;
};

class TcpOutputServerSession : public BaseOutputSession {
 public:
  using BaseOutputSession::BaseOutputSession;
};

// The resolve / connect / back-off cycle of the two TCP client feeds.
class TcpClientCycle {
 public:
  virtual ~TcpClientCycle();
  int reconnectDelay() const { return reconnectDelay_; }

 protected:
  // The output client words some of its lines differently from the input client.
  TcpClientCycle(boost::asio::io_context& io, bool outputTexts);

  // Copies what the cycle needs from the feed and begins it.
  void beginCycle(const std::string& name, const std::string& host, std::uint16_t port, const FeedTimings& timings,
                  std::function<unsigned()> random);
  void cancelCycle();

  // A new session for the next attempt; the cycle connects its socket.
  virtual tcp::socket& newSessionSocket() = 0;
  virtual void connected() = 0;
  virtual bool cycleRunning() const = 0;
  virtual std::shared_ptr<void> keepAlive() = 0;

 private:
  void resolve();
  void connect(const tcp::endpoint& endpoint);
  void scheduleReconnect();
  template <class Handler>
  void armTimer(std::chrono::milliseconds wait, Handler handler);

  bool output_;
  std::string cName_;
  std::string cHost_;
  std::uint16_t cPort_ = 0;
  FeedTimings cTimings_;
  std::function<unsigned()> cRandom_;
  int reconnectDelay_ = kInitialReconnectDelay;
  tcp::resolver resolver_;
  boost::asio::steady_timer timer_;
  // Handlers of an attempt or timer that has been superseded do nothing.
  unsigned attempt_ = 0;
  unsigned timerArm_ = 0;
};

class TcpInputClientFeed : public BaseInputFeed, public TcpClientCycle {
 public:
  TcpInputClientFeed(const FeedSpec& spec, std::shared_ptr<boost::asio::io_context> io);
  void start() override;
  void stop() override;
  std::shared_ptr<TcpInputClientSession> session() const { return session_; }

 private:
  tcp::socket& newSessionSocket() override;
  void connected() override;
  bool cycleRunning() const override { return running_; }
  std::shared_ptr<void> keepAlive() override { return shared_from_this(); }

  std::shared_ptr<TcpInputClientSession> session_;
};

class TcpInputServerFeed : public BaseInputFeed {
 public:
  TcpInputServerFeed(const FeedSpec& spec, std::shared_ptr<boost::asio::io_context> io);
  void start() override;
  void stop() override;
  std::uint16_t localPort() const;

 private:
  void doAccept();

  tcp::acceptor acceptor_;
  std::set<std::shared_ptr<TcpInputServerSession>> sessions_;
};

class UdpInputServerFeed : public BaseInputFeed {
 public:
  UdpInputServerFeed(const FeedSpec& spec, std::shared_ptr<boost::asio::io_context> io);
  void start() override;
  void stop() override;
  std::size_t sessionCount() const { return sessions_.size(); }

 private:
  void doReceive();
  void armCleanTimer();

  udp::socket socket_;
  std::array<char, 4096> datagram_;
  udp::endpoint sender_;
  std::map<udp::endpoint, std::shared_ptr<UdpInputServerSession>> sessions_;
  boost::asio::steady_timer cleanTimer_;
};

class TcpOutputClientFeed : public BaseOutputFeed, public TcpClientCycle {
 public:
  TcpOutputClientFeed(const FeedSpec& spec, std::shared_ptr<boost::asio::io_context> io);
  void start() override;
  void stop() override;
  void message(const Message& m) override;
  std::shared_ptr<TcpOutputClientSession> session() const;

 private:
  tcp::socket& newSessionSocket() override;
  void connected() override;
  bool cycleRunning() const override { return running_; }
  std::shared_ptr<void> keepAlive() override { return shared_from_this(); }

  boost::asio::io_context& io_;
  std::string host_;
  int port_;
  mutable std::mutex sessionMutex_;
  std::shared_ptr<TcpOutputClientSession> session_;
  std::atomic<bool> connectedOnce_{false};
};

class TcpOutputServerFeed : public BaseOutputFeed {
 public:
  TcpOutputServerFeed(const FeedSpec& spec, std::shared_ptr<boost::asio::io_context> io);
  void start() override;
  void stop() override;
  void message(const Message& m) override;
  std::uint16_t localPort() const;
  std::vector<std::shared_ptr<TcpOutputServerSession>> sessions() const;

 private:
  void doAccept();

  boost::asio::io_context& io_;
  int port_;
  tcp::acceptor acceptor_;
  mutable std::mutex sessionsMutex_;
  std::set<std::shared_ptr<TcpOutputServerSession>> sessions_;
};

class UdpOutputClientFeed : public BaseOutputFeed {
 public:
  UdpOutputClientFeed(const FeedSpec& spec, std::shared_ptr<boost::asio::io_context> io);
  void start() override;
  void stop() override;
  void message(const Message& m) override;
  bool resolved() const { return resolved_; }

 private:
  void resolve();
  void retryLater();

  boost::asio::io_context& io_;
  std::string host_;
  int port_;
  udp::resolver resolver_;
  std::atomic<bool> resolved_{false};
  udp::endpoint destination_;
  udp::socket socket_;
  boost::asio::steady_timer timer_;
  unsigned attempt_ = 0;
  // Datagrams handed to the I/O thread and not yet sent, bounded like the TCP queues.
  std::atomic<std::size_t> pendingBytes_{0};
};

}  // namespace ovx
