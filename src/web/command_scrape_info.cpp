// "getInfo": airport information for the Data tab, from the airport-information service or the
// local airport table, with replies cached for six hours.
#define BOOST_BIND_GLOBAL_PLACEHOLDERS  // quiets a deprecation note inside the JSON parser
#include "web/json_commands.h"

#include <ctime>
#include <fstream>
#include <sstream>

#include <boost/property_tree/json_parser.hpp>

#include "http_client/http_client.h"
#include "shell/log.h"
#include "web/assets.h"

namespace ovx {

namespace {

// Serves airport lookups. execute checks that api is "airport" and that the query is a
// four-character code of capital letters and digits, then asks the ProxyCache. On a miss it falls
// back to lookUp, which queries the service or, with no service URL, formats an entry of the local
// AirportTable in the same shape. Replies starting with the gzip magic are inflated, and the text
// is cached and parsed into "data"; every path ends in sendJsonReply. ProxyCache works under one
// mutex, renews an entry's stamp on each hit and drops expired entries at most once per 30
// seconds.
bool validAirportCode(const std::string& code) {
  if (code.size() != 4) return false;
  for (char c : code)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

}  // namespace

// ---- ProxyCache ----

ProxyCache::ProxyCache(Clock clock) : clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return static_cast<std::uint32_t>(std::time(nullptr)); };
}

void ProxyCache::purgeIfDue(std::uint32_t now) {
  // Purges only when more than 29 seconds have passed: with lastPurge_ at 100, now 129 skips and
  // now 130 sweeps.
  if (now - lastPurge_ <= 29) return;
  lastPurge_ = now;
  for (auto it = entries_.begin(); it != entries_.end();) {
    // An entry expires once its age since the last put or hit reaches its lifetime.
    if (now - it->second->stamp >= it->second->lifetime)
      it = entries_.erase(it);
    else
      ++it;
  }
}

std::string ProxyCache::get(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::uint32_t now = clock_();
  purgeIfDue(now);
  auto it = entries_.find(key);
  // An empty string is the miss signal, so cached empty text also reads as a miss.
  if (it == entries_.end()) return std::string();
  Entry& e = *it->second;
  // A hit renews the stamp, so an entry asked for often stays cached.
  if (!e.text.empty() && e.valid) e.stamp = now;
  return e.text;
}

void ProxyCache::put(const std::string& key, const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::uint32_t now = clock_();
  purgeIfDue(now);
  // operator[] creates the slot on first use; an existing entry is overwritten in place.
  auto& slot = entries_[key];
  if (!slot) slot = std::make_shared<Entry>();
  slot->text = text;
  slot->lifetime = kLifetime;
  slot->valid = true;
  slot->stamp = now;
}

std::size_t ProxyCache::size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

// ---- AirportTable ----

bool AirportTable::load(const std::string& path) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f;
    std::size_t start = 0;
    for (;;) {
      const auto tab = line.find('\t', start);
      // Splits at every tab and keeps empty fields, so "A\t\tB" yields three fields.
      f.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    // Lines without exactly five fields, or with an invalid code, are skipped without notice.
    if (f.size() != 5 || !validAirportCode(f[0])) continue;
    add(Airport{f[0], f[1], f[2], f[3], f[4]});
  }
  // True whenever the file opened, even if no line was accepted.
  return true;
}

const AirportTable::Airport* AirportTable::find(const std::string& icao) const {
  auto it = airports_.find(icao);
  return it == airports_.end() ? nullptr : &it->second;
}

// ---- CommandScrapeInfo ----

CommandScrapeInfo::CommandScrapeInfo(std::shared_ptr<HttpClientSync> client, std::shared_ptr<ProxyCache> cache,
                                     std::string serviceUrl, std::shared_ptr<const AirportTable> airports)
    : client_(std::move(client)), cache_(std::move(cache)), serviceUrl_(std::move(serviceUrl)),
      airports_(std::move(airports)) {}

std::string CommandScrapeInfo::lookUp(const std::string& code) {
  // An empty service URL selects the local table.
  if (serviceUrl_.empty()) {
    // Offline: the local table answers in the service's shape.
    const AirportTable::Airport* a = airports_ ? airports_->find(code) : nullptr;
    if (!a) return std::string();
    JsonTree t;
    t.put("name", a->name);
    t.put("location", a->location);
    t.put("country", a->country);
    t.put("iata", a->iata);
    t.put("icao", a->icao);
    std::ostringstream s;
    // Compact output, which execute parses back just like a service reply.
    boost::property_tree::write_json(s, t, false);
    return s.str();
  }
  // A failed request yields empty text, which execute treats as no data.
  if (!client_ || !client_->get(serviceUrl_ + "/api/ap_info.json?icao=" + code, true)) return std::string();
  return client_->body();
}

void CommandScrapeInfo::execute(const HttpRequestPtr& request, const JsonTree& requestTree, JsonTree& reply) {
  std::string api, query;
  try {
    api = requestTree.get<std::string>("data.api");
    query = requestTree.get<std::string>("data.query");
  } catch (const std::exception& e) {
    log(LOG_DEBUG, std::string("CommandScrapeInfo::execute(): ") + e.what());
    reply.put("status", "ERROR");
    reply.put("message", e.what());
    sendJsonReply(request, reply);
    return;
  }
  if (api != "airport") {
    reply.put("message", "Incorrect request type");
    reply.put("status", "ERROR");
    sendJsonReply(request, reply);
    return;
  }
  if (!validAirportCode(query)) {
    reply.put("message", "Incorrect query");
    reply.put("status", "ERROR");
    sendJsonReply(request, reply);
    return;
  }
  try {
    std::string text = cache_->get(query);
    if (text.empty()) {
      std::string body = lookUp(query);
      if (body.empty()) {
        // No data is not an error: the reply goes out as it stands, without status or data.
        sendJsonReply(request, reply);
        return;
      }
      // The service is asked for a compressed reply; one sent plain is taken as it is.
      const bool gzipped = body.size() >= 2 && static_cast<unsigned char>(body[0]) == 0x1f &&
                           static_cast<unsigned char>(body[1]) == 0x8b;
      text = gzipped ? gunzip(body) : body;
      // The cache holds the inflated text, so later hits skip gunzip.
      cache_->put(query, text);
    }
    std::istringstream in(text);
    JsonTree data;
    boost::property_tree::read_json(in, data);
    reply.put_child("data", data);
  } catch (const std::exception&) {
    reply.erase("data");
    reply.put("message", "Invalid api reponse");
    reply.put("status", "ERROR");
  }
  sendJsonReply(request, reply);
}

}  // namespace ovx
