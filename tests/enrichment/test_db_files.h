// Small real SQLite files in a private temporary directory, for the database tests.
#pragma once

#include <stdexcept>
#include <string>

#include <boost/filesystem.hpp>
#include <sqlite3.h>

namespace ovx::testing {

class TempDir {
 public:
  // unique_path replaces each '%' with a random hex digit, so concurrent runs get separate
  // directories. The directory is created at construction.
  TempDir() : path_(boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("ovx-%%%%-%%%%-%%%%")) {
    boost::filesystem::create_directories(path_);
  }
  ~TempDir() {
    boost::system::error_code ec;
    // The error_code overload does not throw, so a failed cleanup cannot escape the destructor.
    boost::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  const boost::filesystem::path& path() const { return path_; }

 private:
  boost::filesystem::path path_;
};

// Runs SQL on a file, creating it when missing.
inline void execSql(const std::string& file, const std::string& sql) {
  sqlite3* db = nullptr;
  // sqlite3_open may hand back a handle even when it fails, so the handle is closed before
  // throwing.
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) {
    sqlite3_close(db);
    throw std::runtime_error("cannot create " + file);
  }
  char* err = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  // The message is copied before sqlite3_free releases it, since it is used after the connection
  // is closed.
  const std::string text = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  if (rc != SQLITE_OK) throw std::runtime_error(text);
}

constexpr const char* kAircraftTable =
    "CREATE TABLE Aircraft (AircraftID INTEGER PRIMARY KEY, Registration TEXT, ModeS TEXT, Country TEXT, "
    "ModeSCountry TEXT, Manufacturer TEXT, ICAOTypeCode TEXT, Type TEXT, SerialNo TEXT, YearBuilt TEXT, "
    "RegisteredOwners TEXT, UserNotes TEXT);";

constexpr const char* kFlightRouteTable = "CREATE TABLE FlightRoute (flight TEXT, Route TEXT);";

}  // namespace ovx::testing
