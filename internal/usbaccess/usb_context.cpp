/*
 * Lists USB devices through libusb, turns their raw descriptors into plain records and opens those
 * a filter accepts, while a background thread handles libusb's events. Both listings go through
 * ForEachMatching, which describes each device and hands the accepted ones to a callback. closeMu_
 * is held for a whole listing or close, and openMu_, taken inside it, guards the set of open
 * devices. That set must be empty before Close shuts libusb down, and devices leave it through
 * CloseDeviceHandle.
 */
#include "usbaccess/usb_context.h"

#include <set>
#include <utility>

#include "common/stdlog.h"
#include "usbaccess/libusb_impl.h"
#include "usbaccess/usb_error.h"

namespace kcd::usbaccess {

using common::Error;
using common::MutexLock;
using common::Result;
using common::Status;

namespace {

// bmAttributes of a configuration descriptor.
constexpr uint8_t kSelfPowered = 0x40;
constexpr uint8_t kRemoteWakeup = 0x20;
// Port numbers of a device's path: USB allows at most 7 tiers below the root.
constexpr int kMaxPathLength = 8;

struct ConfigDescriptorDeleter {
  void operator()(libusb_config_descriptor* c) const { libusb_free_config_descriptor(c); }
};
using ConfigDescriptorPtr = std::unique_ptr<libusb_config_descriptor, ConfigDescriptorDeleter>;

// Frees a device list and drops the references it holds.
struct DeviceListDeleter {
  void operator()(libusb_device** list) const { libusb_free_device_list(list, 1); }
};
using DeviceListPtr = std::unique_ptr<libusb_device*, DeviceListDeleter>;

// dev must already carry Speed and Spec, since the power and the poll intervals depend on them: a
// raw MaxPower of 50 means 400 mA at super speed and 100 mA at high speed.
ConfigDescription DescribeConfig(const libusb_config_descriptor& c, const DeviceDescription& dev) {
  ConfigDescription config;
  config.Number = c.bConfigurationValue;
  config.SelfPowered = (c.bmAttributes & kSelfPowered) != 0;
  config.RemoteWakeup = (c.bmAttributes & kRemoteWakeup) != 0;
  config.MaxPower = MaxPowerMilliamperes(c.MaxPower, dev.Speed);
  config.iConfiguration = c.iConfiguration;
  // Shared by all interface entries of the configuration, so a setting repeated under another
  // entry is caught too.
  std::set<std::pair<int, int>> seen;
  for (int i = 0; i < c.bNumInterfaces; ++i) {
    const libusb_interface& entry = c.interface[i];
    InterfaceDescription iface;
    for (int a = 0; a < entry.num_altsetting; ++a) {
      const libusb_interface_descriptor& d = entry.altsetting[a];
      if (!seen.insert({d.bInterfaceNumber, d.bAlternateSetting}).second) {
        common::LogStd("bus " + std::to_string(dev.Bus) + " address " +
                       std::to_string(dev.Address) + " config " + std::to_string(config.Number) +
                       ": interface " + std::to_string(d.bInterfaceNumber) + " alternate setting " +
                       std::to_string(d.bAlternateSetting) +
                       " is described more than once; only the first entry is used");
        continue;
      }
      AlternateSetting s;
      s.Number = d.bInterfaceNumber;
      s.Alternate = d.bAlternateSetting;
      s.Class = d.bInterfaceClass;
      s.SubClass = d.bInterfaceSubClass;
      s.Protocol = d.bInterfaceProtocol;
      s.iInterface = d.iInterface;
      for (int e = 0; e < d.bNumEndpoints; ++e) {
        const libusb_endpoint_descriptor& ed = d.endpoint[e];
        // A repeated endpoint address overwrites the earlier one, so here the last entry wins,
        // unlike the settings above.
        s.Endpoints[ed.bEndpointAddress] =
            DescribeEndpoint(ed.bEndpointAddress, ed.bmAttributes, ed.wMaxPacketSize, ed.bInterval,
                             dev.Spec, dev.Speed);
      }
      if (iface.AltSettings.empty()) iface.Number = s.Number;
      iface.AltSettings.push_back(std::move(s));
    }
    // An entry with no settings left (none, or only repeats) has no number to go by: dropped.
    if (!iface.AltSettings.empty()) config.Interfaces.push_back(std::move(iface));
  }
  return config;
}

// All or nothing: one unreadable configuration descriptor fails the whole device, and
// ForEachMatching then skips it.
Result<DeviceDescription> DescribeDevice(libusb_device* device) {
  libusb_device_descriptor dd;
  if (int r = libusb_get_device_descriptor(device, &dd); r < 0) {
    return std::unexpected(LibusbError(r));
  }
  DeviceDescription desc;
  uint8_t ports[kMaxPathLength];
  int n = libusb_get_port_numbers(device, ports, sizeof ports);
  // Ports {1, 4} give Path [1, 4] and Port 4, the port nearest the device. With no ports or an
  // error, Path stays empty and Port 0; the device is still described.
  if (n > 0) {
    desc.Path = std::vector<int64_t>(ports, ports + n);
    desc.Port = ports[n - 1];
  }
  desc.Bus = libusb_get_bus_number(device);
  desc.Address = libusb_get_device_address(device);
  desc.Speed = SpeedFromCode(libusb_get_device_speed(device));
  desc.Spec = dd.bcdUSB;
  desc.Device = dd.bcdDevice;
  desc.Vendor = dd.idVendor;
  desc.Product = dd.idProduct;
  desc.Class = dd.bDeviceClass;
  desc.SubClass = dd.bDeviceSubClass;
  desc.Protocol = dd.bDeviceProtocol;
  desc.MaxControlPacketSize = dd.bMaxPacketSize0;
  desc.iManufacturer = dd.iManufacturer;
  desc.iProduct = dd.iProduct;
  desc.iSerialNumber = dd.iSerialNumber;
  for (uint8_t i = 0; i < dd.bNumConfigurations; ++i) {
    libusb_config_descriptor* raw = nullptr;
    // i is an index from 0, not the configuration's own number, which becomes the map key below.
    if (int r = libusb_get_config_descriptor(device, i, &raw); r < 0) {
      return std::unexpected(LibusbError(r));
    }
    ConfigDescriptorPtr c(raw);
    ConfigDescription config = DescribeConfig(*c, desc);
    desc.Configs.insert_or_assign(config.Number, std::move(config));
  }
  return desc;
}

}  // namespace

LibusbContext::LibusbContext(libusb_context* ctx) : ctx_(ctx) {
  // Started in the body, when ctx_ and stop_, which the thread reads, are already set.
  events_ = std::thread([this] { RunEvents(); });
}

// Each device holds a shared pointer to its context, so this runs only after the last of them is
// gone. After a successful Close, Shutdown does nothing.
LibusbContext::~LibusbContext() {
  MutexLock closing(closeMu_);
  Shutdown();
}

void LibusbContext::RunEvents() {
  // No time slices: the thread sleeps until libusb has something to do (transfer
  // time-outs come through libusb's own timer), and Shutdown wakes it with
  // libusb_interrupt_event_handler. An idle service then costs no wake-ups here.
  while (!stop_.load()) {
    int r = libusb_handle_events_completed(ctx_, nullptr);
    // An interrupted call is the normal wake-up; other errors are logged and the loop goes on.
    if (r < 0 && r != LIBUSB_ERROR_INTERRUPTED) {
      common::LogStd("handle_events: error: " + LibusbErrorText(r));
    }
  }
}

void LibusbContext::Shutdown() {
  if (closed_) return;
  closed_ = true;
  // The order matters: the flag is set before the wake-up, so the woken thread sees it and leaves
  // its loop, and the join comes before libusb_exit because the thread uses ctx_ until it ends.
  stop_.store(true);
  libusb_interrupt_event_handler(ctx_);
  if (events_.joinable()) events_.join();
  libusb_exit(ctx_);
}

// LibusbDevice swaps its handle for null before calling this, so each handle arrives once. Only
// openMu_ is needed, so a device can be closed while a listing holds closeMu_.
void LibusbContext::CloseDeviceHandle(LibusbDevice* device, libusb_device_handle* handle) {
  MutexLock lock(openMu_);
  libusb_close(handle);
  open_.erase(device);
}

// An error does not end the loop. If the second of three devices cannot be described, the third is
// still offered to the filter, and the second's error is returned unless a later one replaces it.
std::optional<Error> LibusbContext::ForEachMatching(
    const Filter& filter,
    const std::function<std::optional<Error>(libusb_device*, DeviceDescription)>& take) {
  libusb_device** list = nullptr;
  ssize_t n = libusb_get_device_list(ctx_, &list);
  if (n < 0) return LibusbError(static_cast<int>(n));
  DeviceListPtr listed(list);  // each open handle holds a reference of its own
  std::optional<Error> err;
  for (ssize_t i = 0; i < n; ++i) {
    // Borrowed from the list and released with it on return; take must open the device to keep it
    // longer.
    libusb_device* device = list[i];
    Result<DeviceDescription> desc = DescribeDevice(device);
    if (!desc) {
      err = desc.error();
      continue;
    }
    if (!filter(*desc)) continue;
    if (auto failed = take(device, std::move(*desc))) err = std::move(failed);
  }
  return err;
}

UsbContext::Matching LibusbContext::OpenMatchingDevices(const Filter& filter) {
  Matching out;
  MutexLock closing(closeMu_);  // the context stays open for the whole listing
  if (closed_) {
    out.Err = Error("OpenMatchingDevices called on a closed USB context");
    return out;
  }
  out.Err = ForEachMatching(
      filter, [&](libusb_device* device, DeviceDescription desc) -> std::optional<Error> {
        libusb_device_handle* handle = nullptr;
        if (int r = libusb_open(device, &handle); r < 0) {
          // desc is moved only on this failing path, so the code below can still use it.
          if (r == LIBUSB_ERROR_ACCESS) out.Denied.push_back(std::move(desc));
          return LibusbError(r);
        }
        // The kernel's HID driver may hold interface 0; let libusb detach it for a claim and
        // give it back on release.
        libusb_set_auto_detach_kernel_driver(handle, 1);
        // shared_from_this needs the context to be owned by a shared_ptr, as Create arranges. From
        // here on the device owns the handle and its destructor gives it back.
        auto dev = std::make_shared<LibusbDevice>(shared_from_this(), handle, std::move(desc));
        {
          MutexLock lock(openMu_);
          // Registered before the caller gets the device, so Close counts it from the start.
          open_.insert(dev.get());
        }
        out.Devices.push_back(std::move(dev));
        return std::nullopt;
      });
  return out;
}

UsbContext::Present LibusbContext::PresentDevices(const Filter& filter) {
  Present out;
  MutexLock closing(closeMu_);
  if (closed_) {
    out.Err = Error("PresentDevices called on a closed USB context");
    return out;
  }
  // The devices behind our open handles. A handle being closed meanwhile is either still
  // here (its libusb_close waits for openMu_) or already taken off.
  std::set<libusb_device*> held;
  {
    MutexLock lock(openMu_);
    for (LibusbDevice* d : open_)
      if (libusb_device_handle* h = d->Handle()) held.insert(libusb_get_device(h));
  }
  out.Err = ForEachMatching(
      filter, [&](libusb_device* device, DeviceDescription desc) -> std::optional<Error> {
        // held is a snapshot: a device whose handle is closed after it was taken still counts as
        // present in this listing.
        if (!held.contains(device)) {
          libusb_device_handle* handle = nullptr;
          if (int r = libusb_open(device, &handle); r < 0) {
            if (r == LIBUSB_ERROR_ACCESS) out.Denied.push_back(std::move(desc));
            return LibusbError(r);
          }
          libusb_close(handle);
        }
        out.Devices.push_back(std::move(desc));
        return std::nullopt;
      });
  return out;
}

UsbContext::Present UsbContext::PresentDevices(const Filter& filter) {
  Matching found = OpenMatchingDevices(filter);
  Present out{.Devices = {}, .Err = std::move(found.Err), .Denied = std::move(found.Denied)};
  for (const auto& d : found.Devices) {
    // The record is copied out first; a failure to close does not affect the result.
    out.Devices.push_back(d->Desc());
    (void)d->Close();
  }
  return out;
}

Result<std::shared_ptr<UsbDevice>> LibusbContext::OpenDeviceByIds(uint16_t vendor,
                                                                  uint16_t product) {
  bool matched = false;
  Matching m = OpenMatchingDevices([&](const DeviceDescription& d) {
    // Later twins are turned away once one has matched, even if opening that one fails: of two
    // devices with the same identifiers only the first in the list is tried.
    if (matched || d.Vendor != vendor || d.Product != product) return false;
    matched = true;
    return true;
  });
  // An opened device wins over errors met on others. With none opened, the last error is returned
  // even if it came from an unrelated device.
  if (!m.Devices.empty()) return m.Devices.front();
  if (m.Err) return std::unexpected(*m.Err);
  return std::shared_ptr<UsbDevice>();
}

Status LibusbContext::Close() {
  MutexLock closing(closeMu_);
  if (closed_) return {};
  {
    // closeMu_ is still held, so no listing can add a device between this check and Shutdown. A
    // refusal leaves the context and its event thread running.
    MutexLock lock(openMu_);
    if (!open_.empty()) {
      return Error("can't close the USB context, " + std::to_string(open_.size()) +
                       " devices are still open",
                   common::ErrorCode::Busy);
    }
  }
  Shutdown();
  return {};
}

Result<std::shared_ptr<UsbContext>> UsbContext::Create() {
  libusb_context* ctx = nullptr;
  if (int r = libusb_init(&ctx); r < 0) return std::unexpected(LibusbError(r));
  // The new object takes over ctx and exits it in Shutdown.
  return std::shared_ptr<UsbContext>(std::make_shared<LibusbContext>(ctx));
}

}  // namespace kcd::usbaccess
