// The in-memory message store on SQLite: schema, message insertion, aircraft removal, readers.
#include "storage/memory_db.h"

#include <stdexcept>

#include <sqlite3.h>

#include "shell/log.h"

namespace ovx {

namespace {

const char* const kSchema[] = {
    "PRAGMA foreign_keys = ON;",
    "CREATE TABLE IF NOT EXISTS Aircrafts (aircraftId INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, addr TEXT "
    "UNIQUE NOT NULL, timestamp INTEGER NOT NULL);",
    "CREATE TABLE IF NOT EXISTS Messages (msgId INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, aircraftId INTEGER, "
    "timestamp INTEGER NOT NULL, msg BLOB NOT NULL, FOREIGN KEY(aircraftId) REFERENCES Aircrafts(aircraftId) ON "
    "DELETE CASCADE);",
    // Without it, removing an aircraft (its cascade) and listing its messages scan every stored message.
    "CREATE INDEX IF NOT EXISTS MessagesByAircraft ON Messages (aircraftId, timestamp);",
};

// `addr` is `UNIQUE`, so `OR IGNORE` turns a second insert of the same address into a no-op
// instead of a constraint error.
const char* const kInsertAircraft = "INSERT OR IGNORE INTO Aircrafts(addr, timestamp)  VALUES(?, ?);";
const char* const kInsertMessage = "INSERT INTO Messages (aircraftId, timestamp, msg)  VALUES(?, ?, ?);";
const char* const kDeleteAircraft = "DELETE FROM Aircrafts WHERE addr = ?";
// This is SQLite's `LIMIT offset, count` form. Binding 20 and 10 returns the 21st to 30th
// aircraft, newest first.
const char* const kSelectAircrafts = "SELECT addr FROM Aircrafts ORDER BY timestamp DESC LIMIT ?, ?;";
// msgId breaks ties so messages of the same second come back in arrival order.
const char* const kSelectMessages =
    "SELECT Messages.msg FROM Messages INNER JOIN Aircrafts ON Messages.aircraftId = Aircrafts.aircraftId "
    "WHERE Aircrafts.addr = ? AND Messages.timestamp > ? ORDER BY Messages.timestamp ASC, Messages.msgId ASC;";
const char* const kCountMessages = "SELECT COUNT(*) FROM Messages;";

const char* const kNotOpen = "MemoryDB::getMessages(): no connection open";

// Timestamps are unsigned 32-bit seconds: bound as 64-bit so that values past 2038 keep their order.
inline sqlite3_int64 asColumn(std::uint32_t timestamp) { return static_cast<sqlite3_int64>(timestamp); }

inline int bindText(sqlite3_stmt* stmt, int index, const std::string& text) {
  // The statement never outlives the caller's string.
  return sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

}  // namespace

// `sqlite3_errstr` gives the generic text for the result code, not the connection's last error
// message.
const char* SqlException::what() const noexcept { return sqlite3_errstr(code_); }

// Finalizes its statement once, on every path out of an operation, unless step already did.
class MemoryDB::Statement {
 public:
  explicit Statement(MemoryDB& db) : db_(db) {}
  // `finalize` nulls `handle`, so a statement that `step` already finalized on an error is not
  // finalized a second time here.
  ~Statement() { db_.finalize(handle); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  sqlite3_stmt* handle = nullptr;

 private:
  MemoryDB& db_;
};

MemoryDB::~MemoryDB() { close(); }

void MemoryDB::reportError(const std::string& context) {
  // `sqlite3_errmsg` reports the most recent error on `db_`, so this must be called before another
  // call on the connection replaces it.
  log(LOG_ERROR, context + " " + sqlite3_errmsg(db_));
}

// Takes the pointer by reference so that the caller's copy is cleared; a null pointer is a no-op.
void MemoryDB::finalize(sqlite3_stmt*& stmt) {
  if (!stmt) return;
  if (sqlite3_finalize(stmt) != SQLITE_OK) reportError("sqlite3_finalize()");
  stmt = nullptr;
}

int MemoryDB::prepare(const std::string& sql, sqlite3_stmt** stmt) {
  *stmt = nullptr;
  // The explicit byte length means SQLite does not scan for a terminator.
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), stmt, nullptr);
  if (rc != SQLITE_OK) {
    reportError("sqlite3_prepare_v2() ");
    // Finalizing a null statement is harmless in SQLite. Either way, the caller gets a null handle
    // with the error code.
    sqlite3_finalize(*stmt);
    *stmt = nullptr;
  }
  return rc;
}

int MemoryDB::step(sqlite3_stmt*& stmt) {
  int rc = sqlite3_step(stmt);
  // A busy or locked connection is retried at once, a bounded number of times.
  for (int retry = 0; retry < 5 && (rc == SQLITE_BUSY || rc == SQLITE_LOCKED); ++retry) rc = sqlite3_step(stmt);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    reportError("sqlite3_step()");
    // On failure the caller's handle becomes null. Any later bind or step on it therefore sees no
    // statement, and the `Statement` wrapper does nothing.
    finalize(stmt);
  }
  return rc;
}

void MemoryDB::open() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Opening again while open is a no-op.
  if (open_) return;
  // Each `:memory:` connection has its own private database, so all stored data is lost when it
  // closes.
  int rc = sqlite3_open_v2(":memory:", &db_, SQLITE_OPEN_READWRITE, nullptr);
  if (rc != SQLITE_OK) {
    reportError("MemoryDB::open() ");
    // `sqlite3_open_v2` can return a handle even when it fails, and that handle must still be
    // closed.
    if (sqlite3_close(db_) != SQLITE_OK) reportError("MemoryDB::open sqlite3_close");
    db_ = nullptr;
    throw SqlException(rc);
  }
  for (const char* sql : kSchema) {
    Statement stmt(*this);
    rc = prepare(sql, &stmt.handle);
    if (rc == SQLITE_OK) rc = step(stmt.handle);
    if (rc != SQLITE_DONE) {
      finalize(stmt.handle);
      // The connection is useless without its schema: do not leave it open behind a closed flag.
      sqlite3_close(db_);
      db_ = nullptr;
      throw SqlException(rc);
    }
  }
  open_ = true;
}

void MemoryDB::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!open_) return;
  // `sqlite3_close` refuses to close while statements remain unfinalized, so every statement still
  // prepared on the connection is finalized first.
  while (sqlite3_stmt* stmt = sqlite3_next_stmt(db_, nullptr)) {
    if (sqlite3_finalize(stmt) != SQLITE_OK) reportError("slite3_finalize()");
  }
  if (sqlite3_close(db_) != SQLITE_OK) reportError("sqlite3_close()");
  db_ = nullptr;
  open_ = false;
  // The cached row ids belonged to the closed database and would be wrong after a reopen.
  aircraftIds_.clear();
  log(LOG_DEBUG, "MemoryDB::close() closed");
}

// Called with `mutex_` held by `addMessage`. The new row id is cached so that later messages from
// the same address skip this insert.
bool MemoryDB::addAircraft(const std::string& addr, std::uint32_t timestamp, std::int64_t* id) {
  Statement stmt(*this);
  if (prepare(kInsertAircraft, &stmt.handle) != SQLITE_OK || bindText(stmt.handle, 1, addr) != SQLITE_OK ||
      sqlite3_bind_int64(stmt.handle, 2, asColumn(timestamp)) != SQLITE_OK || step(stmt.handle) != SQLITE_DONE) {
    reportError("MemoryDB::addAircraft()");
    return false;
  }
  *id = sqlite3_last_insert_rowid(db_);
  aircraftIds_.emplace(addr, *id);
  return true;
}

bool MemoryDB::addMessage(const std::shared_ptr<Message>& m) {
  if (!open_) {
    log(LOG_ERROR, "MemoryDB::add_message() database is not open");
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (!open_) return false;  // closed while we waited for the mutex
  const std::string archive = serializeMessage(*m);

  bool hasAircraft = false;
  std::int64_t aircraftId = 0;
  // Only `A2G` messages are linked to an aircraft. Others get a NULL `aircraftId`: the inner join
  // in `kSelectMessages` never returns them, and no cascade removes them.
  if (m->direction == A2G) {
    auto it = aircraftIds_.find(m->addr);
    if (it != aircraftIds_.end()) {
      aircraftId = it->second;
    } else if (!addAircraft(m->addr, m->timestamp, &aircraftId)) {
      return false;
    }
    hasAircraft = true;
  }

  Statement stmt(*this);
  if (prepare(kInsertMessage, &stmt.handle) != SQLITE_OK) {
    reportError("MemoryDB::addMessage()");
    return false;
  }
  int rc = hasAircraft ? sqlite3_bind_int64(stmt.handle, 1, aircraftId) : sqlite3_bind_null(stmt.handle, 1);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(stmt.handle, 2, asColumn(m->timestamp));
  if (rc == SQLITE_OK)
    rc = sqlite3_bind_blob(stmt.handle, 3, archive.data(), static_cast<int>(archive.size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) {
    reportError("MemoryDB::addMessage()");
    return false;
  }
  // Returns true only when the row was inserted.
  return step(stmt.handle) == SQLITE_DONE;
}

void MemoryDB::removeAircraft(const std::string& addr) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!open_) return;
  Statement stmt(*this);
  if (prepare(kDeleteAircraft, &stmt.handle) != SQLITE_OK) {
    reportError("MemoryDB::removeAircraft()");
    return;
  }
  // The cascade removes the aircraft's messages in the same statement.
  if (bindText(stmt.handle, 1, addr) != SQLITE_OK || step(stmt.handle) != SQLITE_DONE) {
    reportError("MemoryDB::removeAircraft()");
    return;
  }
  finalize(stmt.handle);
  // The id mapping is dropped only after the delete succeeded. A later message from the same
  // address then creates a fresh aircraft row.
  aircraftIds_.erase(addr);
}

std::vector<std::string> MemoryDB::getAircraftsList(int offset, int count) {
  if (!open_) throw std::runtime_error(kNotOpen);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!open_) throw std::runtime_error(kNotOpen);
  Statement stmt(*this);
  int rc = prepare(kSelectAircrafts, &stmt.handle);
  if (rc != SQLITE_OK) {
    reportError("MemoryDB::getAircraftList()");
    throw SqlException(rc);
  }
  sqlite3_bind_int(stmt.handle, 1, offset);
  sqlite3_bind_int(stmt.handle, 2, count);
  std::vector<std::string> list;
  while ((rc = step(stmt.handle)) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(stmt.handle, 0);
    // `sqlite3_column_bytes` is read after `sqlite3_column_text`, so it gives the length of that
    // text.
    if (!text) continue;
    list.emplace_back(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(stmt.handle, 0)));
  }
  if (rc != SQLITE_DONE) {
    reportError("MemoryDB::getAircraftsList()");
    throw SqlException(rc);
  }
  return list;
}

std::vector<Message> MemoryDB::getMessages(const std::string& addr, std::uint32_t timestamp) {
  if (!open_) throw std::runtime_error(kNotOpen);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!open_) throw std::runtime_error(kNotOpen);
  Statement stmt(*this);
  int rc = prepare(kSelectMessages, &stmt.handle);
  if (rc != SQLITE_OK) {
    reportError("MemoryDB::getMessages()");
    throw SqlException(rc);
  }
  bindText(stmt.handle, 1, addr);
  // Only messages strictly newer than `timestamp` are returned; 0 returns every linked message for
  // the address.
  sqlite3_bind_int64(stmt.handle, 2, asColumn(timestamp));
  std::vector<Message> list;
  while ((rc = step(stmt.handle)) == SQLITE_ROW) {
    const void* blob = sqlite3_column_blob(stmt.handle, 0);
    const int len = sqlite3_column_bytes(stmt.handle, 0);
    // SQLite returns a null pointer for a zero-length blob, so both cases mean that there is
    // nothing to deserialize.
    if (!blob || len == 0) {
      log(LOG_ERROR, "MemoryDB::getMessages(): blob len is null");
      continue;
    }
    list.push_back(deserializeMessage(std::string(static_cast<const char*>(blob), static_cast<std::size_t>(len))));
  }
  if (rc != SQLITE_DONE) {
    reportError("MemoryDB::getMessages()");
    throw SqlException(rc);
  }
  return list;
}

std::int64_t MemoryDB::aircraftIdOf(const std::string& addr) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = aircraftIds_.find(addr);
  // -1 means that no aircraft row exists for the address in this connection.
  return it == aircraftIds_.end() ? -1 : it->second;
}

std::int64_t MemoryDB::messageCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!open_) throw std::runtime_error(kNotOpen);
  Statement stmt(*this);
  int rc = prepare(kCountMessages, &stmt.handle);
  if (rc != SQLITE_OK) throw SqlException(rc);
  rc = step(stmt.handle);
  if (rc != SQLITE_ROW) throw SqlException(rc);
  // Counts every stored message, including those with no aircraft.
  return sqlite3_column_int64(stmt.handle, 0);
}

}  // namespace ovx
