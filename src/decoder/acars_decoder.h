// Per-channel ACARS decoding: MSK demodulation and bit clock from the channel envelope, frame
// synchronisation with the block check, and parsing of a verified block into a Message.
#pragma once

#include <cstdint>
#include <functional>

#include "message/message.h"

namespace ovx {

class MessageDispatcher;

// Sample sink of one channel: receives the channel envelope block by block.
class SdrDecoder {
 public:
  virtual void process(const float* samples, int count) = 0;
  virtual ~SdrDecoder();
};

// Builds the message of a verified block of `n` bytes (13 to 243; after SOH, parity removed,
// terminator excluded). Does not dispatch it.
Message parseAcarsBlock(const unsigned char* block, int n, std::uint32_t frequencyHz);

class AcarsDecoder : public SdrDecoder {
 public:
  AcarsDecoder(std::uint32_t frequencyHz, MessageDispatcher* dispatcher);

  // Consumes `count` envelope samples (10,000 per second); all state carries over between calls.
  void process(const float* samples, int count) override;

  // Source of the whole-second time handed to dispatch; the system clock by default.
  void setClock(std::function<std::uint32_t()> clock) { clock_ = std::move(clock); }

  // Read-only views for diagnostics and tests.
  float level() const { return level_; }
  float clockCorrection() const { return clockCorrection_; }
  int framingState() const { return state_; }

  static constexpr int kMaxBlock = 243;
  // The level never drops below this, so a run of exact zeros cannot turn the normalised
  // sample into 0/0 and poison the oscillators.
  static constexpr float kLevelFloor = 1e-30f;

 private:
  void handOver(std::uint8_t b);
  void feedCrc(std::uint8_t b);
  void blockDone();
  void need(std::uint32_t bits) {
    bitsNeeded_ = bits;
    bitCount_ = 0;
  }

  std::uint32_t frequency_;
  std::uint8_t shift_ = 0;
  std::uint32_t bitCount_ = 0;
  std::uint32_t bitsNeeded_ = 8;

  int state_ = 0;
  int count_ = 0;
  std::uint16_t crc_ = 0;
  unsigned char block_[kMaxBlock + 1] = {};

  float ring1_[8] = {};
  float ring2_[8] = {};
  float ring3_[8] = {};
  float ring4_[8] = {};
  float ring5_[8] = {};
  int index_ = 0;
  int tick_ = 0;
  float level_ = 1.0f;
  float phase1_ = 0, phase2_ = 0;
  float error1_ = 0, error2_ = 0;
  float lastCorr_ = 0, prevCorr_ = 0;
  int refMax_ = 0, refMin_ = 0;
  float clockCorrection_ = 0;
  MessageDispatcher* dispatcher_;

  std::function<std::uint32_t()> clock_;

  static float taps_[8];
};

}  // namespace ovx
