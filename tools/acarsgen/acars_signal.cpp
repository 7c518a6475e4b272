// Synthetic ACARS transmissions: encoding, AM-MSK waveform, envelope and I/Q rendering.
#include "acars_signal.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ovx {
namespace siggen {

namespace {

constexpr double kTwoPi = 6.283185307179586;

// A longer address keeps its first 7 characters; a shorter one is left-padded with dots, so
// "G-EUPT" becomes ".G-EUPT".
std::string padAddress(const std::string& reg) {
  if (reg.size() >= 7) return reg.substr(0, 7);
  return std::string(7 - reg.size(), '.') + reg;
}

// Per-burst values needed while rendering: the audio is +-sin of the position inside the bit,
// whose sign flips after every half-cycle (1200 Hz) bit.
struct Rendered {
  double start = 0, end = 0;
  double amplitude = 0;
  double index = 0;
  double offsetHz = 0;  // frequency relative to the mixer it is rendered against
  double phase = 0;
  std::vector<signed char> sign;
  std::vector<unsigned char> fullCycle;

  // For each bit this records whether it repeats the previous bit (a full 2400 Hz cycle) and the
  // sign of its sine. A full cycle ends on a rising zero crossing and keeps the sign; a half cycle
  // ends on a falling one and flips it. Bits 1,1,0,1 after the pre-key give the signs +,+,+,- and
  // the full-cycle flags 1,1,0,0.
  Rendered(const Burst& b, double amp, double offset) {
    start = b.startSeconds;
    end = b.startSeconds + b.durationSeconds();
    amplitude = amp;
    index = b.modulationIndex;
    offsetHz = offset;
    phase = b.carrierPhase;
    sign.resize(b.bits.size());
    fullCycle.resize(b.bits.size());
    unsigned char prev = 1;  // the pre-key is a steady 2400 Hz tone
    signed char s = 1;
    for (std::size_t i = 0; i < b.bits.size(); ++i) {
      unsigned char bit = b.bits[i] ? 1 : 0;
      sign[i] = s;
      fullCycle[i] = bit == prev;
      if (bit != prev) s = static_cast<signed char>(-s);
      prev = bit;
    }
  }

  // `x` is the position measured in bits. At 1/4800 s after the start, x = 0.5, i = 0 and frac =
  // 0.5, so a full cycle gives sin(pi) = 0 and a half cycle gives sin(pi/2) = 1.
  double audio(double t) const {
    double x = (t - start) * kBitRate;
    if (x < 0) return 0;
    std::size_t i = static_cast<std::size_t>(x);
    if (i >= sign.size()) return 0;
    double frac = x - static_cast<double>(i);
    double cycles = fullCycle[i] ? 1.0 : 0.5;
    return sign[i] * std::sin(kTwoPi * cycles * frac);
  }

  bool active(double t) const { return t >= start && t < end; }

  // Complex baseband value at absolute time t.
  void add(double t, double& re, double& im) const {
    if (!active(t)) return;
    double env = amplitude * (1.0 + index * audio(t));
    double ph = kTwoPi * offsetHz * (t - start) + phase;
    re += env * std::cos(ph);
    im += env * std::sin(ph);
  }
};

const char* kDefaultLabels[] = {"H1", "5Z", "_\x7f", "Q0", "SA", "10", "80", "B9", "15", "2Z"};

}  // namespace

// Counts the ones in the low 7 bits and sets bit 7 when that count is even. 'A' (0x41, two ones)
// becomes 0xC1; 'C' (0x43, three ones) stays 0x43.
std::uint8_t withOddParity(std::uint8_t c) {
  c &= 0x7F;
  int ones = 0;
  for (int i = 0; i < 7; ++i) ones += (c >> i) & 1;
  return (ones % 2 == 0) ? static_cast<std::uint8_t>(c | 0x80) : c;
}

// Reflected form: each byte is processed least significant bit first. The bytes passed in already
// carry their parity bit.
std::uint16_t crc16Kermit(const std::uint8_t* data, std::size_t n) {
  std::uint16_t crc = 0;
  for (std::size_t i = 0; i < n; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0x8408) : (crc >> 1);
  }
  return crc;
}

AcarsBlock makeDownlink(char mode, const std::string& reg, const std::string& label, std::uint8_t blockId,
                        const std::string& msgno, const std::string& flight, const std::string& body) {
  AcarsBlock b;
  b.mode = mode;
  b.address = reg;
  b.ack = kNAK;
  b.label = label;
  b.blockId = blockId;
  b.hasText = true;
  // The parts are joined without separators; `describeBurst` splits them again at fixed lengths 4
  // and 6.
  b.text = msgno + flight + body;
  return b;
}

AcarsBlock makeUplink(char mode, const std::string& reg, std::uint8_t ack, const std::string& label,
                      std::uint8_t blockId, const std::string& body) {
  AcarsBlock b;
  b.mode = mode;
  b.address = reg;
  b.ack = ack;
  b.label = label;
  b.blockId = blockId;
  // An uplink with an empty body has no STX and no text.
  b.hasText = !body.empty();
  b.text = body;
  return b;
}

std::vector<std::uint8_t> blockBytesFromContent(const std::string& content, bool etb) {
  std::vector<std::uint8_t> out;
  out.reserve(content.size() + 1);
  for (char c : content) out.push_back(withOddParity(static_cast<std::uint8_t>(c)));
  out.push_back(withOddParity(etb ? kETB : kETX));
  return out;
}

// The fixed part is mode, 7 address characters, ack, 2 label characters (padded with spaces or
// cut), and block id, 12 characters in all. STX and text follow only when `hasText` is set.
std::vector<std::uint8_t> blockBytes(const AcarsBlock& b) {
  std::string content;
  content += b.mode;
  content += padAddress(b.address);
  content += static_cast<char>(b.ack);
  std::string label = b.label;
  label.resize(2, ' ');
  content += label;
  content += static_cast<char>(b.blockId);
  if (b.hasText) {
    content += static_cast<char>(kSTX);
    content += b.text;
  }
  return blockBytesFromContent(content, b.etb);
}

std::vector<std::uint8_t> transmissionBytes(const std::vector<std::uint8_t>& block) {
  std::vector<std::uint8_t> out;
  out.reserve(block.size() + 8);
  // Only the leading characters and the block get parity. The two CRC bytes are sent raw, low byte
  // first. The CRC covers the block bytes only, not '+' '*' SYN SYN SOH.
  for (std::uint8_t c : {std::uint8_t('+'), std::uint8_t('*'), kSYN, kSYN, kSOH}) out.push_back(withOddParity(c));
  for (std::uint8_t c : block) out.push_back(c);
  std::uint16_t crc = crc16Kermit(block.data(), block.size());
  out.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  out.push_back(static_cast<std::uint8_t>(crc >> 8));
  out.push_back(withOddParity(kDEL));
  return out;
}

std::vector<std::uint8_t> transmissionBits(const std::vector<std::uint8_t>& bytes, int prekeyBits) {
  // A negative pre-key count gives no pre-key. Bytes are sent least significant bit first.
  std::vector<std::uint8_t> bits(static_cast<std::size_t>(std::max(prekeyBits, 0)), 1);
  bits.reserve(bits.size() + bytes.size() * 8);
  for (std::uint8_t b : bytes)
    for (int i = 0; i < 8; ++i) bits.push_back((b >> i) & 1);
  return bits;
}

Burst makeBurst(const AcarsBlock& block, double startSeconds, double channelHz, double cn0DbHz, int prekeyBits) {
  Burst b;
  b.startSeconds = startSeconds;
  b.channelHz = channelHz;
  b.cn0DbHz = cn0DbHz;
  b.block = block;
  b.bits = transmissionBits(transmissionBytes(blockBytes(block)), prekeyBits);
  return b;
}

double carrierAmplitude(double cn0DbHz, const NoiseSettings& noise) {
  // Noise power density N0 = 2 sigma^2 / rate; carrier power A^2 = N0 * 10^(C/N0 / 10).
  double n0 = 2.0 * noise.noiseSigma * noise.noiseSigma / noise.referenceRate;
  // With sigma 4 at 1.4 MS/s, N0 = 32 / 1.4e6, about 2.29e-5. At 60 dB-Hz, A^2 = 2.29e-5 * 1e6 =
  // 22.9, so A is about 4.78 LSB.
  return std::sqrt(n0 * std::pow(10.0, cn0DbHz / 10.0));
}

double burstAudio(const Burst& b, double t) {
  // Unit amplitude and no offset. `t` is turned into absolute time because `audio` measures from
  // `start`.
  Rendered r(b, 1.0, 0.0);
  return r.audio(b.startSeconds + t);
}

std::vector<float> synthesizeEnvelope(const std::vector<Burst>& bursts, double durationSeconds,
                                      const NoiseSettings& noise, double channelHz) {
  std::vector<Rendered> rs;
  for (const Burst& b : bursts)
    if (channelHz == 0 || b.channelHz == channelHz) rs.emplace_back(b, carrierAmplitude(b.cn0DbHz, noise), b.carrierOffsetHz);

  const std::size_t n = static_cast<std::size_t>(std::llround(durationSeconds * kEnvelopeRate));
  // At the defaults, window = 1.4e6 / 1e4 = 140 reference samples per envelope value.
  const int window = static_cast<int>(std::lround(noise.referenceRate / kEnvelopeRate));
  const double dt = 1.0 / noise.referenceRate;
  // The mean of `window` independent noise samples.
  std::normal_distribution<double> gauss(0.0, noise.noiseSigma / std::sqrt(static_cast<double>(window)));
  std::mt19937_64 rng(noise.seed);

  std::vector<float> out(n);
  std::size_t first = 0;  // bursts are scanned from the first one not yet over
  std::vector<const Rendered*> order;
  // These pointers point into `rs`, which must not change size after this point.
  for (const Rendered& r : rs) order.push_back(&r);
  std::sort(order.begin(), order.end(), [](const Rendered* a, const Rendered* b) { return a->start < b->start; });

  for (std::size_t i = 0; i < n; ++i) {
    const double t0 = static_cast<double>(i) / kEnvelopeRate;
    const double t1 = t0 + 1.0 / kEnvelopeRate;
    while (first < order.size() && order[first]->end <= t0) ++first;
    double re = 0, im = 0;
    // Sorting by start lets the scan stop at the first burst that starts after this window.
    for (std::size_t k = first; k < order.size() && order[k]->start < t1; ++k) {
      const Rendered& r = *order[k];
      if (r.end <= t0) continue;
      // Mean over the window; the carrier is rotated sample by sample instead of evaluated.
      const double w = kTwoPi * r.offsetHz * dt;
      const double stepRe = std::cos(w), stepIm = std::sin(w);
      const double ph = kTwoPi * r.offsetHz * (t0 - r.start) + r.phase;
      double cRe = std::cos(ph), cIm = std::sin(ph);
      double sre = 0, sim = 0;
      for (int j = 0; j < window; ++j) {
        const double t = t0 + j * dt;
        // At a burst edge, inactive samples add nothing but the sum is still divided by `window`,
        // so the output ramps over the partial window.
        if (r.active(t)) {
          const double env = r.amplitude * (1.0 + r.index * r.audio(t));
          sre += env * cRe;
          sim += env * cIm;
        }
        const double nRe = cRe * stepRe - cIm * stepIm;
        cIm = cRe * stepIm + cIm * stepRe;
        cRe = nRe;
      }
      re += sre / window;
      im += sim / window;
    }
    if (noise.noise) {
      // Noise is added once after all bursts are summed, so overlapping bursts share one noise
      // sample.
      re += gauss(rng);
      im += gauss(rng);
    }
    out[i] = static_cast<float>(std::sqrt(re * re + im * im));
  }
  return out;
}

IqSynthesizer::IqSynthesizer(const IqSettings& settings, std::vector<Burst> bursts)
    : s_(settings), bursts_(std::move(bursts)), rng_(settings.seed) {
  // Sorting lets `generate` stop at the first burst that starts after the chunk. `amplitude_` is
  // filled in the same sorted order and is indexed in parallel with `bursts_`.
  std::sort(bursts_.begin(), bursts_.end(),
            [](const Burst& a, const Burst& b) { return a.startSeconds < b.startSeconds; });
  // The noise density is fixed by the reference rate; at another sample rate sigma scales so
  // that a given C/N0 keeps its meaning.
  NoiseSettings atRate = s_;
  // At 2.8 MS/s, sigma becomes 4 * sqrt(2), about 5.66, and N0 = 2 * 32 / 2.8e6, the same 2.29e-5
  // as at 1.4 MS/s. A given C/N0 therefore gives the same carrier amplitude.
  atRate.noiseSigma = s_.noiseSigma * std::sqrt(s_.sampleRate / s_.referenceRate);
  atRate.referenceRate = s_.sampleRate;
  // `s_` is overwritten so that `generate` draws noise with the scaled sigma.
  s_.noiseSigma = atRate.noiseSigma;
  s_.referenceRate = atRate.referenceRate;
  for (const Burst& b : bursts_) amplitude_.push_back(carrierAmplitude(b.cn0DbHz, atRate));
}

void IqSynthesizer::generate(std::uint8_t* out, std::size_t complexSamples) {
  re_.assign(complexSamples, 0.0f);
  im_.assign(complexSamples, 0.0f);
  const double rate = s_.sampleRate;
  const double t0 = static_cast<double>(pos_) / rate;
  const double t1 = static_cast<double>(pos_ + complexSamples) / rate;
  for (std::size_t k = 0; k < bursts_.size(); ++k) {
    const Burst& b = bursts_[k];
    if (b.startSeconds >= t1) break;
    double end = b.startSeconds + b.durationSeconds();
    if (end <= t0) continue;
    // The offset is taken from the tuning centre: with channel 131550000 and centre 131725000 the
    // burst sits at -175 kHz plus its tuning error.
    Rendered r(b, amplitude_[k], b.channelHz - s_.centreHz + b.carrierOffsetHz);
    // The sample range is clamped to the chunk and reaches one sample past ceil(end * rate). `add`
    // checks `active`, so those edge samples add nothing outside the burst.
    std::uint64_t from = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::floor(b.startSeconds * rate)) -
                                                        static_cast<std::int64_t>(pos_));
    std::uint64_t to = std::min<std::uint64_t>(complexSamples,
                                               static_cast<std::uint64_t>(std::ceil(end * rate)) - pos_ + 1);
    for (std::uint64_t i = from; i < to; ++i) {
      double re = 0, im = 0;
      r.add(static_cast<double>(pos_ + i) / rate, re, im);
      re_[i] += static_cast<float>(re);
      im_[i] += static_cast<float>(im);
    }
  }
  // The generator `rng_` is a member, so the noise sequence continues from one call to the next.
  std::normal_distribution<double> gauss(0.0, s_.noiseSigma);
  for (std::size_t i = 0; i < complexSamples; ++i) {
    double re = re_[i], im = im_[i];
    if (s_.noise) {
      re += gauss(rng_);
      im += gauss(rng_);
    }
    // Rounds, offsets by 128 and clips: -3.6 becomes -4 + 128 = 124, and anything above 127
    // becomes 255.
    out[2 * i] = static_cast<std::uint8_t>(std::clamp(std::lround(re) + 128L, 0L, 255L));
    out[2 * i + 1] = static_cast<std::uint8_t>(std::clamp(std::lround(im) + 128L, 0L, 255L));
  }
  // Advancing `pos_` makes the next call continue in time where this one stopped.
  pos_ += complexSamples;
}

void writeIqFile(const std::string& path, const IqSettings& settings, const std::vector<Burst>& bursts,
                 double durationSeconds, const std::function<void(double)>& progress) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) throw std::runtime_error("cannot open " + path + " for writing");
  IqSynthesizer synth(settings, bursts);
  std::uint64_t total = static_cast<std::uint64_t>(std::llround(durationSeconds * settings.sampleRate));
  std::vector<std::uint8_t> buf;
  const std::uint64_t chunk = 65536;
  while (synth.position() < total) {
    std::size_t n = static_cast<std::size_t>(std::min(chunk, total - synth.position()));
    buf.resize(2 * n);
    synth.generate(buf.data(), n);
    f.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
    if (!f) throw std::runtime_error("write to " + path + " failed");
    // Progress is reported when the position is a multiple of 16 * 65536 samples, about every 0.75
    // s at 1.4 MS/s.
    if (progress && synth.position() % (16 * chunk) == 0) progress(synth.position() / settings.sampleRate);
  }
  // Closing before the final check also catches failures when the last data is flushed.
  f.close();
  if (!f) throw std::runtime_error("write to " + path + " failed");
}

std::vector<Burst> makeSchedule(const ScheduleSettings& s) {
  // Every random draw comes from this one generator, so the same settings and seed give the same
  // schedule. Changing the order of draws changes everything drawn after that point.
  std::mt19937_64 rng(s.seed);
  auto uni = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); };
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  auto letter = [&]() { return static_cast<char>('A' + pick(26)); };
  auto digit = [&]() { return static_cast<char>('0' + pick(10)); };
  const std::string words[] = {"POS", "N51", "W001", "FL350", "ETA", "1234", "WX", "REQ", "OK", "FUEL", "0420",
                               "ARR", "DEP", "GATE", "B22", "TEMP", "M45", "WIND", "270", "/", "-", "."};

  std::vector<Burst> out;
  for (double ch : s.channelsHz) {
    // Each channel has its own timeline, starting up to 50 ms after `firstStart`.
    double t = s.firstStart + uni(0.0, 0.05);
    for (int m = 0; m < s.messages; ++m) {
      std::string reg;
      if (!s.registrations.empty()) {
        reg = s.registrations[pick(s.registrations.size())];
      } else {
        reg = std::string("N") + digit() + digit() + digit() + letter() + letter();
      }
      std::string label = s.labels.empty() ? kDefaultLabels[pick(sizeof kDefaultLabels / sizeof *kDefaultLabels)]
                                           : s.labels[pick(s.labels.size())];
      // A label given as "_d" is sent as '_' followed by DEL.
      if (label == "_d") label = "_\x7f";
      std::string body;
      // A body has 0 to 24 words, and about one separator in eight is a CRLF instead of a space.
      int words_n = static_cast<int>(pick(25));
      for (int w = 0; w < words_n; ++w) {
        if (w) body += pick(8) == 0 ? "\r\n" : " ";
        body += words[pick(sizeof words / sizeof *words)];
      }
      // One message in five gets mode 'E', 'F' or 'G'; the rest get mode '2'.
      char mode = pick(5) == 0 ? static_cast<char>('E' + pick(3)) : '2';
      AcarsBlock block;
      if (uni(0, 1) < s.uplinkFraction) {
        // An uplink gets a NAK ack one time in three and a digit otherwise, and its block id is
        // always a letter.
        std::uint8_t ack = pick(3) == 0 ? kNAK : static_cast<std::uint8_t>(digit());
        block = makeUplink(mode, reg, ack, label, static_cast<std::uint8_t>(letter()), body);
        // STX even without text: a 12-byte block is dropped by every receiver, so it would
        // only blur decode-rate figures.
        block.hasText = true;
      } else {
        // The message number (letter, 2 digits, letter) and the flight (2 letters, 4 digits) have
        // the 4 and 6 characters that `describeBurst` splits on.
        std::string msgno = std::string(1, letter()) + digit() + digit() + letter();
        std::string flight = std::string(1, letter()) + letter() + digit() + digit() + digit() + digit();
        block = makeDownlink(mode, reg, label, static_cast<std::uint8_t>('1' + pick(9)), msgno, flight, body);
        if (pick(3) == 0) block.ack = static_cast<std::uint8_t>(letter());
      }
      Burst b = makeBurst(block, t, ch, uni(s.minCn0, s.maxCn0), s.prekeyBits);
      b.modulationIndex = s.modulationIndex;
      b.carrierOffsetHz = uni(-s.maxCarrierOffsetHz, s.maxCarrierOffsetHz);
      b.carrierPhase = uni(0, kTwoPi);
      out.push_back(std::move(b));
      // The next burst on this channel starts after this one's duration plus a random gap.
      t += out.back().durationSeconds() + uni(s.minGap, s.maxGap);
    }
  }
  // The stable sort keeps channel order among bursts that start at the same time.
  std::stable_sort(out.begin(), out.end(),
                   [](const Burst& a, const Burst& b) { return a.startSeconds < b.startSeconds; });
  return out;
}

// An empty list gives 0.
double scheduleEnd(const std::vector<Burst>& bursts) {
  double end = 0;
  for (const Burst& b : bursts) end = std::max(end, b.startSeconds + b.durationSeconds());
  return end;
}

std::string describeBurst(const Burst& b) {
  auto show = [](const std::string& s) {
    std::string o;
    for (unsigned char c : s) {
      if (c == '\r') o += "\\r";
      else if (c == '\n') o += "\\n";
      else if (c < 0x20 || c >= 0x7F) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02X", c);
        o += buf;
      } else o += static_cast<char>(c);
    }
    return o;
  };
  const AcarsBlock& k = b.block;
  // A block counts as a downlink when its mode is at most 'Z' and its block id at most '9'. The
  // uplinks made by `makeSchedule` have letter block ids and so fail this test.
  bool downlink = k.mode <= 'Z' && k.blockId <= '9';
  std::string msgno, flight, body = k.text;
  if (downlink && k.hasText) {
    // The first 4 characters are taken as the message number and the next 6 as the flight; a
    // shorter text gives shorter pieces.
    msgno = body.substr(0, std::min<std::size_t>(4, body.size()));
    body.erase(0, msgno.size());
    flight = body.substr(0, std::min<std::size_t>(6, body.size()));
    body.erase(0, flight.size());
  }
  char head[160];
  std::snprintf(head, sizeof head, "%10.4f s  %.3f MHz  C/N0 %.1f dB-Hz  ", b.startSeconds, b.channelHz / 1e6,
                b.cn0DbHz);
  std::ostringstream os;
  os << head << "mode " << show(std::string(1, k.mode)) << "  addr " << show(padAddress(k.address)) << "  ack "
     << (k.ack == kNAK ? std::string("NAK") : show(std::string(1, static_cast<char>(k.ack)))) << "  label "
     << show(k.label) << "  blk " << show(std::string(1, static_cast<char>(k.blockId)));
  if (downlink) os << "  msgno " << show(msgno) << "  flight " << show(flight);
  os << "  text \"" << show(body) << "\"";
  return os.str();
}

}  // namespace siggen
}  // namespace ovx
