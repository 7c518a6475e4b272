// A recording on disk played through the receiver as if it were a dongle.
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <vector>

#include "sdr/sdr_driver.h"

namespace ovx {

namespace {

// The only rate setSampleRate accepts, and the rate used to pace playback in play.
constexpr std::uint32_t kRecordingRate = 1400000;

// What an SdrHandle points to for this driver; centre and ppm are only stored so they can be read
// back, and have no effect on the samples.
struct Recording {
  std::FILE* file = nullptr;
  std::uint32_t centre = 0;
  int ppm = 0;
};

// Valid only for handles made by open below.
Recording* rec(SdrHandle* dev) { return reinterpret_cast<Recording*>(dev); }

void copyString(char* out, const char* text) {
  // strncpy leaves no terminator when the text fills the buffer, hence the explicit last byte; out
  // must hold kUsbStringSize bytes.
  std::strncpy(out, text, SdrDriver::kUsbStringSize - 1);
  out[SdrDriver::kUsbStringSize - 1] = '\0';
}

class IqFileDriver : public SdrDriver {
 public:
  IqFileDriver(std::string path, bool fast, bool loop) : path_(std::move(path)), fast_(fast), loop_(loop) {}

  // Always one device, index 0; every other index is refused.
  std::uint32_t getDeviceCount() override { return 1; }

  int getDeviceUsbStrings(std::uint32_t index, char* m, char* p, char* s) override {
    if (index != 0) return -1;
    copyString(m, "Ovedrix");
    copyString(p, "I/Q recording");
    copyString(s, "00000001");
    return 0;
  }

  int open(SdrHandle** dev, std::uint32_t index) override {
    *dev = nullptr;
    if (index != 0) return -1;
    std::FILE* f = std::fopen(path_.c_str(), "rb");
    if (f == nullptr) {
      // errno is saved because the stream output may change it, then restored so the caller's
      // SdrException reports the fopen failure.
      const int err = errno;
      std::cerr << "Cannot open the recording " << path_ << ": " << std::strerror(err) << std::endl;
      errno = err;
      return -1;
    }
    // The Recording and its file belong to the handle until close.
    auto* r = new Recording;
    r->file = f;
    *dev = reinterpret_cast<SdrHandle*>(r);
    return 0;
  }

  int close(SdrHandle* dev) override {
    if (dev == nullptr) return -1;
    std::fclose(rec(dev)->file);
    delete rec(dev);
    return 0;
  }

  // The recording was made at one rate; it cannot be resampled.
  int setSampleRate(SdrHandle*, std::uint32_t rate) override { return rate == kRecordingRate ? 0 : -EINVAL; }
  int setCenterFreq(SdrHandle* dev, std::uint32_t hz) override {
    rec(dev)->centre = hz;
    return 0;
  }
  std::uint32_t getCenterFreq(SdrHandle* dev) override { return rec(dev)->centre; }
  int setFreqCorrection(SdrHandle* dev, int ppm) override {
    rec(dev)->ppm = ppm;
    return 0;
  }
  int getFreqCorrection(SdrHandle* dev) override { return rec(dev)->ppm; }
  // Gain was fixed when the recording was made: one setting, 0 dB.
  int getTunerGains(SdrHandle*, int* gains) override {
    if (gains != nullptr) gains[0] = 0;
    return 1;
  }
  int setTunerGainMode(SdrHandle*, int) override { return 0; }
  int setTunerGain(SdrHandle*, int) override { return 0; }
  int setAgcMode(SdrHandle*, int) override { return 0; }
  // Rewinds to the start, so each readAsync after the reader's reset plays the file from its
  // beginning.
  int resetBuffer(SdrHandle* dev) override { return std::fseek(rec(dev)->file, 0, SEEK_SET) == 0 ? 0 : -EIO; }

  // The transfer count is ignored; buffers of length bytes are read one at a time. The call blocks
  // until playback ends, and a second concurrent call gets -EBUSY.
  int readAsync(SdrHandle* dev, SdrSampleSink* sink, std::uint32_t, std::uint32_t length) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (running_) return -EBUSY;
      running_ = true;
      cancel_ = false;
    }
    // play runs without the mutex held so cancelAsync can take it and set cancel_.
    const int r = play(rec(dev)->file, sink, length);
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
    return r;
  }

  int cancelAsync(SdrHandle*) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns -1 when nothing is playing; SdrDevice::stop keeps retrying on that result until its
    // reader has finished.
    if (!running_) return -1;
    cancel_ = true;
    wake_.notify_all();
    return 0;
  }

 private:
  bool cancelled() {
    std::lock_guard<std::mutex> lock(mutex_);
    return cancel_;
  }

  // Sleeps until `when` unless cancelled first; true when cancelled.
  bool sleepUntil(std::chrono::steady_clock::time_point when) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate covers a cancel that came before the wait and spurious wake-ups; its value is
    // returned, so true means cancelled and false means the deadline passed.
    return wake_.wait_until(lock, when, [this] { return cancel_; });
  }

  int play(std::FILE* file, SdrSampleSink* sink, std::uint32_t length) {
    using Clock = std::chrono::steady_clock;
    std::vector<unsigned char> buffer(length);
    auto due = Clock::now();
    bool anyData = false;
    for (;;) {
      if (cancelled()) return 0;
      const std::size_t n = std::fread(buffer.data(), 1, length, file);
      // fread returning nothing means end of file or a read error; ferror tells them apart.
      if (n == 0) {
        if (std::ferror(file)) return -EIO;
        // anyData keeps an empty file from being rewound forever when looping; it ends like a
        // plain end of file instead.
        if (loop_ && anyData) {
          std::rewind(file);
          continue;
        }
        // Let the channels finish the last transfer before the run ends.
        sink->waitIdle();
        // kEndOfStream sets a finished recording apart from a cancel, which returns 0, and from
        // errors; the reader thread reports it as a finished stream.
        return kEndOfStream;
      }
      anyData = true;
      const auto count = static_cast<std::uint32_t>(n);
      if (fast_) {
        // Fast mode has no pacing: onTransferWait blocks until the channels take the buffer, so no
        // transfer is dropped; false means the device is stopping.
        if (!sink->onTransferWait(buffer.data(), count)) return 0;
        continue;
      }
      // A dongle delivers a transfer once its samples have been taken; so do we.
      due += std::chrono::nanoseconds(static_cast<std::int64_t>(n / 2) * 1000000000LL / kRecordingRate);
      const auto now = Clock::now();
      // More than one second behind, the schedule restarts from now so later transfers are paced
      // again instead of sent in a burst.
      if (due < now - std::chrono::seconds(1)) due = now;  // after a stall, do not rush to catch up
      if (sleepUntil(due)) return 0;
      // In paced mode a transfer the channels cannot take yet is counted as dropped, as with a
      // real dongle.
      sink->onTransfer(buffer.data(), count);
    }
  }

  std::string path_;
  bool fast_;
  bool loop_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool running_ = false;
  bool cancel_ = false;
};

}  // namespace

std::shared_ptr<SdrDriver> makeIqFileDriver(const std::string& path, bool fast, bool loop) {
  return std::make_shared<IqFileDriver>(path, fast, loop);
}

}  // namespace ovx
