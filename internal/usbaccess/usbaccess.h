// The USB layer: plain descriptions of listed devices, open devices and the libusb context.
// No libusb type leaves this folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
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
class UsbDevice {
 public:
  virtual ~UsbDevice() = default;

  // Never changed after the device was opened.
  virtual const DeviceDescription& Desc() const = 0;
  // "vid=%s,pid=%s,bus=%d,addr=%d".
  virtual std::string Text() const = 0;
  // Never set by the service; always 0.
  virtual Duration ControlTimeout() const = 0;
  // Closing twice is harmless; refused while a configuration is claimed.
  virtual common::Status Close() = 0;
  virtual bool IsClosed() const = 0;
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
