// "getMessages": the live message list for the Log tab.
#include "web/json_commands.h"

#include <list>

#include "dispatch/message_dispatcher.h"

namespace ovx {

void CommandGetMessages::execute(const HttpRequestPtr&, const JsonTree& requestTree, JsonTree& reply) {
  std::uint32_t lastId = 0, lastTimestamp = 0;
  try {
    lastId = requestTree.get<std::uint32_t>("data.id");
    lastTimestamp = requestTree.get<std::uint32_t>("data.timestamp");
  } catch (const std::exception&) {
    // A client that sends nothing usable gets everything held.
    lastId = 0;
    lastTimestamp = 0;
  }
  {
    auto lock = dispatcher_->lockMain();
    const std::list<Message>& recent = dispatcher_->recentMessages();
    // Held newest first; numbered oldest first, counting the messages that are not returned too,
    // so a member's number says where it stood in the list.
    std::size_t k = 0;
    for (auto it = recent.rbegin(); it != recent.rend(); ++it, ++k) {
      const Message& m = *it;
      if (m.timestamp > lastTimestamp || (m.timestamp == lastTimestamp && m.id > lastId)) {
        JsonTree obj;
        renderJson(m, obj, dispatcher_->labelDict(), dispatcher_->infoCache());
        reply.put_child(JsonTree::path_type("messages.msg" + std::to_string(k)), obj);
      }
    }
  }
  reply.put("message", "OK");
}

}  // namespace ovx
