// MSK demodulator and bit clock. The arithmetic below is deliberately written operation by
// operation (single or double precision, fused only where std::fma/std::fmaf appears): the
// translation unit is built with -ffp-contract=off so the compiler keeps it that way.
#include "decoder/acars_decoder.h"

#include <chrono>
#include <cmath>

namespace ovx {

namespace {

// Phase steps per sample are 2π·4800/10000 and 2π·2400/10000. Phases wrap at 4π because the
// references use cos(phase/2), which needs a full 4π to make one cycle.
constexpr double kStep1 = 3.015928947446201;   // 4800 Hz at 10 kS/s
constexpr double kStep2 = 1.5079644737231006;  // 2400 Hz at 10 kS/s
constexpr double kFourPi = 12.566370614359172;

// Whole seconds since the epoch, cut to 32 bits.
std::uint32_t systemSeconds() {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

}  // namespace

// All decoders share one static tap table; each constructor writes the same values again.
float AcarsDecoder::taps_[8];

SdrDecoder::~SdrDecoder() = default;

AcarsDecoder::AcarsDecoder(std::uint32_t frequencyHz, MessageDispatcher* dispatcher)
    : frequency_(frequencyHz), dispatcher_(dispatcher), clock_(systemSeconds) {
  // One full sine cycle over 8 samples, which is 1250 Hz at 10,000 samples per second.
  for (int k = 0; k < 8; ++k) taps_[k] = static_cast<float>(std::sin(k * 3.141592653589793 / 4.0));
}

void AcarsDecoder::process(const float* samples, int count) {
  for (int n = 0; n < count; ++n) {
    const float x = samples[n];

    // The level is a running average of |x| with weight 0.003 per sample, so it settles over about
    // 333 samples, or 33 ms.
    level_ = static_cast<float>(std::fma(0.003, static_cast<double>(std::fabs(x)), 0.997 * static_cast<double>(level_)));
    // The negated test also catches NaN, which a plain "<" would let through.
    if (!(level_ >= kLevelFloor)) level_ = kLevelFloor;
    const float xn = x / level_;
    const float p = xn * xn;

    // index_ counts down, so (index_ + k) & 7 runs from the newest entry (k = 0) to the oldest (k
    // = 7).
    if (--index_ < 0) index_ = 7;
    const int i0 = index_, i1 = (index_ + 1) & 7, i2 = (index_ + 2) & 7, i3 = (index_ + 3) & 7;

    // Each oscillator is pulled back by 0.0007 times the sum of its last four products
    // sin(phase)·p. That sum acts as a phase error on the squared, normalised signal.
    phase1_ = static_cast<float>(static_cast<double>(phase1_) + kStep1 - 0.0007 * static_cast<double>(error1_));
    if (static_cast<double>(phase1_) >= kFourPi) phase1_ = static_cast<float>(static_cast<double>(phase1_) - kFourPi);
    ring1_[i0] = std::sin(phase1_) * p;
    error1_ = ring1_[i0] + ring1_[i1] + ring1_[i2] + ring1_[i3];
    const float c1 = static_cast<float>(std::cos(static_cast<double>(phase1_) * 0.5));

    phase2_ = static_cast<float>(static_cast<double>(phase2_) + kStep2 - 0.0007 * static_cast<double>(error2_));
    if (static_cast<double>(phase2_) >= kFourPi) phase2_ = static_cast<float>(static_cast<double>(phase2_) - kFourPi);
    ring2_[i0] = std::sin(phase2_) * p;
    error2_ = ring2_[i0] + ring2_[i1] + ring2_[i2] + ring2_[i3];
    const float c2 = static_cast<float>(std::cos(static_cast<double>(phase2_) * 0.5));

    ring5_[i0] = c1 * c2;
    ring3_[i0] = (c1 + c2) * xn;
    ring4_[i0] = (c2 - c1) * xn;

    ++tick_;
    // Decisions come every clockCorrection_ + 2 samples, rounded up. A correction of 0 gives every
    // 2 samples, 0.6 gives every 3, and 2 gives every 4. At -2 the test never continues, so every
    // sample is a decision.
    if (static_cast<float>(tick_) < clockCorrection_ + 2.0f) continue;
    tick_ = 0;

    // The eight products are correlated with the taps, starting with tap 1 and then tap 0. This
    // fixed order, with fused multiply-adds, keeps the results bit-exact.
    float u = taps_[1] * ring5_[i1];
    u = std::fmaf(taps_[0], ring5_[i0], u);
    for (int k = 2; k < 8; ++k) u = std::fmaf(taps_[k], ring5_[(index_ + k) & 7], u);

    const float t = lastCorr_;
    const float y = prevCorr_;
    int bit = -1;
    // t is the correlation one decision ago; a value below both neighbours is a minimum and above
    // both a maximum. The sign of the first sum at each kind of extremum is latched as its
    // polarity, and later bits are 1 when they agree with it.
    if (t < u && t < y) {
      float s = 0;
      for (int k = 0; k < 8; ++k) s += ring4_[(index_ + k) & 7];
      if (refMin_ == 0) refMin_ = s < 0 ? -1 : 1;
      bit = s * static_cast<float>(refMin_) > 0 ? 1 : 0;
      // The clock moves by 0.2 times the slope across the extremum, with the sign reversed at
      // minima. For example, u = 0.5 and y = 0.3 at a maximum give +0.04.
      clockCorrection_ = static_cast<float>((static_cast<double>(u) - static_cast<double>(y)) * -0.2);
    } else if (t > u && t > y) {
      float s = 0;
      for (int k = 0; k < 8; ++k) s += ring3_[(index_ + k) & 7];
      if (refMax_ == 0) refMax_ = s < 0 ? -1 : 1;
      bit = s * static_cast<float>(refMax_) > 0 ? 1 : 0;
      clockCorrection_ = static_cast<float>((static_cast<double>(u) - static_cast<double>(y)) * 0.2);
    }
    if (bit >= 0) {
      // The correction changes only when a bit is produced, so it is clamped to ±2 only then.
      if (clockCorrection_ > 2.0f) clockCorrection_ = 2.0f;
      if (clockCorrection_ < -2.0f) clockCorrection_ = -2.0f;
    }
    prevCorr_ = t;
    lastCorr_ = u;
    if (bit < 0) continue;

    // Each new bit enters at bit 7 and the rest shift right, so after 8 bits the first bit
    // received sits in bit 0.
    shift_ = static_cast<std::uint8_t>((bit << 7) | (shift_ >> 1));
    ++bitCount_;
    // bitCount_ is not reset here. handOver receives the assembled byte once the count reaches the
    // number of bits asked for through need().
    if (bitCount_ >= bitsNeeded_) handOver(shift_);
  }
}

}  // namespace ovx
