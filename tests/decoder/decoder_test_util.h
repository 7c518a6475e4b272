// Shared fixture of the decoder tests: a decoder wired to a real dispatcher with a stepping
// clock, and helpers that render generated bursts as the channel envelope.
#pragma once

#include <cstdint>
#include <sstream>
#include <vector>

#include "acars_signal.h"
#include "decoder/acars_decoder.h"
#include "dispatch/message_dispatcher.h"

namespace ovx {
namespace testutil {

constexpr std::uint32_t kChannel = 131550000;

// Each dispatch gets its own second, so the dispatcher's duplicate suppression never hides a
// block the decoder did produce.
class DecoderRig {
 public:
  DecoderRig() : decoder(kChannel, &dispatcher) {
    dispatcher.setConsoleStream(&console);
    decoder.setClock([this] { return now++; });
  }

  void feed(const std::vector<float>& env) { decoder.process(env.data(), static_cast<int>(env.size())); }

  // Messages delivered so far, oldest first.
  std::vector<Message> messages() {
    while (dispatcher.vrsDb().processOne()) {
    }
    auto lock = dispatcher.lockMain();
    const auto& recent = dispatcher.recentMessages();
    return std::vector<Message>(recent.rbegin(), recent.rend());
  }

  MessageDispatcher dispatcher;
  std::stringstream console;
  std::uint32_t now = 1700000000;
  AcarsDecoder decoder;
};

inline siggen::NoiseSettings quietNoise(std::uint64_t seed = 11) {
  siggen::NoiseSettings n;
  n.seed = seed;
  return n;
}

// Bursts of `blocks` 0.25 s apart at a strong level, rendered with noise.
inline std::vector<float> renderBlocks(const std::vector<siggen::AcarsBlock>& blocks, double cn0 = 72,
                                       std::uint64_t seed = 11) {
  std::vector<siggen::Burst> bursts;
  double t = 0.05;
  for (const auto& b : blocks) {
    bursts.push_back(siggen::makeBurst(b, t, kChannel, cn0));
    bursts.back().carrierPhase = 0.3 * bursts.size();
    t += bursts.back().durationSeconds() + 0.25;
  }
  return siggen::synthesizeEnvelope(bursts, t, quietNoise(seed), kChannel);
}

}  // namespace testutil
}  // namespace ovx
