// Command line: the option table, its parser and the network feed option parser.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <boost/program_options.hpp>

namespace ovx {

using ProgramOptions = boost::program_options::variables_map;

enum FeedKind : std::int32_t {
  FEED_IN_CONNECT = 0,
  FEED_IN_SERVER = 1,
  FEED_IN_SERVER_UDP = 2,
  FEED_OUT_CONNECT = 3,
  FEED_OUT_SERVER = 4,
  FEED_OUT_CONNECT_UDP = 5,
};

enum FeedFormat : std::int32_t {
  FORMAT_SBS = 0,
  FORMAT_OVX = 1,
  FORMAT_PP = 2,
  FORMAT_ESBS = 3,
};

struct FeedSpec {
  FeedKind kind = FEED_IN_CONNECT;
  FeedFormat format = FORMAT_SBS;
  std::string host;
  std::int32_t port = 0;
  std::string id;
  bool named = false;
};

// The parsed command line. The frequency list and the eight feed lists are bound to the
// option table directly; everything else is read from `vm`.
struct CommandLine {
  ProgramOptions vm;
  std::vector<std::uint32_t> freqs;
  std::vector<std::string> inConnect, inConnectId, inServer, inServerId, inServerUdp;
  std::vector<std::string> outServer, outConnect, outConnectUdp;
  bool empty = false;  // no argument at all
};

// The option table, bound to `cl`'s lists.
boost::program_options::options_description makeOptionTable(CommandLine& cl);

// Parses argv into `cl`. Prints the help on `out` when asked or when there is no argument
// and returns true then. Throws the options library's error on a malformed command line.
bool parseCommandLine(int argc, const char* const argv[], CommandLine& cl, std::ostream& out);

// Appends one FeedSpec per feed option. Returns 0 when a feed option is present and every
// spec parsed; 1 when there is none or one was rejected (its message goes to `out`; the
// records before it stay in `specs`).
int parseFeedSpecs(const CommandLine& cl, std::vector<FeedSpec>& specs, std::ostream& out);

// The process-wide command line, filled once by start-up.
CommandLine& commandLine();

}  // namespace ovx
