// Virtual Radar Server aircraft-list refresh of the delivery stage: fetch over HTTP, parse "acList".
// The JSON reader of Boost 1.74 includes the deprecated global bind placeholders.
#define BOOST_BIND_GLOBAL_PLACEHOLDERS
#include <sstream>

#include <boost/algorithm/string/trim.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "dispatch/message_dispatcher.h"
#include "http_client/http_client.h"
#include "shell/log.h"

namespace ovx {

void VrsDb::refreshIfDue(std::uint32_t now) {
  if (url_.empty() || now - lastRefresh_ <= 9) return;
  if (!client_ || !client_->get(url_, false)) {
    logError("Error update VrsDb from " + url_);
    if (client_) log(LOG_DEBUG, "VrsDb: " + client_->errorText());
    return;
  }
  log(LOG_DEBUG, "Success update VrsDb");
  aircraft_.clear();
  // A success counts even when the reply cannot be parsed: the list stays empty until the next
  // refresh instead of the server being asked again for every message.
  lastRefresh_ = now;
  parseAircraftList(client_->body());
}

bool VrsDb::parseAircraftList(const std::string& body) {
  namespace pt = boost::property_tree;
  aircraft_.clear();
  pt::ptree root;
  try {
    std::istringstream in(body);
    pt::read_json(in, root);
  } catch (const pt::json_parser_error& e) {
    logError(std::string("Unable parse VRS json reply ") + e.what());
    return false;
  }
  const auto list = root.find("acList");
  if (list == root.not_found()) {
    logError("Unable parse VRS json reply No such node (acList)");
    return false;
  }
  for (const auto& element : list->second) {
    const pt::ptree& fields = element.second;
    const auto reg = fields.find("Reg");
    if (reg == fields.not_found()) continue;
    const std::string registration = boost::algorithm::trim_copy(reg->second.data());
    // An empty registration would match every message without an address.
    if (registration.empty() || aircraft_.count(registration)) continue;
    auto record = std::make_shared<VrsAircraft>();
    for (const auto& member : fields) {
      // Objects and arrays carry no text of their own and are left out with empty values.
      std::string value = boost::algorithm::trim_copy(member.second.data());
      if (value.empty()) continue;
      (*record)[member.first] = std::move(value);
    }
    aircraft_.emplace(registration, std::move(record));
  }
  return true;
}

}  // namespace ovx
