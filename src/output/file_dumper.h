// The daily SBS / extended SBS CSV message file: its writer, its line and its daily reopening.
#pragma once

#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "feeds/feed_manager.h"
#include "message/message.h"

namespace ovx {

class AircraftInfoCache;

// The ESBS line: the ten leading sbs fields, seventeen aircraft-information and Virtual Radar
// Server columns, the text as stored (CR LF kept), CR LF. The cache may be null.
std::string formatEsbs(const Message& m, const AircraftInfoCache* cache);

// Directory and name parts of a configured file path: made absolute first; a "." in either
// place counts as empty, so a path ending in "/" has an empty name part.
struct SplitPath {
  std::string directory;
  std::string name;
};
SplitPath splitFilePath(const std::string& path);
// "<dir>/YYYYMMDD-HHMM[-<name>]<extension>" for the UTC time `utc`.
std::string datedFileName(const SplitPath& path, const boost::posix_time::ptime& utc, const std::string& extension);

// Writes one CSV line per delivered message into the current file. Format code 0 writes
// sbs lines (the default), 3 ESBS lines.
class FileOutput : public BaseOutputFeed {
 public:
  explicit FileOutput(std::shared_ptr<AircraftInfoCache> cache);
  ~FileOutput() override;

  void start() override;
  void stop() override;
  // Called on the delivery thread; never overlaps a reopening.
  void message(const Message& m) override;

  // Closes the current file and opens `fileName` afresh (truncated); false when it cannot.
  bool reopen(const std::string& fileName);
  void setPath(const std::string& path) { displayName_ = "csvOut(" + path + ")"; }

 private:
  std::shared_ptr<AircraftInfoCache> cache_;
  std::mutex streamMutex_;
  std::ofstream stream_;
};

class FileDumper : public std::enable_shared_from_this<FileDumper> {
 public:
  using TimeSource = std::function<boost::posix_time::ptime()>;

  FileDumper(std::shared_ptr<boost::asio::io_context> io, std::shared_ptr<AircraftInfoCache> cache);
  ~FileDumper();
  FileDumper(const FileDumper&) = delete;
  FileDumper& operator=(const FileDumper&) = delete;

  void setPath(const std::string& path);
  // Sets running and opens the first file.
  void start();
  // Opens the file for the current time and arms the timer for the next 00:01 local time.
  void reopenCurrentFile();

  bool running() const { return running_; }
  const std::shared_ptr<FileOutput>& output() const { return output_; }
  const std::string& currentFileName() const { return fileName_; }
  const SplitPath& path() const { return path_; }

  // Whole seconds from `localNow` to 00:01:00 of the next local day.
  static long secondsToNextReopen(const boost::posix_time::ptime& localNow);

  // Test seams: the clocks for the file name (UTC) and the daily turnover (local time).
  void setClocks(TimeSource utc, TimeSource local) {
    utcNow_ = std::move(utc);
    localNow_ = std::move(local);
  }

 private:
  std::atomic<bool> running_{false};
  SplitPath path_;
  std::shared_ptr<FileOutput> output_;
  boost::asio::deadline_timer timer_;
  bool timerArmed_ = false;
  std::shared_ptr<boost::asio::io_context> io_;
  std::string fileName_;
  TimeSource utcNow_;
  TimeSource localNow_;
};

}  // namespace ovx
