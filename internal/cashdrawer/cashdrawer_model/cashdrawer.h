// A connected cash drawer and its USB protocol: kick it open, read open/closed.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "common/error.h"
#include "usbaccess/usbaccess.h"

namespace kcd::cashdrawer::cashdrawer_model {

// Copies share Device and Mu with the record they were copied from.
struct CashDrawer {
  std::string VendorId;  // "%04x"
  std::string ProductId;
  std::string Name;      // from the allowed-drawer entry
  std::string Vidpid;    // "vendor:product", the registry key
  std::shared_ptr<usbaccess::UsbDevice> Device;  // nullptr when none was found
  std::shared_ptr<std::mutex> Mu = std::make_shared<std::mutex>();

  // Sends 5E 48 48 to the first OUT endpoint of interface 0: "OK" or an error.
  common::Result<std::string> Open() const;
  // Reads the first IN endpoint of interface 0: "open", "closed" or an error.
  common::Result<std::string> Status() const;
};

// Opens the described device again by its identifiers. nullptr exactly when that open failed
// with an error; a record whose Device is nullptr when the device is simply gone.
std::shared_ptr<CashDrawer> NewCashDrawer(usbaccess::UsbContext& ctx,
                                          const usbaccess::DeviceDescription& desc,
                                          const std::string& name);

}  // namespace kcd::cashdrawer::cashdrawer_model
