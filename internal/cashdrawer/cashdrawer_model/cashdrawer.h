// A connected cash drawer and its USB protocol: kick it open, read open/closed. Owns the drawer
// record, the steps of its two operations and the drawers' protocols (the private
// drawer_protocol.h: which bytes, apart from the transport that carries them); calls only the
// USB layer (usbaccess), and reads the allowed-drawer record of config.
// Threads: Open and Status on any thread (the drawer line's), one operation at a time per
// device under its OperationMutex(); NewCashDrawer on the USB monitor's thread, which owns the
// context.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "usbaccess/usbaccess.h"

namespace kcd::cashdrawer::model {

// How long one transfer may stay pending before it is cancelled: a drawer that never
// answers must not hold a request (and its device) forever.
inline constexpr usbaccess::Duration kTransferBound = std::chrono::seconds(5);

// Copies share Device with the record they were copied from.
struct CashDrawer {
  std::string VendorId;  // "%04x"
  std::string ProductId;
  std::string Name;                              // from the allowed-drawer entry
  std::string Vidpid;                            // "vendor:product", the registry key
  std::shared_ptr<usbaccess::UsbDevice> Device;  // nullptr when none was found
  // Internal, never shown: the bound of each transfer (tests shorten it).
  usbaccess::Duration TransferBound = kTransferBound;

  // Sends 5E 48 48 to the first OUT endpoint of interface 0: "OK" or an error.
  // Operations on one device run one at a time (usbaccess::UsbDevice::OperationMutex); a
  // Close of the device from another thread waits for the running one, later ones fail with
  // the "after Close" error. Interface 0 is released before it returns, on every path.
  [[nodiscard]] common::Result<std::string> Open() const;
  // Reads the first IN endpoint of interface 0: "open", "closed" or an error.
  [[nodiscard]] common::Result<std::string> Status() const;
};

// Opens the described device again by its identifiers. nullptr exactly when that open failed
// with an error; a record whose Device is nullptr when the device is simply gone.
std::shared_ptr<CashDrawer> NewCashDrawer(usbaccess::UsbContext& ctx,
                                          const usbaccess::DeviceDescription& desc,
                                          const std::string& name);

// Interface 0, alternate setting 0 of the active configuration, claimed for one operation.
struct DefaultInterface {
  const usbaccess::AlternateSetting& Setting;
  std::string Text;  // "%s,config=%d,if=0,alt=0": the device text and the configuration
};

// The steps shared by Open and Status; the caller holds the device's OperationMutex(). Reads
// the active configuration once, finds it in the device's description, claims interface 0
// (and selects alternate setting 0 when the interface has several), runs fn on it and releases
// the interface on every way out. What fails before fn runs has its own text:
//  - "ActiveConfig() called on %s after Close" once the device is closed;
//  - libusb's text when the active configuration cannot be read;
//  - "device %s: configuration id ... not found ..." for a configuration not described
//    (an unconfigured device is in configuration 0);
//  - "failed to select interface #0 alternate setting 0 of config %d of device %s: ..." when
//    the interface is not described, or its claim or its alternate setting is refused.
[[nodiscard]] common::Result<std::string> WithDefaultInterface(
    usbaccess::UsbDevice& device,
    const std::function<common::Result<std::string>(const DefaultInterface&)>& fn)
    REQUIRES(device.OperationMutex());

}  // namespace kcd::cashdrawer::model
