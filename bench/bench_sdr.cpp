// Receiver throughput on one core: the callback's byte conversion, and one channel's mixer,
// integrate-and-dump and decoder. "channels_per_core" is how many channels one core keeps up
// with at the dongle's 1,400,000 samples/s.
#include <random>
#include <sstream>
#include <vector>

#include <benchmark/benchmark.h>

#include "decoder/acars_decoder.h"
#include "dispatch/message_dispatcher.h"
#include "sdr/sdr_device.h"

namespace {

using namespace ovx;

constexpr int kComplexPerTransfer = kTransferLength / 2;

// One transfer of noisy bytes around the zero level, converted as the callback does.
std::vector<float> noiseTransfer() {
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 6.0f);
  std::vector<float> v(kTransferLength);
  for (float& x : v) x = std::round(std::max(-128.0f, std::min(127.0f, noise(rng))));
  return v;
}

class NullDecoder : public SdrDecoder {
 public:
  void process(const float* samples, int count) override { benchmark::DoNotOptimize(samples[count - 1]); }
};

void setRates(benchmark::State& state) {
  const double samples = static_cast<double>(state.iterations()) * kComplexPerTransfer;
  state.SetItemsProcessed(static_cast<std::int64_t>(samples));
  state.counters["Msps"] = benchmark::Counter(samples / 1e6, benchmark::Counter::kIsRate);
  state.counters["channels_per_core"] = benchmark::Counter(samples / kSampleRate, benchmark::Counter::kIsRate);
}

// Mixer and integrate-and-dump alone.
void BM_ChannelMixerIntegrateDump(benchmark::State& state) {
  const std::vector<float> buf = noiseTransfer();
  SdrChannel ch(131550000, std::make_unique<NullDecoder>());
  ch.computeTables(131637500);
  for (auto _ : state) ch.consume(buf.data(), kTransferLength);
  setRates(state);
}
BENCHMARK(BM_ChannelMixerIntegrateDump)->Unit(benchmark::kMicrosecond);

// What a channel worker does per transfer: mixer, integrate-and-dump and the ACARS decoder.
void BM_ChannelWithDecoder(benchmark::State& state) {
  const std::vector<float> buf = noiseTransfer();
  MessageDispatcher dispatcher;
  SdrChannel ch(131550000, std::make_unique<AcarsDecoder>(131550000, &dispatcher));
  ch.computeTables(131637500);
  for (auto _ : state) ch.consume(buf.data(), kTransferLength);
  setRates(state);
}
BENCHMARK(BM_ChannelWithDecoder)->Unit(benchmark::kMicrosecond);

// The sample callback's share on the USB thread: 102,400 bytes to floats.
void BM_CallbackConversion(benchmark::State& state) {
  std::vector<unsigned char> bytes(kTransferLength);
  std::mt19937 rng(3);
  for (auto& b : bytes) b = static_cast<unsigned char>(rng());
  std::ostringstream report;
  // A device with no channel over an empty recording: every transfer is accepted.
  SdrDevice dev(makeIqFileDriver("/dev/null", true, false), 0, report);
  dev.start();
  for (auto _ : state) benchmark::DoNotOptimize(dev.onTransfer(bytes.data(), kTransferLength));
  dev.stop();
  setRates(state);
}
BENCHMARK(BM_CallbackConversion)->Unit(benchmark::kMicrosecond);

// The whole pipeline with N channel workers in parallel, transfers handed over as fast as every
// channel takes them (wall clock, all cores): "realtime_factor" above 1 keeps up with a dongle.
void BM_PipelineChannels(benchmark::State& state) {
  std::vector<unsigned char> bytes(kTransferLength);
  std::mt19937 rng(5);
  std::normal_distribution<float> noise(128.0f, 6.0f);
  for (auto& b : bytes) b = static_cast<unsigned char>(std::max(0.0f, std::min(255.0f, std::round(noise(rng)))));
  MessageDispatcher dispatcher;
  std::ostringstream report;
  SdrDevice dev(makeIqFileDriver("/dev/null", true, false), 0, report);
  for (int c = 0; c < state.range(0); ++c) {
    const std::uint32_t f = 131300000 + static_cast<std::uint32_t>(c) * 100000;
    dev.addChannel(f, std::make_unique<AcarsDecoder>(f, &dispatcher));
  }
  dev.start();
  for (auto _ : state) dev.onTransferWait(bytes.data(), kTransferLength);
  dev.waitIdle();
  dev.stop();
  const double samples = static_cast<double>(state.iterations()) * kComplexPerTransfer;
  state.SetItemsProcessed(static_cast<std::int64_t>(samples));
  state.counters["realtime_factor"] = benchmark::Counter(samples / kSampleRate, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PipelineChannels)->Arg(1)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
