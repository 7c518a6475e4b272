// The decoded ACARS message record, its stored text-archive form and its text and JSON renderings.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/property_tree/ptree_fwd.hpp>

namespace ovx {

enum MessageSource : int { AIR = 0, NET = 1 };
enum StationFamily : int { SITA = 0, ARINC = 1 };
enum Direction : int { G2A = 0, A2G = 1 };

constexpr unsigned char NAK = 0x15;

// One aircraft of the Virtual Radar Server list: field name -> value.
using VrsAircraft = std::map<std::string, std::string>;

class Message {
 public:
  // Stamps time_of_day and date from the current UTC time.
  Message();

  std::uint32_t id = 0;
  std::uint32_t timestamp = 0;
  unsigned char mode = 0;
  std::string addr;
  unsigned char ack = 0;
  std::string label;
  unsigned char blockid = 0;
  unsigned char stx = 0;
  std::string flightid;
  std::string msgno;
  std::string text;
  std::uint32_t freq = 0;
  boost::posix_time::time_duration time_of_day;
  boost::gregorian::date date;
  std::shared_ptr<VrsAircraft> vrs_info;
  MessageSource source = AIR;
  std::string sourceId;
  StationFamily station_family = SITA;
  Direction direction = G2A;
  Direction ack_direction = G2A;

  bool acknowledged() const { return ack != NAK; }

  template <class Archive>
  void serialize(Archive& ar, unsigned int version);
};

// The Boost.Serialization text archive holding exactly this message.
std::string serializeMessage(const Message& m);
// Throws the serialisation library's exception when the text is not a readable archive.
Message deserializeMessage(const std::string& archive);

// "YYYY-MM-DD HH:MM:SS.mmm" of the message's UTC date and time of day.
std::string formatMessageTime(const Message& m);
// Frequency in Hz as MHz with three decimals: 131550000 -> "131.550".
std::string formatMHz(std::uint32_t hz);

class AcarsAircraftPrimaryDict;
class AcarsAircraftSecondaryDict;
class AcarsMlDict;
class AcarsAirlinesDict;
class AircraftInfoCache;

// The console and daily-log text block. Standard layout when vrs_info is null, extended
// layout otherwise. Any dictionary but the airlines one may be null.
std::string renderText(const Message& m, const AcarsAircraftPrimaryDict* primary,
                       const AcarsAircraftSecondaryDict* secondary, const AcarsMlDict* labels,
                       const AcarsAirlinesDict* airlines);

// Adds the message's members to `obj` in the web interface's order.
void renderJson(const Message& m, boost::property_tree::ptree& obj, const AcarsMlDict* labels,
                const AircraftInfoCache* infoCache);

}  // namespace ovx
