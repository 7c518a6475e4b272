// The aircraft cache and its expiry sweep.
#include "storage/aircraft_cache.h"

#include <ctime>

#include <boost/asio/error.hpp>

#include "enrichment/aircraft_info.h"
#include "shell/log.h"
#include "storage/memory_db.h"

namespace ovx {

namespace {

// Adds `value` under `key` as a new child, even when the key is already present, so the order of
// the append calls is the order of the JSON members.
void append(boost::property_tree::ptree& obj, const char* key, const std::string& value) {
  obj.push_back(std::make_pair(key, boost::property_tree::ptree(value)));
}

}  // namespace

AircraftCache::AircraftCache(boost::asio::io_context& io, std::chrono::milliseconds sweepPeriod)
    : timer_(io),
      sweepPeriod_(sweepPeriod),
      store_(std::make_shared<MemoryDB>()),
      clock_([] { return static_cast<std::uint32_t>(std::time(nullptr)); }) {
  // The timer is armed before the store opens, so the first sweep runs one `sweepPeriod_` after
  // construction (300 s by default). The default clock reads wall-clock seconds through
  // `std::time`.
  armTimer();
  store_->open();
}

AircraftCache::~AircraftCache() {
  // Cancelling makes a pending wait finish with `operation_aborted`, which `removeOutdatedEntries`
  // returns on at once.
  timer_.cancel();
  store_->close();
}

void AircraftCache::armTimer() {
  timer_.expires_after(sweepPeriod_);
  timer_.async_wait([this](const boost::system::error_code& ec) { removeOutdatedEntries(ec); });
}

void AircraftCache::setInfoCache(std::shared_ptr<AircraftInfoCache> cache) {
  std::lock_guard<std::mutex> lock(mutex_);
  infoCache_ = std::move(cache);
}

void AircraftCache::setClock(Clock clock) {
  std::lock_guard<std::mutex> lock(mutex_);
  clock_ = std::move(clock);
}

void AircraftCache::addMessage(const std::shared_ptr<Message>& m) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The store receives every message. Only messages that are not `G2A` create or update a record
  // below, keyed by the sender's address.
  store_->addMessage(m);
  if (m->direction == G2A) return;
  auto it = records_.find(m->addr);
  if (it != records_.end()) {
    // The latest message's time, even when it is older than an earlier one.
    it->second.last_seen = m->timestamp;
    it->second.last_freq = m->freq;
    ++it->second.msgs;
    return;
  }
  AircraftRecord r;
  r.first_seen = r.last_seen = m->timestamp;
  r.regno = m->addr;
  r.last_freq = m->freq;
  r.msgs = 1;
  records_.emplace(m->addr, std::move(r));
  // `count_` counts records created and is lowered by the sweep, so `total()` can answer without
  // walking the map.
  ++count_;
}

void AircraftCache::removeOutdatedEntries(const boost::system::error_code& error) {
  // A cancelled wait may complete after the cache is gone (destruction cancels the timer), so
  // that case must not touch any member.
  if (error == boost::asio::error::operation_aborted) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (error) {
    logError("AircraftCache::removeOutdatedEntries(): timer error " + error.message());
    return;
  }
  // Erasing through the iterator that `erase` returns keeps the walk valid while records are
  // removed.
  for (auto it = records_.begin(); it != records_.end();) {
    // Unsigned on purpose: a first_seen in the future wraps to a huge age and is removed.
    const std::uint32_t age = clock_() - it->second.first_seen;
    // `<=` keeps a record that is exactly 12 hours old. For example, with now = 100000, first_seen
    // 56800 gives an age of 43200 and the record stays; first_seen 56799 gives 43201 and it goes.
    if (age <= kMaxAgeSeconds) {
      ++it;
      continue;
    }
    store_->removeAircraft(it->first);
    // Taken after the store's mutex is released again (lock order cache -> store -> info).
    if (infoCache_) infoCache_->erase(it->first);
    it = records_.erase(it);
    --count_;
  }
  // The next sweep starts one full period after this one ends, not on a fixed beat.
  armTimer();
}

// Runs with `mutex_` already held by both callers. Numbers are written as strings, and the
// enrichment fields are merged in only when the info cache has an entry for the registration.
boost::property_tree::ptree AircraftCache::recordJson(const AircraftRecord& r) const {
  boost::property_tree::ptree obj;
  if (!r.regno.empty()) append(obj, "regno", r.regno);
  append(obj, "first_seen", std::to_string(r.first_seen));
  append(obj, "last_seen", std::to_string(r.last_seen));
  append(obj, "last_freq", std::to_string(r.last_freq));
  append(obj, "msgs", std::to_string(r.msgs));
  AircraftInfo info;
  if (infoCache_ && infoCache_->get(r.regno, info)) AircraftInfoCache::toJson(info, obj);
  return obj;
}

boost::property_tree::ptree AircraftCache::getAircraftsList(int offset, int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The page order comes from the store (newest `Aircrafts.timestamp` first), and the record
  // contents come from `records_`.
  const std::vector<std::string> addrs = store_->getAircraftsList(offset, count);
  boost::property_tree::ptree list;
  for (const std::string& addr : addrs) {
    auto it = records_.find(addr);
    if (it == records_.end()) {
      logError("AircraftCache::getAircraftsList(): regno in DB but not in cache");
      continue;
    }
    list.push_back(std::make_pair("", recordJson(it->second)));
  }
  return list;
}

boost::property_tree::ptree AircraftCache::getAllAircrafts() {
  std::lock_guard<std::mutex> lock(mutex_);
  boost::property_tree::ptree list;
  for (const auto& entry : records_) list.push_back(std::make_pair("", recordJson(entry.second)));
  return list;
}

std::uint32_t AircraftCache::total() {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

}  // namespace ovx
