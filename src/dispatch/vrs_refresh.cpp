// Virtual Radar Server aircraft-list refresh of the delivery stage.
#include "dispatch/message_dispatcher.h"
#include "shell/log.h"

namespace ovx {

void VrsDb::refreshIfDue(std::uint32_t now) {
  if (now - lastRefresh_ <= 9) return;
  // The HTTP client is not part of this build yet: report the refresh as failed.
  logError("Error update VrsDb from " + url_);
}

bool VrsDb::parseAircraftList(const std::string&) { return false; }

}  // namespace ovx
