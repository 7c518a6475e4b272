// The sample pipeline: byte conversion, mixing, integrate-and-dump, decoder hand-over, the
// busy-channel drop, and the stream ending with or without a stop.
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "fake_sdr_driver.h"
#include "sdr/sdr_device.h"
#include "shell/log.h"

namespace ovx {
namespace {

using test::FakeSdrDriver;

// Keeps every value it is handed; checks the hand-over size.
class RecordingDecoder : public SdrDecoder {
 public:
  void process(const float* samples, int count) override {
    std::lock_guard<std::mutex> lock(mutex);
    ++calls;
    if (count != 2048) ++wrongSizes;
    values.insert(values.end(), samples, samples + count);
  }
  std::size_t callCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
  std::mutex mutex;
  std::vector<float> values;
  std::size_t calls = 0;
  int wrongSizes = 0;
};

// Blocks in its first call until released.
class BlockingDecoder : public SdrDecoder {
 public:
  void process(const float*, int) override {
    std::unique_lock<std::mutex> lock(mutex_);
    ++calls_;
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
  }
  void waitEntered() {
    std::unique_lock<std::mutex> lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(20), [this] { return entered_; }));
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool released_ = false;
  int calls_ = 0;
};

std::vector<unsigned char> constant(std::size_t bytes, unsigned char i, unsigned char q) {
  std::vector<unsigned char> v(bytes);
  for (std::size_t n = 0; n + 1 < bytes; n += 2) {
    v[n] = i;
    v[n + 1] = q;
  }
  if (bytes % 2) v.back() = i;
  return v;
}

// A carrier of amplitude 100 at `offsetHz` from the centre, as the dongle's bytes.
std::vector<unsigned char> tone(std::size_t complexSamples, double offsetHz) {
  std::vector<unsigned char> v(complexSamples * 2);
  for (std::size_t n = 0; n < complexSamples; ++n) {
    const double ph = 2 * M_PI * offsetHz * static_cast<double>(n) / 1400000.0;
    v[2 * n] = static_cast<unsigned char>(std::lround(128 + 100 * std::cos(ph)));
    v[2 * n + 1] = static_cast<unsigned char>(std::lround(128 + 100 * std::sin(ph)));
  }
  return v;
}

TEST(Channelizer, CentreChannelSumsTheRawSamples) {
  // The table case: constant bytes after conversion, at phase step 0.
  struct Case {
    float i, q, envelope;
  } cases[] = {{0.0f, 0.0f, 0.0f}, {100.0f, 0.0f, 100.0f}, {0.0f, -100.0f, 100.0f}, {-128.0f, 127.0f, 180.3136f}};
  for (const auto& c : cases) {
    auto decoder = std::make_unique<RecordingDecoder>();
    RecordingDecoder* rec = decoder.get();
    SdrChannel ch(131550000, std::move(decoder));
    ch.computeTables(131550000);
    EXPECT_EQ(ch.phaseStep(), 0.0f);
    std::vector<float> samples(2 * 140 * 2048);
    for (std::size_t n = 0; n < samples.size(); n += 2) {
      samples[n] = c.i;
      samples[n + 1] = c.q;
    }
    ch.consume(samples.data(), static_cast<std::uint32_t>(samples.size()));
    ASSERT_EQ(rec->calls, 1u);
    for (float v : rec->values) ASSERT_NEAR(v, c.envelope, 1e-3f) << c.i << "," << c.q;
  }
}

TEST(Channelizer, OddLastValueIsIgnoredAndWindowsSpanCalls) {
  // 140 * 2048 pairs split into pieces of odd length whose extra value is garbage: only if the
  // extra values are dropped does every window see I = 100, Q = 0.
  auto decoder = std::make_unique<RecordingDecoder>();
  RecordingDecoder* rec = decoder.get();
  SdrChannel ch(131550000, std::move(decoder));
  ch.computeTables(131550000);
  std::uint32_t pairsLeft = 140 * 2048;
  std::vector<float> piece;
  for (std::uint32_t pairs = 1; pairsLeft > 0; pairs = pairs * 3 % 997 + 1) {
    const std::uint32_t n = std::min(pairs, pairsLeft);
    piece.assign(2 * n + 1, 0.0f);
    for (std::uint32_t k = 0; k < n; ++k) piece[2 * k] = 100.0f;
    piece.back() = 77.0f;
    ch.consume(piece.data(), static_cast<std::uint32_t>(piece.size()));
    pairsLeft -= n;
    if (pairsLeft > 0) { EXPECT_EQ(rec->calls, 0u); }
  }
  ASSERT_EQ(rec->calls, 1u);
  for (float v : rec->values) ASSERT_NEAR(v, 100.0f, 1e-3f);
}

struct Pipeline {
  std::shared_ptr<FakeSdrDriver> driver = std::make_shared<FakeSdrDriver>();
  std::ostringstream report;
  std::unique_ptr<SdrDevice> device;
  std::vector<RecordingDecoder*> decoders;

  void build(const std::vector<std::uint32_t>& freqs) {
    device = std::make_unique<SdrDevice>(driver, 0, report);
    for (std::uint32_t f : freqs) {
      auto d = std::make_unique<RecordingDecoder>();
      decoders.push_back(d.get());
      device->addChannel(f, std::move(d));
    }
  }
  // Starts, lets the stand-in offer every transfer, and stops.
  void runAll() {
    device->start();
    driver->waitDelivered();
    device->stop();
  }
};

TEST(Channelizer, OneValuePer140SamplesAndOneCallPer2048Values) {
  Pipeline p;
  p.build({131550000, 131725000});
  // 30 full transfers, tiny ones (ignored) and an odd one (its last byte ignored).
  for (int n = 0; n < 30; ++n) {
    p.driver->transfers.push_back(constant(102400, 128, 128));
    if (n == 3) p.driver->transfers.push_back(constant(1, 200, 200));
    if (n == 4) p.driver->transfers.push_back({});
    if (n == 5) p.driver->transfers.push_back(constant(9, 128, 128));
  }
  p.runAll();
  const std::uint64_t pairs = 30 * 51200ull + 4;
  for (RecordingDecoder* d : p.decoders) {
    EXPECT_EQ(d->calls, pairs / 140 / 2048);  // 5
    EXPECT_EQ(d->wrongSizes, 0);
    for (float v : d->values) ASSERT_EQ(v, 0.0f);
  }
  for (const auto& ch : p.device->channels()) {
    EXPECT_EQ(ch->blockFill(), (pairs / 140) % 2048);
    EXPECT_EQ(ch->windowPosition(), pairs % 140);
  }
  for (bool ok : p.driver->accepted) EXPECT_TRUE(ok);
  EXPECT_EQ(p.device->droppedTransfers(), 0u);
}

TEST(Channelizer, EachChannelHearsItsOwnCarrierOnly) {
  // Carrier on the upper channel only, split into transfers one of which carries an extra
  // (odd) byte: I/Q would swap after it if the byte were used, and the carrier would vanish.
  Pipeline p;
  p.build({131550000, 131725000});
  const double upperOffset = 131725000.0 - 131637500.0;
  const std::vector<unsigned char> stream = tone(6 * 51200, upperOffset);
  std::size_t pos = 0;
  for (std::size_t len : {102400u, 50001u, 102400u, 102400u, 102400u, 102400u, 102400u}) {
    const std::size_t take = std::min<std::size_t>(len - len % 2, stream.size() - pos);
    std::vector<unsigned char> t(stream.begin() + pos, stream.begin() + pos + take);
    if (len % 2) t.push_back(255);
    p.driver->transfers.push_back(t);
    pos += take;
  }
  p.runAll();
  ASSERT_EQ(p.decoders[1]->calls, 1u);
  for (float v : p.decoders[1]->values) ASSERT_NEAR(v, 100.0f, 1.0f);
  ASSERT_EQ(p.decoders[0]->calls, 1u);
  for (float v : p.decoders[0]->values) ASSERT_LT(v, 3.0f);
}

TEST(Channelizer, BusyChannelMakesTheCallbackDropWholeTransfers) {
  std::ostringstream log;
  std::ostream* previous = setLogStream(&log);
  setLogConsole(true);
  setLogLevel(LOG_INFO);

  auto driver = std::make_shared<FakeSdrDriver>();
  std::ostringstream report;
  SdrDevice dev(driver, 0, report);
  auto blocking = std::make_unique<BlockingDecoder>();
  BlockingDecoder* slow = blocking.get();
  auto recording = std::make_unique<RecordingDecoder>();
  RecordingDecoder* other = recording.get();
  dev.addChannel(131550000, std::move(blocking));
  dev.addChannel(131725000, std::move(recording));
  dev.start();

  // Six transfers make 2194 windows: the slow channel's first call blocks in the sixth.
  const std::vector<unsigned char> quiet = constant(102400, 128, 128);
  for (int n = 0; n < 6; ++n) ASSERT_TRUE(dev.onTransferWait(quiet.data(), 102400));
  slow->waitEntered();
  for (int n = 0; n < 3; ++n) EXPECT_FALSE(dev.onTransfer(quiet.data(), 102400));
  EXPECT_EQ(dev.droppedTransfers(), 3u);

  dev.reportDroppedTransfers();
  dev.reportDroppedTransfers();  // unchanged: no second line
  slow->release();
  // Accepted again once every channel is back waiting (a worker waking from its 100 ms timeout
  // may hold the lock for a moment, hence the retries).
  bool accepted = false;
  for (int tries = 0; tries < 1000 && !accepted; ++tries) {
    ASSERT_TRUE(dev.waitIdle());
    accepted = dev.onTransfer(quiet.data(), 102400);
  }
  EXPECT_TRUE(accepted);
  dev.stop();
  setLogStream(previous);
  // Seven accepted transfers reached the other channel, the dropped ones did not.
  EXPECT_EQ(other->callCount() * 2048 + dev.channels()[1]->blockFill(), 7u * 51200 / 140);

  const std::string lines = log.str();
  EXPECT_NE(lines.find("INFO"), std::string::npos);
  EXPECT_NE(lines.find(" 3 sample transfers dropped"), std::string::npos) << lines;
  EXPECT_EQ(lines.find('\n'), lines.size() - 1) << lines;
}

TEST(Channelizer, StreamEndingOnItsOwnIsReportedAndStopStillWorks) {
  struct Case {
    const char* name;
    int result;
    StreamEnd end;
  } cases[] = {{"unplugged", 0, StreamEnd::Failed},
               {"USB error", -5, StreamEnd::Failed},
               {"end of a recording", SdrDriver::kEndOfStream, StreamEnd::Finished}};
  for (const auto& c : cases) {
    Pipeline p;
    p.build({131550000});
    p.driver->transfers.push_back(constant(102400, 128, 128));
    p.driver->unplugAfterTransfers = true;
    p.driver->unplugResult = c.result;
    std::mutex m;
    std::condition_variable cv;
    bool called = false;
    StreamEnd end = StreamEnd::Finished;
    std::string reason;
    p.device->setStreamEndHandler([&](StreamEnd e, const std::string& r) {
      std::lock_guard<std::mutex> lock(m);
      called = true;
      end = e;
      reason = r;
      cv.notify_all();
    });
    p.device->start();
    {
      std::unique_lock<std::mutex> lock(m);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return called; })) << c.name;
    }
    EXPECT_EQ(end, c.end) << c.name;
    if (c.end == StreamEnd::Failed) { EXPECT_EQ(reason.rfind("sdr_read()", 0), 0u) << c.name << ": " << reason; }
    p.device->stop();  // the refused cancel must not hang or throw
    EXPECT_EQ(p.driver->cancelCalls.load(), 0) << c.name;
    p.device.reset();
    EXPECT_TRUE(p.driver->closed) << c.name;
  }
}

TEST(Channelizer, StopRightAfterStartAndWithoutChannels) {
  for (int n = 0; n < 20; ++n) {
    Pipeline p;
    p.build(n % 2 ? std::vector<std::uint32_t>{131550000} : std::vector<std::uint32_t>{});
    bool called = false;
    p.device->setStreamEndHandler([&](StreamEnd, const std::string&) { called = true; });
    p.device->start();
    p.device->stop();
    EXPECT_FALSE(called);
    p.device.reset();
    EXPECT_TRUE(p.driver->closed);
  }
}

}  // namespace
}  // namespace ovx
