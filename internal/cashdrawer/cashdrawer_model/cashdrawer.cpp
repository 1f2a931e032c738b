#include "cashdrawer/cashdrawer_model/cashdrawer.h"

#include <algorithm>
#include <vector>

#include "cashdrawer/cashdrawer_model/drawer_protocol.h"
#include "common/mutex.h"
#include "common/text.h"

namespace kcd::cashdrawer::model {

using common::Error;
using common::ErrorCode;
using common::Fail;
using common::MutexLock;
using common::Result;
using std::to_string;
using usbaccess::Direction;
using usbaccess::EndpointDescription;
using usbaccess::UsbDevice;

namespace {

// Gives interface 0 back to libusb on every way out of an operation (its result is ignored:
// there is nothing to do about a failure there).
class InterfaceRelease {
 public:
  explicit InterfaceRelease(UsbDevice& device) : device_(device) {}
  InterfaceRelease(const InterfaceRelease&) = delete;
  InterfaceRelease& operator=(const InterfaceRelease&) = delete;
  ~InterfaceRelease() { (void)device_.ReleaseInterface(0); }

 private:
  UsbDevice& device_;
};

const char* DirectionText(Direction direction) { return direction == Direction::In ? "IN" : "OUT"; }

// The endpoint at address, or the "does not have endpoint" error naming the others.
Result<const EndpointDescription*> OpenEndpoint(const DefaultInterface& iface, uint8_t address) {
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
  return Fail(iface.Text + " does not have endpoint with address " + common::HexByte(address) +
                  ". Available endpoints: " + list,
              ErrorCode::NotFound);
}

// A record whose device was not found when it was made.
std::unexpected<Error> NoDevice(const std::string& vidpid) {
  return Fail("cash drawer " + vidpid + " has no open device", ErrorCode::Disconnected);
}

// The first endpoint of the setting in that direction, by address; nullptr when none.
const EndpointDescription* FirstEndpoint(const usbaccess::AlternateSetting& setting,
                                         Direction direction) {
  for (const auto& [addr, ep] : setting.Endpoints) {
    if (ep.Direction == direction) return &ep;
  }
  return nullptr;
}

// One transfer on an endpoint of the claimed interface: the bytes it moved, or its error.
Result<int64_t> TransferOnce(UsbDevice& device, const EndpointDescription& ep,
                             std::vector<uint8_t>& buffer, usbaccess::Duration bound) {
  if (ep.TransferType == usbaccess::TransferType::Isochronous) {
    return Fail(
        "cannot use " + usbaccess::EndpointText(ep) + ": isochronous transfers are not supported",
        ErrorCode::Invalid);
  }
  return device.Transfer(ep, buffer, bound);
}

}  // namespace

Result<std::string> WithDefaultInterface(
    UsbDevice& device, const std::function<Result<std::string>(const DefaultInterface&)>& fn) {
  if (device.IsClosed()) {
    return Fail("ActiveConfig() called on " + device.Text() + " after Close",
                ErrorCode::Disconnected);
  }
  auto number = device.GetConfiguration();
  if (!number) return std::unexpected(number.error());
  auto config = usbaccess::LookupConfig(device.Desc(), *number);
  if (!config) return std::unexpected(Error::Wrap("device " + device.Text(), config.error()));

  // The configuration just read is the active one: it is used as it is, never set.
  const std::string configText = device.Text() + ",config=" + to_string(*number);
  auto selectFailed = [&](const std::string& step, const Error& err) {
    return std::unexpected(
        Error::Wrap("failed to select interface #0 alternate setting 0 of config " +
                        to_string(*number) + " of device " + device.Text(),
                    Error::Wrap(step, err)));
  };
  auto found = usbaccess::LookupSetting(**config, 0, 0);
  if (!found) return selectFailed("descriptor of interface (0, 0) in " + configText, found.error());
  if (common::Status err = device.ClaimInterface(0); !err.Ok()) {
    return selectFailed("failed to claim interface 0 on " + configText, err.Err());
  }
  InterfaceRelease release(device);
  if (found->Interface->AltSettings.size() > 1) {
    if (common::Status err = device.SetAltSetting(0, 0); !err.Ok()) {
      return selectFailed("failed to set alternate config 0 on interface 0 of " + configText,
                          err.Err());
    }
  }
  return fn(DefaultInterface{*found->Setting, configText + ",if=0,alt=0"});
}

// ---- the drawer ----

// Open and Status speak the direct drawer's protocol: the drawer is a USB device of its own.

Result<std::string> CashDrawer::Open() const {
  if (!Device) return NoDevice(Vidpid);
  MutexLock op(Device->OperationMutex());
  return WithDefaultInterface(*Device, [&](const DefaultInterface& iface) -> Result<std::string> {
    const EndpointDescription* out = FirstEndpoint(iface.Setting, Direction::Out);
    if (!out) return Fail("no out endpoint found", ErrorCode::NotFound);
    auto ep = OpenEndpoint(iface, static_cast<uint8_t>(out->Number));
    if (!ep) return std::unexpected(ep.error());

    std::vector<uint8_t> command = DrawerProtocol::Direct().OpenCommand();
    auto sent = TransferOnce(*Device, **ep, command, TransferBound);
    if (!sent) return std::unexpected(sent.error());
    if (*sent == 0) {
      return Fail("could not write data to " + usbaccess::EndpointText(**ep), ErrorCode::Io);
    }
    return std::string("OK");
  });
}

Result<std::string> CashDrawer::Status() const {
  if (!Device) return NoDevice(Vidpid);
  MutexLock op(Device->OperationMutex());
  return WithDefaultInterface(*Device, [&](const DefaultInterface& iface) -> Result<std::string> {
    const EndpointDescription* in = FirstEndpoint(iface.Setting, Direction::In);
    if (!in) return Fail("No IN endpoint found", ErrorCode::NotFound);
    auto ep = OpenEndpoint(iface, static_cast<uint8_t>(0x80 | in->Number));
    if (!ep) return std::unexpected(ep.error());
    if ((*ep)->MaxPacketSize <= 0) {
      return Fail("cannot read status from " + usbaccess::EndpointText(**ep) +
                      ": its maximum packet size is 0",
                  ErrorCode::Invalid);
    }

    std::vector<uint8_t> reply(static_cast<size_t>((*ep)->MaxPacketSize));
    auto read = TransferOnce(*Device, **ep, reply, TransferBound);
    if (!read) return std::unexpected(read.error());
    reply.resize(static_cast<size_t>(std::clamp<int64_t>(*read, 0, std::ssize(reply))));
    return DrawerProtocol::Direct().DecodeStatus(reply, Vidpid);
  });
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
