// The dongle driver: every call goes straight to the driver library.
#include <mutex>

#include <rtl-sdr.h>

#include "sdr/sdr_driver.h"

namespace ovx {

namespace {

// For this driver the opaque handle is the library's own device pointer.
rtlsdr_dev_t* rtl(SdrHandle* dev) { return reinterpret_cast<rtlsdr_dev_t*>(dev); }

// The library callback: ctx is the sink handed to readAsync, and every filled buffer goes to its
// onTransfer.
void deliver(unsigned char* buf, std::uint32_t len, void* ctx) {
  static_cast<SdrSampleSink*>(ctx)->onTransfer(buf, len);
}

class RtlSdrDriver : public SdrDriver {
 public:
  std::uint32_t getDeviceCount() override { return rtlsdr_get_device_count(); }
  int getDeviceUsbStrings(std::uint32_t index, char* m, char* p, char* s) override {
    return rtlsdr_get_device_usb_strings(index, m, p, s);
  }
  int open(SdrHandle** dev, std::uint32_t index) override {
    rtlsdr_dev_t* d = nullptr;
    // *dev is set even when the open fails; SdrDevice checks both the result and a null handle.
    const int r = rtlsdr_open(&d, index);
    *dev = reinterpret_cast<SdrHandle*>(d);
    return r;
  }
  int close(SdrHandle* dev) override { return rtlsdr_close(rtl(dev)); }
  int setSampleRate(SdrHandle* dev, std::uint32_t rate) override { return rtlsdr_set_sample_rate(rtl(dev), rate); }
  int setCenterFreq(SdrHandle* dev, std::uint32_t hz) override { return rtlsdr_set_center_freq(rtl(dev), hz); }
  std::uint32_t getCenterFreq(SdrHandle* dev) override { return rtlsdr_get_center_freq(rtl(dev)); }
  int setFreqCorrection(SdrHandle* dev, int ppm) override { return rtlsdr_set_freq_correction(rtl(dev), ppm); }
  int getFreqCorrection(SdrHandle* dev) override { return rtlsdr_get_freq_correction(rtl(dev)); }
  int getTunerGains(SdrHandle* dev, int* gains) override { return rtlsdr_get_tuner_gains(rtl(dev), gains); }
  int setTunerGainMode(SdrHandle* dev, int manual) override { return rtlsdr_set_tuner_gain_mode(rtl(dev), manual); }
  int setTunerGain(SdrHandle* dev, int tenthsDb) override { return rtlsdr_set_tuner_gain(rtl(dev), tenthsDb); }
  int setAgcMode(SdrHandle* dev, int on) override { return rtlsdr_set_agc_mode(rtl(dev), on); }
  int resetBuffer(SdrHandle* dev) override { return rtlsdr_reset_buffer(rtl(dev)); }
  int readAsync(SdrHandle* dev, SdrSampleSink* sink, std::uint32_t transfers, std::uint32_t length) override {
    // Blocks until cancelled or until the library ends the stream, delivering each filled buffer
    // through deliver.
    return rtlsdr_read_async(rtl(dev), &deliver, sink, transfers, length);
  }
  int cancelAsync(SdrHandle* dev) override { return rtlsdr_cancel_async(rtl(dev)); }
};

// Guards the process-wide driver so dongleDriver and setDongleDriver may run on different threads.
std::mutex gDriverMutex;
std::shared_ptr<SdrDriver> gDongleDriver;

}  // namespace

std::shared_ptr<SdrDriver> makeRtlSdrDriver() { return std::make_shared<RtlSdrDriver>(); }

std::shared_ptr<SdrDriver> dongleDriver() {
  std::lock_guard<std::mutex> lock(gDriverMutex);
  // The library driver is made on first use unless another driver was installed before.
  if (!gDongleDriver) gDongleDriver = makeRtlSdrDriver();
  return gDongleDriver;
}

// Later dongleDriver calls return the new driver; holders of the old one keep it alive through
// their shared_ptr.
void setDongleDriver(std::shared_ptr<SdrDriver> driver) {
  std::lock_guard<std::mutex> lock(gDriverMutex);
  gDongleDriver = std::move(driver);
}

}  // namespace ovx
