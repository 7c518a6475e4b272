// Registration of the JSON commands with the web front end at start-up.
#include "web/json_commands.h"

#include "http_client/http_client.h"
#include "shell/log.h"

namespace ovx {

// Each command is built with the shared dispatcher, frequencies or aircraft cache it reads. With
// an empty airportUrl the local table is loaded, and a missing file only logs. With a URL,
// airports stays null, so getInfo asks the service. getInfo gets a fresh client and a fresh
// ProxyCache.
void registerDataCommands(HttpServer& server, MessageDispatcher* dispatcher, const std::vector<std::uint32_t>& freqs,
                          const std::shared_ptr<AircraftCache>& cache, const std::string& airportUrl,
                          const std::string& airportFile) {
  server.addCommand(std::make_shared<CommandGetMessages>(dispatcher));
  server.addCommand(std::make_shared<CommandGetFreq>(freqs));
  server.addCommand(std::make_shared<AircraftMessagesCommand>(cache));
  server.addCommand(std::make_shared<AircraftsCommand>(cache));
  std::shared_ptr<AirportTable> airports;
  if (airportUrl.empty()) {
    airports = std::make_shared<AirportTable>();
    if (!airports->load(airportFile))
      logInfo("No airport file " + airportFile + ": airports are not named (run scripts/setup.sh or give --airport-url)");
  }
  server.addCommand(std::make_shared<CommandScrapeInfo>(std::make_shared<HttpClientSync>(),
                                                        std::make_shared<ProxyCache>(), airportUrl, airports));
}

// The third argument is the local picture prefix, in the same slash-delimited form as image route
// prefixes.
void registerConfigCommand(HttpServer& server, const std::string& vrsUrl, const std::string& picturesUrl) {
  server.addCommand(std::make_shared<CommandGetConfig>(vrsUrl, picturesUrl, "/img/pics/"));
}

}  // namespace ovx
