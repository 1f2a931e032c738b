/*
 * Lists and opens USB devices through libusb, runs transfers on them, and holds the lookups and
 * texts that go with their descriptors. UsbContext::Create starts a context with one event thread;
 * OpenMatchingDevices describes the listed devices, offers each description to a filter and opens
 * what it accepts. Transfer submits to libusb and sleeps until the event thread reports the end
 * through a Completion. An open device shares ownership of its context and sits in the context's
 * open set, which makes the context refuse to close. Lock order is closeMu_ before mu, and a
 * device's operation lock before mu.
 */
#include "usbaccess/usbaccess.h"

#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <set>
#include <thread>

#include "common/stdlog.h"

namespace kcd::usbaccess {

using common::Error;
using common::Fail;
using common::Result;
using common::Status;

namespace {

// The mask keeps the value to two hex digits, so the longest result, such as "0x81", fits the
// buffer with its terminator.
std::string Hex02(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", v & 0xffu);
  return buf;
}

const char* TransferTypeName(uint8_t t) {
  switch (t) {
    case 0: return "control";
    case 1: return "isochronous";
    case 2: return "bulk";
    case 3: return "interrupt";
  }
  return "";
}

// The cases are the sync bits left in place in the endpoint attributes (bits 2 and 3, not shifted
// down), which is how DescribeEndpoint stores them.
const char* SyncTypeName(uint8_t t) {
  switch (t) {
    case 0: return "unsynchronized";
    case 4: return "asynchronous";
    case 8: return "adaptive";
    case 12: return "synchronous";
  }
  return "";
}

// These numbers are not the raw descriptor bits: DescribeEndpoint maps raw 0, 1, 2 to 1, 2, 3 and
// raw 3 to 0.
const char* UsageTypeName(uint8_t t) {
  switch (t) {
    case 0: return "undefined usage";
    case 1: return "data";
    case 2: return "feedback";
    case 3: return "implicit data";
  }
  return "";
}

// Carries only the text; no ErrorCode is passed along.
Error LibusbError(int code) { return Error(LibusbErrorText(code)); }

}  // namespace

// Pads to four lower-case hex digits without a prefix: 0x1a2 becomes "01a2".
std::string IdText(uint16_t id) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04x", id);
  return buf;
}

std::string Vidpid(const DeviceDescription& desc) {
  return IdText(desc.Vendor) + ":" + IdText(desc.Product);
}

// A bulk endpoint with address 0x81 and 64-byte packets reads "ep #1 IN (address 0x81) bulk [64
// bytes]". Isochronous endpoints add sync and usage type after the transfer type, interrupt
// endpoints the usage type alone.
std::string EndpointText(const EndpointDescription& ep) {
  std::string text = "ep #" + std::to_string(ep.Number) + " " + (ep.Direction ? "IN" : "OUT") +
                     " (address " + Hex02(ep.Address) + ") " + TransferTypeName(ep.TransferType);
  if (ep.TransferType == LIBUSB_TRANSFER_TYPE_ISOCHRONOUS) {
    text += std::string(" - ") + SyncTypeName(ep.IsoSyncType) + " " + UsageTypeName(ep.UsageType);
  } else if (ep.TransferType == LIBUSB_TRANSFER_TYPE_INTERRUPT) {
    text += std::string(" - ") + UsageTypeName(ep.UsageType);
  }
  return text + " [" + std::to_string(ep.MaxPacketSize) + " bytes]";
}

std::string LibusbErrorText(int code) {
  const char* name = "";
  switch (code) {
    case 0: name = "success"; break;
    case -1: name = "i/o error"; break;
    case -2: name = "invalid param"; break;
    case -3: name = "bad access"; break;
    case -4: name = "no device"; break;
    case -5: name = "not found"; break;
    case -6: name = "device or resource busy"; break;
    case -7: name = "timeout"; break;
    case -8: name = "overflow"; break;
    case -9: name = "pipe error"; break;
    case -10: name = "interrupted"; break;
    case -11: name = "out of memory"; break;
    case -12: name = "not supported"; break;
    case -99: name = "unknown error"; break;
  }
  // A code without a case leaves the name empty but keeps its number: -50 gives "libusb: ",
  // another space, then "[code -50]".
  return std::string("libusb: ") + name + " [code " + std::to_string(code) + "]";
}

// The descriptor counts in units of 8 mA at super speed and 2 mA otherwise: a raw 50 means 400 mA
// or 100 mA. Widening to 64 bits comes before the multiplication, so the product can't wrap in
// eight bits.
uint64_t MaxPowerMilliamperes(uint8_t raw, int64_t speed) {
  return static_cast<uint64_t>(raw) * (speed == LIBUSB_SPEED_SUPER ? 8 : 2);
}

// The same descriptor byte means a count of milliseconds, a count of 125 microsecond steps or an
// exponent, depending on the USB version, the speed and the transfer type. Zero means no interval
// could be derived.
Duration PollInterval(uint8_t b, uint16_t spec, int64_t speed, uint8_t transferType) {
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  // Devices that report a version below 2.0 count in 1 ms frames whatever the speed: 10 means 10
  // ms.
  if (spec < 0x0200) return milliseconds(b);
  switch (speed) {
    case 0:
    case 1:
    case 2:
      return milliseconds(b);
    case 3:
      // For high-speed bulk the byte is a plain multiplier, so 8 gives 1 ms. Other high-speed
      // types fall through to the exponent form.
      if (transferType == LIBUSB_TRANSFER_TYPE_BULK) return microseconds(125) * b;
      [[fallthrough]];
    case 4:
      // The shift below is by b - 1, so this check keeps it within 0 to 63, where shifting a
      // 64-bit value is defined.
      if (b < 1 || b > 64) return Duration(0);
      // Each step of b doubles the interval: b = 1 gives 125000 and b = 4 gives 125000 << 3, which
      // is 1000000.
      return Duration(static_cast<int64_t>(static_cast<uint64_t>(125000) << (b - 1)));
  }
  return Duration(0);
}

EndpointDescription DescribeEndpoint(uint8_t address, uint8_t attributes, uint16_t maxPacketSize,
                                     uint8_t bInterval, uint16_t spec, int64_t speed) {
  EndpointDescription ep;
  ep.Address = address;
  // The address byte packs two things: the low four bits are the number and the top bit is the
  // direction, set for IN. 0x81 is therefore number 1, IN.
  ep.Number = address & 0x0f;
  ep.Direction = (address & 0x80) != 0;
  ep.TransferType = attributes & 0x03;
  ep.MaxPacketSize = maxPacketSize;
  if (ep.TransferType == LIBUSB_TRANSFER_TYPE_ISOCHRONOUS) {
    // For isochronous endpoints bits 0 to 10 hold the packet size and bits 11 and 12 the extra
    // transactions per microframe. 0x1400 splits into 1024 and 2, giving 1024 * 3 = 3072 bytes.
    ep.MaxPacketSize = (maxPacketSize & 0x7ff) * (((maxPacketSize >> 11) & 3) + 1);
    ep.IsoSyncType = attributes & 0x0c;
    switch ((attributes >> 4) & 3) {
      case 0: ep.UsageType = 1; break;
      case 1: ep.UsageType = 2; break;
      case 2: ep.UsageType = 3; break;
      default: ep.UsageType = 0; break;
    }
  }
  ep.PollInterval = PollInterval(bInterval, spec, speed, ep.TransferType);
  return ep;
}

// Numbers are separated by single spaces: 1, 2, 3 gives "[1 2 3]", and an empty list gives "[]".
std::string ListText(const std::vector<int64_t>& numbers) {
  std::string text = "[";
  for (size_t i = 0; i < numbers.size(); ++i) {
    if (i) text += " ";
    text += std::to_string(numbers[i]);
  }
  return text + "]";
}

// The pointer returned leads into desc.Configs, so it is good only while desc lives and that entry
// stays in the map.
Result<const ConfigDescription*> LookupConfig(const DeviceDescription& desc, int64_t number) {
  auto it = desc.Configs.find(number);
  if (it != desc.Configs.end()) return &it->second;
  std::vector<int64_t> ids;
  for (const auto& [id, config] : desc.Configs) ids.push_back(id);  // the map keeps them sorted
  return Fail("configuration id " + std::to_string(number) +
              " not found in the descriptor of the device. Available config ids: " + ListText(ids));
}

// Both pointers in the result lead into config, which must outlive them. The error names the part
// that is missing, interface or alternate setting, and lists what could have been asked for.
Result<SettingLookup> LookupSetting(const ConfigDescription& config, int64_t interfaceNumber,
                                    int64_t alternate) {
  const InterfaceDescription* found = nullptr;
  std::vector<int64_t> numbers;
  for (const InterfaceDescription& i : config.Interfaces) {
    numbers.push_back(i.Number);
    // The first interface with the number wins. The loop still runs to the end so that the error
    // can list all the numbers.
    if (!found && i.Number == interfaceNumber) found = &i;
  }
  if (!found) {
    return Fail("interface " + std::to_string(interfaceNumber) +
                " not found, available interface numbers: " + ListText(numbers));
  }
  std::vector<int64_t> alts;
  for (const AlternateSetting& s : found->AltSettings) {
    if (s.Alternate == alternate) return SettingLookup{found, &s};
    alts.push_back(s.Alternate);
  }
  return Fail("alternate setting " + std::to_string(alternate) + " not found for Interface " +
              std::to_string(found->Number) + " (" + std::to_string(found->AltSettings.size()) +
              " alternate settings), available alt settings: " + ListText(alts));
}

// ---- UsbDevice defaults and the claim record ----

namespace {
Error NotSupported() { return Error("operation not supported"); }
}  // namespace

Result<int64_t> UsbDevice::GetConfiguration() { return std::unexpected(NotSupported()); }
Status UsbDevice::SetConfiguration(int64_t) { return NotSupported(); }
Status UsbDevice::ClaimInterface(int64_t) { return NotSupported(); }
Status UsbDevice::ReleaseInterface(int64_t) { return NotSupported(); }
Status UsbDevice::SetAltSetting(int64_t, int64_t) { return NotSupported(); }
UsbDevice::TransferResult UsbDevice::Transfer(const EndpointDescription&, std::vector<uint8_t>&,
                                              Duration) {
  return TransferResult{0, NotSupported()};
}

// A later claim replaces the recorded number. The record is bookkeeping only; nothing here talks
// to the device.
void UsbDevice::RecordClaim(int64_t configNumber) {
  std::lock_guard lock(mu_);
  claimed_ = configNumber;
}

void UsbDevice::ClearClaim() {
  std::lock_guard lock(mu_);
  claimed_.reset();
}

std::optional<int64_t> UsbDevice::ClaimedConfigNumber() const {
  std::lock_guard lock(mu_);
  return claimed_;
}

// An empty Status means the close may go ahead. Otherwise the error names the configuration still
// recorded by RecordClaim, so ClearClaim has to come before a successful Close.
Status UsbDevice::RefuseCloseWhileClaimed() const {
  std::lock_guard lock(mu_);
  if (claimed_) {
    return Error("can't release the device " + Text() + ", it has an open config " +
                 std::to_string(*claimed_));
  }
  return std::nullopt;
}

// ---- describing a listed device ----

namespace {

struct ConfigDescriptorDeleter {
  void operator()(libusb_config_descriptor* c) const { libusb_free_config_descriptor(c); }
};
using ConfigDescriptorPtr = std::unique_ptr<libusb_config_descriptor, ConfigDescriptorDeleter>;

// Reads Speed, Spec, Bus and Address from dev, so the caller fills those in before describing a
// configuration.
ConfigDescription DescribeConfig(const libusb_config_descriptor& c, const DeviceDescription& dev) {
  ConfigDescription config;
  config.Number = c.bConfigurationValue;
  config.SelfPowered = (c.bmAttributes & 0x40) != 0;
  config.RemoteWakeup = (c.bmAttributes & 0x20) != 0;
  config.MaxPower = MaxPowerMilliamperes(c.MaxPower, dev.Speed);
  config.iConfiguration = c.iConfiguration;
  // Pairs of interface number and alternate setting met so far, shared by all entries of this
  // configuration, so a repeat is caught even when it sits in a different entry.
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
        // Keyed by the full address byte, so IN and OUT endpoints with the same number (0x81 and
        // 0x01) stay apart.
        s.Endpoints[ed.bEndpointAddress] =
            DescribeEndpoint(ed.bEndpointAddress, ed.bmAttributes, ed.wMaxPacketSize, ed.bInterval,
                             dev.Spec, dev.Speed);
      }
      // The interface takes its number from the first setting that was kept, not from its index in
      // the configuration.
      if (iface.AltSettings.empty()) iface.Number = s.Number;
      iface.AltSettings.push_back(std::move(s));
    }
    // An entry with no settings left (none, or only repeats) has no number to go by: dropped.
    if (!iface.AltSettings.empty()) config.Interfaces.push_back(std::move(iface));
  }
  return config;
}

// All or nothing: if the device descriptor or one of the configuration descriptors can't be read,
// the result is the libusb error and no partial description.
Result<DeviceDescription> DescribeDevice(libusb_device* device) {
  libusb_device_descriptor dd;
  if (int r = libusb_get_device_descriptor(device, &dd); r < 0) return std::unexpected(LibusbError(r));
  DeviceDescription desc;
  uint8_t ports[8];
  int n = libusb_get_port_numbers(device, ports, sizeof ports);
  // The ports run from the root to the device, so the last one is the port it is plugged into: 1,
  // 4, 2 gives Port 2. With no ports, or an error, Path and Port keep their initial values.
  if (n > 0) {
    desc.Path = std::vector<int64_t>(ports, ports + n);
    desc.Port = ports[n - 1];
  }
  desc.Bus = libusb_get_bus_number(device);
  desc.Address = libusb_get_device_address(device);
  desc.Speed = libusb_get_device_speed(device);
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
    if (int r = libusb_get_config_descriptor(device, i, &raw); r < 0) {
      return std::unexpected(LibusbError(r));
    }
    ConfigDescriptorPtr c(raw);
    ConfigDescription config = DescribeConfig(*c, desc);
    // If two configurations carry the same number, the later one replaces the earlier.
    desc.Configs.insert_or_assign(config.Number, std::move(config));
  }
  return desc;
}

const char* TransferStatusText(int status) {
  switch (status) {
    case LIBUSB_TRANSFER_ERROR: return "transfer failed";
    case LIBUSB_TRANSFER_TIMED_OUT: return "transfer timed out";
    case LIBUSB_TRANSFER_CANCELLED: return "transfer was cancelled";
    case LIBUSB_TRANSFER_STALL:
      return "halt condition detected (endpoint stalled) or control request not supported";
    case LIBUSB_TRANSFER_NO_DEVICE: return "device was disconnected";
    case LIBUSB_TRANSFER_OVERFLOW: return "device sent more data than requested";
  }
  return "transfer failed";
}

class LibusbContext;

class LibusbDevice final : public UsbDevice {
 public:
  LibusbDevice(std::shared_ptr<LibusbContext> ctx, libusb_device_handle* handle,
               DeviceDescription desc)
      : ctx_(std::move(ctx)), handle_(handle), desc_(std::move(desc)) {}
  ~LibusbDevice() override;

  const DeviceDescription& Desc() const override { return desc_; }
  std::string Text() const override {
    return "vid=" + IdText(desc_.Vendor) + ",pid=" + IdText(desc_.Product) +
           ",bus=" + std::to_string(desc_.Bus) + ",addr=" + std::to_string(desc_.Address);
  }
  Duration ControlTimeout() const override { return Duration(0); }
  Status Close() override;
  // An atomic read, so it needs no lock. The answer can be outdated at once unless the caller
  // holds the operation lock that Close also takes.
  bool IsClosed() const override { return handle_.load() == nullptr; }

  // libusb reports 0 for a device that is in the unconfigured state, and that is a success here.
  Result<int64_t> GetConfiguration() override {
    int config = 0;
    if (int r = libusb_get_configuration(Handle(), &config); r < 0) {
      return std::unexpected(LibusbError(r));
    }
    return config;
  }
  Status SetConfiguration(int64_t number) override {
    return Check(libusb_set_configuration(Handle(), static_cast<int>(number)));
  }
  Status ClaimInterface(int64_t number) override {
    return Check(libusb_claim_interface(Handle(), static_cast<int>(number)));
  }
  Status ReleaseInterface(int64_t number) override {
    return Check(libusb_release_interface(Handle(), static_cast<int>(number)));
  }
  Status SetAltSetting(int64_t interfaceNumber, int64_t alternate) override {
    return Check(libusb_set_interface_alt_setting(Handle(), static_cast<int>(interfaceNumber),
                                                  static_cast<int>(alternate)));
  }
  TransferResult Transfer(const EndpointDescription& ep, std::vector<uint8_t>& buffer,
                          Duration bound) override;

  // Called with the context's lock held, by Close or the destructor.
  void CloseHandleLocked();

 private:
  // Only negative libusb results are errors; success is an empty Status.
  static Status Check(int r) {
    if (r < 0) return LibusbError(r);
    return std::nullopt;
  }
  libusb_device_handle* Handle() const { return handle_.load(); }

  std::shared_ptr<LibusbContext> ctx_;  // outlives the handle
  std::atomic<libusb_device_handle*> handle_;
  // Const from construction on, so Desc and Text can read it without a lock, also after Close.
  const DeviceDescription desc_;
};

class LibusbContext final : public UsbContext, public std::enable_shared_from_this<LibusbContext> {
 public:
  // The thread uses a plain this pointer and holds no share of the context, so the context must
  // join it before its members go away; Shutdown does that.
  explicit LibusbContext(libusb_context* ctx) : ctx_(ctx) {
    events_ = std::thread([this] { RunEvents(); });
  }
  ~LibusbContext() override { Shutdown(); }

  Matching OpenMatchingDevices(const Filter& filter) override;
  Result<std::shared_ptr<UsbDevice>> OpenDeviceByIds(uint16_t vendor, uint16_t product) override;
  Status Close() override;

  std::mutex mu;                       // guards open and the libusb_close calls
  std::set<LibusbDevice*> open;        // devices opened here and not yet closed

 private:
  void RunEvents() {
    // No time slices: the thread sleeps until libusb has something to do (transfer
    // time-outs come through libusb's own timer), and Shutdown wakes it with
    // libusb_interrupt_event_handler. An idle service then costs no wake-ups here.
    while (!stop_.load()) {
      int r = libusb_handle_events_completed(ctx_, nullptr);
      if (r < 0 && r != LIBUSB_ERROR_INTERRUPTED) {
        common::LogStd("handle_events: error: " + LibusbErrorText(r));
      }
    }
  }
  // The order matters: stop_ is set before the wake-up, or the thread could find it false and go
  // back to sleep. The join comes before libusb_exit because the thread is still using ctx_ until
  // then. A second call finds ctx_ null and returns, so the destructor may follow Close.
  void Shutdown() {
    if (!ctx_) return;
    stop_.store(true);
    libusb_interrupt_event_handler(ctx_);
    if (events_.joinable()) events_.join();
    libusb_exit(ctx_);
    ctx_ = nullptr;
  }

  std::mutex closeMu_;    // Close against Close and against a listing
  libusb_context* ctx_;   // guarded by closeMu_; null once closed
  std::atomic<bool> stop_{false};
  std::thread events_;
};

// Closes the handle even when a claim is still recorded, since a destructor can't refuse. The lock
// is released at the end of this body, before ctx_ gives up its share of the context that owns the
// mutex.
LibusbDevice::~LibusbDevice() {
  std::lock_guard lock(ctx_->mu);
  CloseHandleLocked();
}

void LibusbDevice::CloseHandleLocked() {
  // The exchange hands the handle to one caller only. A later call gets null and does nothing, so
  // Close followed by the destructor closes it once.
  if (libusb_device_handle* h = handle_.exchange(nullptr)) {
    libusb_close(h);
    ctx_->open.erase(this);
  }
}

Status LibusbDevice::Close() {
  auto op = Serialize();  // waits for an operation still running on this device
  if (IsClosed()) return std::nullopt;
  // A Status converts to true when it holds an error, so this returns only on a refusal, and the
  // device stays open.
  if (Status refused = RefuseCloseWhileClaimed()) return refused;
  std::lock_guard lock(ctx_->mu);
  CloseHandleLocked();
  return std::nullopt;
}

struct TransferDeleter {
  void operator()(libusb_transfer* t) const { libusb_free_transfer(t); }
};

// Raised by the event thread, awaited by the caller.
struct Completion {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;

  static void LIBUSB_CALL Callback(libusb_transfer* t) {
    auto* c = static_cast<Completion*>(t->user_data);
    // Notifying under the lock keeps the waiter from seeing done, returning and destroying the
    // condition variable while notify_all still uses it.
    std::lock_guard lock(c->mu);
    c->done = true;
    c->cv.notify_all();
  }
};

// Blocks the calling thread until the transfer has ended. The transfer, its data and the
// Completion all belong to this call, so after a successful submit it must not return before the
// callback has run. The bound limits the wait for completion, not the further wait for a cancel to
// land.
UsbDevice::TransferResult LibusbDevice::Transfer(const EndpointDescription& ep,
                                                 std::vector<uint8_t>& buffer, Duration bound) {
  std::unique_ptr<libusb_transfer, TransferDeleter> t(libusb_alloc_transfer(0));
  if (!t) return TransferResult{0, Error("failed to allocate transfer")};
  std::vector<uint8_t> data(buffer);  // the transfer's own buffer, freed on every way out
  Completion done;
  t->dev_handle = Handle();
  t->endpoint = ep.Address;
  t->type = ep.TransferType;
  // Zero turns off libusb's own time-out, which leaves the bounded wait below as the only limit.
  t->timeout = 0;
  t->flags = 0;
  t->buffer = data.data();
  t->length = static_cast<int>(data.size());
  t->user_data = &done;
  t->callback = &Completion::Callback;
  // After a failed submit the callback never comes, so returning without a wait is right here.
  if (int r = libusb_submit_transfer(t.get()); r < 0) return TransferResult{0, LibusbError(r)};

  bool timedOut = false;
  {
    std::unique_lock lock(done.mu);
    if (!done.cv.wait_for(lock, bound, [&] { return done.done; })) {
      // The callback needs this mutex, so it is let go while the cancel is requested. If it
      // already ran in between, the second wait sees done and returns at once.
      lock.unlock();
      // The callback still runs after a cancel; the transfer must not be freed before it.
      timedOut = libusb_cancel_transfer(t.get()) == 0;
      lock.lock();
      done.cv.wait(lock, [&] { return done.done; });
    }
  }
  TransferResult result;
  result.Count = t->actual_length;
  // Both conditions are needed. The device may finish just as the cancel is requested, and a
  // completed status then counts as a success; a cancelled status without a time-out here is
  // reported as "transfer was cancelled".
  if (timedOut && t->status == LIBUSB_TRANSFER_CANCELLED) {
    result.Err = Error("transfer timed out");
  } else if (t->status != LIBUSB_TRANSFER_COMPLETED) {
    result.Err = Error(TransferStatusText(t->status));
  }
  // IN data goes back even after an error, so bytes that arrived before a time-out are kept. The
  // buffer keeps its full size, and Count tells how many bytes were moved.
  if (ep.Direction) buffer = data;
  return result;
}

// A device that can't be described or opened doesn't stop the listing: the others are still tried,
// and Err holds the last such error. Devices and Err can therefore both be set.
UsbContext::Matching LibusbContext::OpenMatchingDevices(const Filter& filter) {
  Matching out;
  std::lock_guard closing(closeMu_);  // the context stays open for the whole listing
  if (!ctx_) {
    out.Err = Error("OpenMatchingDevices called on a closed USB context");
    return out;
  }
  libusb_device** list = nullptr;
  ssize_t n = libusb_get_device_list(ctx_, &list);
  if (n < 0) {
    out.Err = LibusbError(static_cast<int>(n));
    return out;
  }
  // Keep the list's references, release the list itself at once.
  std::vector<libusb_device*> devices(list, list + n);
  // The 0 leaves the device references in place, and Unref drops them on every way out. An opened
  // handle keeps a reference of its own, so its device survives that.
  libusb_free_device_list(list, 0);
  struct Unref {
    std::vector<libusb_device*>& d;
    ~Unref() {
      for (libusb_device* x : d) libusb_unref_device(x);
    }
  } unref{devices};

  for (libusb_device* device : devices) {
    Result<DeviceDescription> desc = DescribeDevice(device);
    if (!desc) {
      out.Err = desc.error();
      continue;
    }
    if (!filter(*desc)) continue;
    libusb_device_handle* handle = nullptr;
    if (int r = libusb_open(device, &handle); r < 0) {
      out.Err = LibusbError(r);
      continue;
    }
    // The kernel's HID driver may hold interface 0; let libusb detach it for a claim and
    // give it back on release.
    libusb_set_auto_detach_kernel_driver(handle, 1);
    // The device gets a shared pointer to this context, which keeps the context alive for as long
    // as the device exists.
    auto dev = std::make_shared<LibusbDevice>(shared_from_this(), handle, std::move(*desc));
    {
      std::lock_guard lock(mu);
      open.insert(dev.get());
    }
    out.Devices.push_back(std::move(dev));
  }
  return out;
}

// Has three outcomes: a device, an error, or a null pointer with no error when nothing matched.
Result<std::shared_ptr<UsbDevice>> LibusbContext::OpenDeviceByIds(uint16_t vendor, uint16_t product) {
  bool matched = false;
  Matching m = OpenMatchingDevices([&](const DeviceDescription& d) {
    // Accepting only the first match keeps a second device with the same ids from being opened. If
    // opening that first one fails, no other is tried.
    if (matched || d.Vendor != vendor || d.Product != product) return false;
    matched = true;
    return true;
  });
  // A device that was opened wins over errors met on other devices. Without one, such an error is
  // returned even if it came from a device with other ids.
  if (!m.Devices.empty()) return m.Devices.front();
  if (m.Err) return std::unexpected(*m.Err);
  return std::shared_ptr<UsbDevice>();
}

Status LibusbContext::Close() {
  std::lock_guard closing(closeMu_);
  // Closing again is a success and does nothing.
  if (!ctx_) return std::nullopt;
  {
    std::lock_guard lock(mu);
    // Handles must be closed before libusb_exit, so the context stays fully usable when this
    // refuses. closeMu_ is still held, so no listing can add a device between this check and
    // Shutdown.
    if (!open.empty()) {
      return Error("can't close the USB context, " + std::to_string(open.size()) +
                   " devices are still open");
    }
  }
  Shutdown();
  return std::nullopt;
}

}  // namespace

Result<std::shared_ptr<UsbContext>> UsbContext::Create() {
  libusb_context* ctx = nullptr;
  if (int r = libusb_init(&ctx); r < 0) return std::unexpected(LibusbError(r));
  // The context has to be owned by a shared_ptr, because opening devices calls shared_from_this.
  // Its event thread is already running when this returns.
  return std::shared_ptr<UsbContext>(std::make_shared<LibusbContext>(ctx));
}

}  // namespace kcd::usbaccess
