// Feed bases, factory, display names and the FeedManager.
#include "feeds/feed_manager.h"

#include <algorithm>
#include <ctime>
#include <random>
#include <stdexcept>
#include <system_error>

#include <boost/system/system_error.hpp>

#include "feeds/feed_sessions.h"
#include "shell/log.h"

namespace ovx {

namespace {

// The engine sits behind a shared_ptr so every copy of the returned function draws from one
// sequence instead of repeating it.
std::function<unsigned()> defaultRandom() {
  auto engine = std::make_shared<std::mt19937>(std::random_device{}());
  return [engine] { return static_cast<unsigned>((*engine)()); };
}

const char* formatWord(int format) {
  switch (format) {
    case FORMAT_SBS: return "SBS";
    case FORMAT_OVX: return "OVX";
    case FORMAT_PP: return "PP";
    default: return "";
  }
}

}  // namespace

FeedClock systemFeedClock() {
  return [] { return static_cast<std::uint32_t>(std::time(nullptr)); };
}

// Doubles the delay up to 600, adds -10 to +9, and never goes below 10: 10 with random 3 gives 13,
// 400 gives 590 to 609, and 3 with random 0 gives -4, raised to 10.
int nextReconnectDelay(int delay, unsigned random) {
  int next = std::min(2 * delay, 600);
  next += static_cast<int>(random % 20) - 10;
  return next < 10 ? 10 : next;
}

// E.g. a named FEED_IN_CONNECT in SBS format to host h, port 3000, id x gives
// "inConnectId(SBS:h:3000:x)"; an unknown format leaves the word empty.
std::string feedDisplayName(const FeedSpec& spec) {
  std::string name;
  std::string fields;
  const std::string port = std::to_string(spec.port);
  switch (spec.kind) {
    case FEED_IN_CONNECT:
      name = spec.named ? "inConnectId(" : "inConnect(";
      fields = ":" + spec.host + ":" + port + (spec.named ? ":" + spec.id : std::string());
      break;
    case FEED_IN_SERVER:
      name = spec.named ? "inServerId(" : "inServer(";
      fields = ":" + port + (spec.named ? ":" + spec.id : std::string());
      break;
    case FEED_IN_SERVER_UDP:
      name = "inServerUdp(";
      fields = ":" + port;
      break;
    case FEED_OUT_CONNECT:
      name = "outConnect(";
      fields = ":" + spec.host + ":" + port;
      break;
    case FEED_OUT_SERVER:
      name = "outServer(";
      fields = ":" + port;
      break;
    case FEED_OUT_CONNECT_UDP:
      name = "outConnectUdp(";
      fields = ":" + spec.host + ":" + port;
      break;
  }
  return name + formatWord(spec.format) + fields + ")";
}

BaseInputFeed::BaseInputFeed(const FeedSpec& spec, std::shared_ptr<boost::asio::io_context> io)
    : named_(spec.named),
      id_(spec.id),
      displayName_(feedDisplayName(spec)),
      dataType_(spec.format),
      host_(spec.host),
      port_(spec.port),
      io_(*io),
      clock_(systemFeedClock()),
      random_(defaultRandom()) {}

BaseInputFeed::~BaseInputFeed() = default;

// A boost system_error from start() is rethrown as std::runtime_error; running_ is set only after
// start() returns, so a failed start can be retried by a later call.
void BaseInputFeed::ensureStarted() {
  if (running_) return;
  try {
    start();
  } catch (const boost::system::system_error& e) {
    throw std::runtime_error(e.what());
  }
  running_ = true;
}

BaseOutputFeed::BaseOutputFeed(std::string displayName, int dataType)
    : displayName_(std::move(displayName)), dataType_(dataType), random_(defaultRandom()) {}

BaseOutputFeed::~BaseOutputFeed() = default;

// Only the three input kinds are built here; an output kind throws.
std::shared_ptr<BaseInputFeed> createInputFeed(const FeedSpec& spec, std::shared_ptr<boost::asio::io_context> io) {
  if (!io) throw std::runtime_error("no boost::asio::io_service provided");
  switch (spec.kind) {
    case FEED_IN_CONNECT: return std::make_shared<TcpInputClientFeed>(spec, std::move(io));
    case FEED_IN_SERVER: return std::make_shared<TcpInputServerFeed>(spec, std::move(io));
    case FEED_IN_SERVER_UDP: return std::make_shared<UdpInputServerFeed>(spec, std::move(io));
    default: throw std::runtime_error("attempt to create output feed");
  }
}

std::shared_ptr<BaseOutputFeed> createOutputFeed(const FeedSpec& spec, std::shared_ptr<boost::asio::io_context> io) {
  if (!io) throw std::runtime_error("no boost::asio::io_service provided");
  switch (spec.kind) {
    case FEED_OUT_CONNECT: return std::make_shared<TcpOutputClientFeed>(spec, std::move(io));
    case FEED_OUT_SERVER: return std::make_shared<TcpOutputServerFeed>(spec, std::move(io));
    case FEED_OUT_CONNECT_UDP: return std::make_shared<UdpOutputClientFeed>(spec, std::move(io));
    default: throw std::runtime_error("attempt to create input feed");
  }
}

FeedManager::FeedManager(std::shared_ptr<boost::asio::io_context> io, MessageDispatcher* dispatcher)
    : io_(std::move(io)), dispatcher_(dispatcher), clock_(systemFeedClock()) {}

FeedManager::~FeedManager() = default;

void FeedManager::addFeed(const FeedSpec& spec) {
  // Relies on the input kinds coming first in the FEED_ enumeration, up to FEED_IN_SERVER_UDP.
  if (spec.kind <= FEED_IN_SERVER_UDP) {
    auto feed = createInputFeed(spec, io_);
    feed->setDispatcher(dispatcher_);
    addInputFeed(std::move(feed));
  } else {
    addOutputFeed(createOutputFeed(spec, io_));
  }
}

void FeedManager::addInputFeed(std::shared_ptr<BaseInputFeed> feed) {
  // The manager's clock replaces the system clock that the feed's constructor set; output feeds
  // receive only the timings.
  feed->setTimings(timings_);
  feed->setClock(clock_);
  inputs_.push_back(std::move(feed));
}

void FeedManager::addOutputFeed(std::shared_ptr<BaseOutputFeed> feed) {
  feed->setTimings(timings_);
  std::lock_guard<std::mutex> lock(outputsLock_);
  outputs_.push_back(std::move(feed));
}

void FeedManager::startAll() {
  // A feed that fails to start is logged and skipped; the rest still start.
  for (auto& feed : inputs_) {
    try {
      feed->ensureStarted();
    } catch (const std::exception& e) {
      logError(feed->displayName() + " unable to start " + e.what());
    }
  }
  // Iterates a copy taken under the lock, so start() runs without holding outputsLock_ and
  // messageToOutputs is not blocked meanwhile.
  for (auto& feed : outputFeeds()) {
    if (feed->running()) continue;
    feed->setRunning(true);
    try {
      feed->start();
    } catch (const std::exception& e) {
      // A feed that never started must not be handed messages.
      feed->setRunning(false);
      logError(feed->displayName() + " unable to start " + e.what());
    }
  }
}

void FeedManager::stopAll() {
  for (auto& feed : inputs_) {
    // Only running feeds are stopped; all feeds, stopped or not, are then dropped from both lists.
    if (!feed->running()) continue;
    feed->stop();
    feed->setRunning(false);
  }
  for (auto& feed : outputFeeds()) {
    if (!feed->running()) continue;
    feed->stop();
    feed->setRunning(false);
  }
  inputs_.clear();
  std::lock_guard<std::mutex> lock(outputsLock_);
  outputs_.clear();
}

void FeedManager::messageToOutputs(const Message& m) {
  // The lock is held through every message() call, so a feed's message() must not add an output
  // feed, which would lock the same std::mutex again.
  std::lock_guard<std::mutex> lock(outputsLock_);
  for (auto& feed : outputs_)
    if (feed->running()) feed->message(m);
}

// Returns a copy; inputs_ has no lock of its own.
std::vector<std::shared_ptr<BaseInputFeed>> FeedManager::inputFeeds() const { return inputs_; }

std::vector<std::shared_ptr<BaseOutputFeed>> FeedManager::outputFeeds() const {
  std::lock_guard<std::mutex> lock(outputsLock_);
  return outputs_;
}

}  // namespace ovx
