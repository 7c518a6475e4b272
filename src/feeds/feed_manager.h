// Network feeds: the input and output feed bases, their factory and the FeedManager that owns
// them. Every socket and timer runs on the one I/O service of the main thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "message/message.h"
#include "shell/options.h"

namespace ovx {

class MessageDispatcher;

// Whole seconds since 1970 (UTC); injectable so tests can move time on.
using FeedClock = std::function<std::uint32_t()>;
FeedClock systemFeedClock();

// Waits and limits of the feeds. Tests shorten them; the defaults are the production values.
struct FeedTimings {
  // Length of one "second" of the reconnect back-off and of the UDP retry wait.
  std::chrono::milliseconds second{1000};
  std::chrono::milliseconds resolveTimeout{5000};
  std::chrono::milliseconds connectTimeout{10000};
  std::chrono::milliseconds udpResolveTimeout{15000};
  std::chrono::milliseconds udpCleanInterval{5000};
  // Bytes an output connection may hold unsent before it is dropped.
  std::size_t writeQueueLimit = 1u << 20;
};

// Seconds an input UDP sender may stay silent before its session goes.
constexpr std::uint32_t kUdpSessionExpiry = 121;
constexpr int kInitialReconnectDelay = 10;

// The wait after `delay`: doubled up to 600, plus (random mod 20) - 10, never below 10.
int nextReconnectDelay(int delay, unsigned random);

// "inConnect(SBS:host:5555)" and the like: the opening by kind, the format word and fields.
std::string feedDisplayName(const FeedSpec& spec);

class BaseInputFeed : public std::enable_shared_from_this<BaseInputFeed> {
 public:
  BaseInputFeed(const FeedSpec& spec, std::shared_ptr<boost::asio::io_context> io);
  virtual ~BaseInputFeed();
  BaseInputFeed(const BaseInputFeed&) = delete;
  BaseInputFeed& operator=(const BaseInputFeed&) = delete;

  virtual void start() = 0;
  virtual void stop() = 0;

  // Starts the feed unless it runs; socket failures leave as std::runtime_error.
  void ensureStarted();

  bool running() const { return running_; }
  void setRunning(bool v) { running_ = v; }
  const std::string& displayName() const { return displayName_; }
  int dataType() const { return dataType_; }
  bool named() const { return named_; }
  const std::string& id() const { return id_; }

  void setDispatcher(MessageDispatcher* d) { dispatcher_ = d; }
  void setTimings(const FeedTimings& t) { timings_ = t; }
  void setClock(FeedClock clock) { clock_ = std::move(clock); }
  void setRandom(std::function<unsigned()> random) { random_ = std::move(random); }

 protected:
  std::atomic<bool> running_{false};
  bool named_;
  std::string id_;
  std::string displayName_;
  MessageDispatcher* dispatcher_ = nullptr;
  int dataType_;
  std::string host_;
  int port_;
  // A plain reference: the I/O service holds the feed through its pending handlers, and
  // the shell keeps the service alive longer than any feed.
  boost::asio::io_context& io_;
  FeedTimings timings_;
  FeedClock clock_;
  std::function<unsigned()> random_;
};

class BaseOutputFeed : public std::enable_shared_from_this<BaseOutputFeed> {
 public:
  BaseOutputFeed(std::string displayName, int dataType);
  virtual ~BaseOutputFeed();
  BaseOutputFeed(const BaseOutputFeed&) = delete;
  BaseOutputFeed& operator=(const BaseOutputFeed&) = delete;

  virtual void start() = 0;
  virtual void stop() = 0;
  // Called on a dispatching thread under the manager's output lock: encode and queue only.
  virtual void message(const Message& m) = 0;

  // The dispatcher's "active" flag.
  bool running() const { return running_; }
  void setRunning(bool v) { running_ = v; }
  const std::string& displayName() const { return displayName_; }
  int dataType() const { return dataType_; }
  void setDataType(int t) { dataType_ = t; }

  void setTimings(const FeedTimings& t) { timings_ = t; }
  void setRandom(std::function<unsigned()> random) { random_ = std::move(random); }

 protected:
  std::string displayName_;
  std::atomic<bool> running_{false};
  std::atomic<int> dataType_;
  FeedTimings timings_;
  std::function<unsigned()> random_;
};

// Kinds 0 to 2; throws std::runtime_error for an output kind or a missing I/O service.
std::shared_ptr<BaseInputFeed> createInputFeed(const FeedSpec& spec, std::shared_ptr<boost::asio::io_context> io);
// Kinds 3 to 5; throws std::runtime_error for an input kind or a missing I/O service.
std::shared_ptr<BaseOutputFeed> createOutputFeed(const FeedSpec& spec, std::shared_ptr<boost::asio::io_context> io);

class FeedManager {
 public:
  FeedManager(std::shared_ptr<boost::asio::io_context> io, MessageDispatcher* dispatcher);
  ~FeedManager();
  FeedManager(const FeedManager&) = delete;
  FeedManager& operator=(const FeedManager&) = delete;

  // Builds the feed of `spec` (inputs get the dispatcher) and adds it; nothing starts yet.
  void addFeed(const FeedSpec& spec);
  void addInputFeed(std::shared_ptr<BaseInputFeed> feed);
  void addOutputFeed(std::shared_ptr<BaseOutputFeed> feed);

  // Starts every input feed, then every output feed not yet running. A feed that cannot
  // start is logged as "<name> unable to start <reason>" and stays stopped; the others go on.
  void startAll();
  // Stops the running inputs, then the running outputs, and forgets all feeds.
  void stopAll();

  // The dispatcher's fan-out: every active output feed, in order, under the output lock.
  void messageToOutputs(const Message& m);

  // Applied to the feeds added afterwards.
  void setTimings(const FeedTimings& t) { timings_ = t; }
  void setClock(FeedClock clock) { clock_ = std::move(clock); }

  std::vector<std::shared_ptr<BaseInputFeed>> inputFeeds() const;
  std::vector<std::shared_ptr<BaseOutputFeed>> outputFeeds() const;

 private:
  std::shared_ptr<boost::asio::io_context> io_;
  MessageDispatcher* dispatcher_;
  std::vector<std::shared_ptr<BaseInputFeed>> inputs_;
  std::vector<std::shared_ptr<BaseOutputFeed>> outputs_;
  mutable std::mutex outputsLock_;
  FeedTimings timings_;
  FeedClock clock_;
};

}  // namespace ovx
