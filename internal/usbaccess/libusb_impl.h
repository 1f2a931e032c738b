// Private to this folder: the libusb-backed device and context behind UsbDevice and
// UsbContext. The only header that includes libusb.h; never included from outside.
#pragma once

#include <libusb.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>

#include "common/mutex.h"
#include "usbaccess/usb_context.h"
#include "usbaccess/usb_device.h"

namespace kcd::usbaccess {

class LibusbContext;

// One open libusb device handle. Keeps its context alive, so the handle is always closed
// before libusb_exit.
class LibusbDevice final : public UsbDevice {
 public:
  LibusbDevice(std::shared_ptr<LibusbContext> context, libusb_device_handle* handle,
               DeviceDescription desc);
  ~LibusbDevice() override;

  const DeviceDescription& Desc() const override { return desc_; }
  std::string Text() const override;
  // Waits for the running operation (OperationMutex), then closes the handle.
  [[nodiscard]] common::Status Close() override EXCLUDES(OperationMutex());
  bool IsClosed() const override { return handle_.load() == nullptr; }

  [[nodiscard]] common::Result<int64_t> GetConfiguration() override;
  [[nodiscard]] common::Status ClaimInterface(int64_t number) override;
  [[nodiscard]] common::Status ReleaseInterface(int64_t number) override;
  [[nodiscard]] common::Status SetAltSetting(int64_t interfaceNumber, int64_t alternate) override;
  [[nodiscard]] common::Status SetKernelDriverDetach(bool detach) override;
  [[nodiscard]] common::Result<int64_t> Transfer(const EndpointDescription& ep,
                                                 std::vector<uint8_t>& buffer,
                                                 Duration bound) override;

  // The open handle; null once closed.
  libusb_device_handle* Handle() const { return handle_.load(); }

 private:
  // Gives the handle back to the context, once.
  void CloseHandle();

  const std::shared_ptr<LibusbContext> context_;
  std::atomic<libusb_device_handle*> handle_;  // null once closed
  const DeviceDescription desc_;
};

// The libusb context, its event thread and the devices opened through it.
class LibusbContext final : public UsbContext, public std::enable_shared_from_this<LibusbContext> {
 public:
  // Takes over ctx (from libusb_init) and starts the event thread on it.
  explicit LibusbContext(libusb_context* ctx);
  ~LibusbContext() override EXCLUDES(closeMu_);

  Matching OpenMatchingDevices(const Filter& filter) override EXCLUDES(closeMu_, openMu_);
  Present PresentDevices(const Filter& filter) override EXCLUDES(closeMu_, openMu_);
  [[nodiscard]] common::Result<std::shared_ptr<UsbDevice>> OpenDeviceByIds(
      uint16_t vendor, uint16_t product) override EXCLUDES(closeMu_, openMu_);
  [[nodiscard]] common::Status Close() override EXCLUDES(closeMu_, openMu_);

  // libusb_close of a device's handle, and the device taken off the open list, under the
  // list's lock: a Close of the context sees either both or neither.
  void CloseDeviceHandle(LibusbDevice* device, libusb_device_handle* handle) EXCLUDES(openMu_);

 private:
  // The event thread's loop, until Shutdown.
  void RunEvents();
  // Lists and describes every device and calls take for each one the filter accepts. Returns
  // the last error met: from describing, or what take returned.
  std::optional<common::Error> ForEachMatching(
      const Filter& filter,
      const std::function<std::optional<common::Error>(libusb_device*, DeviceDescription)>& take)
      REQUIRES(closeMu_);
  // Stops the event thread and exits libusb; once.
  void Shutdown() REQUIRES(closeMu_);

  // Set at construction and never changed: the event thread uses it without a lock. It is
  // exited (and must not be used any more) once closed_ is set.
  libusb_context* const ctx_;
  common::Mutex closeMu_;  // Close against Close and against a listing
  bool closed_ GUARDED_BY(closeMu_) = false;
  common::Mutex openMu_ ACQUIRED_AFTER(closeMu_);
  std::set<LibusbDevice*> open_ GUARDED_BY(openMu_);  // opened here and not yet closed
  std::atomic<bool> stop_{false};
  std::thread events_;
};

}  // namespace kcd::usbaccess
