// The seam between the receiver and whatever delivers samples: the dongle's driver library,
// a recording on disk, or a test's stand-in.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace ovx {

// An opened device of a driver; only the driver that opened it knows what it is.
struct SdrHandle;

// Where a driver delivers completed transfers of 8-bit unsigned interleaved I/Q bytes.
class SdrSampleSink {
 public:
  virtual ~SdrSampleSink() = default;
  // Never waits: returns false when the transfer was dropped because a channel was busy or
  // streaming is stopping.
  virtual bool onTransfer(const unsigned char* bytes, std::uint32_t count) = 0;
  // For sources that can wait (recordings read as fast as possible): waits for the channels
  // instead of dropping. Returns false only when streaming is stopping.
  virtual bool onTransferWait(const unsigned char* bytes, std::uint32_t count) = 0;
  // Waits until every channel has finished the last accepted transfer; false when stopping.
  virtual bool waitIdle() = 0;
};

// The driver operations the receiver uses. Results follow the driver library: 0 (or a count)
// on success, non-zero on failure.
class SdrDriver {
 public:
  // readAsync's result when a finite source (a recording) has delivered everything.
  static constexpr int kEndOfStream = 1;
  static constexpr std::size_t kUsbStringSize = 256;

  virtual ~SdrDriver() = default;

  virtual std::uint32_t getDeviceCount() = 0;
  // Each buffer holds kUsbStringSize bytes.
  virtual int getDeviceUsbStrings(std::uint32_t index, char* manufacturer, char* product, char* serial) = 0;
  virtual int open(SdrHandle** dev, std::uint32_t index) = 0;
  virtual int close(SdrHandle* dev) = 0;
  virtual int setSampleRate(SdrHandle* dev, std::uint32_t rate) = 0;
  virtual int setCenterFreq(SdrHandle* dev, std::uint32_t hz) = 0;
  virtual std::uint32_t getCenterFreq(SdrHandle* dev) = 0;
  virtual int setFreqCorrection(SdrHandle* dev, int ppm) = 0;
  virtual int getFreqCorrection(SdrHandle* dev) = 0;
  // With gains null returns the count only.
  virtual int getTunerGains(SdrHandle* dev, int* gains) = 0;
  virtual int setTunerGainMode(SdrHandle* dev, int manual) = 0;
  virtual int setTunerGain(SdrHandle* dev, int tenthsDb) = 0;
  virtual int setAgcMode(SdrHandle* dev, int on) = 0;
  virtual int resetBuffer(SdrHandle* dev) = 0;
  // Runs on the calling thread until cancelled (0), until the source ends (kEndOfStream) or
  // until the device fails (negative, or 0 when the driver gives no reason).
  virtual int readAsync(SdrHandle* dev, SdrSampleSink* sink, std::uint32_t transfers, std::uint32_t length) = 0;
  // Refused (non-zero) when no read is running.
  virtual int cancelAsync(SdrHandle* dev) = 0;
};

// The dongle through the driver library.
std::shared_ptr<SdrDriver> makeRtlSdrDriver();

// A recording of 8-bit unsigned interleaved I/Q at 1,400,000 samples/s, seen as one device.
// Delivered in real time unless `fast`, where each transfer waits for the channels instead;
// with `loop` it starts over at its end.
std::shared_ptr<SdrDriver> makeIqFileDriver(const std::string& path, bool fast, bool loop);

// The driver start-up uses for the dongle: the driver library unless a test installed a
// stand-in. Passing null restores the driver library.
std::shared_ptr<SdrDriver> dongleDriver();
void setDongleDriver(std::shared_ptr<SdrDriver> driver);

}  // namespace ovx
