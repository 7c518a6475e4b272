// The six commands of the JSON API at "/json", and the cache of airport-information replies.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "web/http_server.h"

namespace ovx {

class AircraftCache;
class HttpClientSync;
class MessageDispatcher;

// Live message polling: the dispatcher's recent list, oldest first, after a (timestamp, id) pair.
class CommandGetMessages : public BaseJsonCommand {
 public:
  explicit CommandGetMessages(MessageDispatcher* dispatcher) : dispatcher_(dispatcher) {}
  void execute(const HttpRequestPtr& request, const JsonTree& requestTree, JsonTree& reply) override;
  const std::string name() const override { return "getMessages"; }

 private:
  MessageDispatcher* dispatcher_;
};

// The configured channel frequencies in Hz, in command-line order.
class CommandGetFreq : public BaseJsonCommand {
 public:
  explicit CommandGetFreq(std::vector<std::uint32_t> freqs) : freqs_(std::move(freqs)) {}
  void execute(const HttpRequestPtr& request, const JsonTree& requestTree, JsonTree& reply) override;
  const std::string name() const override { return "getFreq"; }

 private:
  std::vector<std::uint32_t> freqs_;
};

// The stored messages of one aircraft after a timestamp.
class AircraftMessagesCommand : public BaseJsonCommand {
 public:
  explicit AircraftMessagesCommand(std::shared_ptr<AircraftCache> cache) : cache_(std::move(cache)) {}
  void execute(const HttpRequestPtr& request, const JsonTree& requestTree, JsonTree& reply) override;
  const std::string name() const override { return "getAircraftMessages"; }

 private:
  std::shared_ptr<AircraftCache> cache_;
};

// The aircraft list ("list", optionally paged) or the aircraft count ("total").
class AircraftsCommand : public BaseJsonCommand {
 public:
  explicit AircraftsCommand(std::shared_ptr<AircraftCache> cache) : cache_(std::move(cache)) {}
  void execute(const HttpRequestPtr& request, const JsonTree& requestTree, JsonTree& reply) override;
  const std::string name() const override { return "getAircrafts"; }

 private:
  std::shared_ptr<AircraftCache> cache_;
};

// Airport-information replies by airport code, each kept 6 hours after it was stored or last read.
class ProxyCache {
 public:
  using Clock = std::function<std::uint32_t()>;  // seconds since 1970
  static constexpr std::uint32_t kLifetime = 21600;

  explicit ProxyCache(Clock clock = nullptr);

  // Empty when absent. A hit on a valid, non-empty entry extends its life from now.
  std::string get(const std::string& key);
  void put(const std::string& key, const std::string& text);
  std::size_t size();

 private:
  struct Entry {
    std::string text;
    std::uint32_t stamp = 0;
    std::uint32_t lifetime = 0;
    bool valid = false;
  };
  // Called with the mutex held.
  void purgeIfDue(std::uint32_t now);

  std::map<std::string, std::shared_ptr<Entry>> entries_;
  std::mutex mutex_;
  std::uint32_t lastPurge_ = 0;
  Clock clock_;
};

// Airports known offline, from the airport file of the datasets directory: one airport a line,
// "ICAO<TAB>IATA<TAB>name<TAB>location<TAB>country".
class AirportTable {
 public:
  struct Airport {
    std::string icao, iata, name, location, country;
  };
  // Missing file: an empty table. Malformed lines are skipped.
  bool load(const std::string& path);
  void add(const Airport& airport) { airports_[airport.icao] = airport; }
  const Airport* find(const std::string& icao) const;
  std::size_t size() const { return airports_.size(); }

 private:
  std::map<std::string, Airport> airports_;
};

// Airport information for the web page, from the airport-information service when its address
// is configured, otherwise from the local airport table. Sends its reply itself.
class CommandScrapeInfo : public BaseJsonCommand {
 public:
  CommandScrapeInfo(std::shared_ptr<HttpClientSync> client, std::shared_ptr<ProxyCache> cache,
                    std::string serviceUrl, std::shared_ptr<const AirportTable> airports = nullptr);
  void execute(const HttpRequestPtr& request, const JsonTree& requestTree, JsonTree& reply) override;
  const std::string name() const override { return "getInfo"; }
  bool sendsOwnReply() const override { return true; }

 private:
  // The reply text for a valid code, empty when nothing is known.
  std::string lookUp(const std::string& code);

  std::shared_ptr<HttpClientSync> client_;
  std::shared_ptr<ProxyCache> cache_;
  std::string serviceUrl_;
  std::shared_ptr<const AirportTable> airports_;
};

// The page's configuration: Virtual Radar Server and picture addresses, and the version.
class CommandGetConfig : public BaseJsonCommand {
 public:
  CommandGetConfig(std::string vrsUrl, std::string picturesUrl, std::string localPicturesUrl)
      : vrsUrl_(std::move(vrsUrl)), picturesUrl_(std::move(picturesUrl)), localPicturesUrl_(std::move(localPicturesUrl)) {}
  void execute(const HttpRequestPtr& request, const JsonTree& requestTree, JsonTree& reply) override;
  const std::string name() const override { return "getConfig"; }

 private:
  std::string vrsUrl_, picturesUrl_, localPicturesUrl_;
};

// Start-up registration, in the order the page's commands are registered: getMessages, getFreq,
// getAircraftMessages, getAircrafts and getInfo (the latter asks the airport-information service
// at airportUrl, or, when that is empty, the local airport table read from airportFile).
void registerDataCommands(HttpServer& server, MessageDispatcher* dispatcher, const std::vector<std::uint32_t>& freqs,
                          const std::shared_ptr<AircraftCache>& cache, const std::string& airportUrl,
                          const std::string& airportFile);
// getConfig, registered once the picture directories are known.
void registerConfigCommand(HttpServer& server, const std::string& vrsUrl, const std::string& picturesUrl);

}  // namespace ovx
