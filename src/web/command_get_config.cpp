// "getConfig": what the page needs to know once at load.
#include "web/json_commands.h"

#include "shell/startup/startup.h"

namespace ovx {

void CommandGetConfig::execute(const HttpRequestPtr&, const JsonTree&, JsonTree& reply) {
  reply.put("vrsUrl", vrsUrl_);
  reply.put("picturesUrl", picturesUrl_);
  reply.put("localPicturesUrl", localPicturesUrl_);
  reply.put("version", kVersion);
  reply.put("message", "OK");
}

}  // namespace ovx
