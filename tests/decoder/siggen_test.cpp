// The signal generator: character and block encoding, the MSK audio, level calibration, the
// streamed I/Q output, and multi-channel I/Q decoded through a channelizer of the test's own.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "decoder_test_util.h"

namespace ovx {
namespace {

using namespace siggen;

TEST(SiggenEncoding, ParityAndCheckSequence) {
  struct {
    std::uint8_t in, out;
  } parity[] = {{'+', 0xAB}, {'*', 0x2A}, {kSYN, 0x16}, {kSOH, 0x01}, {kETX, 0x83}, {kDEL, 0x7F}, {'2', 0x32}, {'A', 0xC1}};
  for (auto p : parity) EXPECT_EQ(withOddParity(p.in), p.out) << int(p.in);

  const std::string check = "123456789";
  EXPECT_EQ(crc16Kermit(reinterpret_cast<const std::uint8_t*>(check.data()), check.size()), 0x2189);
}

TEST(SiggenEncoding, TransmissionLayout) {
  AcarsBlock b = makeDownlink('2', "G-EUPT", "H1", '1', "M01A", "BA0123", "HI");
  std::vector<std::uint8_t> block = blockBytes(b);
  ASSERT_EQ(block.size(), 13u + 10 + 2 + 1);
  EXPECT_EQ(block.front(), withOddParity('2'));
  EXPECT_EQ(block[1], withOddParity('.'));  // "G-EUPT" is right-aligned in 7 characters
  EXPECT_EQ(block[12], withOddParity(kSTX));
  EXPECT_EQ(block.back(), withOddParity(kETX));

  std::vector<std::uint8_t> tx = transmissionBytes(block);
  const std::vector<std::uint8_t> head = {0xAB, 0x2A, 0x16, 0x16, 0x01};
  EXPECT_EQ(std::vector<std::uint8_t>(tx.begin(), tx.begin() + 5), head);
  EXPECT_EQ(tx.back(), kDEL);
  // The receiver's register, fed least significant bit first over block and check, ends at 0.
  std::uint16_t r = 0;
  for (std::size_t i = 5; i + 1 < tx.size(); ++i)
    for (int k = 0; k < 8; ++k) {
      bool top = r & 0x8000;
      r = static_cast<std::uint16_t>((r << 1) | ((tx[i] >> k) & 1));
      if (top) r ^= 0x1021;
    }
  EXPECT_EQ(r, 0);

  std::vector<std::uint8_t> bits = transmissionBits(tx, 16);
  ASSERT_EQ(bits.size(), 16 + 8 * tx.size());
  for (int i = 0; i < 16; ++i) EXPECT_EQ(bits[i], 1);
  const std::uint8_t plusLsbFirst[] = {1, 1, 0, 1, 0, 1, 0, 1};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(bits[16 + i], plusLsbFirst[i]);
}

// A 2400 Hz bit is one full cycle (an extra zero in the middle) and repeats the previous data
// bit; a 1200 Hz bit is half a cycle and changes it. The phase runs on, so the audio changes
// sign at every bit boundary.
TEST(SiggenAudio, ToneEncodingAndContinuousPhase) {
  Burst b = makeBurst(makeUplink('2', "N1", kNAK, "H1", 'A', "Z"), 0.0, 0, 60, 8);
  const double bit = 1.0 / kBitRate;
  std::uint8_t prev = 1;
  for (std::size_t i = 0; i < b.bits.size(); ++i) {
    const double t0 = i * bit;
    EXPECT_NEAR(burstAudio(b, t0), 0.0, 1e-9) << "bit " << i;
    const double quarter = std::abs(burstAudio(b, t0 + bit / 4));
    const double mid = std::abs(burstAudio(b, t0 + bit / 2));
    if (b.bits[i] == prev) {
      EXPECT_NEAR(quarter, 1.0, 1e-9) << "bit " << i;
      EXPECT_NEAR(mid, 0.0, 1e-9) << "bit " << i;
    } else {
      EXPECT_NEAR(quarter, std::sqrt(0.5), 1e-9) << "bit " << i;
      EXPECT_NEAR(mid, 1.0, 1e-9) << "bit " << i;
    }
    if (i > 0) {
      const double eps = bit / 50;
      EXPECT_LT(burstAudio(b, t0 - eps) * burstAudio(b, t0 + eps), 0.0) << "bit " << i;
    }
    prev = b.bits[i];
  }
  EXPECT_EQ(burstAudio(b, -bit), 0.0);
  EXPECT_EQ(burstAudio(b, b.durationSeconds() + bit), 0.0);
}

// C/N0 is carrier power over noise power per Hz: the envelope's noise power (10 kHz of
// bandwidth) and the carrier amplitude must give back the requested figure.
TEST(SiggenLevels, EnvelopeNoiseAndCarrierMatchCn0) {
  NoiseSettings n;
  n.seed = 3;
  std::vector<float> noise = synthesizeEnvelope({}, 20.0, n);
  double power = 0;
  for (float v : noise) power += double(v) * v;
  power /= noise.size();
  const double n0 = power / kEnvelopeRate;
  for (double cn0 : {40.0, 55.0, 70.0}) {
    const double a = carrierAmplitude(cn0, n);
    EXPECT_NEAR(10 * std::log10(a * a / n0), cn0, 0.1);
  }

  // A steady carrier (all-ones bits give a tone that averages out) reads as its amplitude.
  NoiseSettings quiet = n;
  quiet.noise = false;
  Burst b = makeBurst(makeUplink('2', "N1", kNAK, "H1", 'A', ""), 0.0, 0, 60, 2400);
  b.carrierOffsetHz = 250;
  std::vector<float> env = synthesizeEnvelope({b}, 0.5, quiet);
  double mean = 0;
  for (int i = 100; i < 4100; ++i) mean += env[i];
  mean /= 4000;
  EXPECT_NEAR(mean, carrierAmplitude(60, quiet), 0.02 * mean);
}

TEST(SiggenIq, NoiseScalesWithRateAndStreamingIsSeamless) {
  for (double rate : {1400000.0, 2800000.0}) {
    IqSettings s;
    s.sampleRate = rate;
    s.seed = 5;
    IqSynthesizer synth(s, {});
    std::vector<std::uint8_t> buf(2 * 400000);
    synth.generate(buf.data(), 400000);
    double p = 0;
    for (std::uint8_t v : buf) p += (v - 128.0) * (v - 128.0);
    p /= buf.size();
    // Same density at both rates: per-component variance proportional to the rate (plus rounding).
    EXPECT_NEAR(p, 16.0 * rate / 1400000.0 + 1.0 / 12, 0.05 * p) << rate;
  }

  IqSettings s;
  s.centreHz = 131600000;
  s.seed = 8;
  std::vector<Burst> bursts = {makeBurst(makeUplink('2', "N1", kNAK, "H1", 'A', "X"), 0.001, 131550000, 70)};
  IqSynthesizer whole(s, bursts), parts(s, bursts);
  const std::size_t n = 200000;
  std::vector<std::uint8_t> a(2 * n), b(2 * n);
  whole.generate(a.data(), n);
  std::mt19937 rng(1);
  std::size_t pos = 0;
  while (pos < n) {
    std::size_t k = std::min<std::size_t>(n - pos, std::uniform_int_distribution<int>(0, 5000)(rng));
    parts.generate(b.data() + 2 * pos, k);
    pos += k;
  }
  EXPECT_EQ(a, b);
}

// Integrate-and-dump over 140 samples after mixing the channel to zero frequency, like the
// receiver's channel workers.
std::vector<float> channelize(const std::vector<std::uint8_t>& iq, double offsetHz, double rate) {
  std::vector<float> out;
  std::complex<double> acc = 0;
  int k = 0;
  for (std::size_t i = 0; i + 1 < iq.size(); i += 2) {
    std::complex<double> x(iq[i] - 128.0, iq[i + 1] - 128.0);
    acc += x * std::polar(1.0, -2 * M_PI * offsetHz * k / rate);
    if (++k == 140) {
      out.push_back(static_cast<float>(std::abs(acc) / 140));
      acc = 0;
      k = 0;
    }
  }
  return out;
}

TEST(SiggenIq, MultiChannelRecordingDecodesPerChannel) {
  const std::vector<double> channels = {131525000, 131725000, 131825000};
  ScheduleSettings sched;
  sched.channelsHz = channels;
  sched.messages = 2;
  sched.minGap = 0.2;
  sched.maxGap = 0.4;
  sched.minCn0 = sched.maxCn0 = 66;
  sched.registrations = {"G-EUPT", "D-AIPX"};
  sched.seed = 21;
  std::vector<Burst> bursts = makeSchedule(sched);
  ASSERT_EQ(bursts.size(), 6u);

  IqSettings s;
  s.centreHz = 131675000;
  s.seed = 4;
  IqSynthesizer synth(s, bursts);
  const double duration = scheduleEnd(bursts) + 0.05;
  std::vector<std::uint8_t> iq(2 * static_cast<std::size_t>(duration * s.sampleRate));
  synth.generate(iq.data(), iq.size() / 2);

  for (double ch : channels) {
    testutil::DecoderRig rig;
    rig.feed(channelize(iq, ch - s.centreHz, s.sampleRate));
    auto got = rig.messages();
    std::vector<std::string> want;
    for (const Burst& b : bursts) {
      if (b.channelHz != ch) continue;
      std::vector<std::uint8_t> bytes = blockBytes(b.block);
      std::vector<unsigned char> content;
      for (std::size_t i = 0; i + 1 < bytes.size(); ++i) content.push_back(bytes[i] & 0x7F);
      want.push_back(parseAcarsBlock(content.data(), static_cast<int>(content.size()), 0).text);
    }
    ASSERT_EQ(got.size(), want.size()) << "channel " << ch;
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].text, want[i]);
      EXPECT_TRUE(got[i].addr == "G-EUPT" || got[i].addr == "D-AIPX") << got[i].addr;
    }
  }
}

TEST(SiggenSchedule, GapsChannelsAndPicks) {
  ScheduleSettings s;
  s.channelsHz = {131550000, 131725000};
  s.messages = 30;
  s.minGap = 0.2;
  s.maxGap = 2.0;
  s.labels = {"H1", "_d"};
  s.registrations = {"VH-OQA"};
  s.seed = 77;
  std::vector<Burst> bursts = makeSchedule(s);
  ASSERT_EQ(bursts.size(), 60u);
  for (double ch : s.channelsHz) {
    double lastEnd = -1;
    for (const Burst& b : bursts) {
      if (b.channelHz != ch) continue;
      if (lastEnd >= 0) {
        EXPECT_GE(b.startSeconds - lastEnd, 0.2 - 1e-9);
        EXPECT_LE(b.startSeconds - lastEnd, 2.0 + 1e-9);
      }
      lastEnd = b.startSeconds + b.durationSeconds();
      EXPECT_TRUE(b.block.label == "H1" || b.block.label == "_\x7f") << b.block.label;
      EXPECT_EQ(b.block.address, "VH-OQA");
      EXPECT_LE(blockBytes(b.block).size(), 244u);
    }
  }
  // Same seed, same traffic.
  std::vector<Burst> again = makeSchedule(s);
  ASSERT_EQ(again.size(), bursts.size());
  for (std::size_t i = 0; i < bursts.size(); ++i) EXPECT_EQ(again[i].bits, bursts[i].bits);
}

}  // namespace
}  // namespace ovx
