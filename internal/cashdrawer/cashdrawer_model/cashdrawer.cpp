#include "cashdrawer/cashdrawer_model/cashdrawer.h"

#include <algorithm>
#include <vector>

#include "common/text.h"

namespace kcd::cashdrawer::model {

using common::Error;
using common::Fail;
using common::MutexLock;
using common::Result;
using common::Status;
using std::to_string;
using usbaccess::Direction;
using usbaccess::EndpointDescription;
using usbaccess::UsbDevice;

namespace {

// Releases the interface on every way out of an operation.
class InterfaceGuard {
 public:
  explicit InterfaceGuard(ClaimedInterface& iface) : iface_(iface) {}
  InterfaceGuard(const InterfaceGuard&) = delete;
  InterfaceGuard& operator=(const InterfaceGuard&) = delete;
  ~InterfaceGuard() { iface_.Release(); }

 private:
  ClaimedInterface& iface_;
};

const char* DirectionText(Direction direction) { return direction == Direction::In ? "IN" : "OUT"; }

// The endpoint at address, or the "does not have endpoint" error naming the others.
Result<const EndpointDescription*> OpenEndpoint(const ClaimedInterface& iface, uint8_t address) {
  const auto& eps = iface.Setting.Endpoints;
  auto it = eps.find(address);
  if (it != eps.end()) return &it->second;
  std::vector<std::string> names;
  for (const auto& [addr, ep] : eps) {
    names.push_back(common::HexByte(addr) + "(" + to_string(ep.Number) + "," +
                    DirectionText(ep.Direction) + ")");
  }
  std::sort(names.begin(), names.end());
  std::string list = "[";
  for (size_t i = 0; i < names.size(); ++i) list += (i ? " " : "") + names[i];
  list += "]";
  return Fail(iface.Text() + " does not have endpoint with address " + common::HexByte(address) +
              ". Available endpoints: " + list);
}

// The first endpoint of the setting in that direction, by address; nullptr when none.
const EndpointDescription* FirstEndpoint(const usbaccess::AlternateSetting& setting,
                                         Direction direction) {
  for (const auto& [addr, ep] : setting.Endpoints) {
    if (ep.Direction == direction) return &ep;
  }
  return nullptr;
}

// Configuration number as the device describes it, made the active one (switched only when
// another is active): the steps and texts of a configuration claim, without its record.
Result<const usbaccess::ConfigDescription*> ActivateConfig(UsbDevice& device, int64_t number) {
  if (device.IsClosed()) {
    return Fail("Config(" + to_string(number) + ") called on " + device.Text() + " after Close");
  }
  auto config = usbaccess::LookupConfig(device.Desc(), number);
  if (!config) return std::unexpected(Error::Wrap("device " + device.Text(), config.error()));
  auto active = device.GetConfiguration();
  if (!active) {
    return std::unexpected(Error::Wrap(
        "failed to query active config of the device " + device.Text(), active.error()));
  }
  if (*active != number) {
    if (Status err = device.SetConfiguration(number); !err.Ok()) {
      return std::unexpected(Error::Wrap(
          "failed to set active config " + to_string(number) + " for the device " + device.Text(),
          err.Err()));
    }
  }
  return *config;
}

}  // namespace

// ---- claims ----

ClaimedConfig::ClaimedConfig(usbaccess::ConfigDescription config, std::shared_ptr<UsbDevice> device)
    : config_(std::move(config)),
      text_(device->Text() + ",config=" + to_string(config_.Number)),
      device_(std::move(device)) {}

Result<ClaimedInterface> ClaimedConfig::ClaimInterface(int64_t number, int64_t alternate) {
  auto found = usbaccess::LookupSetting(config_, number, alternate);
  if (!found) {
    return std::unexpected(Error::Wrap("descriptor of interface (" + to_string(number) + ", " +
                                           to_string(alternate) + ") in " + text_,
                                       found.error()));
  }
  MutexLock lock(mu_);
  if (!device_) {
    return Fail("interface " + to_string(number) + " on " + text_ + " is already released");
  }
  if (interfaces_.contains(number)) {
    return Fail("interface " + to_string(number) + " on " + text_ + " is already claimed");
  }
  if (Status err = device_->ClaimInterface(number); !err.Ok()) {
    return std::unexpected(
        Error::Wrap("failed to claim interface " + to_string(number) + " on " + text_, err.Err()));
  }
  if (found->Interface->AltSettings.size() > 1) {
    if (Status err = device_->SetAltSetting(number, alternate); !err.Ok()) {
      // The alternate setting's failure is the one to report.
      (void)device_->ReleaseInterface(number);
      return std::unexpected(Error::Wrap("failed to set alternate config " + to_string(alternate) +
                                             " on interface " + to_string(number) + " of " + text_,
                                         err.Err()));
    }
  }
  interfaces_.insert(number);
  return ClaimedInterface(*found->Setting, shared_from_this(), device_);
}

Status ClaimedConfig::Release() {
  MutexLock lock(mu_);
  if (!device_) return {};
  if (!interfaces_.empty()) {
    return Error("failed to release " + text_ + ", interfaces " +
                 usbaccess::ListText(std::vector<int64_t>(interfaces_.begin(), interfaces_.end())) +
                 " are still open");
  }
  device_->ClearClaim();
  device_.reset();
  return {};
}

void ClaimedConfig::ForgetInterface(int64_t number) {
  MutexLock lock(mu_);
  interfaces_.erase(number);
}

ClaimedInterface::ClaimedInterface(usbaccess::AlternateSetting setting,
                                   std::shared_ptr<ClaimedConfig> claim,
                                   std::shared_ptr<UsbDevice> device)
    : Setting(std::move(setting)),
      claim_(std::move(claim)),
      device_(std::move(device)),
      claimText_(claim_->Text()) {}

std::string ClaimedInterface::Text() const {
  return claimText_ + ",if=" + to_string(Setting.Number) + ",alt=" + to_string(Setting.Alternate);
}

void ClaimedInterface::Release() {
  if (!claim_) return;
  (void)device_->ReleaseInterface(Setting.Number);  // nothing to do about a failure here
  claim_->ForgetInterface(Setting.Number);
  claim_.reset();
}

// ---- device operations ----

Result<int64_t> ActiveConfigNumber(UsbDevice& device) {
  if (device.IsClosed()) {
    return Fail("ActiveConfig() called on " + device.Text() + " after Close");
  }
  return device.GetConfiguration();
}

Result<std::shared_ptr<ClaimedConfig>> ClaimConfig(const std::shared_ptr<UsbDevice>& device,
                                                   int64_t number) {
  auto config = ActivateConfig(*device, number);
  if (!config) return std::unexpected(config.error());
  device->RecordClaim(number);
  return std::make_shared<ClaimedConfig>(**config, device);
}

Result<ClaimedInterface> ClaimDefaultInterface(const std::shared_ptr<UsbDevice>& device) {
  auto number = ActiveConfigNumber(*device);
  if (!number) {
    return std::unexpected(Error::Wrap(
        "failed to get active config number of device " + device->Text(), number.error()));
  }
  auto config = ActivateConfig(*device, *number);
  if (!config) {
    return std::unexpected(
        Error::Wrap("failed to claim config " + to_string(*number) + " of device " + device->Text(),
                    config.error()));
  }
  auto claim = std::make_shared<ClaimedConfig>(**config, device);
  auto iface = claim->ClaimInterface(0, 0);
  if (!iface) {
    return std::unexpected(
        Error::Wrap("failed to select interface #0 alternate setting 0 of config " +
                        to_string(*number) + " of device " + device->Text(),
                    iface.error()));
  }
  return iface;
}

Result<ClaimedInterface> GetUsbInterface(const CashDrawer& drawer) {
  UsbDevice& device = *drawer.Device;
  // The active configuration is read and made active once before the claim, so that what
  // fails there is reported in its own words; the claim then does the same steps again and
  // wraps what fails in between (a drawer pulled meanwhile).
  auto number = ActiveConfigNumber(device);
  if (!number) return std::unexpected(number.error());
  if (auto config = ActivateConfig(device, *number); !config) {
    return std::unexpected(config.error());
  }
  return ClaimDefaultInterface(drawer.Device);
}

UsbDevice::TransferResult TransferOnce(UsbDevice& device, const EndpointDescription& ep,
                                       std::vector<uint8_t>& buffer, usbaccess::Duration bound) {
  if (ep.TransferType == usbaccess::TransferType::Isochronous) {
    return {0, Error("cannot use " + usbaccess::EndpointText(ep) +
                     ": isochronous transfers are not supported")};
  }
  return device.Transfer(ep, buffer, bound);
}

// ---- the drawer ----

Result<std::string> CashDrawer::Open() const {
  if (!Device) return Fail("cash drawer " + Vidpid + " has no open device");
  MutexLock op(Device->OperationMutex());
  auto iface = GetUsbInterface(*this);
  if (!iface) return std::unexpected(iface.error());
  InterfaceGuard guard(*iface);

  const EndpointDescription* out = FirstEndpoint(iface->Setting, Direction::Out);
  if (!out) return Fail("no out endpoint found");
  auto ep = OpenEndpoint(*iface, static_cast<uint8_t>(out->Number));
  if (!ep) return std::unexpected(ep.error());

  std::vector<uint8_t> command = {0x5E, 0x48, 0x48};
  auto r = TransferOnce(*Device, **ep, command, TransferBound);
  if (r.Err) return std::unexpected(*r.Err);
  if (r.Count == 0) return Fail("could not write data to " + usbaccess::EndpointText(**ep));
  return std::string("OK");
}

Result<std::string> CashDrawer::Status() const {
  if (!Device) return Fail("cash drawer " + Vidpid + " has no open device");
  MutexLock op(Device->OperationMutex());
  auto iface = GetUsbInterface(*this);
  if (!iface) return std::unexpected(iface.error());
  InterfaceGuard guard(*iface);

  const EndpointDescription* in = FirstEndpoint(iface->Setting, Direction::In);
  if (!in) return Fail("No IN endpoint found");
  auto ep = OpenEndpoint(*iface, static_cast<uint8_t>(0x80 | in->Number));
  if (!ep) return std::unexpected(ep.error());
  if ((*ep)->MaxPacketSize <= 0) {
    return Fail("cannot read status from " + usbaccess::EndpointText(**ep) +
                ": its maximum packet size is 0");
  }

  std::vector<uint8_t> reply(static_cast<size_t>((*ep)->MaxPacketSize));
  auto r = TransferOnce(*Device, **ep, reply, TransferBound);
  if (r.Err) return std::unexpected(*r.Err);
  if (r.Count == 0) return Fail("[cashdrawer status] could not read status from " + Vidpid);
  switch (reply[0]) {
    case 0x00:
      return std::string("closed");
    case 0x80:
      return std::string("open");
  }
  return Fail("unknown status byte: " + to_string(reply[0]) + " from cash drawer " + Vidpid);
}

std::shared_ptr<CashDrawer> NewCashDrawer(usbaccess::UsbContext& ctx,
                                          const usbaccess::DeviceDescription& desc,
                                          const std::string& name) {
  std::string vidpid = usbaccess::Vidpid(desc);
  auto device = ctx.OpenDeviceByIds(desc.Vendor, desc.Product);
  if (!device) return nullptr;
  auto drawer = std::make_shared<CashDrawer>();
  drawer->VendorId = usbaccess::IdText(desc.Vendor);
  drawer->ProductId = usbaccess::IdText(desc.Product);
  drawer->Name = name;
  drawer->Vidpid = vidpid;
  drawer->Device = *device;
  return drawer;
}

}  // namespace kcd::cashdrawer::model
