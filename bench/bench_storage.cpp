// Message store throughput and memory: messages stored per second, memory per 100,000 messages.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "storage/memory_db.h"

namespace {

using ovx::Message;
using ovx::MemoryDB;

// Resident set size of this process in bytes.
double residentBytes() {
  long pages = 0;
  long resident = 0;
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// A typical downlink: a registration out of a few hundred aircraft, a position report text.
std::vector<std::shared_ptr<Message>> makeMessages(std::size_t count, std::size_t aircraft) {
  std::vector<std::shared_ptr<Message>> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto m = std::make_shared<Message>();
    m->id = static_cast<std::uint32_t>(i);
    m->timestamp = 1545000000u + static_cast<std::uint32_t>(i / 10);
    m->mode = '2';
    m->addr = "N" + std::to_string(10000 + i % aircraft);
    m->ack = 0x15;
    m->label = "H1";
    m->blockid = '5';
    m->stx = 0x02;
    m->flightid = "UA" + std::to_string(1000 + i % aircraft);
    m->msgno = "M" + std::to_string(10 + i % 80) + "A";
    m->text = "#DFBPOS N40123W074321,KJFK,1234,350,KORD,1345,TAIL,M45,28015,245/POS " + std::to_string(i);
    m->freq = 131550000;
    m->direction = i % 8 == 0 ? ovx::G2A : ovx::A2G;
    out.push_back(std::move(m));
  }
  return out;
}

// Registered first so that the process has not yet grown from the other benchmarks.
void BM_MemoryPer100kMessages(benchmark::State& state) {
  const std::size_t kCount = 100000;
  const auto messages = makeMessages(kCount, 300);
  for (auto _ : state) {
    MemoryDB db;
    db.open();
    const double rssBefore = residentBytes();
    const sqlite3_int64 sqlBefore = sqlite3_memory_used();
    for (const auto& m : messages) benchmark::DoNotOptimize(db.addMessage(m));
    state.counters["rss_MiB_per_100k"] = (residentBytes() - rssBefore) / (1024.0 * 1024.0);
    state.counters["sqlite_MiB_per_100k"] =
        static_cast<double>(sqlite3_memory_used() - sqlBefore) / (1024.0 * 1024.0);
    state.counters["bytes_per_message"] = static_cast<double>(sqlite3_memory_used() - sqlBefore) / kCount;
  }
}
BENCHMARK(BM_MemoryPer100kMessages)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_AddMessage(benchmark::State& state) {
  const auto messages = makeMessages(20000, static_cast<std::size_t>(state.range(0)));
  MemoryDB db;
  db.open();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(db.addMessage(messages[i]));
    if (++i == messages.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
// Few aircraft (mostly known addresses) and many (more rows in the aircraft table).
BENCHMARK(BM_AddMessage)->Arg(50)->Arg(5000);

void BM_GetMessagesOfOneAircraft(benchmark::State& state) {
  const auto messages = makeMessages(static_cast<std::size_t>(state.range(0)) * 300, 300);
  MemoryDB db;
  db.open();
  for (const auto& m : messages) db.addMessage(m);
  std::size_t returned = 0;
  for (auto _ : state) {
    const auto list = db.getMessages("N10042", 0);
    returned = list.size();
    benchmark::DoNotOptimize(list.data());
  }
  state.counters["messages_returned"] = static_cast<double>(returned);
}
// Messages stored per aircraft; the store then holds 300 times as many.
BENCHMARK(BM_GetMessagesOfOneAircraft)->Arg(100)->Arg(300);

void BM_AircraftsListPage(benchmark::State& state) {
  const auto messages = makeMessages(30000, 3000);
  MemoryDB db;
  db.open();
  for (const auto& m : messages) db.addMessage(m);
  for (auto _ : state) benchmark::DoNotOptimize(db.getAircraftsList(100, 50));
}
BENCHMARK(BM_AircraftsListPage);

// Expiry removes aircraft one by one from a full store; each removal also deletes its messages.
void BM_RemoveAircraft(benchmark::State& state) {
  const auto messages = makeMessages(100000, 2000);
  MemoryDB db;
  db.open();
  for (const auto& m : messages) db.addMessage(m);
  std::size_t next = 0;
  for (auto _ : state) db.removeAircraft("N" + std::to_string(10000 + next++));
}
BENCHMARK(BM_RemoveAircraft)->Iterations(500)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
