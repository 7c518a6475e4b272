// Frame synchronisation: preamble hunt, byte alignment on the first sync character, the sync
// sequence with its tolerance, block collection and the block check.
#include "decoder/acars_decoder.h"

#include "dispatch/message_dispatcher.h"

namespace ovx {

namespace {

enum State : int {
  kHunt = 0,
  kPreamble = 1,
  kSync1 = 2,
  kSync2 = 3,
  kSyn1 = 4,
  kSyn2 = 5,
  kSoh = 6,
  kBlock = 7,
  kBcs1 = 8,
  kBcs2 = 9,
  kAfterBcs = 10,
};

// Sync characters with their parity bits, in the order they arrive.
constexpr std::uint8_t kPlus = 0xAB;
constexpr std::uint8_t kStar = 0x2A;
constexpr std::uint8_t kSyn = 0x16;
constexpr std::uint8_t kSohChar = 0x01;
constexpr int kMinBlock = 13;
constexpr int kMaxSyncErrors = 2;

}  // namespace

void AcarsDecoder::feedCrc(std::uint8_t b) {
  for (int i = 0; i < 8; ++i) {
    const bool top = (crc_ & 0x8000) != 0;
    crc_ = static_cast<std::uint16_t>((crc_ << 1) | ((b >> i) & 1));
    if (top) crc_ ^= 0x1021;
  }
}

void AcarsDecoder::handOver(std::uint8_t b) {
  // A loop rather than recursion: "re-examine" hands the same byte to another state at once.
  for (;;) {
    switch (state_) {
      case kHunt:
        if (b == 0xFF) {
          state_ = kPreamble;
        } else {
          // Polarity is learned again on the next all-ones preamble.
          refMax_ = 0;
          refMin_ = 0;
        }
        need(8);
        return;

      case kPreamble: {
        if (b == 0xFF) {
          // Overlapping windows: the first 0 of '+' lands in bits 2..7 of a window that still
          // starts with two 1s.
          need(6);
          return;
        }
        if ((b & 0x03) != 0x03) {
          state_ = kHunt;
          continue;
        }
        if ((b & 0x04) == 0) {
          count_ = 0;
          state_ = kSync1;
          continue;
        }
        std::uint32_t shift = 5;
        for (int bit = 3; bit <= 6; ++bit) {
          if ((b & (1u << bit)) == 0) {
            shift = static_cast<std::uint32_t>(bit - 2);
            break;
          }
        }
        count_ = 0;
        state_ = kSync1;
        need(shift);
        return;
      }

      case kSync1:
        if (b != kPlus) ++count_;
        state_ = kSync2;
        need(8);
        return;
      case kSync2:
        if (b != kStar) ++count_;
        state_ = kSyn1;
        need(8);
        return;
      case kSyn1:
        if (b != kSyn) ++count_;
        state_ = kSyn2;
        need(8);
        return;
      case kSyn2:
        if (b != kSyn) ++count_;
        state_ = kSoh;
        need(8);
        return;
      case kSoh:
        if (b != kSohChar) ++count_;
        if (count_ <= kMaxSyncErrors) {
          state_ = kBlock;
          count_ = 0;
          crc_ = 0;
          need(8);
          return;
        }
        state_ = kHunt;
        continue;

      case kBlock: {
        feedCrc(b);
        const std::uint8_t c = b & 0x7F;
        if (c == 0x03 || c == 0x17) {
          state_ = kBcs1;
          need(8);
          return;
        }
        block_[count_++] = c;
        if (count_ <= kMaxBlock) {
          need(8);
          return;
        }
        state_ = kHunt;
        continue;
      }

      case kBcs1:
        feedCrc(b);
        state_ = kBcs2;
        need(8);
        return;
      case kBcs2:
        feedCrc(b);
        state_ = kAfterBcs;
        need(8);
        return;

      case kAfterBcs:
        state_ = kHunt;
        if (crc_ != 0) {
          need(8);
          return;
        }
        if (count_ < kMinBlock) continue;
        blockDone();
        need(8);
        return;

      default:
        state_ = kHunt;
        continue;
    }
  }
}

void AcarsDecoder::blockDone() {
  Message m = parseAcarsBlock(block_, count_, frequency_);
  if (dispatcher_) dispatcher_->dispatch(clock_(), m);
}

}  // namespace ovx
