// Assembly of aircraft information on the worker thread, and the cache that holds the results.
#include <chrono>
#include <map>
#include <sstream>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/ptree.hpp>

#include "enrichment/aircraft_info.h"
#include "enrichment/aircraft_tables.h"
#include "enrichment/databases.h"
#include "enrichment/dictionaries.h"
#include "enrichment/image_paths.h"

namespace ovx {

namespace {

// Found image URLs for the whole run, by operator code and by short type. Misses are not kept,
// so an image added while running is found at the next assembly.
std::mutex imageCacheMutex;
// Logos are keyed by operator ICAO code and silhouettes by short type. Both maps are shared by
// every cache instance and guarded by imageCacheMutex.
std::map<std::string, std::string> logoCache;
std::map<std::string, std::string> silhouetteCache;

// URL of `<dir>/<name>.bmp` when that regular file exists; empty otherwise.
std::string findImage(const std::string& name, const std::string& dir, const char* urlPrefix,
                      std::map<std::string, std::string>& cache) {
  {
    // The cache is checked first under the lock. The file check below runs unlocked, so two
    // threads may both find the same file and both store the same URL.
    std::lock_guard<std::mutex> lock(imageCacheMutex);
    auto it = cache.find(name);
    if (it != cache.end()) return it->second;
  }
  // The name must be a plain file name inside the directory.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return std::string();
  const std::string fileName = name + ".bmp";
  boost::system::error_code ec;
  // The error_code overload makes a missing directory or an access error count as "not found"
  // instead of throwing.
  if (!boost::filesystem::is_regular_file(boost::filesystem::path(dir) / fileName, ec)) return std::string();
  std::string url = std::string(urlPrefix) + fileName;
  std::lock_guard<std::mutex> lock(imageCacheMutex);
  cache[name] = url;
  return url;
}

// Returns 0 when modes is absent, has no leading hex digits, or exceeds 32 bits. Trailing
// characters after the digits are ignored, so "4CA1FAx" gives 0x4CA1FA.
std::uint32_t parseHexAddress(const std::optional<std::string>& modes) {
  if (!modes) return 0;
  std::istringstream in(*modes);
  unsigned long long value = 0;
  if (!(in >> std::hex >> value) || value > 0xFFFFFFFFull) return 0;
  return static_cast<std::uint32_t>(value);
}

void takeIfAbsent(std::optional<std::string>& field, const std::string& value) {
  // The first source to supply a non-empty value wins, and empty values never fill a field.
  if (!field && !value.empty()) field = value;
}

// Registrations to try in the BaseStation file: ABCDE, A-BCDE, AB-CDE.
std::vector<std::string> registrationVariants(const std::string& addr) {
  // For example, "GABCD" yields GABCD, G-ABCD and GA-BCD. An address that already has a dash, or
  // is shorter than 3 characters, yields only itself.
  std::vector<std::string> v{addr};
  if (addr.find('-') != std::string::npos || addr.size() < 3) return v;
  v.push_back(addr.substr(0, 1) + "-" + addr.substr(1));
  v.push_back(addr.substr(0, 2) + "-" + addr.substr(2));
  return v;
}

// An absent value leaves obj untouched, while a present but empty one is written as an empty
// string.
void setMember(boost::property_tree::ptree& obj, const char* key, const std::optional<std::string>& value) {
  if (!value) return;
  auto it = obj.find(key);
  if (it != obj.not_found()) {
    it->second = boost::property_tree::ptree(*value);
  } else {
    obj.push_back(std::make_pair(key, boost::property_tree::ptree(*value)));
  }
}

}  // namespace

AircraftInfoCache::AircraftInfoCache() = default;

AircraftInfoCache::~AircraftInfoCache() { stop(); }

void AircraftInfoCache::setBasestationDB(std::shared_ptr<BasestationDB> db) {
  std::lock_guard<std::mutex> lock(sourcesMutex_);
  basestation_ = std::move(db);
}

void AircraftInfoCache::setFlightroutesDB(std::shared_ptr<FlightroutesDB> db) {
  std::lock_guard<std::mutex> lock(sourcesMutex_);
  flightroutes_ = std::move(db);
}

void AircraftInfoCache::setDictionaries(const AcarsAircraftPrimaryDict* primary,
                                        const AcarsAircraftSecondaryDict* secondary,
                                        const AcarsAirlinesDict* airlines) {
  std::lock_guard<std::mutex> lock(sourcesMutex_);
  primary_ = primary;
  secondary_ = secondary;
  airlines_ = airlines;
}

void AircraftInfoCache::start() {
  // exchange makes a second start a no-op while the worker runs.
  if (running_.exchange(true)) return;
  worker_ = std::thread(&AircraftInfoCache::run, this);
}

// The worker sees the flag only between steps or after its 100 ms sleep, so join may wait for one
// assembly plus the sleep. Queued messages stay queued.
void AircraftInfoCache::stop() {
  running_ = false;
  if (worker_.joinable()) worker_.join();
}

void AircraftInfoCache::enqueue(const Message& m) {
  // Lock order is infoMutex_ then queueMutex_. processOne never holds both, so the two cannot
  // deadlock. Only already-assembled addresses are skipped: an address still queued is queued
  // again, assembled again, and the later result overwrites the earlier.
  std::lock_guard<std::mutex> infoLock(infoMutex_);
  if (info_.count(m.addr)) return;
  std::lock_guard<std::mutex> queueLock(queueMutex_);
  queue_.push_back(m);
}

bool AircraftInfoCache::get(const std::string& addr, AircraftInfo& info) const {
  std::lock_guard<std::mutex> lock(infoMutex_);
  auto it = info_.find(addr);
  if (it == info_.end()) return false;
  info = it->second;
  return true;
}

void AircraftInfoCache::erase(const std::string& addr) {
  std::lock_guard<std::mutex> lock(infoMutex_);
  info_.erase(addr);
}

bool AircraftInfoCache::processOne() {
  std::optional<Message> m;
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    if (queue_.empty()) return false;
    m.emplace(std::move(queue_.front()));
    queue_.pop_front();
  }
  // Assembly runs with neither the queue nor the info lock held, so enqueue and get are not
  // blocked by database lookups.
  AircraftInfo info = assemble(*m);
  std::lock_guard<std::mutex> lock(infoMutex_);
  info_[m->addr] = std::move(info);
  return true;
}

void AircraftInfoCache::run() {
  while (running_) {
    if (!processOne()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

AircraftInfo AircraftInfoCache::assemble(const Message& m) {
  // Held for the whole assembly, so a source setter waits for the assembly in progress and the
  // databases and dictionaries cannot change midway.
  std::lock_guard<std::mutex> sources(sourcesMutex_);
  AircraftInfo info;

  info.flightid = m.flightid;
  info.icao_flightid = toIcaoFlightId(m.flightid);

  if (flightroutes_ && flightroutes_->isOpen()) {
    std::string route = flightroutes_->getRoute(m.flightid);
    if (!route.empty()) info.route = std::move(route);
  }

  if (basestation_ && basestation_->isOpen()) {
    // The first registration variant found in the BaseStation file stops the search.
    for (const std::string& reg : registrationVariants(m.addr))
      if (basestation_->getAircraft(reg, info)) break;
  }

  // The address block is looked up from modes, which only the BaseStation lookup above can have
  // filled. When a block is found, country and flag are overwritten rather than taken only if
  // absent.
  if (const AddressBlock* block = findAddressBlock(parseHexAddress(info.modes))) {
    info.country = block->country;
    info.flag = std::string(kFlagsUrlPrefix) + block->flagFile;
  }

  // The primary and then the secondary dictionary only fill fields still absent, so the
  // BaseStation data takes priority over both, and the primary dictionary over the secondary.
  if (primary_) {
    try {
      const AcarsAircraftPrimaryValue& p = primary_->get(m.addr);
      takeIfAbsent(info.vendor, p.vendor);
      takeIfAbsent(info.stype, p.shortType);
      takeIfAbsent(info.ftype, p.fullType);
      takeIfAbsent(info.cn, p.cn);
      takeIfAbsent(info.carrier, p.carrier);
      takeIfAbsent(info.carrierIcao, p.carrierIcao);
    } catch (const AcarsDictNotFoundException&) {
    }
  }

  if (secondary_) {
    try {
      const AcarsAircraftSecondaryValue& s = secondary_->get(m.addr);
      takeIfAbsent(info.ftype, s.fullType);
      takeIfAbsent(info.carrierIcao, s.carrierIcao);
      takeIfAbsent(info.cn, s.cn);
    } catch (const AcarsDictNotFoundException&) {
    }
  }

  // This always leaves carrier present, even as an empty or one-character string for a short
  // flight id, which the dereference in the airline fallback relies on.
  if (!info.carrier) info.carrier = m.flightid.substr(0, 2);
  if (!info.carrierIcao) {
    const std::string icao = toIcaoFlightId(m.flightid);
    // The first three characters of the ICAO flight id; carrierIcao stays absent when that
    // conversion yields nothing.
    if (!icao.empty()) info.carrierIcao = icao.substr(0, 3);
  }

  const std::string banners = bannersDir();
  if (info.carrierIcao && !banners.empty()) {
    std::string url = findImage(*info.carrierIcao, banners, kBannersUrlPrefix, logoCache);
    if (!url.empty()) info.operator_logo = std::move(url);
  }

  // The airline name is looked up by ICAO code first (an empty code when carrierIcao is absent),
  // then by the IATA carrier. When both miss, carrier_descr stays absent.
  if (!info.carrier_descr && airlines_) {
    const std::string icao = info.carrierIcao.value_or(std::string());
    try {
      info.carrier_descr = airlines_->get(icao).name;
    } catch (const AcarsDictNotFoundException&) {
      try {
        info.carrier_descr = airlines_->get(*info.carrier).name;
      } catch (const AcarsDictNotFoundException&) {
      }
    }
  }

  const std::string silhouettes = silhouettesDir();
  if (info.stype && !silhouettes.empty()) {
    std::string url = findImage(*info.stype, silhouettes, kSilhouettesUrlPrefix, silhouetteCache);
    if (!url.empty()) info.silhouette = std::move(url);
  }
  return info;
}

void AircraftInfoCache::mergeVrs(const VrsAircraft& vrs, AircraftInfo& info) {
  // Only fields still absent are filled, so values from assemble, such as a country from the
  // address block, win over the server's. For example, "Cou" fills country only when it is unset.
  const std::pair<const char*, std::optional<std::string> AircraftInfo::*> pairs[] = {
      {"Cou", &AircraftInfo::country}, {"Icao", &AircraftInfo::modes}, {"Call", &AircraftInfo::icao_flightid},
      {"Type", &AircraftInfo::stype},  {"Year", &AircraftInfo::ybuilt}, {"Mdl", &AircraftInfo::ftype},
      {"Man", &AircraftInfo::vendor},  {"OpIcao", &AircraftInfo::carrierIcao},
  };
  for (const auto& [key, field] : pairs) {
    std::optional<std::string>& target = info.*field;
    if (target) continue;
    auto it = vrs.find(key);
    if (it != vrs.end()) target = it->second;
  }
}

// Keys are written in this fixed order. A key new to obj is appended after the existing ones,
// while an existing key keeps its position.
void AircraftInfoCache::toJson(const AircraftInfo& info, boost::property_tree::ptree& obj) {
  setMember(obj, "modes", info.modes);
  setMember(obj, "country", info.country);
  setMember(obj, "vendor", info.vendor);
  setMember(obj, "stype", info.stype);
  setMember(obj, "ftype", info.ftype);
  setMember(obj, "cn", info.cn);
  setMember(obj, "ybuilt", info.ybuilt);
  setMember(obj, "carrier_descr", info.carrier_descr);
  setMember(obj, "flightid", info.flightid);
  setMember(obj, "icao_flightid", info.icao_flightid);
  setMember(obj, "flag", info.flag);
  setMember(obj, "silhouette", info.silhouette);
  setMember(obj, "operator_logo", info.operator_logo);
  setMember(obj, "route", info.route);
}

}  // namespace ovx
