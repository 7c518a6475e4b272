// Per-aircraft summary of air-to-ground traffic, owner of the message store, and the periodic
// expiry of aircraft first heard more than 12 hours ago.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/system/error_code.hpp>

#include "message/message.h"

namespace ovx {

class MemoryDB;
class AircraftInfoCache;
class AcarsMlDict;

struct AircraftRecord {
  std::uint32_t first_seen = 0;
  std::uint32_t last_seen = 0;
  std::string regno;
  std::uint32_t last_freq = 0;
  std::uint32_t msgs = 0;
};

class AircraftCache {
 public:
  // Seconds since 1970; read once per record during a sweep.
  using Clock = std::function<std::uint32_t()>;

  static constexpr std::uint32_t kMaxAgeSeconds = 43200;

  // Arms the expiry timer on `io` and opens the store; SqlException from the store leaves here.
  explicit AircraftCache(boost::asio::io_context& io,
                         std::chrono::milliseconds sweepPeriod = std::chrono::seconds(300));
  ~AircraftCache();
  AircraftCache(const AircraftCache&) = delete;
  AircraftCache& operator=(const AircraftCache&) = delete;

  // Stores the message and, for air-to-ground traffic, creates or updates its address's record.
  void addMessage(const std::shared_ptr<Message>& m);
  // The timer's handler: removes records (with their stored messages and information) whose
  // first_seen is more than 12 hours before now, then re-arms the timer.
  void removeOutdatedEntries(const boost::system::error_code& error);

  // One page of records as a JSON array, newest-created first; throws what the store throws.
  boost::property_tree::ptree getAircraftsList(int offset, int count);
  // Every record, in no particular order.
  boost::property_tree::ptree getAllAircrafts();
  std::uint32_t total();

  std::shared_ptr<MemoryDB> store() const { return store_; }
  const AcarsMlDict* labelDict() const { return labels_; }

  // Start-up wiring, done once before messages flow.
  void setInfoCache(std::shared_ptr<AircraftInfoCache> cache);
  void setLabelDict(const AcarsMlDict* labels) { labels_ = labels; }
  void setClock(Clock clock);

 private:
  void armTimer();
  boost::property_tree::ptree recordJson(const AircraftRecord& r) const;

  std::mutex mutex_;
  std::unordered_map<std::string, AircraftRecord> records_;
  std::shared_ptr<AircraftInfoCache> infoCache_;
  boost::asio::steady_timer timer_;
  std::chrono::milliseconds sweepPeriod_;
  std::shared_ptr<MemoryDB> store_;
  const AcarsMlDict* labels_ = nullptr;
  std::uint32_t count_ = 0;
  Clock clock_;
};

}  // namespace ovx
