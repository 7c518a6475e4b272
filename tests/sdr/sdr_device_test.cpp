// Channel plan, mixing tables, device list and selection, and the receiver set-up report.
#include <cerrno>
#include <cmath>
#include <sstream>

#include <gtest/gtest.h>

#include "fake_sdr_driver.h"
#include "sdr/sdr_device.h"

namespace ovx {
namespace {

using test::FakeDongle;
using test::FakeSdrDriver;

class NullDecoder : public SdrDecoder {
 public:
  void process(const float*, int) override {}
};

std::unique_ptr<SdrDecoder> nullDecoder(std::uint32_t) { return std::make_unique<NullDecoder>(); }

// Exact text computeCentreFrequency writes to its warning stream; the comparison below is byte for
// byte, newline included.
const char* const kDcWarning = "Warning: One of frequencies too close from DC spike\n";

// One row of the centre-frequency table: the channel frequencies in Hz, the tuner centre expected
// for them, and whether the DC warning must be printed.
struct PlanCase {
  const char* name;
  std::vector<std::uint32_t> freqs;
  std::uint32_t centre;
  bool warning;
};

TEST(ChannelPlan, ChoosesTheCentreOfEveryExample) {
  // The rows trace the choice. A lone channel at 131,550,000 gets a centre 20,000 Hz below it. Two
  // distinct channels get their midpoint: (131,550,000 + 131,725,000) / 2 = 131,637,500. When the
  // midpoint lands on a channel, as 131,500,000 does between 131,000,000 and 132,000,000, the
  // centre moves 10,000 Hz down to 131,490,000. At a span of exactly 1,380,000 Hz the centre stays
  // on the middle channel, and the warning is printed instead.
  const PlanCase cases[] = {
      {"single channel sits 20 kHz above", {131550000}, 131530000, false},
      {"175 kHz pair: midpoint", {131550000, 131725000}, 131637500, false},
      {"equal frequencies: 10 kHz below", {131550000, 131550000}, 131540000, false},
      {"middle channel at the midpoint: 10 kHz down", {131000000, 131500000, 132000000}, 131490000, false},
      {"both sides near the middle: 10 kHz up", {131000000, 131485000, 131980000}, 131500000, false},
      {"span 1,380,000 with a channel in the middle", {130000000, 130690000, 131380000}, 130690000, true},
      {"span 1,380,000 without one: midpoint", {130000000, 131380000}, 130690000, false},
      {"channel near the bottom of the Hz range", {5000, 20000}, 12500, true},
  };
  for (const auto& c : cases) {
    // Each row gets a fresh stream, so a warning from one row cannot leak into the next.
    std::ostringstream warn;
    EXPECT_EQ(computeCentreFrequency(c.freqs, warn), c.centre) << c.name;
    EXPECT_EQ(warn.str(), c.warning ? kDcWarning : "") << c.name;
  }
}

TEST(ChannelPlan, RejectsASpanWiderThanTheBand) {
  std::ostringstream warn;
  try {
    // The span here is 1,380,001 Hz. That is one more than the widest span accepted above, so this
    // is the narrowest span that throws.
    computeCentreFrequency({131000000, 132380001}, warn);
    FAIL() << "no exception";
  } catch (const SdrException& e) {
    // The range error carries -1 rather than a driver errno, and receiverErrorLine puts "Error: "
    // in front of its text.
    EXPECT_EQ(e.code(), -1);
    EXPECT_STREQ(e.what(), "Freqency out of range");
    EXPECT_EQ(receiverErrorLine(e), "Error: Freqency out of range");
  }
}

TEST(ChannelPlan, FrequenciesAboveTwoGigahertzDoNotWrapTheMidpoint) {
  std::ostringstream warn;
  // The two frequencies sum to 6,000,175,000, above the 4,294,967,295 a uint32 can hold. The
  // expected 3,000,087,500 therefore comes out only if the midpoint is found without adding them
  // in 32 bits.
  EXPECT_EQ(computeCentreFrequency({3000000000u, 3000175000u}, warn), 3000087500u);
}

TEST(ChannelPlan, TablesHoldTheWrappedPhaseOfEachSample) {
  // +20 kHz: 1/70 of a turn per sample, so the phase wraps at sample 35 and again at 105.
  SdrChannel ch(131550000, nullDecoder(0));
  ch.computeTables(131530000);
  // A 20,000 Hz offset at 1,400,000 samples per second is 2π/70 radians per sample.
  const double step = 2 * M_PI * 20000.0 / 1400000.0;
  EXPECT_NEAR(ch.phaseStep(), step, 1e-6);
  for (int k = 0; k < 140; ++k) {
    // Entry k holds the phase after k+1 steps, so entry 0 is already one step in. The 140 entries
    // cover two full turns, and 2e-5 allows for single-precision storage.
    EXPECT_NEAR(ch.sineTable()[k], std::sin((k + 1) * step), 2e-5) << k;
    EXPECT_NEAR(ch.cosineTable()[k], std::cos((k + 1) * step), 2e-5) << k;
  }
  // A channel below the centre turns the other way.
  SdrChannel below(131450000, nullDecoder(0));
  // The offset is 131,450,000 − 131,637,500 = −187,500 Hz, so both the step and the first sine
  // entry are negative.
  below.computeTables(131637500);
  EXPECT_LT(below.phaseStep(), 0.0f);
  EXPECT_LT(below.sineTable()[0], 0.0f);
}

TEST(SdrDevice, ChannelsAreKeptInFrequencyOrderAndReplanned) {
  auto driver = std::make_shared<FakeSdrDriver>();
  std::ostringstream report;
  SdrDevice dev(driver, 0, report);
  // With one channel the single-channel rule applies: 131,725,000 − 20,000 = 131,705,000.
  dev.addChannel(131725000, nullDecoder(0));
  EXPECT_EQ(dev.centreFrequency(), 131705000u);
  // Adding a lower channel both re-sorts the list and moves the centre to the pair's midpoint.
  dev.addChannel(131550000, nullDecoder(0));
  EXPECT_EQ(dev.centreFrequency(), 131637500u);
  ASSERT_EQ(dev.channels().size(), 2u);
  EXPECT_EQ(dev.channels()[0]->frequency(), 131550000u);
  EXPECT_EQ(dev.channels()[1]->frequency(), 131725000u);
  // Every channel's tables follow the latest centre, taken in single precision: 131,637,500
  // becomes 131,637,504, so the offset is 87,496 Hz.
  EXPECT_NEAR(dev.channels()[1]->phaseStep(), 2 * M_PI * 87496.0 / 1400000.0, 1e-6);
}

TEST(DeviceList, DescribesEachDongleOrSaysItIsInUse) {
  FakeSdrDriver driver;
  // The default FakeDongle is free and reports the names printed below. The second is marked in
  // use, so only its index is listed, not its names.
  driver.dongles = {FakeDongle{}, FakeDongle{"Generic", "RTL2832U", "77771111", true}};
  std::ostringstream out;
  printSdrDeviceList(driver, out);
  EXPECT_EQ(out.str(),
            "Available Devices:\n"
            " 0 mnf: Realtek prod: RTL2838UHIDIR serial: 00000001\n"
            " 1 already in use\n");

  // With no dongles the header and entries give way to a single line.
  driver.dongles.clear();
  std::ostringstream none;
  printSdrDeviceList(driver, none);
  EXPECT_EQ(none.str(), "No Available devices.\n");
}

TEST(DeviceSelection, SerialsMatchWithoutLeadingZeros) {
  struct Case {
    const char* requested;
    const char* serial;
    bool match;
  } cases[] = {
      {"00000001", "00000001", true}, {"1", "00000001", true},  {"0001", "00000001", true},
      {"00000001", "1", true},        {"2", "00000001", false}, {"10", "00000001", false},
      {"0", "0000", false},           {"0000", "0000", true},   {"", "00000001", false},
  };
  // Leading zeros are ignored on both sides, so "1", "0001" and "00000001" all match. "0" does not
  // match "0000", although "0000" matches itself. An empty request matches nothing.
  for (const auto& c : cases)
    EXPECT_EQ(sdrSerialMatches(c.requested, c.serial), c.match) << c.requested << " vs " << c.serial;
}

TEST(DeviceSelection, FollowsIndexSerialOrFirstDongle) {
  // Selection echoes the listing line after "Using device: ". The listing line itself starts with
  // a space, which is why two spaces come before the index.
  const std::string first = "Using device:  0 mnf: Realtek prod: RTL2838UHIDIR serial: 00000001\n";
  const std::string second = "Using device:  1 mnf: Realtek prod: RTL2838UHIDIR serial: 00000042\n";
  struct Case {
    const char* name;
    boost::optional<std::uint32_t> index;
    boost::optional<std::string> serial;
    bool freqs;
    bool feeds;
    DeviceChoice choice;
    std::uint32_t chosen;
    std::string out;
  } cases[] = {
      {"first dongle by default", boost::none, boost::none, true, false, DeviceChoice::Use, 0, first},
      {"index", 1u, boost::none, true, false, DeviceChoice::Use, 1, second},
      {"index wins over serial", 0u, std::string("42"), true, false, DeviceChoice::Use, 0, first},
      {"index beyond the count", 5u, boost::none, true, false, DeviceChoice::GiveUp, 0, "Device not found.\n"},
      {"index beyond the count, feeds", 5u, boost::none, true, true, DeviceChoice::NoReceiver, 0, ""},
      {"serial with leading zeros dropped", boost::none, std::string("42"), true, false, DeviceChoice::Use, 1,
       second},
      {"unknown serial", boost::none, std::string("0043"), true, false, DeviceChoice::GiveUp, 0,
       "Device with serial 0043 not found\n"},
      {"unknown serial, feeds", boost::none, std::string("0043"), true, true, DeviceChoice::NoReceiver, 0,
       "Device with serial 0043 not found\n"},
      {"feeds only, no frequency", boost::none, boost::none, false, true, DeviceChoice::NoReceiver, 0, ""},
  };
  FakeSdrDriver driver;
  // The second dongle's serial is 00000042, so the request "42" reaches it only through
  // leading-zero matching.
  driver.dongles = {FakeDongle{}, FakeDongle{"Realtek", "RTL2838UHIDIR", "00000042", false}};
  for (const auto& c : cases) {
    std::ostringstream out;
    // freqs and feeds say whether frequencies and feeds were configured. Without feeds, a bad
    // index or serial gives up. With feeds, the program carries on with NoReceiver. Only an
    // unknown serial is reported in both cases.
    const DeviceSelection sel = selectSdrDevice(driver, c.index, c.serial, c.freqs, c.feeds, out);
    EXPECT_EQ(sel.choice, c.choice) << c.name;
    // The index means something only for Use, so it is not checked for the other choices.
    if (c.choice == DeviceChoice::Use) { EXPECT_EQ(sel.index, c.chosen) << c.name; }
    EXPECT_EQ(out.str(), c.out) << c.name;
  }
}

TEST(DeviceSelection, SkipsDonglesInUseAndSaysNotFoundWithoutDongles) {
  FakeSdrDriver driver;
  driver.dongles = {FakeDongle{"Realtek", "RTL2838UHIDIR", "00000042", true},
                    FakeDongle{"Realtek", "RTL2838UHIDIR", "00000042", false}};
  std::ostringstream out;
  // Both dongles share serial 42. The first is in use, so selection passes over it and picks index
  // 1.
  EXPECT_EQ(selectSdrDevice(driver, boost::none, std::string("42"), true, false, out).index, 1u);

  driver.dongles.clear();
  std::ostringstream none;
  // An empty list gives up with the same text as an out-of-range index.
  EXPECT_EQ(selectSdrDevice(driver, boost::none, boost::none, true, false, none).choice, DeviceChoice::GiveUp);
  EXPECT_EQ(none.str(), "Device not found.\n");
}

struct Rig {
  std::shared_ptr<FakeSdrDriver> driver = std::make_shared<FakeSdrDriver>();
  std::ostringstream report;
  // Every Rig starts from a fresh fake driver and a fresh report, so settings and output never
  // carry over between cases.
  std::unique_ptr<SdrDevice> run(const ReceiverSettings& s) {
    return setUpReceiver(driver, 0, s, nullDecoder, nullptr, report);
  }
};

ReceiverSettings oneChannel() {
  ReceiverSettings s;
  s.freqs = {131550000};
  return s;
}

TEST(ReceiverSetUp, ConfiguresTheDongleAndReportsOnStandardError) {
  Rig t;
  // Gains are in tenths of a dB: the report prints 289 as 28.9. Asking for 28.9 dB therefore sets
  // gain mode 1 with gain 289, and AGC off.
  t.driver->gains = {0, 9, 14, 289, 496};
  ReceiverSettings s = oneChannel();
  s.gainDb = 28.9f;
  auto dev = t.run(s);
  EXPECT_EQ(t.driver->sampleRate, 1400000u);
  // One channel at 131,550,000 tunes 20 kHz below, to 131,530,000, which the report shows as
  // "131.530 MHz".
  EXPECT_EQ(t.driver->centre, 131530000u);
  EXPECT_EQ(t.driver->gainMode, 1);
  EXPECT_EQ(t.driver->gain, 289);
  EXPECT_EQ(t.driver->agc, 0);
  EXPECT_EQ(t.report.str(),
            "Supported Gains (dB):  0.0 0.9 1.4 28.9 49.6\n"
            "Freq: 131.530 MHz\n"
            "Freq Correction: 0 ppm\n"
            "Gain: 28.9 dB\n");
  // Stop comes only after the fake has delivered data. The transfer count and length asserted
  // below therefore belong to a stream that actually ran.
  t.driver->waitDelivered();
  dev->stop();
  EXPECT_EQ(t.driver->transferCount, 16u);
  EXPECT_EQ(t.driver->transferLength, 102400u);
  // Destroying the device is what closes the dongle.
  dev.reset();
  EXPECT_TRUE(t.driver->closed);
}

TEST(ReceiverSetUp, AutomaticGainCorrectionAndAgc) {
  struct Case {
    const char* name;
    boost::optional<std::int32_t> ppm;
    bool agc;
    int correctionCalls;
    const char* correctionLine;
  } cases[] = {
      {"no correction", boost::none, false, 0, "Freq Correction: 0 ppm\n"},
      {"unchanged correction is success", 0, false, 0, "Freq Correction: 0 ppm\n"},
      {"new correction", -12, true, 1, "Freq Correction: -12 ppm\n"},
  };
  // With no gain requested, the dongle is in gain mode 0 and the report says "Gain: Auto",
  // whatever the AGC flag. A correction of 0, like none at all, makes no driver call but is still
  // reported as 0 ppm.
  for (const auto& c : cases) {
    Rig t;
    ReceiverSettings s = oneChannel();
    s.freqCorrection = c.ppm;
    s.agc = c.agc;
    auto dev = t.run(s);
    EXPECT_EQ(t.driver->setCorrectionCalls, c.correctionCalls) << c.name;
    EXPECT_NE(t.report.str().find(c.correctionLine), std::string::npos) << c.name << t.report.str();
    EXPECT_NE(t.report.str().find("Gain: Auto\n"), std::string::npos) << c.name;
    EXPECT_EQ(t.driver->gainMode, 0) << c.name;
    EXPECT_EQ(t.driver->agc, c.agc ? 1 : 0) << c.name;
  }
}

TEST(ReceiverSetUp, FailuresNameTheOperation) {
  struct Case {
    const char* name;
    std::function<void(FakeSdrDriver&)> arrange;
    std::vector<std::uint32_t> freqs;
    std::string what;  // start of the exception text
    std::string line;  // the printed line, when the driver's errno is known
  } cases[] = {
      {"dongle gone, no reason", [](FakeSdrDriver& d) { d.dongles[0].inUse = true; }, {131550000}, "sdr_open()",
       "SDR Device Not found"},
      {"dongle not accessible",
       [](FakeSdrDriver& d) {
         d.dongles[0].inUse = true;
         d.openErrno = EACCES;
       },
       {131550000}, "sdr_open()", "Error: sdr_open(): Permission denied"},
      {"no supported tuner", [](FakeSdrDriver& d) { d.gains.clear(); }, {131550000}, "sdr_get_tuner_gains()", ""},
      {"tuning fails", [](FakeSdrDriver& d) { d.failSetFreq = true; }, {131550000}, "sdr_set_freq()",
       "Error: sdr_set_freq(): Input/output error"},
      {"span too wide", [](FakeSdrDriver&) {}, {131000000, 132380001}, "Freqency out of range",
       "Error: Freqency out of range"},
  };
  // Each row makes one step of the set-up fail, and the exception text must start with that step's
  // name. An open failure with no errno prints "SDR Device Not found". With EACCES it prints the
  // system's text for the errno. An empty gain list stands for a dongle with no supported tuner.
  for (const auto& c : cases) {
    Rig t;
    c.arrange(*t.driver);
    ReceiverSettings s;
    s.freqs = c.freqs;
    try {
      t.run(s);
      ADD_FAILURE() << c.name << ": no exception";
    } catch (const SdrException& e) {
      // rfind with start position 0 succeeds only when the text begins with the expected prefix.
      EXPECT_EQ(std::string(e.what()).rfind(c.what, 0), 0u) << c.name << ": " << e.what();
      if (!c.line.empty()) { EXPECT_EQ(receiverErrorLine(e), c.line) << c.name; }
    }
  }
}

TEST(ReceiverSetUp, ZeroReadBackIsAnError) {
  Rig t;
  // Tuning succeeds, but the frequency read back afterwards is zero, and set-up treats that as a
  // failure of sdr_get_freq().
  t.driver->tuningReadsBackZero = true;
  try {
    t.run(oneChannel());
    FAIL() << "no exception";
  } catch (const SdrException& e) {
    EXPECT_EQ(std::string(e.what()).rfind("sdr_get_freq()", 0), 0u) << e.what();
  }
}

}  // namespace
}  // namespace ovx
