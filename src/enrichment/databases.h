// The two optional read-only SQLite sources: the BaseStation aircraft database and the
// flight-route database.
#pragma once

#include <map>
#include <memory>
#include <ostream>
#include <string>

struct sqlite3;

namespace ovx {

struct AircraftInfo;

// Table Aircraft, looked up by registration. Used by the information worker only.
class BasestationDB {
 public:
  explicit BasestationDB(std::string fileName) : fileName_(std::move(fileName)) {}
  ~BasestationDB() { close(); }
  BasestationDB(const BasestationDB&) = delete;
  BasestationDB& operator=(const BasestationDB&) = delete;

  // Opens the file read-only. Throws std::runtime_error for an empty name and SqlException
  // when SQLite refuses the file. Nothing happens when already open.
  void open();
  void close();
  bool isOpen() const { return open_; }

  // Fills modes, country, vendor, stype, ftype, cn, ybuilt and carrier_descr from the row's
  // non-NULL columns; true when the registration has a row.
  bool getAircraft(const std::string& registration, AircraftInfo& info);

 private:
  void reportError(const std::string& context);

  bool open_ = false;
  std::string fileName_;
  sqlite3* db_ = nullptr;
};

// Table FlightRoute, looked up by ICAO flight identifier, with a cache of the routes found.
class FlightroutesDB {
 public:
  explicit FlightroutesDB(std::string fileName) : fileName_(std::move(fileName)) {}
  ~FlightroutesDB() { close(); }
  FlightroutesDB(const FlightroutesDB&) = delete;
  FlightroutesDB& operator=(const FlightroutesDB&) = delete;

  void open();
  void close();
  bool isOpen() const { return open_; }

  // Route of a flight identifier as received ("BA0123"); empty when none is known.
  std::string getRoute(const std::string& flightId);

 private:
  void reportError(const std::string& context);

  bool open_ = false;
  sqlite3* db_ = nullptr;
  std::string fileName_;
  std::map<std::string, std::string> routes_;
};

// Start-up helpers: make and open the database of a command-line path. On any failure the
// error text goes to `err` on a line of its own and the result is empty, so the run goes on
// without that source.
std::shared_ptr<BasestationDB> openBasestationDB(const std::string& path, std::ostream& err);
std::shared_ptr<FlightroutesDB> openFlightroutesDB(const std::string& path, std::ostream& err);

}  // namespace ovx
