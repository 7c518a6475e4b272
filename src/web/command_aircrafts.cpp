// "getAircrafts" and "getAircraftMessages": the aircraft cache and its message store.
#include "web/json_commands.h"

#include <stdexcept>

#include "storage/aircraft_cache.h"
#include "storage/memory_db.h"

namespace ovx {

// Answers two JSON commands from the aircraft cache. AircraftsCommand reports the cache's total or
// a list of aircraft. AircraftMessagesCommand renders each message that the cache's MemoryDB store
// holds for one address after a timestamp. A failure turns into status "ERROR" with the exception
// text as message.
void AircraftsCommand::execute(const HttpRequestPtr&, const JsonTree& requestTree, JsonTree& reply) {
  // A missing query is the caller's mistake: the tree's error text names the missing path.
  const std::string query = requestTree.get<std::string>("data.query");
  if (query == "total") {
    reply.put("total", cache_->total());
    return;
  }
  if (query != "list") {
    reply.put("message", "Wrong query type");
    reply.put("status", "ERROR");
    return;
  }
  try {
    const auto offsetText = requestTree.get_optional<std::string>("data.offset");
    const auto countText = requestTree.get_optional<std::string>("data.count");
    JsonTree data;
    // Both offset and count must be present for paging; with either missing, the whole aircraft
    // list is returned.
    if (!offsetText || !countText) {
      data = cache_->getAllAircrafts();
    } else {
      // Read again as numbers, so non-numeric text throws and lands in the catch below.
      const auto offset = requestTree.get<std::uint32_t>("data.offset");
      const auto count = requestTree.get<std::uint32_t>("data.count");
      data = cache_->getAircraftsList(static_cast<int>(offset), static_cast<int>(count));
    }
    reply.put_child("data", data);
    reply.put("total", cache_->total());
  } catch (const std::exception& e) {
    // Drops a "data" child that may already have been put, so an error reply carries none.
    reply.erase("data");
    reply.put("message", e.what());
    reply.put("status", "ERROR");
  }
}

void AircraftMessagesCommand::execute(const HttpRequestPtr&, const JsonTree& requestTree, JsonTree& reply) {
  std::string addr;
  std::uint32_t timestamp = 0;
  try {
    addr = requestTree.get<std::string>("data.addr");
    timestamp = requestTree.get<std::uint32_t>("data.timestamp");
  } catch (const std::exception& e) {
    reply.put("status", "ERROR");
    reply.put("message", e.what());
    return;
  }
  try {
    const std::vector<Message> messages = cache_->store()->getMessages(addr, timestamp);
    JsonTree list;
    for (const Message& m : messages) {
      JsonTree obj;
      renderJson(m, obj, cache_->labelDict(), nullptr);
      list.push_back(std::make_pair("", obj));
    }
    reply.put_child("messages", list);
  } catch (const SqlException& e) {
    // SqlException derives from std::exception, not std::runtime_error, so it needs its own
    // clause; clear() leaves only the status and message.
    reply.clear();
    reply.put("status", "ERROR");
    reply.put("message", e.what());
  } catch (const std::runtime_error& e) {
    reply.clear();
    reply.put("status", "ERROR");
    reply.put("message", e.what());
  }
}

}  // namespace ovx
