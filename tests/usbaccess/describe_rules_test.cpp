// The pure derivations and texts of the USB layer, as tables.
#include <gtest/gtest.h>

#include <libusb.h>

#include <chrono>

#include "usbaccess/usbaccess.h"

namespace kcd::usbaccess {
namespace {

using namespace std::chrono_literals;

// The raw byte counts units of 8 mA at Super and 2 mA at the other speeds listed: 112 gives 112 *
// 8 = 896 at Super but 112 * 2 = 224 at High. SuperPlus stays on the 2 mA unit, so 250 gives 500
// there, and Unknown is treated like the slower speeds.
TEST(MaxPowerTest, DependsOnSpeed) {
  struct Case {
    uint8_t raw;
    Speed speed;
    uint64_t ma;
  } cases[] = {{112, Speed::Super, 896},  {112, Speed::High, 224},      {112, Speed::Full, 224},
               {50, Speed::Unknown, 100}, {250, Speed::SuperPlus, 500}, {0, Speed::Super, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(MaxPowerMilliamperes(c.raw, c.speed), c.ma)
        << int(c.raw) << " at speed " << ToNumber(c.speed);
  }
}

// The rows fix the order of the decisions. A spec below 2.0 yields plain milliseconds whatever the
// speed, so Super with 0x0110 still gives 4ms. From 2.0 on, Low, Full and Unknown keep
// milliseconds, while High and Super use 125 us steps, linear for bulk (4 * 125 = 500us) and a
// power of two for interrupt and isochronous (125 * 2^3 = 1ms for 4).
TEST(PollIntervalTest, BySpecSpeedAndType) {
  using enum Speed;
  using TransferType::Bulk;
  using TransferType::Interrupt;
  using TransferType::Isochronous;
  // Exponents are valid from 1 to 64; 0 and 65 give zero instead of an invalid shift. At 64 the
  // shift is 63 places in unsigned arithmetic, and because 125000 is even its low bit is 0, so the
  // wanted value wraps to 0ns as well.
  struct Case {
    uint8_t b;
    uint16_t spec;
    Speed speed;
    TransferType type;
    Duration want;
  } cases[] = {
      {4, 0x0200, High, Interrupt, 1ms},    // high-speed interrupt: 125 us * 2^(4-1)
      {10, 0x0200, Full, Interrupt, 10ms},  // full speed: milliseconds
      {4, 0x0200, High, Bulk, 500us},       // high-speed bulk: 125 us units
      {4, 0x0110, High, Interrupt, 4ms},    // USB 1.1 always milliseconds
      {4, 0x0110, Super, Isochronous, 4ms},
      {1, 0x0300, Super, Isochronous, 125us},  // super speed isochronous
      {0, 0x0200, High, Interrupt, 0ns},       // out of range exponent
      {65, 0x0200, Super, Interrupt, 0ns},
      {64, 0x0200, High, Interrupt, Duration(int64_t(uint64_t(125000) << 63))},
      {8, 0x0200, Unknown, Interrupt, 8ms},    // unknown speed
      {8, 0x0200, Low, Interrupt, 8ms},        // low speed
      {8, 0x0200, SuperPlus, Interrupt, 0ns},  // a speed code beyond super
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PollInterval(c.b, c.spec, c.speed, c.type).count(), c.want.count())
        << "b=" << int(c.b) << " spec=" << c.spec << " speed=" << ToNumber(c.speed)
        << " type=" << ToNumber(c.type);
  }
}

// Attribute bits 0-1 hold the transfer type, 2-3 the sync type and 4-5 the usage. The sync value
// keeps its place, so 0x2d gives 12 and not 3. Isochronous usage is the bit value plus one: 0x2d
// has 2 there and reads 3, while the reserved value 3 in 0x39 falls back to 0, undefined.
TEST(DescribeEndpointTest, FieldsAndText) {
  // Only isochronous endpoints split maxPacket: the low 11 bits are the size and bits 11-12 the
  // extra transactions. 0x1400 is then 1024 * (2 + 1) = 3072, and 0x0810 is 16 * 2 = 32. On an
  // interrupt endpoint the same 0x1400 is taken whole, as 5120.
  struct Case {
    uint8_t address, attributes;
    uint16_t maxPacket;
    int64_t wantMax;
    uint8_t wantSync, wantUsage;
    const char* text;
  } cases[] = {
      {0x02, 0x02, 64, 64, 0, 0, "ep #2 OUT (address 0x02) bulk [64 bytes]"},
      {0x01, 0x03, 8, 8, 0, 0, "ep #1 OUT (address 0x01) interrupt - undefined usage [8 bytes]"},
      {0x81, 0x03, 0x1400, 5120, 0, 0,
       "ep #1 IN (address 0x81) interrupt - undefined usage [5120 bytes]"},
      {0x83, 0x05, 0x1400, 3072, 4, 1,
       "ep #3 IN (address 0x83) isochronous - asynchronous data [3072 bytes]"},
      {0x03, 0x11, 16, 16, 0, 2,
       "ep #3 OUT (address 0x03) isochronous - unsynchronized feedback [16 bytes]"},
      {0x84, 0x2d, 0x0800, 0, 12, 3,
       "ep #4 IN (address 0x84) isochronous - synchronous implicit data [0 bytes]"},
      {0x85, 0x39, 0x0810, 32, 8, 0,
       "ep #5 IN (address 0x85) isochronous - adaptive undefined usage [32 bytes]"},
      {0x80, 0x00, 64, 64, 0, 0, "ep #0 IN (address 0x80) control [64 bytes]"},
  };
  for (const auto& c : cases) {
    // Interval, spec and speed are the same for all rows, since neither the text nor the fields
    // checked below vary with them; PollIntervalTest covers the interval.
    EndpointDescription ep =
        DescribeEndpoint(c.address, c.attributes, c.maxPacket, 1, 0x0200, Speed::Full);
    EXPECT_EQ(ep.Address, c.address);
    EXPECT_EQ(ep.Number, c.address & 0x0f);
    // Bit 7 alone decides the direction, even for a control endpoint, which is why 0x80 reads as
    // IN.
    EXPECT_EQ(ep.Direction == Direction::In, (c.address & 0x80) != 0);
    EXPECT_EQ(ToNumber(ep.TransferType), c.attributes & 3);
    EXPECT_EQ(ep.MaxPacketSize, c.wantMax) << c.text;
    EXPECT_EQ(ToNumber(ep.IsoSyncType), c.wantSync) << c.text;
    EXPECT_EQ(ToNumber(ep.UsageType), c.wantUsage) << c.text;
    EXPECT_EQ(EndpointText(ep), c.text);
  }
}

// Ids are printed as four lower-case hex digits padded with zeros, so 0x06E5 becomes 06e5.
// Allowed-drawer keys are compared with this exact form, so a change of case or padding would stop
// configured drawers from matching.
TEST(TextsTest, IdentifiersAndLibusbErrors) {
  DeviceDescription d;
  d.Vendor = 0x06E5;
  d.Product = 0x0001;
  EXPECT_EQ(Vidpid(d), "06e5:0001");
  EXPECT_EQ(IdText(0xABCD), "abcd");
  // Code -13 lies between the last named error, -12, and the catch-all -99. It has no text of its
  // own, which leaves two spaces before the bracket; it does not borrow the "unknown error" text
  // of -99.
  struct Case {
    int code;
    const char* text;
  } cases[] = {
      {0, "libusb: success [code 0]"},
      {-1, "libusb: i/o error [code -1]"},
      {-2, "libusb: invalid param [code -2]"},
      {-3, "libusb: bad access [code -3]"},
      {-4, "libusb: no device [code -4]"},
      {-5, "libusb: not found [code -5]"},
      {-6, "libusb: device or resource busy [code -6]"},
      {-7, "libusb: timeout [code -7]"},
      {-8, "libusb: overflow [code -8]"},
      {-9, "libusb: pipe error [code -9]"},
      {-10, "libusb: interrupted [code -10]"},
      {-11, "libusb: out of memory [code -11]"},
      {-12, "libusb: not supported [code -12]"},
      {-99, "libusb: unknown error [code -99]"},
      {-13, "libusb:  [code -13]"},
  };
  for (const auto& c : cases) EXPECT_EQ(LibusbErrorText(c.code), c.text);
}

// A status without an entry, such as 99, reads the same as a plain transfer error, so callers get
// a usable text for any value in the table.
TEST(TextsTest, TransferStatuses) {
  struct Case {
    int status;
    const char* text;
  } cases[] = {
      {LIBUSB_TRANSFER_ERROR, "transfer failed"},
      {LIBUSB_TRANSFER_TIMED_OUT, "transfer timed out"},
      {LIBUSB_TRANSFER_CANCELLED, "transfer was cancelled"},
      {LIBUSB_TRANSFER_STALL,
       "halt condition detected (endpoint stalled) or control request not supported"},
      {LIBUSB_TRANSFER_NO_DEVICE, "device was disconnected"},
      {LIBUSB_TRANSFER_OVERFLOW, "device sent more data than requested"},
      {99, "transfer failed"},
  };
  // The texts are C strings, so they are compared by content; EXPECT_EQ would compare the
  // pointers.
  for (const auto& c : cases) EXPECT_STREQ(TransferStatusText(c.status), c.text) << c.status;
}

// Each libusb error and transfer status has a code; the Error made from it has the same text
// as before and that code.
TEST(ErrorCodesTest, LibusbErrorsAndTransferStatuses) {
  using enum common::ErrorCode;
  // One struct serves both tables, but the code field means different things: libusb errors are
  // zero or negative, transfer statuses zero or positive. Each table must therefore go through its
  // own conversion, LibusbError or TransferError.
  struct Case {
    int code;
    common::ErrorCode want;
  } errors[] = {
      {LIBUSB_ERROR_NO_DEVICE, Disconnected},
      {LIBUSB_ERROR_NOT_FOUND, NotFound},
      {LIBUSB_ERROR_TIMEOUT, TimedOut},
      {LIBUSB_ERROR_BUSY, Busy},
      {LIBUSB_ERROR_ACCESS, Denied},
      {LIBUSB_ERROR_INVALID_PARAM, Invalid},
      {LIBUSB_ERROR_IO, Io},
      {LIBUSB_ERROR_PIPE, Io},
      {LIBUSB_ERROR_OVERFLOW, Io},
      {LIBUSB_ERROR_INTERRUPTED, Internal},
      {LIBUSB_ERROR_NO_MEM, Internal},
      {LIBUSB_ERROR_NOT_SUPPORTED, Internal},
      {LIBUSB_ERROR_OTHER, Internal},
      {-13, Internal},
  };
  // The message is compared with LibusbErrorText and not with literals; the wording itself is
  // pinned by the table in TextsTest.
  for (const auto& c : errors) {
    common::Error err = LibusbError(c.code);
    EXPECT_EQ(err.Code(), c.want) << c.code;
    EXPECT_EQ(err.Message(), LibusbErrorText(c.code)) << c.code;
  }
  // The fallbacks differ: an unlisted status such as 99 becomes Io, whereas the unlisted libusb
  // error -13 above becomes Internal. A cancelled transfer is Internal too, not Io.
  Case statuses[] = {
      {LIBUSB_TRANSFER_ERROR, Io},
      {LIBUSB_TRANSFER_TIMED_OUT, TimedOut},
      {LIBUSB_TRANSFER_CANCELLED, Internal},
      {LIBUSB_TRANSFER_STALL, Io},
      {LIBUSB_TRANSFER_NO_DEVICE, Disconnected},
      {LIBUSB_TRANSFER_OVERFLOW, Io},
      {99, Io},
  };
  for (const auto& c : statuses) {
    common::Error err = TransferError(c.code);
    EXPECT_EQ(err.Code(), c.want) << c.code;
    EXPECT_STREQ(err.Message().c_str(), TransferStatusText(c.code)) << c.code;
  }
}

// The numbers the drawer list prints for libusb's speed codes; codes libusb does not define
// read as unknown.
TEST(SpeedTest, CodesAsPrinted) {
  // The printed number is a column of its own because comparing enum values alone would still pass
  // if the enumerators were renumbered, and the printed list would change unnoticed.
  struct Case {
    int code;
    Speed speed;
    int printed;
  } cases[] = {
      {LIBUSB_SPEED_UNKNOWN, Speed::Unknown, 0},
      {LIBUSB_SPEED_LOW, Speed::Low, 1},
      {LIBUSB_SPEED_FULL, Speed::Full, 2},
      {LIBUSB_SPEED_HIGH, Speed::High, 3},
      {LIBUSB_SPEED_SUPER, Speed::Super, 4},
      {LIBUSB_SPEED_SUPER_PLUS, Speed::SuperPlus, 5},
      {42, Speed::Unknown, 0},
      {-1, Speed::Unknown, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SpeedFromCode(c.code), c.speed) << c.code;
    EXPECT_EQ(ToNumber(SpeedFromCode(c.code)), c.printed) << c.code;
  }
}

// Builds a configuration from pairs of interface number and alternate numbers. Order and repeated
// interface numbers are kept as given, which LookupTest relies on, and each setting carries the
// number of its interface. The configuration's own number is left unset.
ConfigDescription ConfigWith(std::vector<std::pair<int64_t, std::vector<int64_t>>> interfaces) {
  ConfigDescription c;
  for (auto& [number, alts] : interfaces) {
    InterfaceDescription i;
    i.Number = number;
    for (int64_t alt : alts) {
      AlternateSetting s;
      s.Number = number;
      s.Alternate = alt;
      i.AltSettings.push_back(s);
    }
    c.Interfaces.push_back(i);
  }
  return c;
}

TEST(LookupTest, ConfigAndSettingErrors) {
  DeviceDescription d;
  // Inserted as 2 then 1, yet the error text lists [1 2]: the ids come out in ascending order, not
  // in order of insertion.
  d.Configs[2].Number = 2;
  d.Configs[1].Number = 1;
  ASSERT_TRUE(LookupConfig(d, 2).has_value());
  EXPECT_EQ((*LookupConfig(d, 2))->Number, 2);
  EXPECT_EQ(
      LookupConfig(d, 3).error().Message(),
      "configuration id 3 not found in the descriptor of the device. Available config ids: [1 2]");
  // A description without configurations gives the ordinary not-found error with an empty list,
  // and number 0 gets no special treatment.
  EXPECT_EQ(
      LookupConfig(DeviceDescription{}, 0).error().Message(),
      "configuration id 0 not found in the descriptor of the device. Available config ids: []");

  // Interface number 0 appears twice, first with alternates 0 and 1, then with alternate 5 only.
  ConfigDescription c = ConfigWith({{0, {0, 1}}, {2, {0}}, {0, {5}}});
  auto found = LookupSetting(c, 0, 1);
  ASSERT_TRUE(found.has_value());
  // Addresses are compared, not contents: the result points into the configuration passed in, so
  // that configuration must outlive it.
  EXPECT_EQ(found->Interface, &c.Interfaces[0]);
  EXPECT_EQ(found->Setting, &c.Interfaces[0].AltSettings[1]);
  // Only the first entry with the number is searched, even though a later one has alternate 5.
  EXPECT_EQ(LookupSetting(c, 0, 5).error().Message(),
            "alternate setting 5 not found for Interface 0 (2 alternate settings), available alt "
            "settings: [0 1]");
  // Unlike the configuration ids, interface numbers are listed in entry order with repeats, hence
  // [0 2 0].
  EXPECT_EQ(LookupSetting(c, 1, 0).error().Message(),
            "interface 1 not found, available interface numbers: [0 2 0]");
  // All three kinds of miss share one code, so callers can branch on NotFound without reading the
  // text.
  for (const common::Error& err : {LookupConfig(d, 3).error(), LookupSetting(c, 0, 5).error(),
                                   LookupSetting(c, 1, 0).error()}) {
    EXPECT_EQ(err.Code(), common::ErrorCode::NotFound) << err.Message();
  }
}

}  // namespace
}  // namespace kcd::usbaccess
