// Message construction and its text-archive form.
#include "message/message.h"

#include <cstdio>
#include <sstream>

#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>
#include <boost/date_time/gregorian/greg_serialize.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/date_time/posix_time/time_serialize.hpp>
#include <boost/serialization/map.hpp>
#include <boost/serialization/shared_ptr.hpp>
#include <boost/serialization/string.hpp>

namespace ovx {

Message::Message() {
  using boost::posix_time::microsec_clock;
  time_of_day = microsec_clock::universal_time().time_of_day();
  date = microsec_clock::universal_time().date();
}

namespace {

// Enums go into the archive as plain ints and are cast back on reading. Reading needs a text
// archive, since the number written here is read back the same way.
template <class Archive, class Enum>
void serializeEnum(Archive& ar, Enum& value) {
  int v = static_cast<int>(value);
  ar & v;
  value = static_cast<Enum>(v);
}

}  // namespace

// The order of these fields is the archive layout. Stored text can be read back only while the
// order stays the same, because the version argument is not used.
template <class Archive>
void Message::serialize(Archive& ar, unsigned int /*version*/) {
  ar & id;
  ar & timestamp;
  ar & mode;
  ar & addr;
  ar & ack;
  ar & label;
  ar & blockid;
  ar & stx;
  ar & flightid;
  ar & msgno;
  ar & text;
  ar & freq;
  ar & time_of_day;
  ar & date;
  ar & vrs_info;
  serializeEnum(ar, source);
  ar & sourceId;
  serializeEnum(ar, station_family);
  serializeEnum(ar, direction);
  serializeEnum(ar, ack_direction);
}

std::string serializeMessage(const Message& m) {
  std::ostringstream os;
  {
    // The inner scope ends the archive before the stream's text is taken.
    boost::archive::text_oarchive oa(os);
    oa << m;
  }
  return os.str();
}

Message deserializeMessage(const std::string& archive) {
  std::istringstream is(archive);
  // The archive constructor reads the archive header and throws if the text is not an archive.
  boost::archive::text_iarchive ia(is);
  // The constructor stamps the current time, which the archive then overwrites with the stored
  // date and time.
  Message m;
  ia >> m;
  return m;
}

std::string formatMessageTime(const Message& m) {
  // A special date, such as not-a-date-time, gives an empty string.
  if (m.date.is_special()) return std::string();
  const auto& t = m.time_of_day;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", static_cast<int>(m.date.year()),
                static_cast<int>(m.date.month()), static_cast<int>(m.date.day()), static_cast<int>(t.hours()),
                static_cast<int>(t.minutes()), static_cast<int>(t.seconds()),
                static_cast<int>(t.fractional_seconds() * 1000000 / t.ticks_per_second() / 1000));
  return buf;
}

std::string formatMHz(std::uint32_t hz) {
  char buf[32];
  // "%.3f" rounds to the nearest kHz rather than truncating.
  std::snprintf(buf, sizeof buf, "%.3f", hz * 0.000001);
  return buf;
}

}  // namespace ovx
