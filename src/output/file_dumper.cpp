// CSV message file: ESBS line, file naming, the writer and its daily reopening.
#include "output/file_dumper.h"

#include <cstdio>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>

#include "enrichment/aircraft_info.h"
#include "feeds/feed_formats.h"
#include "shell/log.h"

namespace ovx {

namespace {

// The comma is written even for an absent field, so every line has the same number of columns.
void appendColumn(std::string& out, const std::optional<std::string>& field) {
  if (field) out += *field;
  out += ',';
}

// A null VRS record or a missing key gives an empty column.
void appendVrs(std::string& out, const VrsAircraft* vrs, const char* key) {
  if (vrs) {
    auto it = vrs->find(key);
    if (it != vrs->end()) out += it->second;
  }
  out += ',';
}

}  // namespace

std::string formatEsbs(const Message& m, const AircraftInfoCache* cache) {
  AircraftInfo info;
  // The result of get is ignored: on a miss info keeps its default-constructed fields, whose
  // columns then come out empty.
  if (cache) cache->get(m.addr, info);
  const VrsAircraft* vrs = m.vrs_info.get();
  // Merged after the cache lookup, so the record holds both the cache and the VRS values before
  // any column is written.
  if (vrs) AircraftInfoCache::mergeVrs(*vrs, info);

  std::string out = formatSbsHeader(m);
  out.reserve(out.size() + 160 + m.text.size());
  appendColumn(out, info.icao_flightid);
  appendVrs(out, vrs, "Sqk");
  appendColumn(out, info.modes);
  appendColumn(out, info.country);
  appendColumn(out, info.vendor);
  appendColumn(out, info.ftype);
  appendColumn(out, info.stype);
  appendColumn(out, info.cn);
  appendColumn(out, info.ybuilt);
  appendColumn(out, info.carrier_descr);
  appendColumn(out, info.route);
  appendVrs(out, vrs, "Lat");
  appendVrs(out, vrs, "Long");
  appendVrs(out, vrs, "Trak");
  appendVrs(out, vrs, "Alt");
  appendVrs(out, vrs, "Spd");
  appendVrs(out, vrs, "Vsi");
  // The text is the last field and is not quoted, so a parser must take the rest of the line after
  // the last column as text.
  out += m.text;
  out += "\r\n";
  return out;
}

SplitPath splitFilePath(const std::string& path) {
  namespace fs = boost::filesystem;
  // A relative path is resolved against the working directory at the time of the call; e.g.
  // "logs/day" in /home/x gives directory /home/x/logs and name day.
  const fs::path full = fs::absolute(fs::path(path));
  const fs::path dir = full.parent_path();
  const fs::path name = full.filename();
  return {dir == "." ? std::string() : dir.string(), name == "." ? std::string() : name.string()};
}

std::string datedFileName(const SplitPath& path, const boost::posix_time::ptime& utc, const std::string& extension) {
  const auto d = utc.date();
  const auto t = utc.time_of_day();
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d", static_cast<int>(d.year()), static_cast<int>(d.month()),
                static_cast<int>(d.day()), static_cast<int>(t.hours()), static_cast<int>(t.minutes()));
  std::string name = path.directory + "/" + stamp;
  // With an empty name part the file is just the stamp plus the extension.
  if (!path.name.empty()) name += "-" + path.name;
  return name + extension;
}

// ---- FileOutput ----

FileOutput::FileOutput(std::shared_ptr<AircraftInfoCache> cache)
    : BaseOutputFeed("csvOut()", FORMAT_SBS), cache_(std::move(cache)) {}

FileOutput::~FileOutput() = default;

// Only sets the flag; no file is opened until FileDumper calls reopen.
void FileOutput::start() { running_ = true; }

void FileOutput::stop() {
  // Closing under the mutex lets a write already in progress in message() finish first.
  std::lock_guard<std::mutex> lock(streamMutex_);
  if (stream_.is_open()) stream_.close();
  running_ = false;
}

void FileOutput::message(const Message& m) {
  std::string line;
  // The format is read once, so one call uses one format throughout; any code other than the two
  // handled writes nothing.
  const int format = dataType_;
  if (format == FORMAT_SBS)
    line = formatSbs(m);
  else if (format == FORMAT_ESBS)
    line = formatEsbs(m, cache_.get());
  else
    return;
  // The line is built before the lock is taken, so only the write and flush are serialised with
  // reopen and stop.
  std::lock_guard<std::mutex> lock(streamMutex_);
  stream_ << line;
  // Flushed after every line so the file on disk is complete up to the last delivered message.
  stream_.flush();
}

bool FileOutput::reopen(const std::string& fileName) {
  std::lock_guard<std::mutex> lock(streamMutex_);
  if (stream_.is_open()) stream_.close();
  // trunc empties an existing file of the same name, e.g. when a reopen falls within the same UTC
  // minute.
  stream_.open(fileName, std::ios::out | std::ios::trunc | std::ios::binary);
  // clear drops error flags left by an earlier failed open or write; after a failed open fail()
  // stays set, writes in message() have no effect, and false is returned.
  if (stream_.is_open()) stream_.clear();
  return !stream_.fail();
}

// ---- FileDumper ----

FileDumper::FileDumper(std::shared_ptr<boost::asio::io_context> io, std::shared_ptr<AircraftInfoCache> cache)
    : output_(std::make_shared<FileOutput>(std::move(cache))),
      timer_(*io),
      io_(std::move(io)),
      utcNow_([] { return boost::posix_time::second_clock::universal_time(); }),
      localNow_([] { return boost::posix_time::second_clock::local_time(); }) {}

// cancel makes any pending wait complete with operation_aborted; its handler holds only a weak
// pointer, which no longer locks once this object is being destroyed, so it returns at once.
FileDumper::~FileDumper() {
  running_ = false;
  boost::system::error_code ec;
  timer_.cancel(ec);
}

void FileDumper::setPath(const std::string& path) {
  path_ = splitFilePath(path);
  output_->setPath(path);
}

// The object must be owned by a shared_ptr: reopenCurrentFile arms its timer through
// weak_from_this, and an empty weak pointer would end the daily chain after the first file.
void FileDumper::start() {
  running_ = true;
  reopenCurrentFile();
}

long FileDumper::secondsToNextReopen(const boost::posix_time::ptime& localNow) {
  // E.g. local 23:59:30 gives the next day's 00:01:00, 90 seconds; 00:00:30 gives 86,430 seconds,
  // so the reopening waits for the following night.
  const boost::posix_time::ptime next(localNow.date() + boost::gregorian::days(1), boost::posix_time::minutes(1));
  return static_cast<long>((next - localNow).total_seconds());
}

void FileDumper::reopenCurrentFile() {
  // The name comes from the UTC clock while the turnover follows the local clock, so the time in
  // the name is the UTC time of the reopening.
  fileName_ = datedFileName(path_, utcNow_(), ".csv");
  if (!output_->reopen(fileName_)) logError("FileDumper::reopenCurrentFile() unable to open " + fileName_);

  const long delay = secondsToNextReopen(localNow_());
  log(LOG_DEBUG, "FileDumper::startTimer(): timer expired in " + std::to_string(delay));
  timer_.expires_from_now(boost::posix_time::seconds(delay));
  std::weak_ptr<FileDumper> weak = weak_from_this();
  // The handler calls reopenCurrentFile again, which arms the next wait; an aborted wait still
  // reopens while running_ is set, so only a false running_ or a destroyed object ends the chain.
  timer_.async_wait([weak](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (!self) return;
    if (ec == boost::asio::error::operation_aborted) log(LOG_DEBUG, "File::Dumper: timer aborted");
    if (self->running_) self->reopenCurrentFile();
  });
  timerArmed_ = true;
}

}  // namespace ovx
