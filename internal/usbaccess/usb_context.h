// The USB context: lists and opens devices. Owned by the USB presence monitor.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/error.h"
#include "usbaccess/descriptors.h"
#include "usbaccess/usb_device.h"

namespace kcd::usbaccess {

// The libusb context and its event thread, which completes the transfers of every device
// opened through it. A test double may subclass it.
class UsbContext {
 public:
  UsbContext() = default;
  UsbContext(const UsbContext&) = delete;
  UsbContext& operator=(const UsbContext&) = delete;
  virtual ~UsbContext() = default;

  // libusb_init with default options, then the event thread. On failure the libusb error text.
  [[nodiscard]] static common::Result<std::shared_ptr<UsbContext>> Create();

  using Filter = std::function<bool(const DeviceDescription&)>;
  struct Matching {
    std::vector<std::shared_ptr<UsbDevice>> Devices;  // opened, in list order
    std::optional<common::Error> Err;                 // the last error met, if any
    // Accepted by the filter but not opened for want of permission (also counted in Err).
    std::vector<DeviceDescription> Denied;
  };
  // Describes every listed device and opens those the filter accepts. A device that cannot be
  // described or opened is skipped; its error is kept in Err (the last one wins).
  virtual Matching OpenMatchingDevices(const Filter& filter) = 0;

  struct Present {
    std::vector<DeviceDescription> Devices;  // in list order
    std::optional<common::Error> Err;        // the last error met, if any
    std::vector<DeviceDescription> Denied;   // as in Matching
  };
  // The listed devices that the filter accepts and that can be opened, as OpenMatchingDevices
  // finds them but left closed. A device held open through this context already counts
  // without being opened again (so polling the presence of open drawers touches no device).
  // The default opens and closes every one.
  virtual Present PresentDevices(const Filter& filter);

  // The first listed device with this vendor and product, opened. nullptr with no error when
  // no listed device matched and nothing failed.
  [[nodiscard]] virtual common::Result<std::shared_ptr<UsbDevice>> OpenDeviceByIds(
      uint16_t vendor, uint16_t product) = 0;

  // Closing twice is harmless; refused while devices opened through it are still open.
  [[nodiscard]] virtual common::Status Close() = 0;
};

}  // namespace kcd::usbaccess
