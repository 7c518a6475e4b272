// "getFreq": the configured channel frequencies.
#include "web/json_commands.h"

namespace ovx {

void CommandGetFreq::execute(const HttpRequestPtr&, const JsonTree&, JsonTree& reply) {
  for (std::size_t k = 0; k < freqs_.size(); ++k) reply.put("freqs.freq" + std::to_string(k), freqs_[k]);
  reply.put("message", "OK");
}

}  // namespace ovx
