// An open USB device: the primitive operations of the drawer protocol, one operation at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "usbaccess/descriptors.h"

namespace kcd::usbaccess {

// An open device. Shared by the registry, the copies of drawer records and the monitor;
// it stays valid while any holder uses it, even after Close.
//
// Operations on one device run one at a time: a caller holds OperationMutex() for the whole
// of one drawer operation, and Close takes the same lock, so a Close from another thread
// waits for the running operation instead of freeing what it uses. Different devices run in
// parallel. Subclass it for test doubles: the primitive operations below fail with
// "operation not supported" unless overridden.
class UsbDevice {
 public:
  UsbDevice() = default;
  UsbDevice(const UsbDevice&) = delete;
  UsbDevice& operator=(const UsbDevice&) = delete;
  virtual ~UsbDevice() = default;

  // Held by a caller for one whole drawer operation (not re-entrant):
  //   common::MutexLock op(device.OperationMutex());
  common::Mutex& OperationMutex() RETURN_CAPABILITY(opMu_) { return opMu_; }

  // The primitive operations of the drawer protocol, on the open handle. They do not check
  // for Close: callers check IsClosed() under OperationMutex(). Errors are libusb error texts.
  [[nodiscard]] virtual common::Result<int64_t> GetConfiguration();
  [[nodiscard]] virtual common::Status ClaimInterface(int64_t number);
  [[nodiscard]] virtual common::Status ReleaseInterface(int64_t number);
  [[nodiscard]] virtual common::Status SetAltSetting(int64_t interfaceNumber, int64_t alternate);
  // Whether a claim takes an interface from the kernel driver that holds it (and gives it
  // back at the release): on from the open. Off, a claim of an interface a kernel driver holds
  // is refused as busy. The default does nothing.
  [[nodiscard]] virtual common::Status SetKernelDriverDetach(bool detach);

  // One transfer on ep of buffer.size() bytes (OUT: sends buffer; IN: fills it): the bytes
  // moved, or the transfer status text or libusb error text. A transfer that fails after
  // moving some bytes gives only its error (no caller has a use for the count then). Waits at
  // most bound for completion; then cancels, waits for the cancel to land, and fails with
  // "transfer timed out".
  [[nodiscard]] virtual common::Result<int64_t> Transfer(const EndpointDescription& ep,
                                                         std::vector<uint8_t>& buffer,
                                                         Duration bound);

  // Never changed after the device was opened.
  virtual const DeviceDescription& Desc() const = 0;
  // "vid=%s,pid=%s,bus=%d,addr=%d".
  virtual std::string Text() const = 0;
  // Closing twice is harmless.
  [[nodiscard]] virtual common::Status Close() = 0;
  virtual bool IsClosed() const = 0;

 private:
  common::Mutex opMu_;
};

}  // namespace kcd::usbaccess
