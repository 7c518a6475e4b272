// Decoder speed in envelope samples per second, on generated traffic and on noise alone.
#include <benchmark/benchmark.h>

#include <sstream>
#include <vector>

#include "acars_signal.h"
#include "decoder/acars_decoder.h"
#include "dispatch/message_dispatcher.h"

namespace {

using namespace ovx;

// Ten seconds of envelope built from an empty burst list, so the decoder sees noise only; seed 6
// gives the same noise settings as the traffic benchmark.
std::vector<float> noiseOnly() {
  siggen::NoiseSettings n;
  n.seed = 6;
  return siggen::synthesizeEnvelope({}, 10.0, n);
}

// Console output goes into a string that is never read. The clock returns one more on each call,
// so each dispatch gets its own second.
void runDecoder(benchmark::State& state, const std::vector<float>& env) {
  MessageDispatcher dispatcher;
  std::ostringstream quiet;
  dispatcher.setConsoleStream(&quiet);
  AcarsDecoder decoder(131550000, &dispatcher);
  std::uint32_t now = 1;
  decoder.setClock([&now] { return now++; });
  for (auto _ : state) {
    // Blocks of 2048 values, as the channel workers hand them over.
    for (std::size_t i = 0; i + 2048 <= env.size(); i += 2048) decoder.process(env.data() + i, 2048);
    // Draining the queue inside the loop counts that work in the timing and keeps it from piling
    // up across iterations.
    while (dispatcher.vrsDb().processOne()) {
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(env.size() / 2048 * 2048));
  // The samples processed are divided by the envelope rate, giving seconds of signal decoded per
  // second of measured time.
  state.counters["realtime_x"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * (env.size() / 2048 * 2048) / siggen::kEnvelopeRate,
      benchmark::Counter::kIsRate);
}

void BM_DecoderTraffic(benchmark::State& state) {
  static const std::vector<float> env = [] {
    siggen::ScheduleSettings s;
    s.channelsHz = {131550000};
    s.messages = 20;
    s.minGap = 0.1;
    s.maxGap = 0.5;
    s.minCn0 = s.maxCn0 = 60;
    s.seed = 5;
    auto bursts = siggen::makeSchedule(s);
    siggen::NoiseSettings n;
    n.seed = 6;
    return siggen::synthesizeEnvelope(bursts, siggen::scheduleEnd(bursts) + 0.2, n);
  }();
  runDecoder(state, env);
}
BENCHMARK(BM_DecoderTraffic)->Unit(benchmark::kMillisecond);

void BM_DecoderNoise(benchmark::State& state) {
  static const std::vector<float> env = noiseOnly();
  runDecoder(state, env);
}
BENCHMARK(BM_DecoderNoise)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
