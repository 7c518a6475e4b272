// Dongle control, device list and selection, the receiver set-up and the sample pipeline.
#include "sdr/sdr_device.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <iomanip>
#include <sstream>
#include <thread>

#include "shell/log.h"

namespace ovx {

namespace {

std::string errnoText(const std::string& operation) {
  // strerror reads errno at this moment, so callers zero errno before each driver call.
  return operation + ": " + std::strerror(errno);
}

// The interval between polls in onTransferWait and waitIdle.
void pause() { std::this_thread::sleep_for(std::chrono::microseconds(50)); }

}  // namespace

SdrException::SdrException(const std::string& operation)
    : std::runtime_error(errnoText(operation)), code_(errno) {}

SdrException::SdrException(const std::string& message, std::int32_t code)
    : std::runtime_error(message), code_(code) {}

// --- control ---------------------------------------------------------------------------

SdrDevice::SdrDevice(std::shared_ptr<SdrDriver> driver, std::int32_t index, std::ostream& report)
    : driver_(std::move(driver)), report_(report), index_(index) {
  // A stale errno would turn "no such dongle" (code 0) into some unrelated error text.
  errno = 0;
  // A non-zero result and a null handle both count as failure.
  if (driver_->open(&dev_, static_cast<std::uint32_t>(index_)) != 0 || dev_ == nullptr) {
    // The exception is built before anything else runs, so it captures errno as the open left it.
    SdrException e("sdr_open()");
    dev_ = nullptr;
    throw e;
  }
}

SdrDevice::~SdrDevice() {
  // stop must come first: the reader thread has to leave readAsync before the handle is closed.
  stop();
  close();
}

void SdrDevice::close() {
  // Repeated calls do nothing once the handle is gone.
  if (dev_ == nullptr) return;
  driver_->close(dev_);
  dev_ = nullptr;
}

// Each addition re-sorts, recomputes the centre and rebuilds every channel's tables, since a new
// centre changes every offset; setUpReceiver adds all channels before start.
void SdrDevice::addChannel(std::uint32_t freq, std::unique_ptr<SdrDecoder> decoder) {
  channels_.push_back(std::make_unique<SdrChannel>(freq, std::move(decoder)));
  // stable_sort keeps equal frequencies in insertion order.
  std::stable_sort(channels_.begin(), channels_.end(), [](const auto& a, const auto& b) {
    return static_cast<std::int32_t>(a->frequency()) < static_cast<std::int32_t>(b->frequency());
  });
  std::vector<std::uint32_t> freqs;
  freqs.reserve(channels_.size());
  for (const auto& ch : channels_) freqs.push_back(ch->frequency());
  centre_ = computeCentreFrequency(freqs, report_);
  for (const auto& ch : channels_) ch->computeTables(centre_);
}

void SdrDevice::setSampleRate() {
  errno = 0;
  if (dev_ == nullptr || driver_->setSampleRate(dev_, kSampleRate) != 0) throw SdrException("sdr_set_sample_rate()");
}

void SdrDevice::setCenterFreq(std::uint32_t hz) {
  errno = 0;
  if (dev_ == nullptr || driver_->setCenterFreq(dev_, hz) != 0) throw SdrException("sdr_set_freq()");
}

std::uint32_t SdrDevice::readCenterFreq() {
  errno = 0;
  const std::uint32_t hz = dev_ == nullptr ? 0 : driver_->getCenterFreq(dev_);
  // A reported centre of 0 counts as failure.
  if (hz == 0) throw SdrException("sdr_get_freq()");
  return hz;
}

void SdrDevice::setFreqCorrection(std::int32_t ppm) {
  errno = 0;
  if (dev_ == nullptr) throw SdrException("sdr_set_freq_corection()");
  // The driver refuses to set the value it already holds; for us that is nothing to do.
  if (driver_->getFreqCorrection(dev_) == ppm) return;
  if (driver_->setFreqCorrection(dev_, ppm) != 0) throw SdrException("sdr_set_freq_corection()");
}

std::int32_t SdrDevice::freqCorrection() { return dev_ == nullptr ? 0 : driver_->getFreqCorrection(dev_); }

const std::vector<int>& SdrDevice::tunerGains() {
  // The list is read once and kept; the first query with a null buffer only returns the count.
  if (!gains_.empty()) return gains_;
  errno = 0;
  const int count = dev_ == nullptr ? 0 : driver_->getTunerGains(dev_, nullptr);
  if (count < 1) throw SdrException("sdr_get_tuner_gains()");
  std::vector<int> gains(static_cast<std::size_t>(count));
  // The filling call must report the same count, otherwise the list is not kept and an exception
  // is thrown.
  if (driver_->getTunerGains(dev_, gains.data()) != count) throw SdrException("sdr_get_tuner_gains()");
  gains_ = std::move(gains);
  return gains_;
}

void SdrDevice::setManualGainMode() {
  errno = 0;
  if (dev_ == nullptr || driver_->setTunerGainMode(dev_, 1) != 0) throw SdrException("sdr_set_tuner_gain_mode()");
}

void SdrDevice::setGain(int tenthsDb) {
  errno = 0;
  if (dev_ == nullptr || driver_->setTunerGain(dev_, tenthsDb) != 0) throw SdrException("sdr_set_gain()");
}

void SdrDevice::setAgcMode(bool on) {
  errno = 0;
  if (dev_ == nullptr || driver_->setAgcMode(dev_, on ? 1 : 0) != 0) throw SdrException("sdr_set_agc_mode()");
}

// --- sample pipeline -------------------------------------------------------------------

void SdrDevice::start() {
  if (started_) return;
  transfers_ = kTransferCount;
  transferLength_ = kTransferLength;
  // One transfer's worth of floats; offer copies at most capacity_ values.
  sampleBuffer_.reset(new float[kTransferLength]());
  capacity_ = kTransferLength;
  valid_ = 0;
  stop_ = false;
  endedOnItsOwn_ = false;
  for (const auto& ch : channels_) {
    ch->stop_ = false;
    ch->blockDone_ = false;
    ch->device_ = this;
  }
  started_ = true;
  // Workers start before the reader, so they are usually waiting when the first transfer arrives.
  for (const auto& ch : channels_) ch->worker_ = boost::thread(&SdrChannel::run, ch.get());
  // Reset before the reader starts, so stop keeps trying to cancel until this reader has really
  // finished.
  readerDone_ = false;
  reader_ = boost::thread(&SdrDevice::readerThread, this);
}

void SdrDevice::readerThread() {
  bool ended = false;
  bool finished = false;
  std::string reason;
  try {
    // A stop that came before the thread ran skips the read entirely and reports nothing.
    if (!stop_.load()) {
      errno = 0;
      if (dev_ == nullptr || driver_->resetBuffer(dev_) != 0) throw SdrException("sdr_reset()");
      errno = 0;
      const int r = driver_->readAsync(dev_, this, transfers_, transferLength_);
      // With stop_ set the end was caused by stop's cancel and is not reported; otherwise
      // kEndOfStream is a finished recording, a non-zero code a failure, and a plain 0 a stream
      // that ended without a cancel.
      if (!stop_.load()) {
        ended = true;
        if (r == SdrDriver::kEndOfStream) {
          finished = true;
        } else if (r != 0) {
          reason = SdrException("sdr_read()").what() + std::string(" (driver code ") + std::to_string(r) + ")";
        } else {
          reason = "sdr_read(): the sample stream ended on its own";
        }
      }
    }
  } catch (const SdrException& e) {
    // A failed reset counts as an unplanned end unless a stop is under way.
    ended = !stop_.load();
    reason = e.what();
  }
  endedOnItsOwn_ = ended;
  readerDone_ = true;
  // The handler runs on the reader thread, and never when stop() caused the end.
  if (ended && endHandler_) endHandler_(finished ? StreamEnd::Finished : StreamEnd::Failed, reason);
}

void SdrDevice::stop() {
  if (!started_) return;
  // Cleared first, so a second call returns at once.
  started_ = false;
  stop_ = true;
  // The driver refuses the cancel while no read is running: before the reader entered it
  // (keep trying) or after the stream ended by itself (nothing left to cancel).
  while (!readerDone_.load()) {
    if (dev_ != nullptr && driver_->cancelAsync(dev_) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  reader_.join();
  // Workers are stopped only after the reader has returned, so no transfer arrives for a stopped
  // channel.
  for (const auto& ch : channels_) {
    ch->stop_ = true;
    ch->worker_.join();
  }
}

// Busy means a worker still holds the buffer or has not taken the last one; fewer than 2 bytes are
// accepted and discarded since they hold no I/Q pair.
SdrDevice::Offer SdrDevice::offer(const unsigned char* bytes, std::uint32_t count) {
  if (stop_.load()) return Offer::Stopped;
  if (count < 2) return Offer::Accepted;
  boost::unique_lock<boost::shared_mutex> lock(bufferLock_, boost::try_to_lock);
  if (!lock.owns_lock()) return Offer::Busy;
  // A worker that has not picked up the previous buffer yet is busy with it as well.
  for (const auto& ch : channels_)
    if (ch->blockDone_) return Offer::Busy;
  const std::uint32_t n = std::min(count, capacity_);
  float* out = sampleBuffer_.get();
  // Bytes are centred on zero: 0 becomes -128.0, 128 becomes 0.0, 255 becomes 127.0.
  for (std::uint32_t i = 0; i < n; ++i) out[i] = static_cast<float>(bytes[i]) - 128.0f;
  valid_ = n;
  // Every channel is flagged before the notify; woken workers go on only once this function
  // releases the lock.
  for (const auto& ch : channels_) ch->blockDone_ = true;
  bufferReady_.notify_all();
  return Offer::Accepted;
}

bool SdrDevice::onTransfer(const unsigned char* bytes, std::uint32_t count) {
  const Offer r = offer(bytes, count);
  // Only Busy is counted as a drop; a stop returns false without counting.
  if (r == Offer::Busy) dropped_.fetch_add(1);
  return r == Offer::Accepted;
}

// Polls every pause until the buffer is taken or the device stops, so nothing is dropped.
bool SdrDevice::onTransferWait(const unsigned char* bytes, std::uint32_t count) {
  for (;;) {
    const Offer r = offer(bytes, count);
    if (r != Offer::Busy) return r == Offer::Accepted;
    pause();
  }
}

// True once no worker holds the lock and every channel has consumed the last buffer; false if the
// device is stopping.
bool SdrDevice::waitIdle() {
  for (;;) {
    if (stop_.load()) return false;
    {
      boost::unique_lock<boost::shared_mutex> lock(bufferLock_, boost::try_to_lock);
      if (lock.owns_lock() &&
          std::none_of(channels_.begin(), channels_.end(), [](const auto& ch) { return ch->blockDone_; }))
        return true;
    }
    pause();
  }
}

void SdrDevice::reportDroppedTransfers() {
  const std::uint64_t n = dropped_.load();
  // Logs only when the count has changed since the last report; e.g. 5 and then 5 again gives one
  // line.
  if (n == reportedDropped_) return;
  reportedDropped_ = n;
  logInfo("SdrDevice: " + std::to_string(n) +
          " sample transfers dropped since start because a channel was still busy; "
          "the board may be too slow for this many channels");
}

// --- device list, selection and set-up ---------------------------------------------------

std::string describeSdrDevice(SdrDriver& driver, std::uint32_t index) {
  // The zeroed buffers give empty text for any string the driver leaves unfilled.
  char manufacturer[SdrDriver::kUsbStringSize] = {};
  char product[SdrDriver::kUsbStringSize] = {};
  char serial[SdrDriver::kUsbStringSize] = {};
  std::ostringstream out;
  // The index is right-aligned two wide, e.g. 3 prints as " 3".
  out << std::setw(2) << index;
  // A failure to read the strings is reported as the device being in use.
  if (driver.getDeviceUsbStrings(index, manufacturer, product, serial) != 0) {
    out << " already in use";
  } else {
    manufacturer[SdrDriver::kUsbStringSize - 1] = product[SdrDriver::kUsbStringSize - 1] =
        serial[SdrDriver::kUsbStringSize - 1] = '\0';
    out << " mnf: " << manufacturer << " prod: " << product << " serial: " << serial;
  }
  return out.str();
}

void printSdrDeviceList(SdrDriver& driver, std::ostream& out) {
  const std::uint32_t count = driver.getDeviceCount();
  if (count == 0) {
    out << "No Available devices." << std::endl;
    return;
  }
  out << "Available Devices:" << std::endl;
  for (std::uint32_t i = 0; i < count; ++i) out << describeSdrDevice(driver, i) << std::endl;
}

namespace {

std::string withoutLeadingZeros(const std::string& s) {
  const auto first = s.find_first_not_of('0');
  return first == std::string::npos ? s : s.substr(first);
}

}  // namespace

bool sdrSerialMatches(const std::string& requested, const std::string& serial) {
  // E.g. "0123" matches "123"; an all-zero string is compared unchanged, so "000" does not match
  // "0".
  return requested == serial || withoutLeadingZeros(requested) == withoutLeadingZeros(serial);
}

DeviceSelection selectSdrDevice(SdrDriver& driver, const boost::optional<std::uint32_t>& index,
                                const boost::optional<std::string>& serial, bool haveFrequencies,
                                bool feedsConfigured, std::ostream& out) {
  // Order of choice: an index if given, else a serial, else the first device when there are
  // frequencies to tune.
  DeviceSelection sel;
  const std::uint32_t count = driver.getDeviceCount();
  auto use = [&](std::uint32_t i) {
    out << "Using device: " << describeSdrDevice(driver, i) << std::endl;
    sel.choice = DeviceChoice::Use;
    sel.index = i;
    return sel;
  };
  auto notFound = [&]() {
    // With feeds configured the program can go on without a receiver; otherwise it gives up.
    if (feedsConfigured) {
      sel.choice = DeviceChoice::NoReceiver;
    } else {
      out << "Device not found." << std::endl;
      sel.choice = DeviceChoice::GiveUp;
    }
    return sel;
  };

  // An out-of-range index is handled exactly like a device not found.
  if (index) return *index < count ? use(*index) : notFound();
  if (serial) {
    for (std::uint32_t i = 0; i < count; ++i) {
      char manufacturer[SdrDriver::kUsbStringSize] = {};
      char product[SdrDriver::kUsbStringSize] = {};
      char found[SdrDriver::kUsbStringSize] = {};
      // Devices whose strings cannot be read are skipped.
      if (driver.getDeviceUsbStrings(i, manufacturer, product, found) != 0) continue;
      found[SdrDriver::kUsbStringSize - 1] = '\0';
      if (sdrSerialMatches(*serial, found)) return use(i);
    }
    out << "Device with serial " << *serial << " not found" << std::endl;
    // A serial miss always prints its message, unlike notFound, which prints only when giving up.
    sel.choice = feedsConfigured ? DeviceChoice::NoReceiver : DeviceChoice::GiveUp;
    return sel;
  }
  // Without an index or serial, the first device is used only when there are frequencies to tune.
  if (count > 0 && haveFrequencies) return use(0);
  return notFound();
}

std::unique_ptr<SdrDevice> setUpReceiver(std::shared_ptr<SdrDriver> driver, std::uint32_t index,
                                         const ReceiverSettings& settings, const DecoderFactory& makeDecoder,
                                         StreamEndHandler onEnd, std::ostream& report) {
  auto device = std::make_unique<SdrDevice>(std::move(driver), static_cast<std::int32_t>(index), report);
  // Channels come first so the centre is known before it is set on the device.
  for (std::uint32_t f : settings.freqs) device->addChannel(f, makeDecoder(f));
  device->setSampleRate();
  device->setCenterFreq(device->centreFrequency());
  if (settings.freqCorrection) device->setFreqCorrection(*settings.freqCorrection);

  std::ostringstream text;
  text << std::fixed << std::setprecision(1) << "Supported Gains (dB): ";
  // Gains come in tenths of a dB and are printed in dB, e.g. 496 prints as 49.6.
  for (int g : device->tunerGains()) text << " " << g / 10.0;
  text << "\n";
  // The frequency is read back from the device, not taken from the computed centre.
  text << std::setprecision(3) << "Freq: " << static_cast<float>(device->readCenterFreq()) * 1e-6 << " MHz\n";
  text << "Freq Correction: " << device->freqCorrection() << " ppm\n";
  report << text.str() << std::flush;

  if (settings.gainDb) {
    device->setManualGainMode();
    // In single precision: 28.9 dB must give 289 tenths, which double arithmetic would floor to 288.
    device->setGain(static_cast<int>(std::floor(*settings.gainDb * 10.0f)));
    std::ostringstream line;
    line << "Gain: " << std::fixed << std::setprecision(1) << *settings.gainDb << " dB\n";
    report << line.str() << std::flush;
  } else {
    report << "Gain: Auto" << std::endl;
  }
  // AGC is only ever switched on here, never explicitly off.
  if (settings.agc) device->setAgcMode(true);

  // Set before start, so an end that comes at once is still reported.
  device->setStreamEndHandler(std::move(onEnd));
  device->start();
  return device;
}

std::string receiverErrorLine(const SdrException& e) {
  // Code 0 comes from an errno of 0, as when the open fails without setting it.
  return e.code() == 0 ? std::string("SDR Device Not found") : std::string("Error: ") + e.what();
}

}  // namespace ovx
