// Decoder sensitivity: generated traffic on one channel at a range of C/N0 levels, fraction of
// the blocks decoded with every field right. Prints one table; run it after every change to the
// signal path.
//
//   bench_sensitivity [--messages N] [--seed S] [--gap MIN:MAX] [--levels 40,44,...] [--index M]
//                     [--prekey BITS] [--no-noise]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "acars_signal.h"
#include "decoder/acars_decoder.h"
#include "dispatch/message_dispatcher.h"

using namespace ovx;
using namespace ovx::siggen;

namespace {

constexpr std::uint32_t kChannel = 131550000;

// A burst whose gap from the previous one is between 0.5 s and 1 s counts in sent and decoded but
// in neither the close nor the far group.
struct Result {
  int sent = 0, decoded = 0, wrong = 0;
  int closeSent = 0, closeDecoded = 0;  // bursts following the previous one within 0.5 s
  int farSent = 0, farDecoded = 0;      // ... after 1 s or more
  int firstSent = 0, firstDecoded = 0;  // the first burst of the run
  double seconds = 0;
};

// Messages are compared on mode, address, label, block id, message number, flight id and text,
// joined by '|'. Ack, stx, frequency and time are left out.
std::string key(const Message& m) {
  return std::string(1, static_cast<char>(m.mode)) + "|" + m.addr + "|" + m.label + "|" +
         std::string(1, static_cast<char>(m.blockid)) + "|" + m.msgno + "|" + m.flightid + "|" + m.text;
}

// The reference keeps every byte of the generated block but the last, with bit 7 cleared, and
// passes it through parseAcarsBlock. A sent block and a decoded block therefore go through the
// same parsing before their keys are compared.
std::string expectedKey(const AcarsBlock& b) {
  std::vector<std::uint8_t> bytes = blockBytes(b);
  std::vector<unsigned char> content;
  for (std::size_t i = 0; i + 1 < bytes.size(); ++i) content.push_back(bytes[i] & 0x7F);
  return key(parseAcarsBlock(content.data(), static_cast<int>(content.size()), kChannel));
}

Result run(double cn0, const ScheduleSettings& base, bool noise) {
  ScheduleSettings s = base;
  s.channelsHz = {kChannel};
  s.minCn0 = s.maxCn0 = cn0;
  std::vector<Burst> bursts = makeSchedule(s);
  NoiseSettings ns;
  ns.noise = noise;
  // The noise seed is derived from the schedule seed: 2024 gives 2024 × 7919 + 1 = 16,028,057.
  ns.seed = s.seed * 7919 + 1;
  // Half a second of extra signal after the last burst gives the decoder time to finish it.
  const double duration = scheduleEnd(bursts) + 0.5;
  std::vector<float> env = synthesizeEnvelope(bursts, duration, ns, kChannel);

  MessageDispatcher dispatcher;
  std::ostringstream quiet;
  dispatcher.setConsoleStream(&quiet);
  dispatcher.setConsole(false);
  AcarsDecoder decoder(kChannel, &dispatcher);
  // The clock starts at a fixed value and counts up by one on each call, so timestamps do not
  // depend on when the run happens.
  std::uint32_t now = 1700000000;
  decoder.setClock([&now] { return now++; });

  std::multiset<std::string> got;
  auto t0 = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < env.size(); i += 2048) {
    // The last block is shorter when the envelope length is not a multiple of 2048.
    decoder.process(env.data() + i, static_cast<int>(std::min<std::size_t>(2048, env.size() - i)));
    // For each queue item processed, the front of recentMessages is read under the main lock and
    // counted as one decoded message.
    while (dispatcher.vrsDb().processOne()) {
      auto lock = dispatcher.lockMain();
      // A multiset keeps repeated decodes of the same content, so two equal bursts need two equal
      // decodes.
      got.insert(key(dispatcher.recentMessages().front()));
    }
  }
  Result r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.wrong = static_cast<int>(got.size());
  double prevEnd = -1;
  for (const Burst& b : bursts) {
    auto it = got.find(expectedKey(b.block));
    bool ok = it != got.end();
    // Each match is removed, so one decoded copy accounts for at most one sent burst.
    if (ok) got.erase(it);
    ++r.sent;
    r.decoded += ok;
    // The gap runs from the previous burst's end to this burst's start. For example, with the
    // previous end at 3.0 s, a start at 3.3 s is close (0.3) and a start at 3.7 s falls in neither
    // group (0.7).
    double gap = prevEnd < 0 ? 1e9 : b.startSeconds - prevEnd;
    if (prevEnd < 0) {
      ++r.firstSent;
      r.firstDecoded += ok;
    } else if (gap < 0.5) {
      ++r.closeSent;
      r.closeDecoded += ok;
    } else if (gap >= 1.0) {
      ++r.farSent;
      r.farDecoded += ok;
    }
    prevEnd = b.startSeconds + b.durationSeconds();
  }
  // Whatever is still in got matched no sent burst, so it is counted as wrong.
  r.wrong = static_cast<int>(got.size());  // decoded blocks that match nothing sent
  return r;
}

// With a zero denominator, a dash is printed instead of dividing. For example, 37 of 40 gives "
// 92.5%".
std::string pct(int a, int b) {
  if (b == 0) return "    -  ";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%6.1f%%", 100.0 * a / b);
  return buf;
}

void usage() {
  std::fprintf(stderr,
               "usage: bench_sensitivity [--messages N] [--seed S] [--gap MIN:MAX] [--levels L1,L2,...]\n"
               "                         [--index M] [--prekey BITS] [--no-noise]\n");
}

}  // namespace

int main(int argc, char** argv) {
  ScheduleSettings s;
  s.messages = 200;
  s.seed = 2024;
  s.minGap = 0.2;
  s.maxGap = 2.0;
  bool noise = true;
  std::vector<double> levels = {40, 43, 46, 49, 52, 55, 58, 61, 64, 67, 70};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // next takes the following argument and moves past it. When none is left, it prints usage and
    // exits with status 2.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--messages") s.messages = std::atoi(next().c_str());
    else if (a == "--seed") s.seed = std::strtoull(next().c_str(), nullptr, 10);
    else if (a == "--gap") {
      // "--gap 0.2:2" sets 0.2 to 2 s, and "--gap 1" sets both ends to 1 s.
      std::string g = next();
      s.minGap = std::atof(g.c_str());
      auto c = g.find(':');
      s.maxGap = c == std::string::npos ? s.minGap : std::atof(g.c_str() + c + 1);
    } else if (a == "--levels") {
      // A levels list replaces the default levels rather than adding to them.
      levels.clear();
      std::stringstream ss(next());
      std::string item;
      while (std::getline(ss, item, ',')) levels.push_back(std::atof(item.c_str()));
    } else if (a == "--index") s.modulationIndex = std::atof(next().c_str());
    else if (a == "--prekey") s.prekeyBits = std::atoi(next().c_str());
    else if (a == "--no-noise") noise = false;
    else {
      // Any unknown argument prints usage and exits with status 2.
      usage();
      return 2;
    }
  }

  std::printf("ACARS decoder sensitivity: %d messages per level, one channel, gaps %.2f-%.2f s, modulation index "
              "%.2f, pre-key %d bits, seed %llu, noise %s\n",
              s.messages, s.minGap, s.maxGap, s.modulationIndex, s.prekeyBits,
              static_cast<unsigned long long>(s.seed), noise ? "on" : "off");
  std::printf("%11s %5s %8s %8s   %-16s %-16s %6s\n", "C/N0", "sent", "decoded", "fraction",
              "after gap<0.5s", "after gap>=1s", "wrong");
  for (double cn0 : levels) {
    Result r = run(cn0, s, noise);
    char close[40], far[40];
    std::snprintf(close, sizeof close, "%s (%d)", pct(r.closeDecoded, r.closeSent).c_str(), r.closeSent);
    std::snprintf(far, sizeof far, "%s (%d)", pct(r.farDecoded, r.farSent).c_str(), r.farSent);
    std::printf("%5.1f dB-Hz %5d %8d %s   %-16s %-16s %6d\n", cn0, r.sent, r.decoded,
                pct(r.decoded, r.sent).c_str(), close, far, r.wrong);
    // Flushing after each row shows results level by level while slower levels are still running.
    std::fflush(stdout);
  }
  return 0;
}
