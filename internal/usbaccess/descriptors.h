// Plain records of a listed device's descriptors and the pure rules that derive them from the
// raw descriptor fields, with their texts and lookups. No libusb here: the fields' meanings are
// mapped from libusb's constants in descriptors.cpp. Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace kcd::usbaccess {

using Duration = std::chrono::nanoseconds;

// bmAttributes bits 0..1 of an endpoint.
enum class TransferType { Control, Isochronous, Bulk, Interrupt };
// Bit 7 of an endpoint address.
enum class Direction { Out, In };
// The bus speed libusb reports for a device.
enum class Speed { Unknown, Low, Full, High, Super, SuperPlus };
// bmAttributes bits 2..3 of an isochronous endpoint.
enum class IsoSyncType { None, Asynchronous, Adaptive, Synchronous };
// bmAttributes bits 4..5 of an isochronous endpoint; Undefined for every other endpoint.
enum class UsageType { Undefined, Data, Feedback, ImplicitData };

// The numbers the drawer list shows: libusb's codes for the transfer type and the speed, the
// masked attribute bits (0, 4, 8, 12) for the sync type, and 0 (undefined), 1 (data),
// 2 (feedback), 3 (implicit data) for the usage type.
int ToNumber(TransferType type);
int ToNumber(Speed speed);
int ToNumber(IsoSyncType sync);
int ToNumber(UsageType usage);
// libusb's speed code (libusb_get_device_speed) as a Speed; a code it does not know is Unknown.
Speed SpeedFromCode(int code);

struct EndpointDescription {
  uint8_t Address = 0;
  int64_t Number = 0;
  usbaccess::Direction Direction = usbaccess::Direction::Out;
  int64_t MaxPacketSize = 0;
  usbaccess::TransferType TransferType = usbaccess::TransferType::Control;
  Duration PollInterval{0};
  usbaccess::IsoSyncType IsoSyncType = usbaccess::IsoSyncType::None;
  usbaccess::UsageType UsageType = usbaccess::UsageType::Undefined;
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
  usbaccess::Speed Speed = usbaccess::Speed::Unknown;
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

// The derivations from raw descriptor fields, given the device's bcdUSB (spec) and speed.
// MaxPower in milliamperes: the raw byte times 8 at super speed, else times 2.
uint64_t MaxPowerMilliamperes(uint8_t raw, Speed speed);
// The interval between polls of an endpoint of this type, from bInterval.
Duration PollInterval(uint8_t bInterval, uint16_t spec, Speed speed, TransferType type);
// One endpoint descriptor as a record.
EndpointDescription DescribeEndpoint(uint8_t address, uint8_t attributes, uint16_t maxPacketSize,
                                     uint8_t bInterval, uint16_t spec, Speed speed);
// A list of numbers as "[1 2]".
std::string ListText(const std::vector<int64_t>& numbers);

// The configuration whose Number is number, or the "configuration id ... not found" error.
[[nodiscard]] common::Result<const ConfigDescription*> LookupConfig(const DeviceDescription& desc,
                                                                    int64_t number);

struct SettingLookup {
  const InterfaceDescription* Interface;
  const AlternateSetting* Setting;
};
// The first interface with that number, then its first setting with that alternate number.
[[nodiscard]] common::Result<SettingLookup> LookupSetting(const ConfigDescription& config,
                                                          int64_t interfaceNumber,
                                                          int64_t alternate);

}  // namespace kcd::usbaccess
