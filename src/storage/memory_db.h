// The in-memory SQLite store of every message received since start, indexed by aircraft address.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "message/message.h"

struct sqlite3;
struct sqlite3_stmt;

namespace ovx {

// An SQLite failure; what() is SQLite's English text for the result code.
class SqlException : public std::exception {
 public:
  explicit SqlException(int code) : code_(code) {}
  int code() const { return code_; }
  const char* what() const noexcept override;

 private:
  int code_;
};

// Thread-safe: one mutex serialises every operation on the connection and the id map.
class MemoryDB {
 public:
  MemoryDB() = default;
  ~MemoryDB();
  MemoryDB(const MemoryDB&) = delete;
  MemoryDB& operator=(const MemoryDB&) = delete;

  // Opens the connection and creates the schema; throws SqlException on failure.
  void open();
  // Harmless when not open; there is no reopening.
  void close();
  bool isOpen() const { return open_; }

  // True when the message row was written. Never throws for SQL errors.
  bool addMessage(const std::shared_ptr<Message>& m);
  // Deletes the aircraft row and, by cascade, its messages. Nothing happens when closed.
  void removeAircraft(const std::string& addr);
  // Addresses newest first by the time the aircraft was first stored.
  std::vector<std::string> getAircraftsList(int offset, int count);
  // The aircraft's messages with a timestamp strictly after `timestamp`, oldest first.
  std::vector<Message> getMessages(const std::string& addr, std::uint32_t timestamp);

  // Row id of the address's aircraft, or -1 when it has none (for tests and diagnostics).
  std::int64_t aircraftIdOf(const std::string& addr);
  // Number of stored message rows, ground-to-air ones included.
  std::int64_t messageCount();

 private:
  int prepare(const std::string& sql, sqlite3_stmt** stmt);
  // Finalizes the statement itself and nulls `stmt` when the result is neither ROW nor DONE.
  int step(sqlite3_stmt*& stmt);
  void reportError(const std::string& context);
  bool addAircraft(const std::string& addr, std::uint32_t timestamp, std::int64_t* id);

  class Statement;
  void finalize(sqlite3_stmt*& stmt);

  // Read without the mutex by addMessage, hence atomic.
  std::atomic<bool> open_{false};
  sqlite3* db_ = nullptr;
  std::mutex mutex_;
  std::unordered_map<std::string, std::int64_t> aircraftIds_;
};

}  // namespace ovx
