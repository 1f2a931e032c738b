// A connected cash drawer and its USB protocol: kick it open, read open/closed.
#pragma once

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "usbaccess/usbaccess.h"

namespace kcd::cashdrawer::model {

// How long one transfer may stay pending before it is cancelled: a drawer that never
// answers must not hold a request (and its device) forever.
inline constexpr usbaccess::Duration kTransferBound = std::chrono::seconds(5);

// Copies share Device and Mu with the record they were copied from.
struct CashDrawer {
  std::string VendorId;  // "%04x"
  std::string ProductId;
  std::string Name;                              // from the allowed-drawer entry
  std::string Vidpid;                            // "vendor:product", the registry key
  std::shared_ptr<usbaccess::UsbDevice> Device;  // nullptr when none was found
  std::shared_ptr<common::Mutex> Mu = std::make_shared<common::Mutex>();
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

// ---- The claims behind Open and Status. Callers hold the device's OperationMutex(). ----

class ClaimedInterface;

// A claim on one configuration of an open device. Shared between the claim's holder and the
// interfaces claimed through it. While the device records it (ClaimConfig), the device
// refuses Close.
class ClaimedConfig : public std::enable_shared_from_this<ClaimedConfig> {
 public:
  ClaimedConfig(usbaccess::ConfigDescription config, std::shared_ptr<usbaccess::UsbDevice> device);

  // "%s,config=%d": the device text and the configuration's number.
  const std::string& Text() const { return text_; }

  // Claims interface number (with that alternate setting) through this claim.
  [[nodiscard]] common::Result<ClaimedInterface> ClaimInterface(int64_t number, int64_t alternate)
      EXCLUDES(mu_);
  // Nothing when already released; refused while interfaces claimed through it are open;
  // otherwise the device records no claim any more (whichever it recorded). No libusb call.
  [[nodiscard]] common::Status Release() EXCLUDES(mu_);

 private:
  friend class ClaimedInterface;
  // The interface's release, seen by this claim.
  void ForgetInterface(int64_t number) EXCLUDES(mu_);

  const usbaccess::ConfigDescription config_;
  const std::string text_;
  common::Mutex mu_;
  std::shared_ptr<usbaccess::UsbDevice> device_ GUARDED_BY(mu_);  // null once released
  std::set<int64_t> interfaces_ GUARDED_BY(mu_);
};

// A claimed interface. Release gives it back to libusb (its result is ignored).
class ClaimedInterface {
 public:
  usbaccess::AlternateSetting Setting;

  ClaimedInterface(usbaccess::AlternateSetting setting, std::shared_ptr<ClaimedConfig> claim,
                   std::shared_ptr<usbaccess::UsbDevice> device);
  // "%s,if=%d,alt=%d": the claim text, the setting's number and alternate.
  std::string Text() const;
  void Release();

 private:
  std::shared_ptr<ClaimedConfig> claim_;  // null once released
  std::shared_ptr<usbaccess::UsbDevice> device_;
  std::string claimText_;
};

// The configuration the device is in; "ActiveConfig() called on %s after Close" once closed.
[[nodiscard]] common::Result<int64_t> ActiveConfigNumber(usbaccess::UsbDevice& device);
// Makes configuration number the active one (only when another is) and records the claim on
// the device.
[[nodiscard]] common::Result<std::shared_ptr<ClaimedConfig>> ClaimConfig(
    const std::shared_ptr<usbaccess::UsbDevice>& device, int64_t number);

// Interface 0, alternate setting 0 of the active configuration. Its configuration claim lives
// with the interface and is not recorded on the device, so the device can be closed once the
// interface is released.
[[nodiscard]] common::Result<ClaimedInterface> ClaimDefaultInterface(
    const std::shared_ptr<usbaccess::UsbDevice>& device);
// Claims interface 0 of the active configuration; afterwards the device records no claimed
// configuration, so it can be closed once the interface is released.
[[nodiscard]] common::Result<ClaimedInterface> GetUsbInterface(const CashDrawer& drawer);

// One transfer on an endpoint of the claimed interface; its count and error.
[[nodiscard]] usbaccess::UsbDevice::TransferResult TransferOnce(
    usbaccess::UsbDevice& device, const usbaccess::EndpointDescription& ep,
    std::vector<uint8_t>& buffer, usbaccess::Duration bound);

}  // namespace kcd::cashdrawer::model
