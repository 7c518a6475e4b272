// The channel plan and one channel's mixer, integrate-and-dump and decoder hand-over.
#include <cmath>
#include <cstdlib>

#include "sdr/sdr_device.h"

namespace ovx {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kTwoPi = 2.0 * kPi;

// A centre c is acceptable only when every channel lies at least kKeepOut and at most kHalfBand
// from it.
bool acceptable(const std::vector<std::uint32_t>& freqs, std::int64_t c) {
  for (std::uint32_t f : freqs) {
    const std::int64_t d = std::llabs(static_cast<std::int64_t>(f) - c);
    if (d < kKeepOut || d > kHalfBand) return false;
  }
  return true;
}

}  // namespace

// freqs must be sorted ascending, as addChannel keeps them, since front and back are taken as
// lowest and highest; an empty list gives 0.
std::uint32_t computeCentreFrequency(const std::vector<std::uint32_t>& freqs, std::ostream& warn) {
  if (freqs.empty()) return 0;
  if (freqs.size() == 1) return freqs.front() - kSingleChannelOffset;

  const std::uint32_t lo = freqs.front();
  const std::uint32_t hi = freqs.back();
  const std::uint32_t span = hi - lo;
  if (span > kMaxSpan) throw SdrException("Freqency out of range", -1);

  // In 64 bits: the midpoint of two frequencies above 2^31 Hz must not wrap.
  const std::int64_t c0 = (static_cast<std::int64_t>(lo) + hi) / 2;
  // slack is how far the centre may move either way while the whole plan still fits within
  // kMaxSpan.
  const std::int64_t slack = (kMaxSpan - span) / 2;
  const std::int64_t upper = c0 + slack;
  const std::int64_t lower = c0 - slack;
  if (upper <= static_cast<std::int64_t>(UINT32_MAX) && lower >= 0) {
    // c0, then 10 kHz below, 10 kHz above, 20 kHz below, ...
    for (std::int64_t retry = 0;; ++retry) {
      // Integer division pairs the retries: 1 and 2 give one kKeepOut step, 3 and 4 two, with odd
      // retries going below c0.
      const std::int64_t offset = ((retry + 1) / 2) * static_cast<std::int64_t>(kKeepOut);
      const std::int64_t c = (retry % 2 == 1) ? c0 - offset : c0 + offset;
      if (acceptable(freqs, c)) return static_cast<std::uint32_t>(c);
      // A candidate outside the window is still tested once before the search stops.
      if (c < lower || c > upper) break;
    }
  }
  warn << "Warning: One of frequencies too close from DC spike" << std::endl;
  // The fallback is the plain midpoint, used after the warning.
  return static_cast<std::uint32_t>(c0);
}

SdrChannel::SdrChannel(std::uint32_t freq, std::unique_ptr<SdrDecoder> decoder)
    : freq_(freq), block_(new float[kBlockSize]()), decoder_(std::move(decoder)) {}

void SdrChannel::computeTables(std::uint32_t centre) {
  // The offset is the channel frequency minus the centre in Hz, negative for channels below the
  // centre.
  const float offset = static_cast<float>(static_cast<std::int32_t>(freq_)) - static_cast<float>(centre);
  const float cyclesPerSample = offset * 7.142857e-7f;
  phaseStep_ = static_cast<float>(cyclesPerSample * kTwoPi);
  float phase = 0.0f;
  // Entry k holds the phase after k+1 steps, wrapped back into [-pi, pi]; consume pairs the k-th
  // sample of each window with entry k.
  for (std::uint32_t k = 0; k < kWindow; ++k) {
    phase = phase + phaseStep_;
    if (static_cast<double>(phase) > kPi)
      phase = static_cast<float>(static_cast<double>(phase) - kTwoPi);
    else if (static_cast<double>(phase) < -kPi)
      phase = static_cast<float>(static_cast<double>(phase) + kTwoPi);
    sin_[k] = std::sin(phase);
    cos_[k] = std::cos(phase);
  }
}

// Each call mixes kWindow complex samples into one magnitude; re_, im_ and k_ carry a partial
// window over to the next transfer.
void SdrChannel::consume(const float* samples, std::uint32_t count) {
  float re = re_;
  float im = im_;
  std::uint32_t k = k_;
  // A trailing odd value that does not make a whole I/Q pair is skipped.
  for (std::uint32_t i = 0; i + 1 < count; i += 2) {
    const float I = samples[i];
    const float Q = samples[i + 1];
    const float s = sin_[k];
    const float c = cos_[k];
    // (I + jQ) * exp(-j phase), with the rounding of fused multiply-adds.
    re = std::fma(I, c, Q * s) + re;
    im = std::fma(-I, s, std::fma(Q, c, im));
    if (k < kWindow - 1) {
      ++k;
      continue;
    }
    // The window's magnitude goes into the block, scaled by the constant, and the sums restart at
    // zero for the next window.
    block_[fill_++] = std::sqrt(im * im + re * re) * 0.007142857f;
    k = 0;
    re = 0.0f;
    im = 0.0f;
    if (fill_ == kBlockSize) {
      // A full block is decoded synchronously on this channel's worker thread before more samples
      // are taken.
      decoder_->process(block_.get(), static_cast<int>(kBlockSize));
      fill_ = 0;
    }
  }
  re_ = re;
  im_ = im;
  k_ = k;
}

void SdrChannel::run() {
  // Workers hold the shared lock while consuming, so offer's try-lock fails and reports Busy until
  // each of them is back waiting.
  boost::shared_lock<boost::shared_mutex> lock(device_->bufferLock_);
  for (;;) {
    if (stop_.load()) return;
    // The 100 ms timeout bounds how long a worker takes to see stop_.
    device_->bufferReady_.timed_wait(lock, boost::get_system_time() + boost::posix_time::milliseconds(100));
    // Checked after a timeout as well: a buffer flagged before this worker first waited
    // would otherwise hold every later transfer back.
    if (!blockDone_) continue;
    // Cleared before consuming; offer hands over no new buffer while any channel still has the
    // flag set.
    blockDone_ = false;
    consume(device_->sampleBuffer_.get(), device_->valid_);
  }
}

}  // namespace ovx
