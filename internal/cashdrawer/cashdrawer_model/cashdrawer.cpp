#include "cashdrawer/cashdrawer_model/cashdrawer.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "cashdrawer/cashdrawer_model/drawer_protocol.h"
#include "common/mutex.h"
#include "common/text.h"
#include "config/config.h"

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

// The first endpoint of the setting in that direction (and of that type, when given), by
// address; nullptr when none.
const EndpointDescription* FirstEndpoint(
    const usbaccess::AlternateSetting& setting, Direction direction,
    std::optional<usbaccess::TransferType> type = std::nullopt) {
  for (const auto& [addr, ep] : setting.Endpoints) {
    if (ep.Direction == direction && (!type || ep.TransferType == *type)) return &ep;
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

// The endpoint a command goes to: the first OUT endpoint of interface 0 (for a printer, the
// first bulk one).
Result<const EndpointDescription*> CommandEndpoint(
    const DefaultInterface& iface, std::optional<usbaccess::TransferType> type = std::nullopt) {
  const EndpointDescription* out = FirstEndpoint(iface.Setting, Direction::Out, type);
  if (!out) return Fail("no out endpoint found", ErrorCode::NotFound);
  return OpenEndpoint(iface, static_cast<uint8_t>(out->Number));
}

// Sends bytes in one transfer; an error when nothing was taken.
common::Status SendCommand(UsbDevice& device, const EndpointDescription& ep,
                           std::vector<uint8_t> bytes, usbaccess::Duration bound) {
  auto sent = TransferOnce(device, ep, bytes, bound);
  if (!sent) return sent.error();
  if (*sent == 0) {
    return Error("could not write data to " + usbaccess::EndpointText(ep), ErrorCode::Io);
  }
  return {};
}

// The endpoint the status is read from: the first IN endpoint of interface 0.
Result<const EndpointDescription*> StatusEndpoint(const DefaultInterface& iface) {
  const EndpointDescription* in = FirstEndpoint(iface.Setting, Direction::In);
  if (!in) return Fail("No IN endpoint found", ErrorCode::NotFound);
  auto ep = OpenEndpoint(iface, static_cast<uint8_t>(0x80 | in->Number));
  if (!ep) return ep;
  if ((*ep)->MaxPacketSize <= 0) {
    return Fail("cannot read status from " + usbaccess::EndpointText(**ep) +
                    ": its maximum packet size is 0",
                ErrorCode::Invalid);
  }
  return ep;
}

// Claims interface 0; a busy answer is tried again every kClaimRetryEvery while bound lasts.
common::Status ClaimInterface0(UsbDevice& device, usbaccess::Duration bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (true) {
    common::Status claimed = device.ClaimInterface(0);
    if (claimed.Ok() || claimed.Code() != ErrorCode::Busy ||
        std::chrono::steady_clock::now() + kClaimRetryEvery > deadline) {
      return claimed;
    }
    std::this_thread::sleep_for(kClaimRetryEvery);
  }
}

}  // namespace

Result<std::string> WithDefaultInterface(
    UsbDevice& device, const std::function<Result<std::string>(const DefaultInterface&)>& fn,
    usbaccess::Duration busyRetryBound) {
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
  if (common::Status err = ClaimInterface0(device, busyRetryBound); !err.Ok()) {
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

namespace {

using Clock = std::chrono::steady_clock;

// How a drawer is reached. A direct drawer is a USB device of its own: its command goes to the
// first OUT endpoint of interface 0, and a busy claim fails at once. A printer's drawer hangs
// on the drawer port of a receipt printer, reached through the printer: through the device
// node of the kernel's printer driver while that holds the printer's interface (the driver is
// never detached: a program printing through the node would lose it in the middle of a job),
// else over the printer's bulk pipes with interface 0 claimed in libusb. The print system may
// hold the printer for a while, so a busy node or claim is tried again.
struct Route {
  DrawerProtocol Protocol;
  std::optional<usbaccess::TransferType> OutType;
  Clock::time_point BusyUntil;  // when a busy printer stops being tried again
};

Route RouteOf(const CashDrawer& drawer, std::optional<Clock::time_point> busyUntil) {
  const auto now = Clock::now();
  if (!drawer.Printer) return Route{DrawerProtocol::Direct(), std::nullopt, now};
  const auto bound = now + drawer.TransferBound;
  return Route{*drawer.Printer, usbaccess::TransferType::Bulk,
               busyUntil ? std::min(*busyUntil, bound) : bound};
}

usbaccess::Duration Left(Clock::time_point until) {
  return std::max<usbaccess::Duration>(
      usbaccess::Duration::zero(),
      std::chrono::duration_cast<usbaccess::Duration>(until - Clock::now()));
}

// The node of the printer's interface 0 while the kernel's printer driver holds it.
std::optional<std::string> PrinterNodeFor(UsbDevice& device, const usbaccess::SystemRoots& roots) {
  if (device.IsClosed()) return std::nullopt;
  auto number = device.GetConfiguration();
  if (!number) return std::nullopt;
  return usbaccess::PrinterNodeOf(device.Desc(), *number, 0, roots);
}

// Opens the node; a busy answer is tried again every kClaimRetryEvery until busyUntil.
Result<usbaccess::PrinterNode> OpenNode(const std::string& path, Clock::time_point busyUntil) {
  while (true) {
    auto node = usbaccess::PrinterNode::Open(path);
    if (node || node.error().Code() != ErrorCode::Busy ||
        Clock::now() + kClaimRetryEvery > busyUntil) {
      return node;
    }
    std::this_thread::sleep_for(kClaimRetryEvery);
  }
}

// Interface 0, alternate setting 0 of the active configuration as described, not claimed.
Result<DefaultInterface> DescribedInterface(UsbDevice& device) {
  auto number = device.GetConfiguration();
  if (!number) return std::unexpected(number.error());
  auto config = usbaccess::LookupConfig(device.Desc(), *number);
  if (!config) return std::unexpected(Error::Wrap("device " + device.Text(), config.error()));
  auto found = usbaccess::LookupSetting(**config, 0, 0);
  if (!found) return std::unexpected(found.error());
  return DefaultInterface{*found->Setting,
                          device.Text() + ",config=" + to_string(*number) + ",if=0,alt=0"};
}

// Drops what the printer's IN endpoint holds before a status request: a reply that came after
// its read timed out, or status blocks the printer sends on its own, would otherwise be read
// as the answer to this request.
void DrainIn(UsbDevice& device, const EndpointDescription& in) {
  for (int round = 0; round < kDrainRounds; ++round) {
    std::vector<uint8_t> stale(static_cast<size_t>(in.MaxPacketSize));
    auto got = TransferOnce(device, in, stale, kDrainQuiet);
    if (!got || *got == 0) return;
  }
}

// A printer at an address gets one bound for the whole operation: the request's deadline,
// else TransferBound from now.
Clock::time_point LinkDeadline(const CashDrawer& drawer,
                               std::optional<Clock::time_point> busyUntil) {
  const auto now = Clock::now();
  const auto bound = now + drawer.TransferBound;
  return busyUntil && *busyUntil > now ? std::min(*busyUntil, bound) : bound;
}

// A link's error with the drawer named in front.
std::unexpected<Error> LinkFailure(const CashDrawer& drawer, const Error& error) {
  return std::unexpected(Error::Wrap(drawer.Label(), error));
}

Result<std::string> LinkOpen(const CashDrawer& drawer, std::optional<Clock::time_point> busyUntil) {
  auto sent = drawer.Link->Exchange(drawer.Printer->OpenCommand(), nullptr,
                                    LinkDeadline(drawer, busyUntil));
  if (!sent) return LinkFailure(drawer, sent.error());
  return std::string("OK");
}

Result<std::string> LinkStatus(const CashDrawer& drawer,
                               std::optional<Clock::time_point> busyUntil) {
  const DrawerProtocol& protocol = *drawer.Printer;
  auto whole = [&protocol](std::span<const uint8_t> soFar) {
    return protocol.FindStatusReply(soFar).has_value();
  };
  auto reply =
      drawer.Link->Exchange(protocol.StatusRequest(), whole, LinkDeadline(drawer, busyUntil));
  if (!reply) {
    if (reply.error().Code() == ErrorCode::TimedOut && reply.error().Message() == "no reply")
      return LinkFailure(drawer, Error("no status reply", ErrorCode::TimedOut));
    return LinkFailure(drawer, reply.error());
  }
  const auto at = protocol.FindStatusReply(*reply);
  if (!at) return LinkFailure(drawer, Error("no status reply", ErrorCode::TimedOut));
  return protocol.DecodeStatus(std::span<const uint8_t>(*reply).subspan(*at), drawer.Id);
}

}  // namespace

std::string CashDrawer::Label() const {
  if (Link) return "cash drawer " + Id + " (" + Link->Where() + ")";
  return "cash drawer " + (Vidpid.empty() ? Id : Vidpid);
}

Result<std::string> CashDrawer::Open(std::optional<Clock::time_point> busyUntil) const {
  if (Link && Printer) return LinkOpen(*this, busyUntil);
  if (!Device) return NoDevice(Vidpid);
  MutexLock op(Device->OperationMutex());
  const Route route = RouteOf(*this, busyUntil);
  if (Printer) {
    if (auto path = PrinterNodeFor(*Device, Roots)) {
      auto node = OpenNode(*path, route.BusyUntil);
      if (!node) return std::unexpected(node.error());
      common::Status sent = node->Write(route.Protocol.OpenCommand(), Clock::now() + TransferBound);
      if (!sent.Ok()) return std::unexpected(sent.Err());
      return std::string("OK");
    }
    if (common::Status kept = Device->SetKernelDriverDetach(false); !kept.Ok())
      return std::unexpected(kept.Err());
  }
  return WithDefaultInterface(
      *Device,
      [&](const DefaultInterface& iface) -> Result<std::string> {
        auto ep = CommandEndpoint(iface, route.OutType);
        if (!ep) return std::unexpected(ep.error());
        common::Status sent =
            SendCommand(*Device, **ep, route.Protocol.OpenCommand(), TransferBound);
        if (!sent.Ok()) return std::unexpected(sent.Err());
        return std::string("OK");
      },
      Left(route.BusyUntil));
}

Result<std::string> CashDrawer::Status(std::optional<Clock::time_point> busyUntil) const {
  if (Link && Printer) return LinkStatus(*this, busyUntil);
  if (!Device) return NoDevice(Vidpid);
  MutexLock op(Device->OperationMutex());
  const Route route = RouteOf(*this, busyUntil);
  if (Printer) {
    if (auto path = PrinterNodeFor(*Device, Roots)) {
      auto iface = DescribedInterface(*Device);
      if (!iface) return std::unexpected(iface.error());
      auto in = StatusEndpoint(*iface);  // a printer without one cannot answer
      if (!in) return std::unexpected(in.error());
      auto node = OpenNode(*path, route.BusyUntil);
      if (!node) return std::unexpected(node.error());
      node->Drain(kDrainQuiet, kDrainRounds);
      common::Status asked =
          node->Write(route.Protocol.StatusRequest(), Clock::now() + TransferBound);
      if (!asked.Ok()) return std::unexpected(asked.Err());
      auto reply =
          node->Read(static_cast<size_t>((*in)->MaxPacketSize), Clock::now() + TransferBound);
      if (!reply) return std::unexpected(reply.error());
      return route.Protocol.DecodeStatus(*reply, Vidpid);
    }
    if (common::Status kept = Device->SetKernelDriverDetach(false); !kept.Ok())
      return std::unexpected(kept.Err());
  }
  return WithDefaultInterface(
      *Device,
      [&](const DefaultInterface& iface) -> Result<std::string> {
        auto in = StatusEndpoint(iface);  // found before anything is asked
        if (!in) return std::unexpected(in.error());
        if (!route.Protocol.StatusRequest().empty()) {
          auto out = CommandEndpoint(iface, route.OutType);
          if (!out) return std::unexpected(out.error());
          DrainIn(*Device, **in);
          common::Status asked =
              SendCommand(*Device, **out, route.Protocol.StatusRequest(), TransferBound);
          if (!asked.Ok()) return std::unexpected(asked.Err());
        }
        std::vector<uint8_t> reply(static_cast<size_t>((*in)->MaxPacketSize));
        auto read = TransferOnce(*Device, **in, reply, TransferBound);
        if (!read) return std::unexpected(read.error());
        reply.resize(static_cast<size_t>(std::clamp<int64_t>(*read, 0, std::ssize(reply))));
        return route.Protocol.DecodeStatus(reply, Vidpid);
      },
      Left(route.BusyUntil));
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
  drawer->Id = vidpid;
  drawer->Vidpid = vidpid;
  drawer->Device = *device;
  return drawer;
}

std::shared_ptr<CashDrawer> NewCashDrawer(usbaccess::UsbContext& ctx,
                                          const usbaccess::DeviceDescription& desc,
                                          const config::CashDrawer& allowed) {
  auto drawer = NewCashDrawer(ctx, desc, allowed.Name);
  if (drawer && allowed.EffectiveProtocol() == config::DrawerProtocol::EscPos) {
    drawer->Printer = std::make_shared<const DrawerProtocol>(ProtocolFor(allowed));
  }
  return drawer;
}

std::shared_ptr<CashDrawer> NewPrinterDrawer(const config::PrinterDrawer& entry,
                                             std::shared_ptr<const PrinterLink> link) {
  auto drawer = std::make_shared<CashDrawer>();
  drawer->Id = entry.Id;
  drawer->Name = entry.EffectiveName();
  drawer->Printer = std::make_shared<const DrawerProtocol>(ProtocolFor(entry));
  drawer->Link = std::move(link);
  drawer->MinReadGap = kPrinterReadGap;
  drawer->ShowsUnreachable = true;
  return drawer;
}

}  // namespace kcd::cashdrawer::model
