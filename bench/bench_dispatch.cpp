// Dispatcher throughput (duplicate table, filters, queue) and text rendering speed.
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "dispatch/message_dispatcher.h"
#include "enrichment/dictionaries.h"
#include "message/message.h"

namespace {

// The index goes only into the text, so two samples differ in their text alone.
ovx::Message sampleMessage(int i) {
  ovx::Message m;
  m.mode = '2';
  m.addr = "G-EUPT";
  m.ack = ovx::NAK;
  m.label = "H1";
  m.blockid = '3';
  m.stx = 0x02;
  m.msgno = "M01A";
  m.flightid = "BA0123";
  m.text = "POSN 51.4N 000.4W FL370 SPD 450 ETA 1234 MESSAGE " + std::to_string(i);
  m.freq = 131550000;
  return m;
}

// Distinct messages, one second of clock per 1000 of them, the delivery queue drained now and then.
void BM_DispatchDistinct(benchmark::State& state) {
  ovx::MessageDispatcher d;
  std::ostringstream console;
  ovx::AcarsAirlinesDict airlines;
  d.setConsoleStream(&console);
  d.setConsole(false);
  // Only the airline dictionary is given; the other three lookups get null.
  d.setDictionaries(nullptr, nullptr, nullptr, &airlines);
  d.setNoSq(true);
  d.setNoEmpty(true);
  std::vector<ovx::Message> pool;
  // A pool of 4096 messages, each with a different text, used in turn through n % pool.size().
  for (int i = 0; i < 4096; ++i) pool.push_back(sampleMessage(i));
  std::uint32_t n = 0;
  for (auto _ : state) {
    // The clock advances one second per 1000 dispatches: n = 0 to 999 give 1000000 and n = 1000
    // gives 1000001. The same pool entry returns 4096 dispatches later, about four clock seconds
    // on.
    d.dispatch(1000000 + n / 1000, pool[n % pool.size()]);
    // Every 4096 dispatches the delivery queue is drained with timing paused, so queue work stays
    // out of the rate and the queue does not grow without bound.
    if (++n % 4096 == 0) {
      state.PauseTiming();
      while (d.vrsDb().processOne()) {
      }
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DispatchDistinct);

// The same message over and over in one second: the duplicate path.
void BM_DispatchDuplicate(benchmark::State& state) {
  ovx::MessageDispatcher d;
  const ovx::Message m = sampleMessage(1);
  // One dispatch outside the loop makes every timed dispatch a repeat of a message already seen at
  // the same time, 5.
  d.dispatch(5, m);
  for (auto _ : state) d.dispatch(5, m);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DispatchDuplicate);

void BM_RenderTextStandard(benchmark::State& state) {
  ovx::AcarsAircraftPrimaryDict primary;
  // The registration, label and airline code in these lines match the fields of sampleMessage, so
  // each dictionary has an entry for the message.
  primary.parseLine("G-EUPT,Airbus,A319,Airbus A319-131,1193,BA,BAW,demo");
  ovx::AcarsMlDict labels;
  labels.parseLine("H1,Message to or from an onboard terminal");
  ovx::AcarsAirlinesDict airlines;
  airlines.parseLine("BAW,British Airways");
  const ovx::Message m = sampleMessage(1);
  // DoNotOptimize keeps the rendered result, so the call cannot be dropped as unused.
  for (auto _ : state) benchmark::DoNotOptimize(ovx::renderText(m, &primary, nullptr, &labels, &airlines));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RenderTextStandard);

void BM_RenderTextExtended(benchmark::State& state) {
  ovx::AcarsAirlinesDict airlines;
  ovx::Message m = sampleMessage(1);
  // The message carries vrs_info, and no aircraft or label dictionaries are passed. Rendering then
  // works from these fields and the airline dictionary.
  m.vrs_info = std::make_shared<ovx::VrsAircraft>(ovx::VrsAircraft{
      {"Icao", "400A1B"}, {"Call", "BAW123"}, {"Cou", "United Kingdom"}, {"Alt", "37000"}, {"Lat", "51.4"}});
  for (auto _ : state) benchmark::DoNotOptimize(ovx::renderText(m, nullptr, nullptr, nullptr, &airlines));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RenderTextExtended);

}  // namespace

BENCHMARK_MAIN();
