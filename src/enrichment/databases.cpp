// Read-only access to the BaseStation and flight-route SQLite files.
#include "enrichment/databases.h"

#include <stdexcept>

#include <sqlite3.h>

#include "enrichment/aircraft_info.h"
#include "enrichment/aircraft_tables.h"
#include "shell/log.h"
#include "storage/memory_db.h"

namespace ovx {

namespace {

// A reader may briefly hold the file; a few immediate retries are enough for a local file.
int stepWithRetry(sqlite3_stmt* stmt) {
  // Up to five extra attempts follow the first step, so at most six steps run; any other result,
  // including SQLITE_ROW or SQLITE_DONE, returns at once.
  int rc = sqlite3_step(stmt);
  for (int i = 0; i < 5 && (rc == SQLITE_BUSY || rc == SQLITE_LOCKED); ++i) rc = sqlite3_step(stmt);
  return rc;
}

// Logs the context followed by SQLite's latest error text for this connection.
void reportOn(sqlite3* db, const std::string& context) {
  logError(context + " " + sqlite3_errmsg(db));
}

// Opens `fileName` read-only into `db`; on failure reports, closes and throws SqlException.
void openReadOnly(sqlite3*& db, const std::string& fileName, const std::string& openContext,
                  const char* closeContext) {
  // SQLite may hand back a connection handle even when opening fails, which is why the failure
  // path still closes it and then nulls the pointer before throwing.
  const int rc = sqlite3_open_v2(fileName.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  if (rc == SQLITE_OK) return;
  reportOn(db, openContext);
  if (sqlite3_close(db) != SQLITE_OK) reportOn(db, closeContext);
  db = nullptr;
  throw SqlException(rc);
}

void closeConnection(sqlite3*& db, const char* closedText) {
  // sqlite3_close refuses a connection that still has unfinalized statements, so every statement
  // is finalized first; each pass asks again for the first remaining one because the previous one
  // is gone.
  while (sqlite3_stmt* stmt = sqlite3_next_stmt(db, nullptr)) {
    if (sqlite3_finalize(stmt) != SQLITE_OK) reportOn(db, "slite3_finalize()");
  }
  if (sqlite3_close(db) != SQLITE_OK) reportOn(db, "sqlite3_close()");
  db = nullptr;
  log(LOG_DEBUG, closedText);
}

void finalize(sqlite3* db, sqlite3_stmt* stmt) {
  if (sqlite3_finalize(stmt) != SQLITE_OK) reportOn(db, "sqlite3_finalize()");
}

void setIfNotNull(sqlite3_stmt* stmt, int column, std::optional<std::string>& field) {
  // A NULL column leaves the field as the caller had it, so a value set earlier survives.
  if (sqlite3_column_type(stmt, column) == SQLITE_NULL) return;
  // The text is fetched before its byte count, the order in which SQLite reports the length of the
  // converted text.
  const unsigned char* text = sqlite3_column_text(stmt, column);
  const int len = sqlite3_column_bytes(stmt, column);
  field = text ? std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(len)) : std::string();
}

template <class Db>
std::shared_ptr<Db> openOrReport(const std::string& path, std::ostream& err) {
  // On failure the only shared_ptr goes out of scope and the destructor's close() does nothing,
  // since open_ was never set.
  auto db = std::make_shared<Db>(path);
  try {
    db->open();
  } catch (const std::exception& e) {
    err << e.what() << std::endl;
    return nullptr;
  }
  return db;
}

}  // namespace

void BasestationDB::reportError(const std::string& context) { reportOn(db_, context); }

// open_ is set only after openReadOnly returns, because that call throws on failure; a failed open
// leaves the object closed and able to try again.
void BasestationDB::open() {
  if (open_) return;
  if (fileName_.empty()) throw std::runtime_error("BaseStationDB::open(): no FRDB filename specified");
  openReadOnly(db_, fileName_, "sqlite3_open_v2()", "sqlite3_close()");
  open_ = true;
}

void BasestationDB::close() {
  if (!open_) return;
  closeConnection(db_, "BasestationDB::close() closed");
  open_ = false;
}

bool BasestationDB::getAircraft(const std::string& registration, AircraftInfo& info) {
  if (!open_) return false;
  // Country falls back to ModeSCountry when NULL; only the first matching row is read.
  static const char kSql[] =
      "SELECT ModeS, IFNULL(Country, ModeSCountry) AS Country,Manufacturer, ICAOTypeCode, Type, SerialNo, "
      "YearBuilt, RegisteredOwners FROM Aircraft WHERE Registration = ?";
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, kSql, -1, &stmt, nullptr) != SQLITE_OK) {
    reportError("sqlite3_prepare_v2()");
    return false;
  }
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the binding does not depend on `registration`
  // staying alive.
  sqlite3_bind_text(stmt, 1, registration.data(), static_cast<int>(registration.size()), SQLITE_TRANSIENT);
  const int rc = stepWithRetry(stmt);
  bool found = false;
  if (rc == SQLITE_ROW) {
    setIfNotNull(stmt, 0, info.modes);
    setIfNotNull(stmt, 1, info.country);
    setIfNotNull(stmt, 2, info.vendor);
    setIfNotNull(stmt, 3, info.stype);
    setIfNotNull(stmt, 4, info.ftype);
    setIfNotNull(stmt, 5, info.cn);
    setIfNotNull(stmt, 6, info.ybuilt);
    setIfNotNull(stmt, 7, info.carrier_descr);
    found = true;
  } else if (rc != SQLITE_DONE) {
    reportError("sqlite3_step()");
  }
  finalize(db_, stmt);
  return found;
}

void FlightroutesDB::reportError(const std::string& context) { reportOn(db_, context); }

void FlightroutesDB::open() {
  if (open_) return;
  if (fileName_.empty()) throw std::runtime_error("FlightroutesDB::open(): no FRDB filename specified");
  openReadOnly(db_, fileName_, "sqlite3_open_v2() " + fileName_, "slite3_close()");
  open_ = true;
}

void FlightroutesDB::close() {
  if (!open_) return;
  closeConnection(db_, "FlightroutesDB::close() closed");
  open_ = false;
}

std::string FlightroutesDB::getRoute(const std::string& flightId) {
  if (!open_) return std::string();
  // The cache is keyed by the id as received, not its ICAO form, so "BA0123" and "BA123" are
  // separate entries.
  auto cached = routes_.find(flightId);
  if (cached != routes_.end()) return cached->second;

  const std::string icao = toIcaoFlightId(flightId);
  // For "BA0123" the query uses "BAW123"; an id whose first two characters are no known IATA code
  // is never queried.
  if (icao.empty()) return std::string();

  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, "SELECT (Route) FROM FlightRoute WHERE flight = ?", -1, &stmt, nullptr) != SQLITE_OK) {
    reportError("sqlite3_prepare_v2()");
    return std::string();
  }
  sqlite3_bind_text(stmt, 1, icao.data(), static_cast<int>(icao.size()), SQLITE_TRANSIENT);
  const int rc = stepWithRetry(stmt);
  std::string route;
  if (rc == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(stmt, 0);
    if (text)
      route.assign(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
    // Only found rows are cached, so an id with no row is queried again on every call; a NULL
    // Route is cached as an empty string.
    routes_[flightId] = route;
  } else if (rc != SQLITE_DONE) {
    reportError("sqlite3_step()");
  }
  finalize(db_, stmt);
  return route;
}

std::shared_ptr<BasestationDB> openBasestationDB(const std::string& path, std::ostream& err) {
  return openOrReport<BasestationDB>(path, err);
}

std::shared_ptr<FlightroutesDB> openFlightroutesDB(const std::string& path, std::ostream& err) {
  return openOrReport<FlightroutesDB>(path, err);
}

}  // namespace ovx
