// Option table, help output and the feed option parser.
#include "shell/options.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace po = boost::program_options;

namespace ovx {

// The one process-wide CommandLine, built on first call.
CommandLine& commandLine() {
  static CommandLine cl;
  return cl;
}

// Only --freq and the eight feed options are bound to fields of `cl`, so notify() fills those
// vectors; every other option is read from cl.vm by name. The caption is followed by the line
// length (80) and the minimum description width (40) used when the table is printed.
po::options_description makeOptionTable(CommandLine& cl) {
  po::options_description d("Program options", 80, 40);
  d.add_options()
      ("help,h", "This help message")
      ("device-list", "List available SDR devices")
      ("device-index", po::value<std::uint32_t>(), "Select SDR device (default: 0)")
      ("device-serial", po::value<std::string>(), "Select SDR device by serial number")
      ("gain", po::value<float>(), "Set preamp gain of receiver, dB (default: auto)")
      ("freq-correction", po::value<std::int32_t>(), "Set oscillator frequency correction, ppm (default: 0)")
      ("agc", "Enable automatic gain control in SDR chip (default: off)")
      ("freq", po::value<std::vector<std::uint32_t>>(&cl.freqs)->multitoken(),
       "Set receiver frequency, Hz\nSpecify option --freq multiple times to multiple channels "
       "(Example: --freq XX --freq YY ...)")
      ("inConnect", po::value<std::vector<std::string>>(&cl.inConnect),
       "Input connector. Format: (sbs|ovx):host:port")
      ("inConnectId", po::value<std::vector<std::string>>(&cl.inConnectId),
       "Named input connector. Format: (sbs|ovx):host:port:ID")
      ("inServer", po::value<std::vector<std::string>>(&cl.inServer), "Input server. Format: (sbs|ovx):port")
      ("inServerId", po::value<std::vector<std::string>>(&cl.inServerId),
       "Named input server. Format: (sbs|ovx):port:ID")
      ("inServerUdp", po::value<std::vector<std::string>>(&cl.inServerUdp),
       "Input UDP server. Format: (sbs|ovx):port")
      ("outServer", po::value<std::vector<std::string>>(&cl.outServer), "Output server. Format: (sbs|ovx|pp):port")
      ("outConnect", po::value<std::vector<std::string>>(&cl.outConnect),
       "Output connector. Format (sbs|ovx|pp):host:port")
      ("outConnectUdp", po::value<std::vector<std::string>>(&cl.outConnectUdp),
       "Output UDP connector. Format: (sbs|ovx|pp):host:port")
      ("http-port", po::value<std::uint32_t>(), "Set port for http server (default: 8080)")
      ("vrs-url", po::value<std::string>(),
       "Set VirtualRadarServer url for additional aircraft data\n"
       "Example: http://192.168.1.10:8090 (default: off)")
      ("pictures-url", po::value<std::string>(),
       "Set aircraft pictures collection url\nExample: http://example.com/path/to/ (default: off)")
      ("airport-url", po::value<std::string>(),
       "Set airport-information service url, asked for /api/ap_info.json?icao=CODE\n"
       "Example: http://example.com (default: the local file datasets/airports.txt)")
      ("pictures", po::value<std::string>(),
       "Set aircraft pictures collection local path\nExample: http://example.com/path/to/ (default: off)")
      ("silhouettes", po::value<std::string>(), "Set path to directory of aircrafts' silhouettes")
      ("banners", po::value<std::string>(), "Set path to directory of operators' logos")
      ("frdb", po::value<std::string>(), "Set path to flightroutes database file")
      ("db", po::value<std::string>(), "Set path to basestation database file")
      ("no-uplink", "Don't display uplink messages (default: on)")
      ("no-sq", "Don't display messages with SQ label (default: on)")
      ("no-empty", "Don't display empty messages (default: on)")
      ("logfile", po::value<std::string>(), "Set path to log filename (default: off)")
      ("logfile-sbs", po::value<std::string>(), "Set path to SBS CSV log filename (default: off)")
      ("logfile-esbs", po::value<std::string>(), "Set path to extended SBS CSV log filename (default: off)")
      ("no-console", "Disable logging on console (default: on)")
      ("iq-file", po::value<std::string>(),
       "Receive from a recording instead of the dongle: 8-bit unsigned interleaved I/Q at "
       "1400000 samples/s (as rtl_sdr writes it), centred where the --freq list puts the "
       "dongle (default: off)")
      ("iq-fast", "Play the --iq-file recording as fast as the channels allow (default: real time)")
      ("iq-loop", "Play the --iq-file recording again from the start when it ends (default: off)");
  return d;
}

bool parseCommandLine(int argc, const char* const argv[], CommandLine& cl, std::ostream& out) {
  const po::options_description table = makeOptionTable(cl);
  // An empty positional table makes any bare word an error instead of being ignored.
  const po::positional_options_description noPositional;
  // store() only records values in cl.vm; the bound vectors such as cl.freqs are filled by the
  // notify() that follows.
  po::store(po::command_line_parser(argc, argv).options(table).positional(noPositional).run(), cl.vm);
  po::notify(cl.vm);
  // No arguments at all counts as a request for help. The caller gets true whenever help was
  // printed.
  cl.empty = argc <= 1;
  if (cl.vm.count("help") || cl.empty) {
    out << table << std::endl;
    return true;
  }
  return false;
}

namespace {

// Splits on every colon and keeps empty fields, so "sbs:host:30003" gives three fields, "sbs::"
// gives "sbs", "" and "", and text without a colon gives one field.
std::vector<std::string> splitFields(const std::string& spec) {
  std::vector<std::string> fields;
  std::string::size_type start = 0;
  for (;;) {
    const auto colon = spec.find(':', start);
    fields.push_back(spec.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return fields;
}

// Accepts an optional sign followed by at least one digit and nothing else. Any value that fits
// int32 is returned, including 0 and negatives. errno is cleared first so an ERANGE from strtoll
// on a 20-digit field is seen, not one left over from earlier.
bool parsePort(const std::string& field, std::int32_t& port) {
  if (field.empty()) return false;
  std::size_t i = (field[0] == '+' || field[0] == '-') ? 1 : 0;
  if (i == field.size()) return false;
  for (std::size_t j = i; j < field.size(); ++j)
    if (field[j] < '0' || field[j] > '9') return false;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(field.c_str(), &end, 10);
  if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
  port = static_cast<std::int32_t>(v);
  return true;
}

// Keywords match exactly and in lower case; "esbs" is accepted here, though the help text does not
// list it.
bool parseFormat(const std::string& keyword, FeedFormat& format) {
  if (keyword == "sbs") format = FORMAT_SBS;
  else if (keyword == "ovx") format = FORMAT_OVX;
  else if (keyword == "pp") format = FORMAT_PP;
  else if (keyword == "esbs") format = FORMAT_ESBS;
  else return false;
  return true;
}

// How one feed option is laid out and what it says when a spec is wrong.
struct FeedOptionRule {
  // Option name without dashes; used both as the key into cl.vm and by listOf.
  const char* option;
  FeedKind kind;
  // The spec must split into exactly this many colon-separated fields.
  std::size_t fieldCount;
  int hostField;  // 1-based, 0 when there is none
  int portField;
  int idField;
  // Input rules accept only the sbs and ovx formats; the rejection text is in notAllowedMsg.
  bool input;
  const char* countMsg;
  const char* formatMsg;
  const char* notAllowedMsg;
  const char* portMsg;
  const char* idMsg;
};

// Rows are checked in this order, so all --inConnect specs are parsed before any --inConnectId
// ones, and the first bad spec in this order is the one reported. For example the inConnect row
// wants three fields, host in field 2 and port in field 3. Empty messages sit only where their
// check cannot run: no format rejection on outputs, no id check where idField is 0.
const FeedOptionRule kRules[] = {
    {"inConnect", FEED_IN_CONNECT, 3, 2, 3, 0, true, "wrong --inConnect arguments count",
     "wrong --inConnect datatype", "this input format is not allowed", "--inConnect incorrect port value", ""},
    {"inConnectId", FEED_IN_CONNECT, 4, 2, 3, 4, true, "wrong --inConnectId arguments count",
     "wrong --inConnectId datatype", "this input format is not allowed", "--inConnectId incorrect port value",
     "incorrect --inConnectId id"},
    {"inServer", FEED_IN_SERVER, 2, 0, 2, 0, true, "wrong --inServer arguments count", "wrong --inServer data type",
     "this input format is not allowed", "--inServer incorrect port value", ""},
    {"inServerId", FEED_IN_SERVER, 3, 0, 2, 3, true, "wrong --inServerId arguments count",
     "wrong --inServerId data type", "this input format is not allowed", "--inServerId incorrect port value",
     "incorrect --inServerId id"},
    {"inServerUdp", FEED_IN_SERVER_UDP, 2, 0, 2, 0, true, "wrong --inServerUdp arguments count",
     "wrong --inServerUdp data type", "PlanePlotter input format is not allowed",
     "--inServerUdp incorrect port value", ""},
    {"outConnect", FEED_OUT_CONNECT, 3, 2, 3, 0, false, "wrong --outConnect arguments count",
     "wrong --outConnect datatype", "", "--outConnect incorrect port value", ""},
    {"outConnectUdp", FEED_OUT_CONNECT_UDP, 3, 2, 3, 0, false, "wrong --outConnectUdp arguments count",
     "wrong --outConnectUdp datatype", "", "--outConnectUdp incorrect port value", ""},
    {"outServer", FEED_OUT_SERVER, 2, 0, 2, 0, false, "wrong --outServer arguments count",
     "wrong --outServer data type", "", "--outServer incorrect port value", ""},
};

// Any option name not listed falls through to outServer, so a new row in kRules needs a matching
// line here.
const std::vector<std::string>& listOf(const CommandLine& cl, const std::string& option) {
  if (option == "inConnect") return cl.inConnect;
  if (option == "inConnectId") return cl.inConnectId;
  if (option == "inServer") return cl.inServer;
  if (option == "inServerId") return cl.inServerId;
  if (option == "inServerUdp") return cl.inServerUdp;
  if (option == "outConnect") return cl.outConnect;
  if (option == "outConnectUdp") return cl.outConnectUdp;
  return cl.outServer;
}

// Returns the message of the first failed check, or nullptr when the feed spec is good.
const char* parseOne(const FeedOptionRule& r, const std::string& text, FeedSpec& spec) {
  // Checks run in a fixed order: field count, format keyword, input format, port, id. With
  // inServer, "pp:30003" passes the count but fails on format with "this input format is not
  // allowed"; with inServerId, "ovx:30003:" fails only at the empty id. On failure `spec` may
  // already be partly filled.
  const std::vector<std::string> f = splitFields(text);
  if (f.size() != r.fieldCount) return r.countMsg;
  if (!parseFormat(f[0], spec.format)) return r.formatMsg;
  if (r.input && spec.format != FORMAT_SBS && spec.format != FORMAT_OVX) return r.notAllowedMsg;
  if (!parsePort(f[r.portField - 1], spec.port)) return r.portMsg;
  if (r.idField) {
    spec.id = f[r.idField - 1];
    if (spec.id.empty()) return r.idMsg;
  }
  // Kind, host and the named flag are set only once every check has passed.
  spec.kind = r.kind;
  spec.host = r.hostField ? f[r.hostField - 1] : std::string();
  spec.named = r.idField != 0;
  return nullptr;
}

}  // namespace

// Returns 1 with nothing printed when no feed option was given, 1 after printing the first bad
// spec's message, and 0 when every spec parsed. Specs are appended, and those parsed before a
// failure stay in `specs`.
int parseFeedSpecs(const CommandLine& cl, std::vector<FeedSpec>& specs, std::ostream& out) {
  bool any = false;
  // Presence is taken from cl.vm, so an option given even once counts.
  for (const auto& r : kRules) any = any || cl.vm.count(r.option) > 0;
  if (!any) return 1;
  for (const auto& r : kRules) {
    for (const std::string& text : listOf(cl, r.option)) {
      FeedSpec spec;
      if (const char* error = parseOne(r, text, spec)) {
        out << error << std::endl;
        return 1;
      }
      specs.push_back(spec);
    }
  }
  return 0;
}

}  // namespace ovx
