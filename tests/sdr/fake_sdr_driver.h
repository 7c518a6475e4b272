// A stand-in for the dongle driver: scripted dongles, recorded calls, and an asynchronous read
// that delivers prepared transfers and then waits for a cancel or "unplugs".
#pragma once

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "sdr/sdr_driver.h"

namespace ovx {
namespace test {

struct FakeDongle {
  std::string manufacturer = "Realtek";
  std::string product = "RTL2838UHIDIR";
  std::string serial = "00000001";
  bool inUse = false;
};

class FakeSdrDriver : public SdrDriver {
 public:
  std::vector<FakeDongle> dongles{FakeDongle{}};
  std::vector<int> gains{0, 9, 14, 27, 37, 77, 87, 125, 144, 157, 166, 197, 207, 229, 254, 280, 297};
  int openErrno = 0;          // errno left by a refused open
  bool failSetFreq = false;
  bool tuningReadsBackZero = false;

  // The asynchronous read: deliver these transfers (through onTransferWait when `waitForChannels`,
  // else onTransfer, recording the results), then either return on their own (unplugged) or wait
  // for a cancel.
  std::vector<std::vector<unsigned char>> transfers;
  bool waitForChannels = true;
  bool unplugAfterTransfers = false;
  int unplugResult = 0;
  std::vector<bool> accepted;

  // Recorded calls.
  int opened = -1;
  bool closed = false;
  std::uint32_t sampleRate = 0;
  std::uint32_t centre = 0;
  int ppm = 0;
  int setCorrectionCalls = 0;
  int gainMode = 0;  // 0 automatic after open, as the driver leaves it
  int gain = -1;
  int agc = 0;
  std::atomic<int> cancelCalls{0};
  std::atomic<int> refusedCancels{0};

  std::uint32_t getDeviceCount() override { return static_cast<std::uint32_t>(dongles.size()); }

  int getDeviceUsbStrings(std::uint32_t index, char* m, char* p, char* s) override {
    if (index >= dongles.size() || dongles[index].inUse) return -1;
    copy(m, dongles[index].manufacturer);
    copy(p, dongles[index].product);
    copy(s, dongles[index].serial);
    return 0;
  }
  int open(SdrHandle** dev, std::uint32_t index) override {
    if (index >= dongles.size() || dongles[index].inUse) {
      errno = openErrno;
      *dev = nullptr;
      return -1;
    }
    opened = static_cast<int>(index);
    *dev = reinterpret_cast<SdrHandle*>(this);
    return 0;
  }
  int close(SdrHandle*) override {
    closed = true;
    return 0;
  }
  int setSampleRate(SdrHandle*, std::uint32_t rate) override {
    sampleRate = rate;
    return 0;
  }
  int setCenterFreq(SdrHandle*, std::uint32_t hz) override {
    if (failSetFreq) {
      errno = EIO;
      return -1;
    }
    centre = hz;
    return 0;
  }
  std::uint32_t getCenterFreq(SdrHandle*) override { return tuningReadsBackZero ? 0 : centre; }
  // Like the driver library: setting the value it already holds is refused.
  int setFreqCorrection(SdrHandle*, int value) override {
    ++setCorrectionCalls;
    if (value == ppm) return -2;
    ppm = value;
    return 0;
  }
  int getFreqCorrection(SdrHandle*) override { return ppm; }
  int getTunerGains(SdrHandle*, int* out) override {
    if (out != nullptr) std::copy(gains.begin(), gains.end(), out);
    return static_cast<int>(gains.size());
  }
  int setTunerGainMode(SdrHandle*, int manual) override {
    gainMode = manual;
    return 0;
  }
  int setTunerGain(SdrHandle*, int tenths) override {
    gain = tenths;
    return 0;
  }
  int setAgcMode(SdrHandle*, int on) override {
    agc = on;
    return 0;
  }
  int resetBuffer(SdrHandle*) override { return 0; }

  int readAsync(SdrHandle*, SdrSampleSink* sink, std::uint32_t count, std::uint32_t length) override {
    transferCount = count;
    transferLength = length;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      running_ = true;
    }
    for (const auto& t : transfers) {
      const bool ok = waitForChannels ? sink->onTransferWait(t.data(), static_cast<std::uint32_t>(t.size()))
                                      : sink->onTransfer(t.data(), static_cast<std::uint32_t>(t.size()));
      accepted.push_back(ok);
    }
    if (waitForChannels) sink->waitIdle();
    std::unique_lock<std::mutex> lock(mutex_);
    delivered_ = true;
    changed_.notify_all();
    if (!unplugAfterTransfers) changed_.wait(lock, [this] { return cancel_; });
    running_ = false;
    cancel_ = false;
    return unplugAfterTransfers ? unplugResult : 0;
  }
  int cancelAsync(SdrHandle*) override {
    ++cancelCalls;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_) {
      ++refusedCancels;
      return -1;
    }
    cancel_ = true;
    changed_.notify_all();
    return 0;
  }

  // Waits until every prepared transfer has been offered.
  void waitDelivered() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return delivered_; });
  }

  std::uint32_t transferCount = 0;
  std::uint32_t transferLength = 0;

 private:
  static void copy(char* out, const std::string& s) {
    std::strncpy(out, s.c_str(), kUsbStringSize - 1);
    out[kUsbStringSize - 1] = '\0';
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool running_ = false;
  bool cancel_ = false;
  bool delivered_ = false;
};

}  // namespace test
}  // namespace ovx
