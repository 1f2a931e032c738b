// The USB layer: plain descriptions of listed devices, open devices and the libusb context.
// No libusb type leaves this folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace kcd::usbaccess {

using Duration = std::chrono::nanoseconds;

struct EndpointDescription {
  uint8_t Address = 0;
  int64_t Number = 0;
  bool Direction = false;  // true is IN
  int64_t MaxPacketSize = 0;
  uint8_t TransferType = 0;
  Duration PollInterval{0};
  uint8_t IsoSyncType = 0;
  uint8_t UsageType = 0;
};

struct AlternateSetting {
  int64_t Number = 0;
  int64_t Alternate = 0;
  uint8_t Class = 0;
  uint8_t SubClass = 0;
  uint8_t Protocol = 0;
  std::map<uint8_t, EndpointDescription> Endpoints;  // keyed by Address
  int64_t iInterface = 0;
};

struct InterfaceDescription {
  int64_t Number = 0;
  std::vector<AlternateSetting> AltSettings;
};

struct ConfigDescription {
  int64_t Number = 0;
  bool SelfPowered = false;
  bool RemoteWakeup = false;
  uint64_t MaxPower = 0;  // milliamperes
  std::vector<InterfaceDescription> Interfaces;
  int64_t iConfiguration = 0;
};

struct DeviceDescription {
  int64_t Bus = 0;
  int64_t Address = 0;
  int64_t Speed = 0;
  int64_t Port = 0;
  std::optional<std::vector<int64_t>> Path;  // none when libusb reports no port numbers
  uint16_t Spec = 0;
  uint16_t Device = 0;
  uint16_t Vendor = 0;
  uint16_t Product = 0;
  uint8_t Class = 0;
  uint8_t SubClass = 0;
  uint8_t Protocol = 0;
  int64_t MaxControlPacketSize = 0;
  std::map<int64_t, ConfigDescription> Configs;  // keyed by Number
  int64_t iManufacturer = 0;
  int64_t iProduct = 0;
  int64_t iSerialNumber = 0;
};

// "%04x" of a vendor or product identifier.
std::string IdText(uint16_t id);
// The registry key: "vendor:product", e.g. 06e5:0001.
std::string Vidpid(const DeviceDescription& desc);
// e.g. "ep #2 OUT (address 0x02) bulk [64 bytes]".
std::string EndpointText(const EndpointDescription& ep);
// "libusb: %s [code %d]".
std::string LibusbErrorText(int code);

// The derivations from raw descriptor fields, given the device's bcdUSB (spec) and speed code.
// MaxPower in milliamperes: the raw byte times 8 at super speed (4), else times 2.
uint64_t MaxPowerMilliamperes(uint8_t raw, int64_t speed);
// The interval between polls of an endpoint of this type, from bInterval.
Duration PollInterval(uint8_t bInterval, uint16_t spec, int64_t speed, uint8_t transferType);
// One endpoint descriptor as a record.
EndpointDescription DescribeEndpoint(uint8_t address, uint8_t attributes, uint16_t maxPacketSize,
                                     uint8_t bInterval, uint16_t spec, int64_t speed);
// A list of numbers as "[1 2]".
std::string ListText(const std::vector<int64_t>& numbers);

// The configuration whose Number is number, or the "configuration id ... not found" error.
common::Result<const ConfigDescription*> LookupConfig(const DeviceDescription& desc, int64_t number);

struct SettingLookup {
  const InterfaceDescription* Interface;
  const AlternateSetting* Setting;
};
// The first interface with that number, then its first setting with that alternate number.
common::Result<SettingLookup> LookupSetting(const ConfigDescription& config, int64_t interfaceNumber,
                                            int64_t alternate);

class UsbContext;

// An open device. Shared by the registry, the copies of drawer records and the monitor;
// it stays valid while any holder uses it, even after Close.
//
// Operations on one device run one at a time: a caller holds Serialize() for the whole of
// one drawer operation, and Close takes the same lock, so a Close from another thread waits
// for the running operation instead of freeing what it uses. Different devices run in
// parallel. Subclass it for test doubles: the primitive operations below fail with
// "operation not supported" unless overridden.
class UsbDevice {
 public:
  virtual ~UsbDevice() = default;

  // Held by a caller for one whole drawer operation (not re-entrant).
  std::unique_lock<std::mutex> Serialize() { return std::unique_lock<std::mutex>(opMu_); }

  // The primitive operations of the drawer protocol, on the open handle. They do not check
  // for Close: callers check IsClosed() under Serialize(). Errors are libusb error texts.
  virtual common::Result<int64_t> GetConfiguration();
  virtual common::Status SetConfiguration(int64_t number);
  virtual common::Status ClaimInterface(int64_t number);
  virtual common::Status ReleaseInterface(int64_t number);
  virtual common::Status SetAltSetting(int64_t interfaceNumber, int64_t alternate);

  struct TransferResult {
    int64_t Count = 0;                  // bytes moved
    std::optional<common::Error> Err;   // the transfer status text, or a libusb error text
  };
  // One transfer on ep of buffer.size() bytes (OUT: sends buffer; IN: fills it). Waits at
  // most bound for completion; then cancels, waits for the cancel to land, and fails with
  // "transfer timed out".
  virtual TransferResult Transfer(const EndpointDescription& ep, std::vector<uint8_t>& buffer,
                                  Duration bound);

  // The claimed configuration the device records; Close is refused while one is recorded.
  // Guarded by the device's own lock.
  void RecordClaim(int64_t configNumber);
  void ClearClaim();
  std::optional<int64_t> ClaimedConfigNumber() const;

  // Never changed after the device was opened.
  virtual const DeviceDescription& Desc() const = 0;
  // "vid=%s,pid=%s,bus=%d,addr=%d".
  virtual std::string Text() const = 0;
  // Never set by the service; always 0.
  virtual Duration ControlTimeout() const = 0;
  // Closing twice is harmless; refused while a configuration is claimed.
  virtual common::Status Close() = 0;
  virtual bool IsClosed() const = 0;

 protected:
  // "can't release the device %s, it has an open config %d" when a claim is recorded.
  common::Status RefuseCloseWhileClaimed() const;

 private:
  std::mutex opMu_;
  mutable std::mutex mu_;
  std::optional<int64_t> claimed_;  // guarded by mu_
};

// The libusb context and its event thread. Owned by the USB presence monitor.
class UsbContext {
 public:
  virtual ~UsbContext() = default;

  // libusb_init with default options, then the event thread. On failure the libusb error text.
  static common::Result<std::shared_ptr<UsbContext>> Create();

  using Filter = std::function<bool(const DeviceDescription&)>;
  struct Matching {
    std::vector<std::shared_ptr<UsbDevice>> Devices;  // opened, in list order
    std::optional<common::Error> Err;                  // the last error met, if any
  };
  virtual Matching OpenMatchingDevices(const Filter& filter) = 0;

  // The first listed device with this vendor and product, opened. nullptr with no error when
  // no listed device matched and nothing failed.
  virtual common::Result<std::shared_ptr<UsbDevice>> OpenDeviceByIds(uint16_t vendor,
                                                                     uint16_t product) = 0;

  // Refused while devices opened through it are still open.
  virtual common::Status Close() = 0;
};

}  // namespace kcd::usbaccess
