// Start-up, wiring and shutdown of the whole system.
#include "shell/startup/startup.h"

#include <iostream>

#include <boost/asio/signal_set.hpp>

#include "dispatch/message_dispatcher.h"
#include "enrichment/dictionaries.h"
#include "http_client/http_client.h"
#include "shell/log.h"

namespace ovx {

namespace {

bool anyPresent(const ProgramOptions& vm, std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (vm.count(n)) return true;
  return false;
}

}  // namespace

int runReceiver(const std::shared_ptr<boost::asio::io_context>& io, CommandLine& cl,
                MessageDispatcher& dispatcher, const std::shared_ptr<AircraftInfoCache>& /*infoCache*/) {
  const ProgramOptions& vm = cl.vm;

  std::vector<FeedSpec> specs;
  const bool feedsConfigured = parseFeedSpecs(cl, specs, std::cout) == 0;

  // The receiver: no dongle support in this build yet, so frequencies cannot be served.
  bool receiverInUse = false;
  if (!cl.freqs.empty() && !feedsConfigured) {
    std::cout << "Device not found." << std::endl;
    return 1;
  }

  if (vm.count("logfile")) dispatcher.setLogFile(vm["logfile"].as<std::string>());
  if (vm.count("no-console")) dispatcher.setConsole(false);
  dispatcher.setNoUplink(vm.count("no-uplink") > 0);
  dispatcher.setNoSq(vm.count("no-sq") > 0);
  dispatcher.setNoEmpty(vm.count("no-empty") > 0);
  (void)receiverInUse;

  boost::asio::signal_set signals(*io, SIGINT, SIGTERM);
  signals.async_wait([io](const boost::system::error_code&, int) { io->stop(); });
  io->run();
  return 0;
}

int ovedrixMain(int argc, const char* const argv[]) {
  auto io = std::make_shared<boost::asio::io_context>();
  setLogConsole(true);
  setLogLevel(LOG_INFO);
  std::cerr << kBanner << std::endl;

  CommandLine& cl = commandLine();
  try {
    if (parseCommandLine(argc, argv, cl, std::cout)) return 0;
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << std::endl;
    return 1;
  }
  const ProgramOptions& vm = cl.vm;
  const bool inputFeeds = anyPresent(vm, {"inConnect", "inConnectId", "inServer", "inServerId", "inServerUdp"});

  if (vm.count("device-list")) {
    return 0;
  }
  if (cl.freqs.empty() && !inputFeeds) {
    std::cerr << "Error: need specify more --freq" << std::endl;
    return 1;
  }

  AcarsMlDict labels;
  primaryAircraftDict().load("datasets/aircrafts_p.txt");
  secondaryAircraftDict().load("datasets/aircrafts_s.txt");
  labels.load("datasets/acars_mls.txt");
  airlinesDict().load("datasets/airlines.txt");

  int status = 0;
  {
    MessageDispatcher dispatcher(std::make_shared<HttpClientSync>());
    dispatcher.setDictionaries(&primaryAircraftDict(), &secondaryAircraftDict(), &labels, &airlinesDict());
    dispatcher.vrsDb().start();
    if (vm.count("vrs-url"))
      dispatcher.vrsDb().setUrl(vm["vrs-url"].as<std::string>() + "/VirtualRadar/AircraftList.json?trFmt=f");

    status = runReceiver(io, cl, dispatcher, nullptr);
  }
  return status;
}

}  // namespace ovx
