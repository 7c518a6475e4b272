// Start-up, wiring and shutdown of the whole system.
#include "shell/startup/startup.h"

#include <atomic>
#include <iostream>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "decoder/acars_decoder.h"
#include "dispatch/message_dispatcher.h"
#include "enrichment/aircraft_info.h"
#include "enrichment/databases.h"
#include "enrichment/dictionaries.h"
#include "enrichment/image_paths.h"
#include "feeds/feed_manager.h"
#include "http_client/http_client.h"
#include "output/file_dumper.h"
#include "sdr/sdr_device.h"
#include "shell/log.h"
#include "web/assets.h"
#include "web/http_server.h"
#include "web/json_commands.h"
#include "storage/aircraft_cache.h"

namespace ovx {

namespace {

bool anyPresent(const ProgramOptions& vm, std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (vm.count(n)) return true;
  return false;
}

// The dongle, or a recording played as one.
std::shared_ptr<SdrDriver> receiverDriver(const ProgramOptions& vm) {
  if (vm.count("iq-file"))
    return makeIqFileDriver(vm["iq-file"].as<std::string>(), vm.count("iq-fast") > 0, vm.count("iq-loop") > 0);
  return dongleDriver();
}

// Logs the dropped-transfer count once a minute when it changed.
void scheduleDropReport(boost::asio::steady_timer& timer, SdrDevice& receiver) {
  timer.expires_after(std::chrono::minutes(1));
  timer.async_wait([&timer, &receiver](const boost::system::error_code& ec) {
    if (ec) return;
    receiver.reportDroppedTransfers();
    scheduleDropReport(timer, receiver);
  });
}

}  // namespace

int runReceiver(const std::shared_ptr<boost::asio::io_context>& io, CommandLine& cl,
                MessageDispatcher& dispatcher, const std::shared_ptr<AircraftInfoCache>& infoCache) {
  const ProgramOptions& vm = cl.vm;

  std::vector<FeedSpec> specs;
  const bool feedsConfigured = parseFeedSpecs(cl, specs, std::cout) == 0;

  // Network feeds, built in command-line order; they start once the databases are open.
  FeedManager feeds(io, &dispatcher);
  dispatcher.setFeedManager(&feeds);
  for (const FeedSpec& spec : specs) feeds.addFeed(spec);

  // CSV message file; "logfile-esbs" counts only without "logfile-sbs".
  std::shared_ptr<FileDumper> csvFile;
  const char* csvOption = vm.count("logfile-sbs") ? "logfile-sbs" : vm.count("logfile-esbs") ? "logfile-esbs" : nullptr;
  if (csvOption) {
    csvFile = std::make_shared<FileDumper>(io, infoCache);
    csvFile->setPath(vm[csvOption].as<std::string>());
    if (!vm.count("logfile-sbs")) csvFile->output()->setDataType(FORMAT_ESBS);
    csvFile->output()->start();
    csvFile->start();
    dispatcher.setFileDumper(csvFile.get());
  }
  // The dispatcher outlives this step: on every way out it must forget the feeds and the CSV
  // writer, and no delivery may still be writing through the writer when it goes.
  struct Detach {
    MessageDispatcher& dispatcher;
    bool csv;
    ~Detach() {
      dispatcher.setFeedManager(nullptr);
      if (csv) {
        dispatcher.vrsDb().stop();
        dispatcher.setFileDumper(nullptr);
      }
    }
  } detach{dispatcher, csvFile != nullptr};

  const std::shared_ptr<SdrDriver> sdrDriver = receiverDriver(vm);
  boost::optional<std::uint32_t> deviceIndex;
  boost::optional<std::string> deviceSerial;
  if (vm.count("device-index")) deviceIndex = vm["device-index"].as<std::uint32_t>();
  if (vm.count("device-serial")) deviceSerial = vm["device-serial"].as<std::string>();
  const DeviceSelection selection =
      selectSdrDevice(*sdrDriver, deviceIndex, deviceSerial, !cl.freqs.empty(), feedsConfigured, std::cout);
  if (selection.choice == DeviceChoice::GiveUp) return 1;
  const bool receiverInUse = selection.choice == DeviceChoice::Use;

  if (vm.count("logfile")) dispatcher.setLogFile(vm["logfile"].as<std::string>());
  if (vm.count("no-console")) dispatcher.setConsole(false);
  dispatcher.setNoUplink(vm.count("no-uplink") > 0);
  dispatcher.setNoSq(vm.count("no-sq") > 0);
  dispatcher.setNoEmpty(vm.count("no-empty") > 0);

  // Both databases are optional: a file that cannot be opened is reported and the run goes on.
  std::shared_ptr<FlightroutesDB> routesDb;
  std::shared_ptr<BasestationDB> basestationDb;
  if (vm.count("frdb")) {
    routesDb = openFlightroutesDB(vm["frdb"].as<std::string>(), std::cerr);
    if (routesDb && infoCache) infoCache->setFlightroutesDB(routesDb);
  }
  if (vm.count("db")) {
    basestationDb = openBasestationDB(vm["db"].as<std::string>(), std::cerr);
    if (basestationDb && infoCache) {
      infoCache->setBasestationDB(basestationDb);
      if (!infoCache->running()) infoCache->start();
    }
  }

  feeds.startAll();

  std::unique_ptr<SdrDevice> receiver;
  std::atomic<bool> streamFailed{false};
  boost::asio::steady_timer dropReport(*io);
  if (receiverInUse) {
    ReceiverSettings settings;
    settings.freqs = cl.freqs;
    if (vm.count("gain")) settings.gainDb = vm["gain"].as<float>();
    if (vm.count("freq-correction")) settings.freqCorrection = vm["freq-correction"].as<std::int32_t>();
    settings.agc = vm.count("agc") > 0;
    auto makeDecoder = [&dispatcher](std::uint32_t freq) -> std::unique_ptr<SdrDecoder> {
      return std::make_unique<AcarsDecoder>(freq, &dispatcher);
    };
    // Runs on the reader thread: a dongle that stops delivering ends the run with status 1,
    // so that a service manager restarts it; the end of a recording is a normal stop.
    auto onEnd = [io, &streamFailed](StreamEnd end, const std::string& reason) {
      if (end == StreamEnd::Failed) {
        logError("SdrDevice: " + reason + "; the dongle was unplugged or failed, stopping (check the USB connection)");
        streamFailed = true;
        io->stop();
        return;
      }
      logInfo("SdrDevice: end of the recording");
      // The delivery stage polls its queue every 100 ms: give it time to show the last messages.
      auto grace = std::make_shared<boost::asio::steady_timer>(*io, std::chrono::seconds(1));
      grace->async_wait([io, grace](const boost::system::error_code&) { io->stop(); });
    };
    try {
      receiver = setUpReceiver(sdrDriver, selection.index, settings, makeDecoder, onEnd, std::cerr);
    } catch (const SdrException& e) {
      std::cerr << receiverErrorLine(e) << std::endl;
      return 1;
    }
    scheduleDropReport(dropReport, *receiver);
  }

  boost::asio::signal_set signals(*io, SIGINT, SIGTERM);
  signals.async_wait([io](const boost::system::error_code&, int) { io->stop(); });
  io->run();

  if (receiver) {
    dropReport.cancel();
    receiver->stop();
    receiver.reset();
  }
  feeds.stopAll();

  // Detaching waits for an assembly in progress, so no query runs while the files close.
  if (infoCache) {
    infoCache->setFlightroutesDB(nullptr);
    infoCache->setBasestationDB(nullptr);
  }
  if (routesDb) routesDb->close();
  if (basestationDb) basestationDb->close();
  if (infoCache && infoCache->running()) infoCache->stop();
  return streamFailed ? kReceiverFailed : 0;
}

int ovedrixMain(int argc, const char* const argv[]) {
  // The web application compiled into the executable, decoded once before any thread starts.
  registerBundledAssets();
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
    printSdrDeviceList(*receiverDriver(vm), std::cout);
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
    // Declared before the dispatcher so that they outlive its delivery worker, which feeds them.
    std::shared_ptr<AircraftCache> aircraftCache;
    std::shared_ptr<AircraftInfoCache> infoCache;
    MessageDispatcher dispatcher(std::make_shared<HttpClientSync>());
    dispatcher.setDictionaries(&primaryAircraftDict(), &secondaryAircraftDict(), &labels, &airlinesDict());
    dispatcher.vrsDb().start();

    aircraftCache = std::make_shared<AircraftCache>(*io);
    dispatcher.setAircraftCache(aircraftCache.get());
    aircraftCache->setLabelDict(&labels);

    infoCache = std::make_shared<AircraftInfoCache>();
    infoCache->start();
    infoCache->setDictionaries(&primaryAircraftDict(), &secondaryAircraftDict(), &airlinesDict());
    dispatcher.setAircraftInfoCache(infoCache.get());
    aircraftCache->setInfoCache(infoCache);

    // The web front end; the JSON commands are registered with it before it starts.
    auto httpServer = std::make_shared<HttpServer>();
    registerDataCommands(*httpServer, &dispatcher, cl.freqs, aircraftCache,
                         vm.count("airport-url") ? vm["airport-url"].as<std::string>() : std::string(),
                         "datasets/airports.txt");
    if (vm.count("vrs-url"))
      dispatcher.vrsDb().setUrl(vm["vrs-url"].as<std::string>() + "/VirtualRadar/AircraftList.json?trFmt=f");

    if (vm.count("silhouettes")) setSilhouettesDir(vm["silhouettes"].as<std::string>());
    if (vm.count("banners")) setBannersDir(vm["banners"].as<std::string>());
    if (vm.count("pictures")) setPicturesDir(vm["pictures"].as<std::string>());
    if (vm.count("silhouettes")) httpServer->addImageRoute("/img/silhouettes/", vm["silhouettes"].as<std::string>());
    if (vm.count("banners")) httpServer->addImageRoute("/img/banners/", vm["banners"].as<std::string>());
    if (vm.count("pictures")) httpServer->addImageRoute("/img/pics/", vm["pictures"].as<std::string>());
    registerConfigCommand(*httpServer, vm.count("vrs-url") ? vm["vrs-url"].as<std::string>() : std::string(),
                          vm.count("pictures-url") ? vm["pictures-url"].as<std::string>() : std::string());

    // A web server that cannot start (port taken) is reported; the receiver runs without it.
    try {
      httpServer->start(vm.count("http-port") ? vm["http-port"].as<std::uint32_t>() : 8080);
    } catch (const std::runtime_error& e) {
      logError(e.what());
    }

    status = runReceiver(io, cl, dispatcher, infoCache);
    httpServer->stop();
  }
  // Giving up during set-up and losing the dongle both end with 1.
  return status == 0 ? 0 : 1;
}

}  // namespace ovx
