// The drawers' protocols on byte strings: what an open and a status read send, what each reply
// means, and which protocol an allowed-drawer record picks.
#include "cashdrawer/cashdrawer_model/drawer_protocol.h"

#include <gtest/gtest.h>

#include <optional>

namespace kcd::cashdrawer::model {
namespace {

using Bytes = std::vector<uint8_t>;
using common::ErrorCode;
using config::OpenLevel;

// The case tables below refer to these objects, both as the protocol under test and as the
// expected result of ProtocolFor.
const DrawerProtocol kDirect = DrawerProtocol::Direct();
// For ESC/POS the pin shows up in the open command and the level in how a status byte is read;
// neither changes the status request.
const DrawerProtocol kPin2High = DrawerProtocol::EscPos(KickPin::Pin2, OpenLevel::High);
const DrawerProtocol kPin2Low = DrawerProtocol::EscPos(KickPin::Pin2, OpenLevel::Low);
const DrawerProtocol kPin5High = DrawerProtocol::EscPos(KickPin::Pin5, OpenLevel::High);
const DrawerProtocol kPin5Low = DrawerProtocol::EscPos(KickPin::Pin5, OpenLevel::Low);

// Pin 2 and pin 5 differ in the third byte of the open command, 0x00 against 0x01. The high and
// low variants of a pin send identical bytes. A direct drawer has an empty status request, so
// there is nothing to write before its status is read.
TEST(DrawerProtocolTest, BytesSentForOpenAndStatus) {
  struct Case {
    const char* name;
    const DrawerProtocol& protocol;
    Bytes open;
    Bytes statusRequest;
  } cases[] = {
      {"direct", kDirect, {0x5E, 0x48, 0x48}, {}},
      {"escpos pin 2", kPin2High, {0x1B, 0x70, 0x00, 0x19, 0xFA}, {0x10, 0x04, 0x01}},
      {"escpos pin 2, low", kPin2Low, {0x1B, 0x70, 0x00, 0x19, 0xFA}, {0x10, 0x04, 0x01}},
      {"escpos pin 5", kPin5High, {0x1B, 0x70, 0x01, 0x19, 0xFA}, {0x10, 0x04, 0x01}},
      {"escpos pin 5, low", kPin5Low, {0x1B, 0x70, 0x01, 0x19, 0xFA}, {0x10, 0x04, 0x01}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.protocol.OpenCommand(), c.open) << c.name;
    EXPECT_EQ(c.protocol.StatusRequest(), c.statusRequest) << c.name;
  }
}

// An ESC/POS status byte is accepted when bits 1 and 4 are set and bits 0 and 7 are clear, that is
// when (b & 0x93) == 0x12. Bit 2 then gives the switch. For example 0x1A & 0x93 is 0x12, so it is
// valid; 0x1A & 0x04 is 0, so the switch is low: closed for a drawer that is open when high, open
// for one that is open when low.
TEST(DrawerProtocolTest, DecodeStatus) {
  const std::string direct = "06e5:0001";
  const std::string printer = "0fe6:811e";
  // The message gives the byte in decimal, so a reply of 0x16 is reported as 22.
  auto unknown = [](int b, const std::string& vidpid) {
    return "unknown status byte: " + std::to_string(b) + " from cash drawer " + vidpid;
  };
  struct Case {
    const char* name;
    const DrawerProtocol& protocol;
    const std::string& vidpid;
    Bytes reply;
    std::string want;                    // the answer, or the error's text
    // Left empty for a decoded answer. An empty reply is an Io error, since nothing was read,
    // while a byte without a meaning is Invalid.
    std::optional<ErrorCode> code = {};  // set for an error
  } cases[] = {
      {"direct closed", kDirect, direct, {0x00}, "closed"},
      {"direct open", kDirect, direct, {0x80}, "open"},
      {"direct reads the first byte only", kDirect, direct, {0x80, 0x00, 0x01}, "open"},
      {"direct unknown 1", kDirect, direct, {0x01}, unknown(1, direct), ErrorCode::Invalid},
      {"direct unknown 255", kDirect, direct, {0xFF}, unknown(255, direct), ErrorCode::Invalid},
      {"direct: a printer status is not",
       kDirect,
       direct,
       {0x16},
       unknown(22, direct),
       ErrorCode::Invalid},
      {"direct empty",
       kDirect,
       direct,
       {},
       "[cashdrawer status] could not read status from 06e5:0001",
       ErrorCode::Io},

      // Switch high (0x04 set) and low, online and offline (0x08), open when high.
      {"high: switch high", kPin2High, printer, {0x16}, "open"},
      {"high: switch low", kPin2High, printer, {0x12}, "closed"},
      {"high: switch high, offline", kPin2High, printer, {0x1E}, "open"},
      {"high: switch low, offline", kPin2High, printer, {0x1A}, "closed"},
      {"high: waiting and feed bits", kPin2High, printer, {0x76}, "open"},
      {"high: first byte only", kPin2High, printer, {0x12, 0x16}, "closed"},
      // The same bytes, open when low.
      {"low: switch high", kPin5Low, printer, {0x16}, "closed"},
      {"low: switch low", kPin5Low, printer, {0x12}, "open"},
      {"low: switch high, offline", kPin5Low, printer, {0x1E}, "closed"},
      {"low: switch low, offline", kPin5Low, printer, {0x1A}, "open"},
      // Bytes that are not a printer status: each fixed bit wrong in turn.
      {"escpos 0x00", kPin2High, printer, {0x00}, unknown(0, printer), ErrorCode::Invalid},
      {"escpos 0x80", kPin2High, printer, {0x80}, unknown(128, printer), ErrorCode::Invalid},
      {"escpos 0xFF", kPin2High, printer, {0xFF}, unknown(255, printer), ErrorCode::Invalid},
      {"escpos bit 7 set", kPin2High, printer, {0x96}, unknown(150, printer), ErrorCode::Invalid},
      {"escpos bit 0 set", kPin5Low, printer, {0x17}, unknown(23, printer), ErrorCode::Invalid},
      {"escpos bit 1 clear", kPin5Low, printer, {0x14}, unknown(20, printer), ErrorCode::Invalid},
      {"escpos bit 4 clear", kPin2High, printer, {0x06}, unknown(6, printer), ErrorCode::Invalid},
      {"escpos first byte only",
       kPin2High,
       printer,
       {0x00, 0x16},
       unknown(0, printer),
       ErrorCode::Invalid},
      {"escpos empty",
       kPin5Low,
       printer,
       {},
       "[cashdrawer status] could not read status from 0fe6:811e",
       ErrorCode::Io},
  };
  for (const auto& c : cases) {
    auto r = c.protocol.DecodeStatus(c.reply, c.vidpid);
    // Answer and error text are folded into one string so that one column can hold either; the
    // code compared next tells an answer from an error with the same words.
    EXPECT_EQ(r.has_value() ? *r : r.error().Message(), c.want) << c.name;
    EXPECT_EQ(r.has_value() ? std::nullopt : std::optional(r.error().Code()), c.code) << c.name;
  }
}

// Whether two protocols send the same bytes and read every reply of up to one byte alike.
void ExpectSame(const DrawerProtocol& got, const DrawerProtocol& want, const std::string& name) {
  EXPECT_EQ(got.OpenCommand(), want.OpenCommand()) << name;
  EXPECT_EQ(got.StatusRequest(), want.StatusRequest()) << name;
  // Folds an answer or an error's message into one string. Error codes are not compared by this
  // helper.
  auto text = [](const common::Result<std::string>& r) {
    return r.has_value() ? *r : r.error().Message();
  };
  // The id given to both sides has to be the same, because the error texts contain it.
  EXPECT_EQ(text(got.DecodeStatus({}, "v")), text(want.DecodeStatus({}, "v"))) << name;
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
  for (int b = 0; b < 256; ++b) {
    const Bytes reply = {static_cast<uint8_t>(b)};
    // ASSERT stops at the first differing byte, which avoids up to 256 failures for one wrong
    // protocol. It returns from this helper alone, so the caller goes on with its next case.
    ASSERT_EQ(text(got.DecodeStatus(reply, "v")), text(want.DecodeStatus(reply, "v")))
        << name << ", byte " << b;
  }
}

// An absent protocol means direct, an absent pin means 2 and an absent level means High. The
// result is compared by what it sends and decodes, so a wrong default shows up as a differing byte
// or answer.
TEST(DrawerProtocolTest, ProtocolForAnAllowedDrawer) {
  using config::DrawerProtocol::Direct;
  using config::DrawerProtocol::EscPos;
  struct Case {
    const char* name;
    // Filled by position: id, name, protocol, pin, open level. The order of the braces in each
    // case has to follow the order of the fields.
    config::CashDrawer allowed;
    const DrawerProtocol& want;
  } cases[] = {
      {"no printer fields", {"06e5:0001", "Till", {}, {}, {}}, kDirect},
      {"direct", {"06e5:0001", "Till", Direct, {}, {}}, kDirect},
      {"escpos, defaults", {"0fe6:811e", "Printer", EscPos, {}, {}}, kPin2High},
      {"escpos, pin 2 high", {"0fe6:811e", "Printer", EscPos, 2, OpenLevel::High}, kPin2High},
      {"escpos, pin 5", {"0fe6:811e", "Printer", EscPos, 5, {}}, kPin5High},
      {"escpos, low", {"0fe6:811e", "Printer", EscPos, {}, OpenLevel::Low}, kPin2Low},
      {"escpos, pin 5 low", {"0fe6:811e", "Printer", EscPos, 5, OpenLevel::Low}, kPin5Low},
  };
  for (const auto& c : cases) ExpectSame(ProtocolFor(c.allowed), c.want, c.name);
}

// A printer at an address may send automatic status frames (first byte 0xx1xx00) and XON/XOFF
// before the reply: the reply is the first byte that can be a DLE EOT answer.
TEST(DrawerProtocolTest, FindStatusReplySkipsWhatThePrinterSentUnasked) {
  // The fixed bits of a status answer sort out the other bytes. In {0x10, 0x00, 0x00, 0x00, 0x12}
  // the first four have bit 1 clear, so the reply is at index 4. XON 0x11 and XOFF 0x13 have bit 0
  // set, so 0x1E at index 2 is taken.
  struct Case {
    const char* name;
    Bytes bytes;
    // Index of the reply within bytes, or nullopt when none of them can be the reply so far.
    std::optional<std::size_t> at;
  } cases[] = {
      {"nothing yet", {}, std::nullopt},
      {"the reply alone", {0x16}, 0},
      {"a frame, then the reply", {0x10, 0x00, 0x00, 0x00, 0x12}, 4},
      {"XON and XOFF, then the reply", {0x11, 0x13, 0x1E}, 2},
      {"a frame whose later bytes look like nothing", {0x14, 0x0F, 0x40, 0x0F}, std::nullopt},
      {"offline bit set", {0x1A}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(kPin2High.FindStatusReply(c.bytes), c.at) << c.name;
  // A direct drawer's reply is its first byte, whatever it is.
  EXPECT_EQ(kDirect.FindStatusReply(Bytes{0x80}), 0u);
  // With no bytes there is no first byte, so the answer has to be nullopt and not index 0.
  EXPECT_EQ(kDirect.FindStatusReply(Bytes{}), std::nullopt);
}

// These entries name no protocol and each expects ESC/POS, with the same defaults of pin 2 and
// High as for an allowed USB drawer. Whether the printer is reached by network address or serial
// port makes no difference to the expected protocol.
TEST(DrawerProtocolTest, ProtocolForAPrinterAtAnAddress) {
  struct Case {
    const char* name;
    // Designated initializers have to follow the order in which the fields are declared; a field
    // left out keeps its default.
    config::PrinterDrawer entry;
    const DrawerProtocol& want;
  } cases[] = {
      {"defaults", {.Id = "bar", .Address = "10.0.0.5:9100"}, kPin2High},
      {"pin 5 low",
       {.Id = "bar", .Serial = "/dev/ttyUSB0", .DrawerPin = 5, .OpenLevel = OpenLevel::Low},
       kPin5Low},
      {"low", {.Id = "bar", .Address = "10.0.0.5:9100", .OpenLevel = OpenLevel::Low}, kPin2Low},
  };
  for (const auto& c : cases) ExpectSame(ProtocolFor(c.entry), c.want, c.name);
}

}  // namespace
}  // namespace kcd::cashdrawer::model
