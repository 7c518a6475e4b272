// Synthetic ACARS transmissions: block encoding, the AM-MSK waveform, and its rendering either as
// one channel's 10 kHz envelope or as an 8-bit multi-channel I/Q recording.
//
// The waveform follows the public description of the air interface: 2400 bit/s, continuous-phase
// audio tones of 1200 Hz and 2400 Hz (a 2400 Hz bit, one full cycle, repeats the previous data bit;
// a 1200 Hz bit, half a cycle, changes it), the audio crossing zero at every bit boundary, and a
// double-sideband full-carrier AM of that audio on the channel's carrier. Characters are 7-bit
// ASCII with odd parity in bit 7, least significant bit first. A transmission is: pre-key of
// all-ones bits, '+' '*' SYN SYN SOH, the block, ETX/ETB, the CRC-16/KERMIT block check (low byte
// first), DEL.
//
// Levels are carrier-to-noise density ratios C/N0 in dB-Hz: the unmodulated carrier power over the
// noise power per Hz, the same figure at every sample rate. The noise is complex Gaussian with
// `noiseSigma` per component at the reference I/Q rate; the envelope output models the
// integrate-and-dump channelizer (140 samples of 1.4 MS/s per envelope value), so both outputs
// share one scale: a carrier of amplitude A gives envelope values around A.
//
// Making a multi-channel I/Q recording (8-bit unsigned, I then Q, as the dongle delivers it):
//
//   using namespace ovx::siggen;
//   IqSettings iq;                              // 1.4 MS/s, noise on, sigma 4 LSB
//   iq.centreHz = 131725000;
//   iq.seed = 7;
//   std::vector<Burst> bursts;
//   AcarsBlock b = makeDownlink('2', "G-EUPT", "H1", '1', "M01A", "BA0123", "HELLO");
//   bursts.push_back(makeBurst(b, 0.25, 131550000, 60.0));   // at 0.25 s, 60 dB-Hz
//   bursts.push_back(makeBurst(makeUplink('2', "D-AIPX", 0x15, "_d", 'A', ""), 0.30, 131825000, 55.0));
//   writeIqFile("demo.cu8", iq, bursts, 2.0);  // 2 s of samples, throws std::runtime_error
//
// or, for random traffic, fill a ScheduleSettings and call makeSchedule(); `acarsgen --help`
// shows the same from the command line. For a decoder test, synthesizeEnvelope() renders the
// bursts of one channel directly at 10,000 samples/s.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace ovx {
namespace siggen {

constexpr double kBitRate = 2400.0;
constexpr double kEnvelopeRate = 10000.0;
constexpr double kReferenceIqRate = 1400000.0;

constexpr std::uint8_t kSOH = 0x01;
constexpr std::uint8_t kSTX = 0x02;
constexpr std::uint8_t kETX = 0x03;
constexpr std::uint8_t kNAK = 0x15;
constexpr std::uint8_t kSYN = 0x16;
constexpr std::uint8_t kETB = 0x17;
constexpr std::uint8_t kDEL = 0x7F;

// One ACARS block as addressed on the air. Strings hold raw 7-bit characters.
struct AcarsBlock {
  char mode = '2';
  std::string address;        // right-aligned to 7 characters with '.' when shorter
  std::uint8_t ack = kNAK;
  std::string label = "H1";   // exactly 2 characters (the second may be DEL)
  std::uint8_t blockId = '1';
  bool hasText = true;        // STX and text follow the block identifier
  std::string text;           // a downlink's text starts with message number and flight id
  bool etb = false;           // ETB (more blocks follow) instead of ETX
};

// Downlink: text = msgno (4 characters) + flight (6 characters) + body.
AcarsBlock makeDownlink(char mode, const std::string& reg, const std::string& label, std::uint8_t blockId,
                        const std::string& msgno, const std::string& flight, const std::string& body);
AcarsBlock makeUplink(char mode, const std::string& reg, std::uint8_t ack, const std::string& label,
                      std::uint8_t blockId, const std::string& body);

std::uint8_t withOddParity(std::uint8_t c);
// CRC-16/KERMIT (reflected 0x1021, initial 0, no final XOR).
std::uint16_t crc16Kermit(const std::uint8_t* data, std::size_t n);

// The block's characters after SOH up to and including ETX/ETB, with parity.
std::vector<std::uint8_t> blockBytes(const AcarsBlock& b);
// Same from a raw 7-bit content string (everything after SOH, terminator excluded), for blocks
// the struct cannot express.
std::vector<std::uint8_t> blockBytesFromContent(const std::string& content, bool etb = false);
// '+' '*' SYN SYN SOH, the block bytes, the two check bytes (low first), DEL.
std::vector<std::uint8_t> transmissionBytes(const std::vector<std::uint8_t>& block);
// Air bits in order: `prekeyBits` ones, then every byte least significant bit first.
std::vector<std::uint8_t> transmissionBits(const std::vector<std::uint8_t>& bytes, int prekeyBits);

constexpr int kDefaultPrekeyBits = 16 * 8;

// One transmission at one time on one channel.
struct Burst {
  double startSeconds = 0;           // first pre-key bit
  double channelHz = 0;              // channel the transmitter is tuned to
  double cn0DbHz = 60;               // carrier over noise density
  double carrierOffsetHz = 0;        // transmitter tuning error
  double carrierPhase = 0;           // radians
  double modulationIndex = 0.7;      // AM depth of the audio
  std::vector<std::uint8_t> bits;    // air bits, 0 or 1 each (transmissionBits)
  AcarsBlock block;                  // what was sent, for printing and checking

  double durationSeconds() const { return bits.size() / kBitRate; }
};

Burst makeBurst(const AcarsBlock& block, double startSeconds, double channelHz, double cn0DbHz,
                int prekeyBits = kDefaultPrekeyBits);

// Noise and scale shared by both outputs.
struct NoiseSettings {
  bool noise = true;
  double noiseSigma = 4.0;                  // per I/Q component, LSB, at referenceRate
  double referenceRate = kReferenceIqRate;  // rate at which noiseSigma holds
  std::uint64_t seed = 1;
};

// Carrier amplitude (LSB) of a burst of `cn0DbHz` under `noise` (also when noise is off).
double carrierAmplitude(double cn0DbHz, const NoiseSettings& noise);

// The unmodulated audio value (-1..1) of a burst `t` seconds after its start; 0 outside it.
double burstAudio(const Burst& b, double t);

// The channelizer's output for channel `channelHz`: |mean of 140 reference-rate samples| at
// 10,000 values per second, `durationSeconds` long. Only bursts on that channel contribute
// (channelHz 0 takes every burst).
std::vector<float> synthesizeEnvelope(const std::vector<Burst>& bursts, double durationSeconds,
                                      const NoiseSettings& noise, double channelHz = 0);

struct IqSettings : NoiseSettings {
  double sampleRate = kReferenceIqRate;
  double centreHz = 0;
};

// Streams 8-bit unsigned interleaved I/Q (byte = round(value) + 128, clipped to 0..255).
class IqSynthesizer {
 public:
  IqSynthesizer(const IqSettings& settings, std::vector<Burst> bursts);
  // Writes the next `complexSamples` samples (2 bytes each) to `out`.
  void generate(std::uint8_t* out, std::size_t complexSamples);
  std::uint64_t position() const { return pos_; }

 private:
  IqSettings s_;
  std::vector<Burst> bursts_;
  std::vector<double> amplitude_;
  std::uint64_t pos_ = 0;
  std::mt19937_64 rng_;
  std::vector<float> re_, im_;
};

// Writes `durationSeconds` of I/Q to `path`; throws std::runtime_error when it cannot.
// `progress`, when given, is called now and then with the seconds written so far.
void writeIqFile(const std::string& path, const IqSettings& settings, const std::vector<Burst>& bursts,
                 double durationSeconds, const std::function<void(double)>& progress = nullptr);

// Random traffic for demos and benchmarks.
struct ScheduleSettings {
  std::vector<double> channelsHz{131550000};
  int messages = 10;                   // per channel
  double firstStart = 0.1;             // seconds
  double minGap = 0.2, maxGap = 2.0;   // seconds from the end of one burst to the next start
  double minCn0 = 60, maxCn0 = 60;     // dB-Hz, uniform per burst
  double maxCarrierOffsetHz = 300;     // uniform in +-this
  double modulationIndex = 0.7;
  int prekeyBits = kDefaultPrekeyBits;
  std::vector<std::string> registrations;  // picked at random; empty -> made up
  std::vector<std::string> labels;         // picked at random; empty -> a few common ones
  double uplinkFraction = 0.3;
  std::uint64_t seed = 1;
};

// Bursts sorted by start time; each channel's bursts follow each other with the given gaps.
std::vector<Burst> makeSchedule(const ScheduleSettings& s);
// End of the last burst.
double scheduleEnd(const std::vector<Burst>& bursts);

// One line describing a burst: time, MHz, C/N0, mode, address, label, block id, msgno, flight, text.
std::string describeBurst(const Burst& b);

}  // namespace siggen
}  // namespace ovx
