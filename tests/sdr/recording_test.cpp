// Recordings played as a dongle, a generated multi-channel recording decoded end to end through
// start-up, and an unplugged stand-in dongle ending the run with status 1.
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "acars_signal.h"
#include "dispatch/message_dispatcher.h"
#include "enrichment/dictionaries.h"
#include "fake_sdr_driver.h"
#include "sdr/sdr_device.h"
#include "shell/log.h"
#include "shell/startup/startup.h"

namespace ovx {
namespace {

namespace fs = boost::filesystem;

fs::path tempPath(const std::string& name) {
  return fs::temp_directory_path() / fs::unique_path("ovx-sdr-%%%%%%%%-" + name);
}

// Collects what a recording driver delivers, and how.
class CollectingSink : public SdrSampleSink {
 public:
  // Counts calls made without waiting for the channels; the "real time" case expects only these.
  bool onTransfer(const unsigned char* b, std::uint32_t n) override {
    ++realTime;
    return take(b, n);
  }
  // Counts calls that wait for the channels; the fast cases expect only these.
  bool onTransferWait(const unsigned char* b, std::uint32_t n) override {
    ++waited;
    return take(b, n);
  }
  // Counted so the test can check that playing to the end waits once for the sink to go idle.
  bool waitIdle() override {
    ++idleWaits;
    return true;
  }
  bool take(const unsigned char* b, std::uint32_t n) {
    sizes.push_back(n);
    bytes.insert(bytes.end(), b, b + n);
    // A cancelAfter of zero disables this. Once the threshold is reached, cancel is requested from
    // inside the callback, and again on every later transfer, because the condition stays true.
    if (cancelAfter && bytes.size() >= cancelAfter) driver->cancelAsync(dev);
    return true;
  }
  std::vector<unsigned char> bytes;
  std::vector<std::uint32_t> sizes;
  int realTime = 0, waited = 0, idleWaits = 0;
  std::size_t cancelAfter = 0;
  SdrDriver* driver = nullptr;
  SdrHandle* dev = nullptr;
};

std::vector<unsigned char> writePattern(const fs::path& path, std::size_t n) {
  std::vector<unsigned char> data(n);
  // The i / 251 term shifts the i * 7 byte sequence so it does not repeat every 256 bytes, so a
  // piece delivered at the wrong offset would not compare equal.
  for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<unsigned char>(i * 7 + i / 251);
  std::ofstream(path.string(), std::ios::binary).write(reinterpret_cast<const char*>(data.data()), n);
  return data;
}

TEST(IqFile, PlaysTheWholeFileInTransferSizedPieces) {
  const fs::path path = tempPath("pattern.iq");
  // An odd length that is not a multiple of the transfer size: 250001 = 2 * 102400 + 45201, so the
  // last piece is short.
  const std::vector<unsigned char> data = writePattern(path, 250001);
  struct Case {
    const char* name;
    bool fast;
    bool loop;
  } cases[] = {{"fast", true, false}, {"real time", false, false}, {"fast, looped", true, true}};
  for (const auto& c : cases) {
    auto driver = makeIqFileDriver(path.string(), c.fast, c.loop);
    EXPECT_EQ(driver->getDeviceCount(), 1u);
    SdrHandle* dev = nullptr;
    ASSERT_EQ(driver->open(&dev, 0), 0);
    EXPECT_EQ(driver->setSampleRate(dev, 1400000), 0);
    EXPECT_NE(driver->setSampleRate(dev, 2048000), 0) << "a recording cannot change its rate";
    ASSERT_EQ(driver->setCenterFreq(dev, 131637500), 0);
    EXPECT_EQ(driver->getCenterFreq(dev), 131637500u);
    EXPECT_NE(driver->cancelAsync(dev), 0) << "nothing to cancel before the read";
    CollectingSink sink;
    sink.driver = driver.get();
    sink.dev = dev;
    // Looped play never ends by itself; cancelling just past two full passes lets the test compare
    // the second pass, and readAsync then returns 0 instead of kEndOfStream.
    if (c.loop) sink.cancelAfter = 2 * data.size() + 1;
    ASSERT_EQ(driver->resetBuffer(dev), 0);
    // 16 buffers of 102400 bytes; the recording is cut into pieces of that length.
    const int r = driver->readAsync(dev, &sink, 16, 102400);
    EXPECT_EQ(r, c.loop ? 0 : SdrDriver::kEndOfStream) << c.name;
    ASSERT_GE(sink.bytes.size(), data.size()) << c.name;
    EXPECT_TRUE(std::equal(data.begin(), data.end(), sink.bytes.begin())) << c.name;
    if (c.loop) {
      EXPECT_TRUE(std::equal(data.begin(), data.end(), sink.bytes.begin() + data.size())) << "second pass";
    } else {
      EXPECT_EQ(sink.bytes.size(), data.size()) << c.name;
      EXPECT_EQ(sink.sizes, (std::vector<std::uint32_t>{102400, 102400, 45201})) << c.name;
      EXPECT_EQ(sink.idleWaits, 1) << c.name;
    }
    // The fast flag picks the delivery call, onTransferWait when fast and onTransfer in real time,
    // never both.
    EXPECT_EQ(sink.realTime > 0, !c.fast) << c.name;
    EXPECT_EQ(sink.waited > 0, c.fast) << c.name;
    EXPECT_EQ(driver->close(dev), 0);
  }
  fs::remove(path);
}

TEST(IqFile, MissingRecordingFailsToOpenWithTheSystemReason) {
  auto driver = makeIqFileDriver("/nonexistent/ovx/recording.iq", true, false);
  std::ostringstream report;
  try {
    SdrDevice dev(driver, 0, report);
    FAIL() << "opened";
  } catch (const SdrException& e) {
    EXPECT_EQ(receiverErrorLine(e), "Error: sdr_open(): No such file or directory");
  }
}

// Parses argv into a fresh command line and runs the receiver step with a quiet dispatcher.
struct ReceiverRun {
  CommandLine cl;
  MessageDispatcher dispatcher;
  std::ostringstream console;
  int status = -1;

  explicit ReceiverRun(std::vector<std::string> args) {
    // The program name fills argv[0], as a real command line would.
    args.insert(args.begin(), "ovedrix");
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    // Help or usage text from the parser goes to this local stream and is discarded.
    std::ostringstream help;
    EXPECT_FALSE(parseCommandLine(static_cast<int>(argv.size()), argv.data(), cl, help));
    dispatcher.setDictionaries(nullptr, nullptr, nullptr, &airlinesDict());
    dispatcher.setConsoleStream(&console);
    status = runReceiver(std::make_shared<boost::asio::io_context>(), cl, dispatcher, nullptr);
  }
  // Every message the receiver dispatched, in order.
  std::vector<Message> delivered() {
    std::vector<Message> out;
    // One message is taken per processOne step: the front of recentMessages, read under the main
    // lock.
    while (dispatcher.vrsDb().processOne()) {
      auto lock = dispatcher.lockMain();
      out.push_back(dispatcher.recentMessages().front());
    }
    return out;
  }
};

TEST(Recording, EveryGeneratedMessageIsDecodedOnceOnItsChannel) {
  using namespace siggen;
  const std::vector<double> channels = {131450000, 131550000, 131725000, 131825000};
  const char* regs[] = {"G-EUPT", "D-AIPX", "F-GKXA", "EI-DEO", "N123AB"};
  std::vector<Burst> bursts;
  std::map<std::string, double> sent;  // tag -> channel
  int n = 0;
  for (std::size_t c = 0; c < channels.size(); ++c) {
    // Each channel starts 30 ms later than the previous one, so bursts on different channels
    // overlap without starting at the same instant.
    double t = 0.2 + 0.03 * static_cast<double>(c);
    for (int m = 0; m < 26; ++m, ++n) {
      char tag[16];
      std::snprintf(tag, sizeof tag, "T%03d", n);
      const std::string reg = regs[n % 5];
      // Every third message (m % 3 == 2) is an uplink and the rest are downlinks; the registration
      // cycles through the five entries by overall index.
      AcarsBlock b = (m % 3 == 2) ? makeUplink('2', reg, m % 2 ? kNAK : '3', "SA", 'A', std::string("UP ") + tag)
                                  : makeDownlink('2', reg, m % 2 ? "H1" : "5Z", '1' + m % 9,
                                                 "M" + std::to_string(10 + m) + "A", "BA0123",
                                                 std::string("DOWN ") + tag);
      Burst burst = makeBurst(b, t, channels[c], 62.0);
      // The next burst on this channel starts 80 ms after this one ends.
      t += burst.durationSeconds() + 0.08;
      bursts.push_back(burst);
      sent[tag] = channels[c];
    }
  }
  // Puts bursts from all channels in start-time order for the writer; stable_sort keeps equal
  // start times in their generated order.
  std::stable_sort(bursts.begin(), bursts.end(),
                   [](const Burst& a, const Burst& b) { return a.startSeconds < b.startSeconds; });
  IqSettings iq;
  iq.centreHz = 131637500;  // where the plan puts these four channels
  iq.seed = 11;
  const fs::path path = tempPath("four-channels.iq");
  // Trailing silence: the channels hand over 2048 values (0.2 s) at a time.
  writeIqFile(path.string(), iq, bursts, scheduleEnd(bursts) + 0.5);

  // The --freq order differs from the generation order, so the frequency check below tests the
  // channel mapping, not its position.
  ReceiverRun run({"--freq", "131550000", "--freq", "131825000", "--freq", "131450000", "--freq", "131725000",
                   "--iq-file", path.string(), "--iq-fast"});
  fs::remove(path);
  EXPECT_EQ(run.status, 0);

  std::map<std::string, int> seen;
  for (const Message& m : run.delivered()) {
    // The first 'T' begins the tag: "UP T005" and "DOWN T005" contain no earlier 'T', so
    // substr(at, 4) yields "T005".
    const auto at = m.text.find('T');
    ASSERT_NE(at, std::string::npos) << m.text;
    const std::string tag = m.text.substr(at, 4);
    ASSERT_EQ(sent.count(tag), 1u) << "unexpected message " << m.text;
    EXPECT_EQ(m.freq, static_cast<std::uint32_t>(sent[tag])) << tag;
    ++seen[tag];
  }
  // Catches both lost messages (count 0) and messages decoded twice (count 2).
  for (const auto& s : sent) EXPECT_EQ(seen[s.first], 1) << s.first << " on " << s.second;
}

TEST(Recording, UnplugResultsInAnErrorLineAndStatusOne) {
  auto driver = std::make_shared<test::FakeSdrDriver>();
  // Three full quiet transfers, after which readAsync returns unplugResult, 0 here, which the
  // device reports as a failed stream.
  driver->transfers.assign(3, std::vector<unsigned char>(102400, 128));
  driver->unplugAfterTransfers = true;
  setDongleDriver(driver);
  std::ostringstream log;
  std::ostream* previous = setLogStream(&log);
  setLogConsole(true);
  setLogLevel(LOG_INFO);

  {
    ReceiverRun run({"--freq", "131550000"});
    EXPECT_EQ(run.status, kReceiverFailed);
  }
  // Checked after ReceiverRun leaves scope, which shows the receiver step closed the dongle on the
  // way out.
  EXPECT_TRUE(driver->closed);
  EXPECT_NE(log.str().find("ERROR"), std::string::npos) << log.str();
  EXPECT_NE(log.str().find("sdr_read()"), std::string::npos) << log.str();

  // The whole program turns it into exit status 1.
  log.str("");
  // Port 0: the web server takes any free port, so parallel test runs do not collide.
  const char* argv[] = {"ovedrix", "--freq", "131550000", "--no-console", "--http-port", "0"};
  EXPECT_EQ(ovedrixMain(6, argv), 1);
  EXPECT_NE(log.str().find("sdr_read()"), std::string::npos) << log.str();

  setLogStream(previous);
  setDongleDriver(nullptr);
}

TEST(Recording, NoDongleAndNoFeedsGivesUp) {
  auto driver = std::make_shared<test::FakeSdrDriver>();
  // With no dongles, getDeviceCount returns 0 and the receiver has nothing to open.
  driver->dongles.clear();
  setDongleDriver(driver);
  // The "Device not found." line goes to stdout rather than to the log, so stdout is captured.
  testing::internal::CaptureStdout();
  ReceiverRun run({"--freq", "131550000"});
  const std::string out = testing::internal::GetCapturedStdout();
  setDongleDriver(nullptr);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(out, "Device not found.\n");
}

}  // namespace
}  // namespace ovx
