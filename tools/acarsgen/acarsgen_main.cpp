// acarsgen: writes synthetic ACARS traffic as an 8-bit I/Q recording or a 10 kHz envelope file
// and prints what it generated.
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/algorithm/string.hpp>
#include <boost/program_options.hpp>

#include "acars_signal.h"

namespace po = boost::program_options;
using namespace ovx::siggen;

namespace {

std::vector<std::string> splitList(const std::string& s) {
  std::vector<std::string> parts;
  boost::split(parts, s, boost::is_any_of(","));
  std::vector<std::string> out;
  for (auto& p : parts) {
    boost::trim(p);
    if (!p.empty()) out.push_back(p);
  }
  return out;
}

// "131.55" (MHz) or "131550000" (Hz).
double parseFrequency(const std::string& s) {
  // std::stod throws on text that does not start with a number, and the check on `used` also
  // rejects trailing characters, so "131.55MHz" fails; zero and negative values are refused.
  std::size_t used = 0;
  double v = std::stod(s, &used);
  if (used != s.size() || v <= 0) throw std::invalid_argument("bad frequency '" + s + "'");
  // Values below 10,000 are read as MHz and rounded to whole Hz, so "131.55" becomes 131550000;
  // anything larger is taken as Hz unchanged.
  return v < 1e4 ? std::round(v * 1e6) : v;
}

// "X" or "MIN:MAX".
void parseRange(const std::string& s, double& lo, double& hi, const char* what) {
  // "60" sets both bounds to 60, and "0.2:2" sets lo 0.2 and hi 2; any conversion error is
  // rethrown naming the option and the text.
  try {
    auto colon = s.find(':');
    if (colon == std::string::npos) {
      lo = hi = std::stod(s);
    } else {
      lo = std::stod(s.substr(0, colon));
      hi = std::stod(s.substr(colon + 1));
    }
  } catch (const std::exception&) {
    throw std::invalid_argument(std::string("bad ") + what + " '" + s + "' (expected X or MIN:MAX)");
  }
  // Equal bounds are allowed and give a fixed value; only reversed bounds are rejected.
  if (hi < lo) throw std::invalid_argument(std::string("bad ") + what + " '" + s + "': MAX below MIN");
}

// First comma-separated field of every non-comment line: the registration of the aircraft
// dataset files.
std::vector<std::string> readRegistrations(const std::string& path) {
  std::ifstream f(path);
  if (!f) throw std::runtime_error("cannot read registrations from " + path);
  std::vector<std::string> regs;
  std::string line;
  while (std::getline(f, line)) {
    boost::trim(line);
    if (line.empty() || line[0] == '#') continue;
    // With no comma the whole trimmed line is the registration.
    std::string reg = line.substr(0, line.find(','));
    boost::trim(reg);
    // Entries longer than seven characters are skipped rather than reported.
    if (!reg.empty() && reg.size() <= 7) regs.push_back(reg);
  }
  return regs;
}

}  // namespace

// Parses options, builds a burst schedule, trims it to the duration, then writes either I/Q or an
// envelope and prints the bursts and a summary; usage errors return 2, and failures during
// generation return 1.
int main(int argc, char** argv) {
  po::options_description desc(
      "acarsgen: synthetic ACARS bursts (AM-MSK, 2400 bit/s) as 8-bit unsigned I/Q or as a channel envelope\n"
      "Options");
  std::string centreText, output, format = "iq", channels = "131.550", cn0 = "60", gap = "0.2:2", regList, labelList;
  std::vector<std::string> regFiles;
  double rate = kReferenceIqRate, centre = 0, duration = 0, sigma = 4.0, index = 0.7, offset = 300, uplinks = 0.3;
  int messages = -1, prekey = kDefaultPrekeyBits;
  std::uint64_t seed = 1;
  desc.add_options()
      ("help,h", "show this help")
      ("output,o", po::value(&output), "output file (required)")
      ("format", po::value(&format)->default_value("iq"),
       "iq: 8-bit unsigned interleaved I/Q; envelope: 32-bit float channel envelope at 10,000 values/s "
       "(first channel only)")
      ("rate", po::value(&rate)->default_value(kReferenceIqRate), "I/Q sample rate, samples/s")
      ("centre", po::value(&centreText), "centre frequency, Hz or MHz (default: middle of the channels)")
      ("channels", po::value(&channels)->default_value("131.550"), "comma-separated channel frequencies, Hz or MHz")
      ("messages", po::value(&messages), "messages per channel (default 10, or as many as fit in --duration)")
      ("duration", po::value(&duration), "length of the output in seconds (default: end of the last burst + 0.2 s)")
      ("cn0", po::value(&cn0)->default_value("60"), "burst level C/N0 in dB-Hz, X or MIN:MAX")
      ("gap", po::value(&gap)->default_value("0.2:2"), "seconds from the end of a burst to the next on a channel, MIN:MAX")
      ("seed", po::value(&seed)->default_value(1), "random seed (traffic and noise)")
      ("no-noise", "no added noise (levels keep their scale)")
      ("noise-sigma", po::value(&sigma)->default_value(4.0), "noise per I/Q component in LSB at 1.4 MS/s")
      ("modulation-index", po::value(&index)->default_value(0.7, "0.7"), "AM depth of the MSK audio (0.5 to 0.95 typical)")
      ("carrier-offset", po::value(&offset)->default_value(300), "largest transmitter tuning error, Hz")
      ("prekey", po::value(&prekey)->default_value(kDefaultPrekeyBits), "pre-key length in bits")
      ("registrations", po::value(&regList), "comma-separated registrations to pick from")
      ("registrations-file", po::value(&regFiles)->composing(),
       "file whose lines start with a registration (e.g. datasets/aircrafts_p.txt); repeatable")
      ("labels", po::value(&labelList), "comma-separated labels to pick from (\"_d\" is '_' DEL)")
      ("uplinks", po::value(&uplinks)->default_value(0.3, "0.3"), "fraction of uplink blocks")
      ("quiet,q", "print only the summary line");

  // Unknown options or badly typed values end here with the usage text and exit code 2.
  po::variables_map vm;
  try {
    po::store(po::parse_command_line(argc, argv, desc), vm);
    po::notify(vm);
  } catch (const std::exception& e) {
    std::cerr << "acarsgen: " << e.what() << "\n" << desc << "\n";
    return 2;
  }
  if (vm.count("help")) {
    std::cout << desc << "\nExample: acarsgen -o demo.cu8 --channels 131.525,131.725,131.825 --messages 5 "
                         "--cn0 50:70 --registrations-file datasets/aircrafts_p.txt\n";
    return 0;
  }
  // Checked after --help so that -h works without an output file.
  if (output.empty()) {
    std::cerr << "acarsgen: --output is required\n" << desc << "\n";
    return 2;
  }

  try {
    if (format != "iq" && format != "envelope") throw std::invalid_argument("--format must be iq or envelope");
    ScheduleSettings sched;
    // Clears the schedule's own channel list so that only the channels given on the command line
    // are used.
    sched.channelsHz.clear();
    for (const auto& c : splitList(channels)) sched.channelsHz.push_back(parseFrequency(c));
    if (sched.channelsHz.empty()) throw std::invalid_argument("no channel given");
    parseRange(cn0, sched.minCn0, sched.maxCn0, "--cn0");
    parseRange(gap, sched.minGap, sched.maxGap, "--gap");
    if (sched.minGap < 0) throw std::invalid_argument("--gap must not be negative");
    if (rate <= 0 || sigma < 0 || prekey < 0) throw std::invalid_argument("--rate, --noise-sigma and --prekey must be positive");
    sched.seed = seed;
    sched.modulationIndex = index;
    sched.maxCarrierOffsetHz = offset;
    sched.prekeyBits = prekey;
    sched.uplinkFraction = uplinks;
    sched.labels = splitList(labelList);
    sched.registrations = splitList(regList);
    // File registrations are appended after the --registrations list, and duplicates are kept.
    for (const auto& f : regFiles) {
      auto r = readRegistrations(f);
      sched.registrations.insert(sched.registrations.end(), r.begin(), r.end());
    }
    // Without --messages, a duration sets an upper estimate of messages per channel: 60 s with a
    // 0.2 s minimum gap gives 60/0.25+1 = 241, and any excess is trimmed below.
    if (messages >= 0) sched.messages = messages;
    else if (duration > 0) sched.messages = static_cast<int>(duration / (0.05 + sched.minGap)) + 1;
    else sched.messages = 10;

    std::vector<Burst> bursts = makeSchedule(sched);
    // With a set duration, bursts that would not finish inside it are dropped; otherwise the
    // length is the end of the last burst plus 0.2 s.
    if (duration > 0) {
      std::vector<Burst> fit;
      for (auto& b : bursts)
        if (b.startSeconds + b.durationSeconds() <= duration) fit.push_back(std::move(b));
      bursts.swap(fit);
    } else {
      duration = scheduleEnd(bursts) + 0.2;
    }

    // The default centre is the midpoint of the lowest and highest channel, rounded to Hz, so
    // 131.525 and 131.825 MHz give 131675000.
    if (vm.count("centre")) {
      centre = parseFrequency(centreText);
    } else {
      double lo = sched.channelsHz.front(), hi = lo;
      for (double c : sched.channelsHz) lo = std::min(lo, c), hi = std::max(hi, c);
      centre = std::round((lo + hi) / 2);
    }
    IqSettings iq;
    iq.sampleRate = rate;
    iq.centreHz = centre;
    iq.noise = !vm.count("no-noise");
    iq.noiseSigma = sigma;
    // XOR with a fixed constant gives the noise its own seed, still fully set by --seed, rather
    // than reusing the traffic seed.
    iq.seed = seed ^ 0x9E3779B97F4A7C15ull;

    if (format == "iq") {
      // Each channel must lie strictly within half the sample rate of the centre; at 2 MS/s, a
      // channel 1 MHz or more from the centre is refused.
      for (double c : sched.channelsHz)
        if (std::abs(c - centre) >= rate / 2)
          throw std::invalid_argument("channel " + std::to_string(c / 1e6) + " MHz lies outside the sampled band");
      // A minute of I/Q takes a while on a small board: show how far it got, on stderr.
      int lastTenth = 0;
      // `done` is in seconds; each tenth from 10% to 90% is printed at most once, and 100% is
      // never printed.
      auto progress = [&](double done) {
        int tenth = static_cast<int>(10 * done / duration);
        if (tenth > lastTenth && tenth < 10) {
          lastTenth = tenth;
          std::cerr << "acarsgen: " << tenth * 10 << "% (" << static_cast<int>(done) << " of "
                    << static_cast<int>(duration) << " s)" << std::endl;
        }
      };
      // Progress is reported only for outputs of ten seconds or more; shorter runs pass no
      // callback.
      writeIqFile(output, iq, bursts, duration, duration >= 10 ? std::function<void(double)>(progress) : nullptr);
    } else {
      // Only the first channel is synthesized.
      std::vector<float> env = synthesizeEnvelope(bursts, duration, iq, sched.channelsHz.front());
      // The file holds raw floats in the machine's byte order with no header.
      std::ofstream f(output, std::ios::binary | std::ios::trunc);
      f.write(reinterpret_cast<const char*>(env.data()), static_cast<std::streamsize>(env.size() * sizeof(float)));
      // The stream state is checked once, after the write, which also catches a failed open.
      if (!f) throw std::runtime_error("cannot write " + output);
    }

    // In envelope mode only bursts on the first channel are listed, matching what the file
    // contains.
    if (!vm.count("quiet"))
      for (const auto& b : bursts)
        if (format == "iq" || b.channelHz == sched.channelsHz.front()) std::cout << describeBurst(b) << "\n";
    std::ostringstream summary;
    summary << "acarsgen: wrote " << output << " (" << format << ", " << duration << " s";
    if (format == "iq") summary << ", " << rate << " samples/s, centre " << centre / 1e6 << " MHz";
    summary << ", " << bursts.size() << " bursts, C/N0 " << sched.minCn0;
    // A fixed C/N0 prints as a single value instead of a range.
    if (sched.maxCn0 != sched.minCn0) summary << " to " << sched.maxCn0;
    summary << " dB-Hz, noise " << (iq.noise ? "on" : "off") << ", seed " << seed << ")";
    std::cout << summary.str() << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "acarsgen: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
