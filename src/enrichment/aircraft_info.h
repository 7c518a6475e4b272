// Aircraft information: what is known about one aircraft address, its assembly on a worker
// thread, and the cache the web interface reads it from.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include <boost/property_tree/ptree_fwd.hpp>

#include "message/message.h"

namespace ovx {

class BasestationDB;
class FlightroutesDB;
class AcarsAircraftPrimaryDict;
class AcarsAircraftSecondaryDict;
class AcarsAirlinesDict;

// Each field is either absent or present (possibly with an empty text).
struct AircraftInfo {
  std::optional<std::string> modes;
  std::optional<std::string> country;
  std::optional<std::string> vendor;
  std::optional<std::string> stype;
  std::optional<std::string> ftype;
  std::optional<std::string> cn;
  std::optional<std::string> ybuilt;
  std::optional<std::string> carrier_descr;
  std::optional<std::string> flightid;
  std::optional<std::string> icao_flightid;
  std::optional<std::string> route;
  std::optional<std::string> carrier;      // IATA code, not written to JSON
  std::optional<std::string> carrierIcao;  // ICAO code, not written to JSON
  std::optional<std::string> flag;
  std::optional<std::string> silhouette;
  std::optional<std::string> operator_logo;
};

class AircraftInfoCache {
 public:
  AircraftInfoCache();
  // Stops the worker.
  ~AircraftInfoCache();
  AircraftInfoCache(const AircraftInfoCache&) = delete;
  AircraftInfoCache& operator=(const AircraftInfoCache&) = delete;

  // Sources. May be changed while the worker runs: a setter waits for the assembly in progress,
  // so after it returns the worker no longer touches the previous database (shutdown relies on
  // this before closing the files).
  void setBasestationDB(std::shared_ptr<BasestationDB> db);
  void setFlightroutesDB(std::shared_ptr<FlightroutesDB> db);
  void setDictionaries(const AcarsAircraftPrimaryDict* primary, const AcarsAircraftSecondaryDict* secondary,
                       const AcarsAirlinesDict* airlines);

  void start();
  // Clears the running flag and joins the worker; harmless when not running.
  void stop();
  bool running() const { return running_; }

  // Queues a copy of the message unless its address already has information.
  void enqueue(const Message& m);
  // Copies the entry of `addr` into `info`; false when there is none.
  bool get(const std::string& addr, AircraftInfo& info) const;
  // Forgets `addr`, so that its information is assembled again when it is heard next.
  void erase(const std::string& addr);

  // One worker step on the calling thread (test seam): assembles the first queued message.
  // Returns false when the queue was empty.
  bool processOne();
  // The record for one message from the current sources.
  AircraftInfo assemble(const Message& m);

  // Fills absent fields from the aircraft's Virtual Radar Server record.
  static void mergeVrs(const VrsAircraft& vrs, AircraftInfo& info);
  // Writes the present fields into `obj`; a key the object already has keeps its place.
  static void toJson(const AircraftInfo& info, boost::property_tree::ptree& obj);

 private:
  void run();

  std::shared_ptr<BasestationDB> basestation_;
  const AcarsAircraftPrimaryDict* primary_ = nullptr;
  const AcarsAircraftSecondaryDict* secondary_ = nullptr;
  const AcarsAirlinesDict* airlines_ = nullptr;
  std::shared_ptr<FlightroutesDB> flightroutes_;
  // Held for a whole assembly and by the source setters.
  std::mutex sourcesMutex_;

  std::unordered_map<std::string, AircraftInfo> info_;
  mutable std::mutex infoMutex_;

  std::thread worker_;

  std::deque<Message> queue_;
  std::mutex queueMutex_;

  std::atomic<bool> running_{false};
};

}  // namespace ovx
