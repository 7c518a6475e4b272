// The one entry point of every message: duplicate suppression, filters, numbering, fan-out to
// the consumers, and the delivery stage that feeds store, files, recent list, log and console.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <fstream>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <unordered_map>

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "message/message.h"
#include "output/file_dumper.h"

namespace ovx {

class MessageDispatcher;
class HttpClientSync;
class FeedManager;
class AircraftInfoCache;
class AircraftCache;
class FileDumper;
class AcarsAircraftPrimaryDict;
class AcarsAircraftSecondaryDict;
class AcarsMlDict;
class AcarsAirlinesDict;

using UtcClock = std::function<boost::posix_time::ptime()>;
using SecondsClock = std::function<std::uint32_t()>;

// Delivery stage: a queue and one worker thread between dispatch and deliver. On its way
// through, a message gets the Virtual Radar Server record of its registration, when known.
class VrsDb {
 public:
  VrsDb(std::shared_ptr<HttpClientSync> client, MessageDispatcher* dispatcher);
  ~VrsDb();
  VrsDb(const VrsDb&) = delete;
  VrsDb& operator=(const VrsDb&) = delete;

  void start();
  // Stops and joins the worker; messages still queued are dropped.
  void stop();
  void push(std::shared_ptr<Message> m);

  // Full aircraft-list URL; empty means no Virtual Radar Server.
  void setUrl(const std::string& url) { url_ = url; }
  const std::string& url() const { return url_; }
  void setClock(SecondsClock clock) { clock_ = std::move(clock); }

  // One worker step on the calling thread: takes the first queued message, attaches its
  // record and delivers it. Returns false when the queue was empty.
  bool processOne();

  // Fetches and parses the aircraft list when the last success is more than 9 s old.
  void refreshIfDue(std::uint32_t now);
  // Replaces the aircraft list with the "acList" of a reply body; false when unparseable.
  bool parseAircraftList(const std::string& body);
  const std::map<std::string, std::shared_ptr<VrsAircraft>>& aircraftList() const { return aircraft_; }

 private:
  void run();

  std::deque<std::shared_ptr<Message>> queue_;
  std::mutex queueMutex_;
  std::condition_variable queueCond_;
  std::thread worker_;
  std::atomic<bool> stop_{false};
  std::map<std::string, std::shared_ptr<VrsAircraft>> aircraft_;
  std::string url_;
  std::uint32_t lastRefresh_ = 0;
  std::shared_ptr<HttpClientSync> client_;
  MessageDispatcher* dispatcher_;
  SecondsClock clock_;
};

class MessageDispatcher {
 public:
  // The delivery stage is built with `client` for its Virtual Radar Server refresh.
  explicit MessageDispatcher(std::shared_ptr<HttpClientSync> client = nullptr);
  ~MessageDispatcher();
  MessageDispatcher(const MessageDispatcher&) = delete;
  MessageDispatcher& operator=(const MessageDispatcher&) = delete;

  // Entry of every message; `now` is the caller's time in whole seconds since 1970.
  void dispatch(std::uint32_t now, const Message& message);
  // Called by the delivery stage's worker for each message, in acceptance order.
  void deliver(const std::shared_ptr<Message>& m);
  // The daily message log; called by deliver under the main lock.
  void writeLog(const std::string& text);

  VrsDb& vrsDb() { return vrsDb_; }

  // Settings, applied from the options before reception starts.
  void setLogFile(const std::string& path);  // also switches file logging on
  void setConsole(bool enabled) { consoleEnabled_ = enabled; }
  void setNoUplink(bool v) { noUplink_ = v; }
  void setNoSq(bool v) { noSq_ = v; }
  void setNoEmpty(bool v) { noEmpty_ = v; }
  void setDictionaries(const AcarsAircraftPrimaryDict* primary, const AcarsAircraftSecondaryDict* secondary,
                       const AcarsMlDict* labels, const AcarsAirlinesDict* airlines);
  void setFeedManager(FeedManager* feeds) { feeds_ = feeds; }
  void setAircraftInfoCache(AircraftInfoCache* cache) { infoCache_ = cache; }
  void setAircraftCache(AircraftCache* cache) { aircraftCache_ = cache; }
  void setFileDumper(FileDumper* dumper) { fileDumper_ = dumper; }

  // Test seams: where the text blocks go, and the UTC clock of the daily log.
  void setConsoleStream(std::ostream* out) { consoleStream_ = out; }
  void setUtcClock(UtcClock clock) { utcClock_ = std::move(clock); }

  // The recent list (newest first, at most 100) is read under the main lock.
  std::unique_lock<std::mutex> lockMain() { return std::unique_lock<std::mutex>(mainLock_); }
  const std::list<Message>& recentMessages() const { return recent_; }

  bool logEnabled() const { return logEnabled_; }
  const std::string& currentLogFileName() const { return logFileName_; }
  // Name of the daily log file opened at `utc`.
  std::string logFileNameAt(const boost::posix_time::ptime& utc) const;

  const AcarsMlDict* labelDict() const { return labels_; }
  const AircraftInfoCache* infoCache() const { return infoCache_; }

 private:
  static std::uint32_t contentHash(const Message& m);
  bool isDuplicate(std::uint32_t now, const Message& m);
  bool filtered(const Message& m) const;

  std::mutex mainLock_;
  std::atomic<std::uint32_t> nextId_{0};
  std::list<Message> recent_;

  boost::gregorian::date logDate_;
  bool logEnabled_ = false;
  bool consoleEnabled_ = true;
  SplitPath logPath_;
  std::string logFileName_;
  std::ofstream logStream_;

  FeedManager* feeds_ = nullptr;
  const AcarsAircraftPrimaryDict* primary_ = nullptr;
  const AcarsAircraftSecondaryDict* secondary_ = nullptr;
  const AcarsMlDict* labels_ = nullptr;
  const AcarsAirlinesDict* airlines_ = nullptr;

  std::unordered_map<std::uint32_t, std::uint32_t> seen_;
  std::uint32_t lastPurge_ = 0;
  std::mutex duplicateLock_;

  bool noUplink_ = false;
  bool noSq_ = false;
  bool noEmpty_ = false;

  AircraftInfoCache* infoCache_ = nullptr;
  AircraftCache* aircraftCache_ = nullptr;
  FileDumper* fileDumper_ = nullptr;

  std::ostream* consoleStream_ = nullptr;
  UtcClock utcClock_;

  // Last: its worker calls deliver, so it must stop before the members above go away.
  VrsDb vrsDb_;
};

}  // namespace ovx
