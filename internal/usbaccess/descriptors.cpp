/*
 * Turns raw USB descriptor bytes and libusb codes into the typed descriptions of usbaccess, and
 * those back into numbers and text. DescribeEndpoint is where decoding comes together: it splits
 * the address and attribute bytes, works out the packet size and then asks PollInterval for the
 * polling period, which depends on the transfer type just decoded. The two lookups walk a finished
 * description and hand back pointers into it, or a NotFound error that lists the numbers that do
 * exist. The functions keep no state between calls and open no device, so the order of calls does
 * not matter.
 */
#include "usbaccess/descriptors.h"

#include <libusb.h>

#include <cstdio>

#include "common/text.h"

namespace kcd::usbaccess {

using common::ErrorCode;
using common::Fail;
using common::Result;

namespace {

// wMaxPacketSize of an isochronous endpoint: bits 0..10 are the packet size, bits 11..12 the
// number of extra transactions per microframe.
constexpr uint16_t kPacketSizeMask = 0x07ff;
constexpr int kExtraTransactionsShift = 11;
constexpr uint16_t kExtraTransactionsMask = 0x3;
// In the attribute byte of an isochronous endpoint, bits 2..3 hold the sync type and bits 4..5 the
// usage type; the transfer type sits in bits 0..1.
constexpr int kIsoSyncTypeShift = 2;
constexpr int kIsoUsageTypeShift = 4;

const char* TransferTypeName(TransferType type) {
  switch (type) {
    case TransferType::Control:
      return "control";
    case TransferType::Isochronous:
      return "isochronous";
    case TransferType::Bulk:
      return "bulk";
    case TransferType::Interrupt:
      return "interrupt";
  }
  // Reached only by a value outside the enumerators. With no default case in the switch, compilers
  // can warn when a new enumerator is left out.
  return "";
}

const char* SyncTypeName(IsoSyncType sync) {
  switch (sync) {
    case IsoSyncType::None:
      return "unsynchronized";
    case IsoSyncType::Asynchronous:
      return "asynchronous";
    case IsoSyncType::Adaptive:
      return "adaptive";
    case IsoSyncType::Synchronous:
      return "synchronous";
  }
  return "";
}

const char* UsageTypeName(UsageType usage) {
  switch (usage) {
    case UsageType::Undefined:
      return "undefined usage";
    case UsageType::Data:
      return "data";
    case UsageType::Feedback:
      return "feedback";
    case UsageType::ImplicitData:
      return "implicit data";
  }
  return "";
}

TransferType TransferTypeOf(uint8_t attributes) {
  switch (attributes & LIBUSB_TRANSFER_TYPE_MASK) {
    case LIBUSB_TRANSFER_TYPE_ISOCHRONOUS:
      return TransferType::Isochronous;
    case LIBUSB_TRANSFER_TYPE_BULK:
      return TransferType::Bulk;
    case LIBUSB_TRANSFER_TYPE_INTERRUPT:
      return TransferType::Interrupt;
  }
  // The mask leaves two bits, so the one value not handled above is 0, which is control.
  return TransferType::Control;
}

IsoSyncType SyncTypeOf(uint8_t attributes) {
  switch ((attributes & LIBUSB_ISO_SYNC_TYPE_MASK) >> kIsoSyncTypeShift) {
    case LIBUSB_ISO_SYNC_TYPE_ASYNC:
      return IsoSyncType::Asynchronous;
    case LIBUSB_ISO_SYNC_TYPE_ADAPTIVE:
      return IsoSyncType::Adaptive;
    case LIBUSB_ISO_SYNC_TYPE_SYNC:
      return IsoSyncType::Synchronous;
  }
  // Only 0 is left of the two-bit field here: no synchronisation.
  return IsoSyncType::None;
}

// The reserved usage bits (3) count as undefined.
UsageType UsageTypeOf(uint8_t attributes) {
  switch ((attributes & LIBUSB_ISO_USAGE_TYPE_MASK) >> kIsoUsageTypeShift) {
    case LIBUSB_ISO_USAGE_TYPE_DATA:
      return UsageType::Data;
    case LIBUSB_ISO_USAGE_TYPE_FEEDBACK:
      return UsageType::Feedback;
    case LIBUSB_ISO_USAGE_TYPE_IMPLICIT:
      return UsageType::ImplicitData;
  }
  return UsageType::Undefined;
}

}  // namespace

int ToNumber(TransferType type) {
  switch (type) {
    case TransferType::Control:
      return LIBUSB_TRANSFER_TYPE_CONTROL;
    case TransferType::Isochronous:
      return LIBUSB_TRANSFER_TYPE_ISOCHRONOUS;
    case TransferType::Bulk:
      return LIBUSB_TRANSFER_TYPE_BULK;
    case TransferType::Interrupt:
      return LIBUSB_TRANSFER_TYPE_INTERRUPT;
  }
  return LIBUSB_TRANSFER_TYPE_CONTROL;
}

int ToNumber(Speed speed) {
  switch (speed) {
    case Speed::Unknown:
      return LIBUSB_SPEED_UNKNOWN;
    case Speed::Low:
      return LIBUSB_SPEED_LOW;
    case Speed::Full:
      return LIBUSB_SPEED_FULL;
    case Speed::High:
      return LIBUSB_SPEED_HIGH;
    case Speed::Super:
      return LIBUSB_SPEED_SUPER;
    case Speed::SuperPlus:
      return LIBUSB_SPEED_SUPER_PLUS;
  }
  return LIBUSB_SPEED_UNKNOWN;
}

// The result is already shifted to its place in the attribute byte, so Asynchronous gives 1 << 2 =
// 4 and Synchronous 12. SyncTypeOf undoes this shift when it decodes.
int ToNumber(IsoSyncType sync) {
  switch (sync) {
    case IsoSyncType::None:
      return LIBUSB_ISO_SYNC_TYPE_NONE << kIsoSyncTypeShift;
    case IsoSyncType::Asynchronous:
      return LIBUSB_ISO_SYNC_TYPE_ASYNC << kIsoSyncTypeShift;
    case IsoSyncType::Adaptive:
      return LIBUSB_ISO_SYNC_TYPE_ADAPTIVE << kIsoSyncTypeShift;
    case IsoSyncType::Synchronous:
      return LIBUSB_ISO_SYNC_TYPE_SYNC << kIsoSyncTypeShift;
  }
  return LIBUSB_ISO_SYNC_TYPE_NONE;
}

// Unlike the sync type, this number is not shifted: Feedback gives 2, not 2 << 4.
int ToNumber(UsageType usage) {
  switch (usage) {
    case UsageType::Undefined:
      return 0;
    case UsageType::Data:
      return 1;
    case UsageType::Feedback:
      return 2;
    case UsageType::ImplicitData:
      return 3;
  }
  return 0;
}

// The inverse of ToNumber(Speed). A code not listed here becomes Unknown instead of failing.
Speed SpeedFromCode(int code) {
  switch (code) {
    case LIBUSB_SPEED_LOW:
      return Speed::Low;
    case LIBUSB_SPEED_FULL:
      return Speed::Full;
    case LIBUSB_SPEED_HIGH:
      return Speed::High;
    case LIBUSB_SPEED_SUPER:
      return Speed::Super;
    case LIBUSB_SPEED_SUPER_PLUS:
      return Speed::SuperPlus;
  }
  return Speed::Unknown;
}

// Pads to four lower-case hex digits, so 0x1a becomes "001a". Vidpid strings are compared as text,
// so changing the case or the padding would stop them matching stored keys. Four digits and the
// terminator fit the buffer for every uint16_t.
std::string IdText(uint16_t id) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04x", id);
  return buf;
}

std::string Vidpid(const DeviceDescription& desc) {
  return IdText(desc.Vendor) + ":" + IdText(desc.Product);
}

std::string EndpointText(const EndpointDescription& ep) {
  std::string text = "ep #" + std::to_string(ep.Number) + " " +
                     (ep.Direction == Direction::In ? "IN" : "OUT") + " (address " +
                     common::HexByte(ep.Address) + ") " + TransferTypeName(ep.TransferType);
  // Only these two types get a suffix. An isochronous endpoint may end in "isochronous -
  // asynchronous data [3072 bytes]", while a bulk one goes straight from its type to the size.
  if (ep.TransferType == TransferType::Isochronous) {
    text += std::string(" - ") + SyncTypeName(ep.IsoSyncType) + " " + UsageTypeName(ep.UsageType);
  } else if (ep.TransferType == TransferType::Interrupt) {
    text += std::string(" - ") + UsageTypeName(ep.UsageType);
  }
  return text + " [" + std::to_string(ep.MaxPacketSize) + " bytes]";
}

// The raw byte counts units whose size depends on the speed: 50 means 100 mA at High and 400 mA at
// Super.
uint64_t MaxPowerMilliamperes(uint8_t raw, Speed speed) {
  return static_cast<uint64_t>(raw) * (speed == Speed::Super ? 8 : 2);
}

Duration PollInterval(uint8_t bInterval, uint16_t spec, Speed speed, TransferType type) {
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  // The spec version is binary-coded decimal, so 0x0200 is USB 2.0. Below it the value counts
  // whole milliseconds, whatever the speed.
  if (spec < 0x0200) return milliseconds(bInterval);
  switch (speed) {
    case Speed::Unknown:
    case Speed::Low:
    case Speed::Full:
      return milliseconds(bInterval);
    case Speed::High:
      // High-speed bulk counts 125 µs microframes linearly: 8 gives 1 ms. The other high-speed
      // types share the exponential rule below.
      if (type == TransferType::Bulk) return microseconds(125) * bInterval;
      [[fallthrough]];
    case Speed::Super:
      // Keeps the shift count within 0..63; a value of 0 would otherwise shift by -1, which is
      // undefined.
      if (bInterval < 1 || bInterval > 64) return Duration(0);
      // The period is 125 µs times 2^(bInterval - 1), counted in nanoseconds: 4 gives 125000 << 3
      // = 1,000,000, or 1 ms.
      return Duration(static_cast<int64_t>(static_cast<uint64_t>(125000) << (bInterval - 1)));
    case Speed::SuperPlus:
      break;
  }
  return Duration(0);
}

EndpointDescription DescribeEndpoint(uint8_t address, uint8_t attributes, uint16_t maxPacketSize,
                                     uint8_t bInterval, uint16_t spec, Speed speed) {
  EndpointDescription ep;
  ep.Address = address;
  ep.Number = address & LIBUSB_ENDPOINT_ADDRESS_MASK;
  ep.Direction =
      (address & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_IN ? Direction::In : Direction::Out;
  ep.TransferType = TransferTypeOf(attributes);
  ep.MaxPacketSize = maxPacketSize;
  if (ep.TransferType == TransferType::Isochronous) {
    // Gives the bytes per microframe, not per transaction: 0x1400 holds size 1024 and 2 extra
    // transactions, so 1024 * 3 = 3072. Other transfer types keep the raw value.
    ep.MaxPacketSize = (maxPacketSize & kPacketSizeMask) *
                       (((maxPacketSize >> kExtraTransactionsShift) & kExtraTransactionsMask) + 1);
    ep.IsoSyncType = SyncTypeOf(attributes);
    ep.UsageType = UsageTypeOf(attributes);
  }
  // Must follow the decoding of the transfer type, since high-speed bulk is timed by a different
  // rule.
  ep.PollInterval = PollInterval(bInterval, spec, speed, ep.TransferType);
  return ep;
}

// Separates with spaces, so 1 and 2 give "[1 2]"; an empty list gives "[]".
std::string ListText(const std::vector<int64_t>& numbers) {
  std::string text = "[";
  for (size_t i = 0; i < numbers.size(); ++i) {
    if (i) text += " ";
    text += std::to_string(numbers[i]);
  }
  return text + "]";
}

// The pointer refers into desc, so it is valid only while desc lives and its configurations are
// left unchanged.
Result<const ConfigDescription*> LookupConfig(const DeviceDescription& desc, int64_t number) {
  auto it = desc.Configs.find(number);
  if (it != desc.Configs.end()) return &it->second;
  std::vector<int64_t> ids;
  for (const auto& [id, config] : desc.Configs) ids.push_back(id);  // the map keeps them sorted
  return Fail(
      "configuration id " + std::to_string(number) +
          " not found in the descriptor of the device. Available config ids: " + ListText(ids),
      ErrorCode::NotFound);
}

// Both pointers in the result refer into config, which must outlive them.
Result<SettingLookup> LookupSetting(const ConfigDescription& config, int64_t interfaceNumber,
                                    int64_t alternate) {
  const InterfaceDescription* found = nullptr;
  std::vector<int64_t> numbers;
  for (const InterfaceDescription& i : config.Interfaces) {
    numbers.push_back(i.Number);
    // The first interface with the number wins. The loop still runs to the end, so the error below
    // can list every number.
    if (!found && i.Number == interfaceNumber) found = &i;
  }
  if (!found) {
    return Fail("interface " + std::to_string(interfaceNumber) +
                    " not found, available interface numbers: " + ListText(numbers),
                ErrorCode::NotFound);
  }
  std::vector<int64_t> alts;
  for (const AlternateSetting& s : found->AltSettings) {
    if (s.Alternate == alternate) return SettingLookup{found, &s};
    alts.push_back(s.Alternate);
  }
  // Reached only after the loop has passed over every alternate setting, so the list is complete
  // for the interface found.
  return Fail("alternate setting " + std::to_string(alternate) + " not found for Interface " +
                  std::to_string(found->Number) + " (" + std::to_string(found->AltSettings.size()) +
                  " alternate settings), available alt settings: " + ListText(alts),
              ErrorCode::NotFound);
}

}  // namespace kcd::usbaccess
