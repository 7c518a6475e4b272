// The whole decoding chain on generated transmissions: field-exact decode, alignment, chunked
// input, block check, sync tolerance, block length limits and recovery from a dead input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "decoder_test_util.h"

namespace ovx {
namespace {

using siggen::AcarsBlock;
using siggen::Burst;
using testutil::DecoderRig;
using testutil::kChannel;

const std::string STX(1, '\x02');

// What the parser must make of a generated block: the raw content after SOH, as the parser sees it.
Message expectedFor(const AcarsBlock& b) {
  // blockBytes yields bytes with parity ending in the terminator; dropping the last byte and
  // masking bit 7 gives the 7-bit content from the mode through the text, which is what the parser
  // receives.
  std::vector<std::uint8_t> bytes = siggen::blockBytes(b);
  std::vector<unsigned char> content;
  for (std::size_t i = 0; i + 1 < bytes.size(); ++i) content.push_back(bytes[i] & 0x7F);
  return parseAcarsBlock(content.data(), static_cast<int>(content.size()), kChannel);
}

// Every parsed field is compared; source is checked against AIR directly, whatever want holds.
void expectSameFields(const Message& got, const Message& want) {
  EXPECT_EQ(got.mode, want.mode);
  EXPECT_EQ(got.addr, want.addr);
  EXPECT_EQ(got.ack, want.ack);
  EXPECT_EQ(got.label, want.label);
  EXPECT_EQ(got.blockid, want.blockid);
  EXPECT_EQ(got.stx, want.stx);
  EXPECT_EQ(got.msgno, want.msgno);
  EXPECT_EQ(got.flightid, want.flightid);
  EXPECT_EQ(got.text, want.text);
  EXPECT_EQ(got.freq, want.freq);
  EXPECT_EQ(got.source, AIR);
  EXPECT_EQ(got.station_family, want.station_family);
  EXPECT_EQ(got.direction, want.direction);
  EXPECT_EQ(got.ack_direction, want.ack_direction);
}

// Builds 230 printable characters, stepping through the 95 codes from space in strides of 7 (i=0
// gives ' ', i=14 gives '#'); with the 13 header bytes through STX the block content is 243 bytes.
std::string printable243() {
  std::string s;
  for (int i = 0; s.size() < 243 - 13; ++i) s += static_cast<char>(' ' + (i * 7) % 95);
  return s;
}

// Each case is checked twice: against the parser's own reading of the generated bytes, and against
// literal values.
struct AirCase {
  const char* name;
  AcarsBlock block;
  // Literal expectations for the cases where the parser's rules matter most.
  std::string label, msgno, flightid, text;
  unsigned char blockid;
  Direction direction;
};

AcarsBlock withText(AcarsBlock b, const std::string& text) {
  b.text = text;
  b.hasText = true;
  return b;
}

AcarsBlock withBlockId(AcarsBlock b, std::uint8_t id) {
  b.blockId = id;
  return b;
}

// Downlink template with the digit block id '3'; several cases below copy it and change one field.
const AcarsBlock kDown = siggen::makeDownlink('2', "G-EUPT", "H1", '3', "M01A", "BA0123", "POS N51 W001\r\nFL350");

// kDown with another text after its message number and flight.
AcarsBlock downWith(const std::string& body) { return withText(kDown, "M01ABA0123" + body); }

// A function rather than a table, because most blocks are copies of another with one field
// changed.
std::vector<AirCase> airCases() {
  AcarsBlock acked = siggen::makeUplink('2', "D-AIPX", '7', "5Z", 'B', "CLEARED TO LAND");
  AcarsBlock nakUp = siggen::makeUplink('2', "N27901", 0x15, "SA", 'C', "WX REQ");
  AcarsBlock thirteen = siggen::makeUplink('2', "F-GKXA", 0x15, "Q0", '2', "");
  // Made with makeUplink, yet its digit block id '2' makes the expected direction A2G.
  thirteen.hasText = true;  // STX directly followed by ETX: 13 bytes
  AcarsBlock fifteen = withText(kDown, "M0");
  AcarsBlock del = siggen::makeDownlink('2', "PH-BXA", "_\x7f", '4', "M02B", "KL0001", "");
  // Block id 0 is expected to read as a space with direction G2A, while the msgno and flight are
  // still split out.
  AcarsBlock zero = withBlockId(kDown, 0);
  // The literals are split so B, C and D are not taken into the hex escapes; the expected text
  // turns \x01, tab and ESC into '?' and keeps CR LF.
  AcarsBlock ctrl = withText(withBlockId(kDown, 'D'), "A\x01" "B\tC\x1b" "D\r\nE");
  AcarsBlock etb = kDown;
  // Only the etb flag differs from kDown, and every expected field is the same as kDown's.
  etb.etb = true;
  AcarsBlock sita = siggen::makeUplink('e', "C-FIVM", 'A', "H1", 'F', "SITA UPLINK");
  // The letter block id 'E' makes it G2A, so all 230 characters stay in text with no msgno or
  // flight split.
  AcarsBlock longest = withText(withBlockId(kDown, 'E'), printable243());
  return {
      {"Downlink", kDown, "H1", "M01A", "BA0123", "POS N51 W001\r\nFL350", '3', A2G},
      {"UplinkAcknowledged", acked, "5Z", "", "", "CLEARED TO LAND", 'B', G2A},
      {"UplinkNak", nakUp, "SA", "", "", "WX REQ", 'C', G2A},
      {"ThirteenByteBlock", thirteen, "Q0", "", "", "", '2', A2G},
      {"FifteenByteDownlink", fifteen, "H1", "M0", "", "", '3', A2G},
      {"LabelWithDel", del, "_d", "M02B", "KL0001", "", '4', A2G},
      {"BlockIdZero", zero, "H1", "M01A", "BA0123", "POS N51 W001\r\nFL350", ' ', G2A},
      {"ControlCharacters", ctrl, "H1", "", "", "A?B?C?D\r\nE", 'D', G2A},
      {"EtbTerminated", etb, "H1", "M01A", "BA0123", "POS N51 W001\r\nFL350", '3', A2G},
      {"SitaLowerCaseMode", sita, "H1", "", "", "SITA UPLINK", 'F', G2A},
      {"Block243Bytes", longest, "H1", "", "", printable243(), 'E', G2A},
  };
}

class OnAir : public ::testing::TestWithParam<AirCase> {};

// The rig's stepping clock starts at 1700000000, so the first dispatched message carries that
// timestamp.
TEST_P(OnAir, DecodesEveryField) {
  const AirCase& c = GetParam();
  DecoderRig rig;
  rig.feed(testutil::renderBlocks({c.block}));
  auto got = rig.messages();
  ASSERT_EQ(got.size(), 1u);
  expectSameFields(got[0], expectedFor(c.block));
  EXPECT_EQ(got[0].label, c.label);
  EXPECT_EQ(got[0].msgno, c.msgno);
  EXPECT_EQ(got[0].flightid, c.flightid);
  EXPECT_EQ(got[0].text, c.text);
  EXPECT_EQ(got[0].blockid, c.blockid);
  EXPECT_EQ(got[0].direction, c.direction);
  EXPECT_EQ(got[0].timestamp, 1700000000u);
}

INSTANTIATE_TEST_SUITE_P(Blocks, OnAir, ::testing::ValuesIn(airCases()),
                         [](const ::testing::TestParamInfo<AirCase>& i) { return std::string(i.param.name); });

// The 244-byte block must be dropped, and the decoder must still pick up the next burst, 0.25 s
// later.
TEST(OnAirLimits, A244thByteAbandonsTheBlockAndTheNextBurstStillDecodes) {
  AcarsBlock tooLong = withText(withBlockId(kDown, 'E'), printable243() + "X");
  AcarsBlock next = siggen::makeDownlink('2', "OE-LBR", "H1", '5', "M09Z", "OS0101", "AFTER");
  DecoderRig rig;
  rig.feed(testutil::renderBlocks({tooLong, next}));
  auto got = rig.messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].addr, "OE-LBR");
}

TEST(OnAirLimits, TwelveByteBlockWithValidCheckGivesNothing) {
  // Without hasText no STX is sent, so the block is only 12 bytes; it must be dropped even though
  // its check is valid.
  AcarsBlock twelve = siggen::makeUplink('2', "F-GKXA", 0x15, "Q0", '2', "");  // no STX
  DecoderRig rig;
  rig.feed(testutil::renderBlocks({twelve, kDown}));
  auto got = rig.messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].addr, "G-EUPT");
}

// Every phase of the pre-key against the hunting windows, so every alignment shift 0..5 and
// the direct lock on '+' all occur, with every modulation depth of real transmitters.
TEST(OnAirAlignment, AnyPrekeyLengthAndModulationDepthLocks) {
  // For each depth, twelve bursts: the fifth makeBurst argument runs from 100 to 111, and the
  // carrier offset from -300 Hz to +250 Hz in steps of 50 Hz.
  for (double index : {0.5, 0.7, 0.95}) {
    std::vector<Burst> bursts;
    double t = 0.05;
    for (int extra = 0; extra < 12; ++extra) {
      AcarsBlock b = downWith("PREKEY " + std::to_string(extra));
      bursts.push_back(siggen::makeBurst(b, t, kChannel, 72, 100 + extra));
      bursts.back().modulationIndex = index;
      bursts.back().carrierOffsetHz = -300 + 50 * extra;
      bursts.back().carrierPhase = 0.5 * extra;
      // Bursts are spaced a full second apart.
      t += bursts.back().durationSeconds() + 1.0;  // clear of the close-burst misses
    }
    DecoderRig rig;
    rig.feed(siggen::synthesizeEnvelope(bursts, t, testutil::quietNoise(3)));
    auto got = rig.messages();
    std::string missing;
    // Walks the bursts in order and advances j only when the next message matches; indices with no
    // match are listed, e.g. " 3 7".
    for (std::size_t i = 0, j = 0; i < bursts.size(); ++i) {
      if (j < got.size() && got[j].text == "PREKEY " + std::to_string(i)) ++j;
      else missing += " " + std::to_string(i);
    }
    EXPECT_EQ(got.size(), bursts.size()) << "modulation index " << index << ", missing:" << missing;
  }
}

TEST(Chunking, ArbitraryCutsDecodeAsOneCall) {
  std::vector<AcarsBlock> blocks;
  for (int i = 0; i < 4; ++i) blocks.push_back(downWith("CHUNK " + std::to_string(i)));
  std::vector<float> env = testutil::renderBlocks(blocks, 60, 5);

  DecoderRig whole;
  whole.feed(env);
  auto reference = whole.messages();
  ASSERT_EQ(reference.size(), 4u);

  // A fixed seed keeps the cut points the same on every run.
  std::mt19937 rng(42);
  for (int round = 0; round < 3; ++round) {
    DecoderRig cut;
    std::size_t pos = 0;
    while (pos < env.size()) {
      // Sizes 0 and 1 included: an empty call changes nothing, a single sample is a full step.
      std::size_t n = std::min<std::size_t>(env.size() - pos, std::uniform_int_distribution<int>(0, 700)(rng));
      cut.decoder.process(env.data() + pos, static_cast<int>(n));
      pos += n;
    }
    auto got = cut.messages();
    ASSERT_EQ(got.size(), reference.size());
    for (std::size_t i = 0; i < got.size(); ++i) expectSameFields(got[i], reference[i]);
    // Exact equality: the decoder's level and clock state must not depend on where the input was
    // cut.
    EXPECT_EQ(cut.decoder.level(), whole.decoder.level());
    EXPECT_EQ(cut.decoder.clockCorrection(), whole.decoder.clockCorrection());
  }
}

// Air bits of a transmission with the given byte changed, rendered on its own.
std::vector<float> renderBytes(std::vector<std::uint8_t> bytes, std::uint64_t seed = 9) {
  // The burst is built by hand from raw bytes, so bytes that are corrupted or would fail the check
  // can still be transmitted; it has a 20 ms lead-in and a 30 ms tail.
  Burst b;
  b.startSeconds = 0.02;
  b.channelHz = kChannel;
  b.cn0DbHz = 72;
  b.bits = siggen::transmissionBits(bytes, siggen::kDefaultPrekeyBits);
  return siggen::synthesizeEnvelope({b}, b.startSeconds + b.durationSeconds() + 0.03, testutil::quietNoise(seed));
}

TEST(BlockCheck, OneFlippedBitAfterSohGivesNoMessage) {
  // hasText gives the 13-byte block, keeping the number of single-bit flips small.
  AcarsBlock small = siggen::makeUplink('2', "F-GKXA", 0x15, "Q0", '2', "");
  small.hasText = true;
  const std::vector<std::uint8_t> clean = siggen::transmissionBytes(siggen::blockBytes(small));
  {
    DecoderRig rig;
    rig.feed(renderBytes(clean));
    ASSERT_EQ(rig.messages().size(), 1u) << "the unflipped transmission must decode";
  }
  // Bytes 5.. are the block after SOH, the terminator and the two check bytes; the last byte is DEL.
  for (std::size_t byte = 5; byte + 1 < clean.size(); ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      std::vector<std::uint8_t> bytes = clean;
      bytes[byte] ^= static_cast<std::uint8_t>(1u << bit);
      DecoderRig rig;
      rig.feed(renderBytes(bytes));
      EXPECT_TRUE(rig.messages().empty()) << "byte " << byte << " bit " << bit;
    }
  }
}

TEST(BlockCheck, AnyTrailingByteAfterTheCheckIsAccepted) {
  // Only the last byte is replaced, and one message is expected whatever its value.
  for (std::uint8_t trailer : {0x7F, 0x00, 0xFF, 0x55}) {
    std::vector<std::uint8_t> bytes = siggen::transmissionBytes(siggen::blockBytes(kDown));
    bytes.back() = trailer;
    DecoderRig rig;
    rig.feed(renderBytes(bytes));
    EXPECT_EQ(rig.messages().size(), 1u) << "trailer " << int(trailer);
  }
}

// Corrupts sync characters ('+' '*' SYN SYN SOH are bytes 0..4) by inverting their parity
// bit, which leaves the alignment bits of '+' intact.
TEST(SyncTolerance, TwoBadSyncCharactersPassThreeDoNot) {
  const std::vector<std::uint8_t> clean = siggen::transmissionBytes(siggen::blockBytes(kDown));
  // Only masks with 2 or 3 bits set over the five sync bytes are run, 10 of each; e.g. mask 3
  // corrupts '+' and '*'. The noise seed changes with the mask.
  for (int mask = 0; mask < 32; ++mask) {
    int bad = __builtin_popcount(mask);
    if (bad < 2 || bad > 3) continue;
    std::vector<std::uint8_t> bytes = clean;
    for (int i = 0; i < 5; ++i)
      if (mask & (1 << i)) bytes[i] ^= 0x80;
    DecoderRig rig;
    rig.feed(renderBytes(bytes, 20 + mask));
    EXPECT_EQ(rig.messages().size(), bad <= 2 ? 1u : 0u) << "corrupted sync mask " << mask;
  }
}

TEST(DeadInput, DecodesAgainAfterALongRunOfZeros) {
  std::vector<float> env = testutil::renderBlocks({kDown}, 72, 4);
  // Long enough for the level to decay far below any float a real signal produces.
  env.insert(env.end(), 60000, 0.0f);
  std::vector<float> second = testutil::renderBlocks({downWith("BACK AGAIN")}, 72, 5);
  env.insert(env.end(), second.begin(), second.end());

  DecoderRig rig;
  rig.feed(env);
  // The level must come through the run of zeros finite, or the second burst could not be
  // measured.
  EXPECT_TRUE(std::isfinite(rig.decoder.level()));
  auto got = rig.messages();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].text, "BACK AGAIN");
}

// 100000 zeros must leave the level above zero and the clock correction finite.
TEST(DeadInput, LevelStaysFiniteAndPositiveOnZeros) {
  DecoderRig rig;
  std::vector<float> zeros(100000, 0.0f);
  rig.feed(zeros);
  EXPECT_GT(rig.decoder.level(), 0.0f);
  EXPECT_TRUE(std::isfinite(rig.decoder.clockCorrection()));
}

TEST(ClockCorrection, StaysWithinTwoSamplesOnWildInput) {
  DecoderRig rig;
  std::mt19937 rng(1);
  std::vector<float> env(50000);
  // About 1% of samples are 1e6 spikes and the rest 0.001.
  for (auto& v : env) v = std::uniform_real_distribution<float>(0, 1)(rng) < 0.01f ? 1e6f : 0.001f;
  // Fed in 97-sample chunks, with the ±2 bound checked after every chunk, not just at the end.
  for (std::size_t i = 0; i < env.size(); i += 97) {
    rig.decoder.process(env.data() + i, static_cast<int>(std::min<std::size_t>(97, env.size() - i)));
    ASSERT_GE(rig.decoder.clockCorrection(), -2.0f);
    ASSERT_LE(rig.decoder.clockCorrection(), 2.0f);
  }
}

}  // namespace
}  // namespace ovx
