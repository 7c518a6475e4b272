// The receiver: dongle selection and control, the channel plan, and the sample pipeline that
// turns 8-bit I/Q transfers into one 10,000 values/s envelope per channel.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/optional.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <boost/thread/thread.hpp>

#include "decoder/acars_decoder.h"
#include "sdr/sdr_driver.h"

namespace ovx {

// A failed receiver operation. Built from an operation name, it carries errno and its text;
// built from a plain message, the code is -1.
class SdrException : public std::runtime_error {
 public:
  explicit SdrException(const std::string& operation);
  SdrException(const std::string& message, std::int32_t code);
  std::int32_t code() const { return code_; }

 private:
  std::int32_t code_;
};

constexpr std::uint32_t kSampleRate = 1400000;
constexpr std::uint32_t kWindow = 140;           // complex samples per envelope value
constexpr std::uint32_t kBlockSize = 2048;       // envelope values per decoder call
constexpr std::uint32_t kTransferCount = 16;
constexpr std::uint32_t kTransferLength = 102400;  // bytes: 51,200 complex samples
constexpr std::uint32_t kSingleChannelOffset = 20000;
constexpr std::uint32_t kMaxSpan = 1380000;
constexpr std::uint32_t kHalfBand = 690000;
constexpr std::uint32_t kKeepOut = 10000;

// The centre frequency for channels sorted by ascending frequency. Prints the DC-spike
// warning on `warn` when no candidate keeps every channel clear of the centre and inside the
// band; throws SdrException "Freqency out of range" when they span more than the band.
std::uint32_t computeCentreFrequency(const std::vector<std::uint32_t>& sortedFreqs, std::ostream& warn);

class SdrDevice;

// One channel: its mixing tables, integrate-and-dump state and decoder.
class SdrChannel {
 public:
  SdrChannel(std::uint32_t freq, std::unique_ptr<SdrDecoder> decoder);
  SdrChannel(const SdrChannel&) = delete;
  SdrChannel& operator=(const SdrChannel&) = delete;

  std::uint32_t frequency() const { return freq_; }
  // Phase step and the 140-entry sine and cosine tables for the offset from `centre`.
  void computeTables(std::uint32_t centre);
  float phaseStep() const { return phaseStep_; }
  const float* sineTable() const { return sin_; }
  const float* cosineTable() const { return cos_; }

  // Mixes, integrates and dumps `count` floats of interleaved I/Q (an odd last value is
  // ignored); every 2048 envelope values go to the decoder. Allocates nothing.
  void consume(const float* samples, std::uint32_t count);

  SdrDecoder* decoder() const { return decoder_.get(); }
  // Integrate-and-dump progress: samples into the current window, values waiting for the decoder.
  std::uint32_t windowPosition() const { return k_; }
  std::uint32_t blockFill() const { return fill_; }

 private:
  friend class SdrDevice;
  void run();

  std::uint32_t freq_;
  float phaseStep_ = 0.0f;
  float re_ = 0.0f;
  float im_ = 0.0f;
  std::uint32_t k_ = 0;
  std::unique_ptr<float[]> block_;
  std::uint32_t fill_ = 0;
  std::unique_ptr<SdrDecoder> decoder_;
  boost::thread worker_;
  SdrDevice* device_ = nullptr;
  bool blockDone_ = false;  // guarded by the device's buffer lock
  std::atomic<bool> stop_{false};
  float sin_[kWindow] = {};
  float cos_[kWindow] = {};
};

// How the sample stream ended when nobody stopped it.
enum class StreamEnd { Finished, Failed };
using StreamEndHandler = std::function<void(StreamEnd, const std::string& reason)>;

class SdrDevice : public SdrSampleSink {
 public:
  // Opens the device `index` of `driver`; throws SdrException "sdr_open()". Receiver reports
  // go to `report` (standard error in the program).
  SdrDevice(std::shared_ptr<SdrDriver> driver, std::int32_t index, std::ostream& report);
  // Stops streaming if needed and closes the device.
  ~SdrDevice() override;
  SdrDevice(const SdrDevice&) = delete;
  SdrDevice& operator=(const SdrDevice&) = delete;

  // Adds a channel, keeps the list sorted by frequency, recomputes the plan and every table.
  void addChannel(std::uint32_t freq, std::unique_ptr<SdrDecoder> decoder);
  const std::vector<std::unique_ptr<SdrChannel>>& channels() const { return channels_; }
  std::uint32_t centreFrequency() const { return centre_; }

  void setSampleRate();
  void setCenterFreq(std::uint32_t hz);
  std::uint32_t readCenterFreq();
  // A correction equal to the one the driver holds is left alone and counts as success.
  void setFreqCorrection(std::int32_t ppm);
  std::int32_t freqCorrection();
  const std::vector<int>& tunerGains();
  void setManualGainMode();
  void setGain(int tenthsDb);
  void setAgcMode(bool on);

  // Allocates the sample buffer and starts one worker per channel and the reader thread.
  void start();
  // The shutdown order: stop flag, cancel the read, join the reader, stop and join every
  // worker. Safe to call twice and after the stream ended on its own.
  void stop();
  // Called on the reader thread when the read ends without stop() having been called.
  void setStreamEndHandler(StreamEndHandler handler) { endHandler_ = std::move(handler); }

  // Transfers dropped so far because a channel was still busy.
  std::uint64_t droppedTransfers() const { return dropped_.load(); }
  // Logs the dropped count at INFO when it changed since the last report.
  void reportDroppedTransfers();

  bool onTransfer(const unsigned char* bytes, std::uint32_t count) override;
  bool onTransferWait(const unsigned char* bytes, std::uint32_t count) override;
  bool waitIdle() override;

 private:
  friend class SdrChannel;
  enum class Offer { Accepted, Busy, Stopped };
  Offer offer(const unsigned char* bytes, std::uint32_t count);
  void readerThread();
  void close();

  std::shared_ptr<SdrDriver> driver_;
  std::ostream& report_;
  std::atomic<bool> stop_{false};
  SdrHandle* dev_ = nullptr;
  std::int32_t index_;
  std::vector<int> gains_;
  std::uint32_t transfers_ = 0;
  std::uint32_t transferLength_ = 0;
  boost::thread reader_;
  std::atomic<bool> readerDone_{true};
  std::atomic<bool> endedOnItsOwn_{false};
  boost::shared_mutex bufferLock_;
  boost::condition_variable_any bufferReady_;
  std::unique_ptr<float[]> sampleBuffer_;
  std::uint32_t capacity_ = 0;
  std::uint32_t valid_ = 0;
  std::vector<std::unique_ptr<SdrChannel>> channels_;
  std::uint32_t centre_ = 0;
  bool started_ = false;
  std::atomic<std::uint64_t> dropped_{0};
  std::uint64_t reportedDropped_ = 0;
  StreamEndHandler endHandler_;
};

// " 0 mnf: Realtek prod: RTL2838UHIDIR serial: 00000001", or " 1 already in use".
std::string describeSdrDevice(SdrDriver& driver, std::uint32_t index);
// The device list of --device-list.
void printSdrDeviceList(SdrDriver& driver, std::ostream& out);

// Does a dongle's serial answer to the one asked for (leading zeros do not count)?
bool sdrSerialMatches(const std::string& requested, const std::string& serial);

enum class DeviceChoice {
  Use,         // open `index`
  NoReceiver,  // run without a receiver (input feeds only)
  GiveUp,      // runReceiver ends with 1
};
struct DeviceSelection {
  DeviceChoice choice = DeviceChoice::GiveUp;
  std::uint32_t index = 0;
};
DeviceSelection selectSdrDevice(SdrDriver& driver, const boost::optional<std::uint32_t>& index,
                                const boost::optional<std::string>& serial, bool haveFrequencies,
                                bool feedsConfigured, std::ostream& out);

struct ReceiverSettings {
  std::vector<std::uint32_t> freqs;  // command-line order
  boost::optional<float> gainDb;
  boost::optional<std::int32_t> freqCorrection;
  bool agc = false;
};
using DecoderFactory = std::function<std::unique_ptr<SdrDecoder>(std::uint32_t freq)>;

// Opens the device, builds the channels and the plan, configures the dongle with its report on
// `report`, and starts streaming; `onEnd` is told when the stream ends by itself. Throws
// SdrException.
std::unique_ptr<SdrDevice> setUpReceiver(std::shared_ptr<SdrDriver> driver, std::uint32_t index,
                                         const ReceiverSettings& settings, const DecoderFactory& makeDecoder,
                                         StreamEndHandler onEnd, std::ostream& report);

// The line printed when setUpReceiver failed: "SDR Device Not found" or "Error: " and the text.
std::string receiverErrorLine(const SdrException& e);

}  // namespace ovx
