// Command-line table and feed option parser.
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "shell/options.h"

namespace ovx {
namespace {

struct Parsed {
  CommandLine cl;
  std::ostringstream out;
  bool help = false;
};

// Puts the program name in front as argv[0]. The return value is true when help was printed.
void parse(Parsed& p, std::vector<const char*> args) {
  args.insert(args.begin(), "ovedrix");
  p.help = parseCommandLine(static_cast<int>(args.size()), args.data(), p.cl, p.out);
}

TEST(CommandLine, NoArgumentPrintsHelpWithEmptyLineAfter) {
  Parsed p;
  parse(p, {});
  EXPECT_TRUE(p.help);
  const std::string text = p.out.str();
  // rfind at position 0 checks that the text starts with the header.
  EXPECT_EQ(text.rfind("Program options:\n  -h [ --help ]", 0), 0u) << text;
  EXPECT_NE(text.find("\n  --freq arg            Set receiver frequency, Hz\n"
                      "                        Specify option --freq multiple times to multiple \n"),
            std::string::npos)
      << text;
  ASSERT_GE(text.size(), 2u);
  EXPECT_EQ(text.substr(text.size() - 2), "\n\n");
}

TEST(CommandLine, HelpOptionPrintsHelpAndStops) {
  Parsed p;
  parse(p, {"-h"});
  EXPECT_TRUE(p.help);
  EXPECT_NE(p.out.str().find("--no-console"), std::string::npos);
}

TEST(CommandLine, FrequenciesAccumulateEitherWay) {
  Parsed a, b;
  // --freq takes several values after one flag, or one value per repeated flag. Both forms give
  // the same list, in order.
  parse(a, {"--freq", "131550000", "131725000"});
  parse(b, {"--freq", "131550000", "--freq", "131725000"});
  EXPECT_FALSE(a.help);
  EXPECT_EQ(a.cl.freqs, (std::vector<std::uint32_t>{131550000, 131725000}));
  EXPECT_EQ(b.cl.freqs, a.cl.freqs);
}

TEST(CommandLine, MalformedCommandLinesRaiseTheLibraryError) {
  // Each of these makes parseCommandLine throw the program_options error instead of returning.
  const std::vector<std::vector<const char*>> bad = {
      {"--gain", "1", "--gain", "2"},  // single-valued option twice
      {"--gain", "loud"},              // not a number
      {"--freq", "abc"},
      {"--unknown"},
      {"stray"},  // no positional arguments
      {"--http-port"},
  };
  for (const auto& args : bad) {
    Parsed p;
    EXPECT_THROW(parse(p, args), boost::program_options::error) << args[0];
  }
}

struct FeedCase {
  const char* option;
  const char* spec;
  const char* message;  // nullptr when accepted
};

// Parses "--<option> <spec>", then runs parseFeedSpecs on the result. It returns that status (1 on
// rejection, 0 on success) and hands back whatever was printed.
int parseOneFeed(const char* option, const char* spec, std::vector<FeedSpec>& specs, std::string& printed) {
  Parsed p;
  std::string opt = std::string("--") + option;
  parse(p, {opt.c_str(), spec});
  std::ostringstream out;
  const int rc = parseFeedSpecs(p.cl, specs, out);
  printed = out.str();
  return rc;
}

TEST(FeedSpecs, MessagesOfRejectedSpecs) {
  // Formats are case-sensitive, so "SBS" and "Pp" are wrong types. Inbound options refuse pp and
  // esbs, which outServer accepts. A port is refused when it has trailing letters, is empty, is a
  // bare sign, or is as large as 99999999999. An id after the port must not be empty. Each message
  // is matched exactly, including whether it says "datatype" or "data type".
  const FeedCase cases[] = {
      {"inConnect", "ovx:host", "wrong --inConnect arguments count"},
      {"inConnect", "xml:host:1", "wrong --inConnect datatype"},
      {"inConnect", "pp:host:1", "this input format is not allowed"},
      {"inConnect", "sbs:host:12a", "--inConnect incorrect port value"},
      {"inConnectId", "sbs:host:1", "wrong --inConnectId arguments count"},
      {"inConnectId", "SBS:host:1:x", "wrong --inConnectId datatype"},
      {"inConnectId", "esbs:host:1:x", "this input format is not allowed"},
      {"inConnectId", "sbs:host:1:", "incorrect --inConnectId id"},
      {"inServer", "sbs", "wrong --inServer arguments count"},
      {"inServer", "SBS:1", "wrong --inServer data type"},
      {"inServer", "pp:1", "this input format is not allowed"},
      {"inServer", "sbs:", "--inServer incorrect port value"},
      {"inServerId", "sbs:1", "wrong --inServerId arguments count"},
      {"inServerId", "x:1:id", "wrong --inServerId data type"},
      {"inServerId", "ovx:1:", "incorrect --inServerId id"},
      {"inServerId", "ovx:x:id", "--inServerId incorrect port value"},
      {"inServerUdp", "sbs:1:2", "wrong --inServerUdp arguments count"},
      {"inServerUdp", "udp:1", "wrong --inServerUdp data type"},
      {"inServerUdp", "pp:1", "PlanePlotter input format is not allowed"},
      {"inServerUdp", "esbs:1", "PlanePlotter input format is not allowed"},
      {"inServerUdp", "ovx:+", "--inServerUdp incorrect port value"},
      {"outConnect", "sbs:h:1:2", "wrong --outConnect arguments count"},
      {"outConnect", "Pp:h:1", "wrong --outConnect datatype"},
      {"outConnect", "pp:h:99999999999", "--outConnect incorrect port value"},
      {"outConnectUdp", "sbs:h", "wrong --outConnectUdp arguments count"},
      {"outConnectUdp", "csv:h:1", "wrong --outConnectUdp datatype"},
      {"outConnectUdp", "ovx:h:", "--outConnectUdp incorrect port value"},
      {"outServer", "sbs:1:2", "wrong --outServer arguments count"},
      {"outServer", "json:1", "wrong --outServer data type"},
      {"outServer", "sbs:", "--outServer incorrect port value"},
      {"outServer", "sbs:30a", "--outServer incorrect port value"},
  };
  for (const auto& c : cases) {
    std::vector<FeedSpec> specs;
    std::string printed;
    EXPECT_EQ(parseOneFeed(c.option, c.spec, specs, printed), 1) << c.option << " " << c.spec;
    EXPECT_EQ(printed, std::string(c.message) + "\n") << c.option << " " << c.spec;
    // A rejected spec leaves no record behind.
    EXPECT_TRUE(specs.empty());
  }
}

TEST(FeedSpecs, AcceptedSpecsGiveTheirRecords) {
  struct Accepted {
    const char* option;
    const char* spec;
    FeedKind kind;
    FeedFormat format;
    const char* host;
    int port;
    const char* id;
    bool named;
  };
  // A leading plus is accepted ("+7" gives 7). named is true only for the two Id options, and each
  // Id option gives the same kind as its plain form.
  const Accepted cases[] = {
      {"inServer", "sbs:30003", FEED_IN_SERVER, FORMAT_SBS, "", 30003, "", false},
      {"inConnectId", "ovx:feeder.example:5555:north", FEED_IN_CONNECT, FORMAT_OVX, "feeder.example", 5555,
       "north", true},
      {"inServerId", "sbs:+7:x", FEED_IN_SERVER, FORMAT_SBS, "", 7, "x", true},
      {"inServerUdp", "ovx:5556", FEED_IN_SERVER_UDP, FORMAT_OVX, "", 5556, "", false},
      {"inConnect", "sbs::1", FEED_IN_CONNECT, FORMAT_SBS, "", 1, "", false},  // host is not checked
      {"outServer", "esbs:1", FEED_OUT_SERVER, FORMAT_ESBS, "", 1, "", false},
      {"outServer", "pp:-1", FEED_OUT_SERVER, FORMAT_PP, "", -1, "", false},  // no range check here
      {"outConnect", "pp:h:70000", FEED_OUT_CONNECT, FORMAT_PP, "h", 70000, "", false},
      {"outConnectUdp", "ovx:127.0.0.1:5556", FEED_OUT_CONNECT_UDP, FORMAT_OVX, "127.0.0.1", 5556, "", false},
  };
  for (const auto& c : cases) {
    std::vector<FeedSpec> specs;
    std::string printed;
    ASSERT_EQ(parseOneFeed(c.option, c.spec, specs, printed), 0) << c.spec << ": " << printed;
    ASSERT_EQ(specs.size(), 1u);
    const FeedSpec& s = specs[0];
    EXPECT_EQ(s.kind, c.kind) << c.spec;
    EXPECT_EQ(s.format, c.format) << c.spec;
    EXPECT_EQ(s.host, c.host) << c.spec;
    EXPECT_EQ(s.port, c.port) << c.spec;
    EXPECT_EQ(s.id, c.id) << c.spec;
    EXPECT_EQ(s.named, c.named) << c.spec;
    EXPECT_TRUE(printed.empty());
  }
}

TEST(FeedSpecs, NoFeedOptionGivesOne) {
  Parsed p;
  parse(p, {"--freq", "131550000"});
  std::vector<FeedSpec> specs;
  std::ostringstream out;
  // Having no feed at all is also status 1, but prints nothing, unlike a rejected spec.
  EXPECT_EQ(parseFeedSpecs(p.cl, specs, out), 1);
  EXPECT_TRUE(out.str().empty());
}

TEST(FeedSpecs, OrderFollowsOptionListsAndRejectionKeepsEarlierRecords) {
  Parsed p;
  parse(p, {"--outServer", "sbs:1", "--inServer", "ovx:2", "--outConnect", "pp:h:3", "--inServer", "sbs:4",
            "--outServer", "bad:5", "--outServer", "ovx:6"});
  std::vector<FeedSpec> specs;
  std::ostringstream out;
  // The rejection returns 1 but keeps the records already built, so the list is not empty after
  // this failure.
  EXPECT_EQ(parseFeedSpecs(p.cl, specs, out), 1);
  EXPECT_EQ(out.str(), "wrong --outServer data type\n");
  // inServer first, then outConnect, then outServer up to the bad one; "ovx:6" is never examined.
  ASSERT_EQ(specs.size(), 4u);
  EXPECT_EQ(specs[0].port, 2);
  EXPECT_EQ(specs[1].port, 4);
  EXPECT_EQ(specs[2].kind, FEED_OUT_CONNECT);
  EXPECT_EQ(specs[3].port, 1);
}

}  // namespace
}  // namespace ovx
