// Duplicate suppression, filters, numbering and fan-out of every message; the daily log.
#include "dispatch/message_dispatcher.h"

#include <iostream>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "enrichment/aircraft_info.h"
#include "enrichment/dictionaries.h"
#include "output/file_dumper.h"
#include "feeds/feed_manager.h"
#include "output/file_dumper.h"
#include "storage/aircraft_cache.h"

namespace ovx {

namespace {

// Callers pass only 15 and 13, so the right shift by 32 - r stays within 1..31.
inline std::uint32_t rotl32(std::uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

// The 32-bit MurmurHash3 mixing step of Boost's hash_combine.
inline void combine(std::uint32_t& h, std::uint32_t v) {
  std::uint32_t k = v * 0xCC9E2D51u;
  k = rotl32(k, 15);
  k *= 0x1B873593u;
  h ^= k;
  h = rotl32(h, 13);
  h = h * 5u + 0xE6546B64u;
}

inline void combineBytes(std::uint32_t& h, const std::string& s) {
  for (unsigned char c : s) combine(h, c);
}

}  // namespace

MessageDispatcher::MessageDispatcher(std::shared_ptr<HttpClientSync> client)
    : utcClock_([] { return boost::posix_time::microsec_clock::universal_time(); }),
      vrsDb_(std::move(client), this) {}

MessageDispatcher::~MessageDispatcher() { vrsDb_.stop(); }

void MessageDispatcher::setDictionaries(const AcarsAircraftPrimaryDict* primary,
                                        const AcarsAircraftSecondaryDict* secondary, const AcarsMlDict* labels,
                                        const AcarsAirlinesDict* airlines) {
  primary_ = primary;
  secondary_ = secondary;
  labels_ = labels;
  airlines_ = airlines;
}

// Folds the three single-character fields first, then every byte of the five strings, in a fixed
// order starting from 0. The timestamp and id are not included, so the same block received twice,
// or on two frequencies, gives the same hash.
std::uint32_t MessageDispatcher::contentHash(const Message& m) {
  std::uint32_t h = 0;
  combine(h, m.mode);
  combine(h, m.ack);
  combine(h, m.blockid);
  combineBytes(h, m.addr);
  combineBytes(h, m.label);
  combineBytes(h, m.msgno);
  combineBytes(h, m.flightid);
  combineBytes(h, m.text);
  return h;
}

// A message counts as a duplicate only when its hash was already recorded in the same second. A
// later second records the new time and lets it through: seen at 100, again at 100 is dropped,
// again at 101 passes and is stored as 101. At most every 3 s, entries older than 3 s are purged.
bool MessageDispatcher::isDuplicate(std::uint32_t now, const Message& m) {
  std::lock_guard<std::mutex> lock(duplicateLock_);
  if (now - lastPurge_ > 2) {
    for (auto it = seen_.begin(); it != seen_.end();) {
      if (now - it->second > 3) it = seen_.erase(it);
      else ++it;
    }
    lastPurge_ = now;
  }
  const std::uint32_t h = contentHash(m);
  auto it = seen_.find(h);
  if (it != seen_.end()) {
    if (it->second == now) return true;
    it->second = now;
  } else {
    seen_.emplace(h, now);
  }
  return false;
}

bool MessageDispatcher::filtered(const Message& m) const {
  // With noUplink_ set, a message is dropped when its mode is past 'Z', its block id is past '9',
  // or its stx is 0x03.
  if (noUplink_ && (m.mode > 'Z' || m.blockid > '9' || m.stx == 0x03)) return true;
  if (noEmpty_ && m.text.empty()) return true;
  if (noSq_ && m.label == "SQ") return true;
  return false;
}

void MessageDispatcher::dispatch(std::uint32_t now, const Message& message) {
  // The duplicate check runs before the filters, so a filtered message still records its hash and
  // time.
  if (isDuplicate(now, message)) return;
  if (filtered(message)) return;

  Message copy(message);
  copy.timestamp = now;
  // Ids are taken only by accepted messages. Relaxed order is enough because only uniqueness of
  // the number matters.
  copy.id = nextId_.fetch_add(1, std::memory_order_relaxed);

  // The delivery stage gets its own heap copy, because its worker later attaches the Virtual Radar
  // Server record to it.
  vrsDb_.push(std::make_shared<Message>(copy));
  if (infoCache_) infoCache_->enqueue(copy);
  if (feeds_) feeds_->messageToOutputs(copy);
}

void MessageDispatcher::deliver(const std::shared_ptr<Message>& m) {
  if (aircraftCache_) aircraftCache_->addMessage(m);
  if (fileDumper_ && fileDumper_->running() && fileDumper_->output()->running()) fileDumper_->output()->message(*m);
  std::lock_guard<std::mutex> lock(mainLock_);
  // Dropping the oldest entry when 100 are held, before the push, keeps the list at 100 or fewer.
  if (recent_.size() > 99) recent_.pop_back();
  recent_.push_front(*m);

  // Rendering and writeLog run under the main lock, which also serialises use of logStream_.
  const std::string text = renderText(*m, primary_, secondary_, labels_, airlines_);
  if (logEnabled_) writeLog(text);
  if (consoleEnabled_) {
    std::ostream& out = consoleStream_ ? *consoleStream_ : std::cout;
    out << text;
    out.flush();
  }
}

void MessageDispatcher::setLogFile(const std::string& path) {
  // The CSV files name their days the same way.
  logPath_ = splitFilePath(path);
  logEnabled_ = true;
}

std::string MessageDispatcher::logFileNameAt(const boost::posix_time::ptime& utc) const {
  return datedFileName(logPath_, utc, ".log");
}

void MessageDispatcher::writeLog(const std::string& text) {
  if (!logEnabled_) return;
  const boost::posix_time::ptime now = utcClock_();
  // A default-constructed date is not-a-date-time, so the first write always opens a file. Opening
  // truncates, so reopening on the same UTC day empties that day's file.
  if (now.date() != logDate_) {
    const std::string fileName = logFileNameAt(now);
    if (logStream_.is_open()) logStream_.close();
    logStream_.open(fileName, std::ios::out | std::ios::trunc);
    if (logStream_.is_open()) {
      // Resets error flags the stream may still carry from the previous file.
      logStream_.clear();
      std::cerr << "Open log file " << fileName << std::endl;
      logDate_ = now.date();
      logFileName_ = fileName;
    } else {
      std::cerr << "Error open log file " << fileName << std::endl;
      // A failed open switches logging off for good; only setLogFile switches it on again.
      logEnabled_ = false;
      return;
    }
  }
  logStream_ << text;
  logStream_.flush();
}

}  // namespace ovx
