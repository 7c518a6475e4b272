// The JSON object of one message for the web interface.
#include <boost/property_tree/ptree.hpp>

#include "enrichment/aircraft_info.h"
#include "enrichment/dictionaries.h"
#include "message/message.h"

namespace ovx {

namespace {

// Appends without interpreting dots in the key as a path.
void append(boost::property_tree::ptree& obj, const std::string& key, const std::string& value) {
  // push_back never replaces an existing child with the same key, so two calls with one key give
  // two entries; the VRS loop at the end checks with find before appending for that reason.
  obj.push_back(std::make_pair(key, boost::property_tree::ptree(value)));
}

}  // namespace

void renderJson(const Message& m, boost::property_tree::ptree& obj, const AcarsMlDict* labels,
                const AircraftInfoCache* infoCache) {
  append(obj, "timestamp", std::to_string(m.timestamp));
  append(obj, "id", std::to_string(m.id));
  // mode and blockid are held as character codes; they are cast back so the JSON holds the
  // one-character string rather than its number.
  append(obj, "mode", std::string(1, static_cast<char>(m.mode)));
  append(obj, "station_family", m.station_family == ARINC ? "ARINC" : "SITA");
  append(obj, "direction", m.direction == A2G ? "A2G" : "G2A");
  append(obj, "acknowledged", m.acknowledged() ? "1" : "0");
  // ack_direction is written only for acknowledged messages, so a reader of the object must treat
  // the key as optional.
  if (m.acknowledged()) append(obj, "ack_direction", m.ack_direction == A2G ? "A2G" : "G2A");
  append(obj, "addr", m.addr);
  append(obj, "text", m.text);
  append(obj, "msgno", m.msgno);
  append(obj, "flightid", m.flightid);
  append(obj, "label", m.label);
  append(obj, "freq", std::to_string(m.freq));
  append(obj, "blockid", std::string(1, static_cast<char>(m.blockid)));
  append(obj, "time", formatMessageTime(m));
  append(obj, "source", m.source == NET ? "NET" : "AIR");
  if (m.source == NET) append(obj, "sourceId", m.sourceId);

  if (labels) {
    try {
      // A label missing from the dictionary throws; the catch leaves label_descr out instead of
      // failing the whole object.
      append(obj, "label_descr", labels->get(m.label).description);
    } catch (const AcarsDictNotFoundException&) {
    }
  }

  AircraftInfo info;
  if (infoCache && infoCache->get(m.addr, info)) {
    // The VRS fields are merged into the cached record before serialising, and only when the cache
    // knows the address.
    if (m.vrs_info) AircraftInfoCache::mergeVrs(*m.vrs_info, info);
    AircraftInfoCache::toJson(info, obj);
  }

  // Every VRS key not already written by the lines above or by toJson is appended raw; a key
  // already present keeps its earlier value.
  if (m.vrs_info) {
    for (const auto& [key, value] : *m.vrs_info)
      if (obj.find(key) == obj.not_found()) append(obj, key, value);
  }
}

}  // namespace ovx
