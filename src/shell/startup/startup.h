// Process entry: start-up order, wiring of every component, the event loop and shutdown.
#pragma once

#include <memory>

#include <boost/asio/io_context.hpp>

#include "shell/options.h"

namespace ovx {

class MessageDispatcher;
class AircraftInfoCache;

constexpr const char* kBanner = "Ovedrix v.20181201";
constexpr const char* kVersion = "v.20181201";

// The whole program; returns the process exit status.
int ovedrixMain(int argc, const char* const argv[]);

// runReceiver's result when the sample stream failed while running (dongle unplugged).
constexpr int kReceiverFailed = 2;

// Builds feeds, files, databases and the receiver, then runs the event loop until SIGINT or
// SIGTERM. Returns 0 after a normal stop, 1 when it gave up during set-up, kReceiverFailed
// when the sample stream failed while running.
int runReceiver(const std::shared_ptr<boost::asio::io_context>& io, CommandLine& cl,
                MessageDispatcher& dispatcher, const std::shared_ptr<AircraftInfoCache>& infoCache);

}  // namespace ovx
