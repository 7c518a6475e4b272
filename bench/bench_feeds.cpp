// Feed throughput: messages one output server delivers to 10 loopback clients, and the rate
// of the input line parser on sbs and ovx streams.
#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "feeds/feed_formats.h"
#include "feeds/feed_sessions.h"
#include "shell/log.h"

namespace {

namespace asio = boost::asio;

// Unlike the dispatch benchmark's sample, the text holds an embedded CR LF, so both encoders and
// the parser must handle a line break inside a message text.
ovx::Message sampleMessage(int i) {
  ovx::Message m;
  m.mode = '2';
  m.addr = "G-EUPT";
  m.ack = ovx::NAK;
  m.label = "H1";
  m.blockid = '3';
  m.msgno = "M01A";
  m.flightid = "BA0123";
  m.text = "POSN 51.4N 000.4W FL370 SPD 450\r\nETA 1234 MESSAGE " + std::to_string(i);
  m.freq = 131550000;
  return m;
}

// A stream of `lines` encoded messages, fed to the parser in 1024-byte chunks as TCP reads it.
void parserRate(benchmark::State& state, int mode) {
  std::string stream;
  const int lines = 1000;
  for (int i = 0; i < lines; ++i)
    stream += mode == 0 ? ovx::formatSbs(sampleMessage(i)) : ovx::formatOvx(sampleMessage(i));
  std::vector<ovx::Message> out;
  out.reserve(64);
  for (auto _ : state) {
    // A fresh parser each iteration means no partial line carries over from the last pass.
    ovx::FeedLineParser parser;
    parser.setMode(mode);
    std::size_t parsed = 0;
    for (std::size_t pos = 0; pos < stream.size(); pos += 1024) {
      // out holds only the current chunk's messages; the count comes from parse's return value.
      out.clear();
      // The last chunk is shorter: for a stream of 70,500 bytes, 68 chunks of 1024 and one of 868.
      // Lines split at a chunk edge must be kept by the parser until the next call.
      parsed += parser.parse(stream.data() + pos, std::min<std::size_t>(1024, stream.size() - pos), out);
    }
    // Any line lost at a chunk boundary makes the total differ from 1000 and fails the run.
    if (parsed != static_cast<std::size_t>(lines)) state.SkipWithError("lines lost");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * lines);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
}

void BM_ParseSbs(benchmark::State& state) { parserRate(state, 0); }
void BM_ParseOvx(benchmark::State& state) { parserRate(state, 1); }
BENCHMARK(BM_ParseSbs);
BENCHMARK(BM_ParseOvx);

// Clients that read and count every byte until told to stop.
struct Clients {
  // counts is sized up front because atomics cannot be moved. All sockets are created before any
  // thread starts, because threads reach sockets[i] by index and a growing vector would move
  // sockets under them.
  explicit Clients(int port, int n) : counts(n) {
    for (int i = 0; i < n; ++i) sockets.emplace_back(io);
    for (int i = 0; i < n; ++i) {
      sockets[i].connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)});
      threads.emplace_back([this, i] {
        char buf[65536];
        boost::system::error_code ec;
        for (;;) {
          // Each thread blocks in read_some and leaves the loop on the first error, such as the
          // one the destructor's shutdown causes.
          const std::size_t got = sockets[i].read_some(asio::buffer(buf), ec);
          if (ec) break;
          counts[i] += got;
        }
      });
    }
  }
  // Shutting down every socket ends the blocked reads, so the joins return.
  ~Clients() {
    boost::system::error_code ec;
    for (auto& s : sockets) s.shutdown(asio::socket_base::shutdown_both, ec);
    for (auto& t : threads) t.join();
  }
  // The smallest byte count over all clients; with no clients it stays UINT64_MAX.
  std::uint64_t least() const {
    std::uint64_t m = UINT64_MAX;
    for (auto& c : counts) m = std::min<std::uint64_t>(m, c.load());
    return m;
  }
  asio::io_context io;
  std::vector<asio::ip::tcp::socket> sockets;
  std::vector<std::thread> threads;
  std::vector<std::atomic<std::uint64_t>> counts;
};

void BM_OutputServerTenClients(benchmark::State& state) {
  const int clientsWanted = 10;
  auto io = std::make_shared<asio::io_context>();
  auto guard = asio::make_work_guard(*io);
  // The work guard keeps run() from returning while the io thread has nothing queued.
  std::thread ioThread([&] { io->run(); });

  int port = 0;
  {
    asio::io_context probe;
    asio::ip::tcp::acceptor a(probe, {asio::ip::address_v4::loopback(), 0});
    port = a.local_endpoint().port();
  }
  ovx::FeedManager feeds(io, nullptr);
  ovx::FeedSpec spec;
  spec.kind = ovx::FEED_OUT_SERVER;
  spec.format = ovx::FORMAT_OVX;
  spec.port = port;
  feeds.addFeed(spec);
  std::promise<void> started;
  // startAll runs on the io thread, and the promise holds the benchmark thread until it has
  // finished.
  asio::post(*io, [&] {
    feeds.startAll();
    started.set_value();
  });
  started.get_future().wait();
  // The single feed added above is the only output feed, so index 0 is this server.
  auto server = std::dynamic_pointer_cast<ovx::TcpOutputServerFeed>(feeds.outputFeeds().at(0));
  {
    Clients clients(port, clientsWanted);
    // Waiting for all ten sessions ensures the first batch goes to every client.
    while (server->sessions().size() < static_cast<std::size_t>(clientsWanted))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));

    const int batch = 500;
    std::vector<ovx::Message> messages;
    std::uint64_t batchBytes = 0;
    for (int i = 0; i < batch; ++i) {
      messages.push_back(sampleMessage(i));
      // The expected bytes are the formatOvx sizes, which assumes the server writes exactly that
      // encoding of each message.
      batchBytes += ovx::formatOvx(messages.back()).size();
    }
    std::uint64_t expected = 0;
    for (auto _ : state) {
      for (const auto& m : messages) feeds.messageToOutputs(m);
      expected += batchBytes;
      // The batch counts once every client has it.
      while (clients.least() < expected) std::this_thread::yield();
    }
    state.SetItemsProcessed(state.iterations() * batch);
    // Each message reaches all ten clients, so deliveries are iterations × 500 × 10.
    state.counters["deliveries/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * batch * clientsWanted, benchmark::Counter::kIsRate);
    // stopAll is posted to the io thread before the clients are destroyed. After this block ends,
    // dropping the guard lets run() return so the io thread can be joined.
    asio::post(*io, [&] { feeds.stopAll(); });
  }
  guard.reset();
  ioThread.join();
}
// Real time is used because the sending and reading happen on other threads.
BENCHMARK(BM_OutputServerTenClients)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
