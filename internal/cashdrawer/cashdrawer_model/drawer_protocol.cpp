/*
 * Maps a drawer's config record to its kick and status bytes, and turns reply bytes into "open" or
 * "closed". ProtocolFor passes the pin and open level to a factory, which fixes them in the value,
 * so decoding depends only on that value and the bytes given. DecodeStatus judges only the first
 * byte of its span, so a reply that FindStatusReply locates further in must be passed from that
 * index on.
 */
#include "cashdrawer/cashdrawer_model/drawer_protocol.h"

namespace kcd::cashdrawer::model {

using common::ErrorCode;
using common::Fail;
using common::Result;

namespace {

// A printer status byte has bits 0 and 7 clear and bits 1 and 4 set.
constexpr uint8_t kEscPosFixedMask = 0x93;
// 0x16 & 0x93 is 0x12 and passes; the flow-control bytes 0x11 and 0x13 keep bit 0 and fail.
constexpr uint8_t kEscPosFixedBits = 0x12;
// The level of the drawer switch (pin 3 of the drawer port): set when high.
constexpr uint8_t kEscPosSwitchHigh = 0x04;

}  // namespace

DrawerProtocol DrawerProtocol::Direct() {
  return DrawerProtocol(Kind::Direct, {0x5E, 0x48, 0x48}, {}, true);
}

DrawerProtocol DrawerProtocol::EscPos(KickPin pin, config::OpenLevel openLevel) {
  const uint8_t m = pin == KickPin::Pin5 ? 0x01 : 0x00;
  // On 0x19 × 2 ms = 50 ms, off 0xFA × 2 ms = 500 ms.
  return DrawerProtocol(Kind::EscPos, {0x1B, 0x70, m, 0x19, 0xFA}, {0x10, 0x04, 0x01},
                        openLevel == config::OpenLevel::High);
}

Result<std::string> DrawerProtocol::DecodeStatus(std::span<const uint8_t> reply,
                                                 const std::string& vidpid) const {
  if (reply.empty()) {
    return Fail("[cashdrawer status] could not read status from " + vidpid, ErrorCode::Io);
  }
  const uint8_t b = reply[0];
  switch (kind_) {
    case Kind::Direct:
      if (b == 0x00) return std::string("closed");
      if (b == 0x80) return std::string("open");
      break;
    case Kind::EscPos:
      if ((b & kEscPosFixedMask) == kEscPosFixedBits) {
        const bool high = (b & kEscPosSwitchHigh) != 0;
        // With openLevel High, 0x16 (switch bit set) gives "open" and 0x12 "closed"; with Low the
        // two swap.
        return std::string(high == openWhenHigh_ ? "open" : "closed");
      }
      break;
  }
  return Fail("unknown status byte: " + std::to_string(b) + " from cash drawer " + vidpid,
              ErrorCode::Invalid);
}

std::optional<std::size_t> DrawerProtocol::FindStatusReply(std::span<const uint8_t> bytes) const {
  if (bytes.empty()) return std::nullopt;
  // Not checked for a known value here: DecodeStatus rejects anything but 0x00 and 0x80.
  if (kind_ == Kind::Direct) return 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if ((bytes[i] & kEscPosFixedMask) == kEscPosFixedBits) return i;
  }
  return std::nullopt;
}

DrawerProtocol ProtocolFor(const config::PrinterDrawer& printer) {
  // Any value other than 5 selects pin 2.
  const KickPin pin = printer.EffectiveDrawerPin() == 5 ? KickPin::Pin5 : KickPin::Pin2;
  return DrawerProtocol::EscPos(pin, printer.EffectiveOpenLevel());
}

DrawerProtocol ProtocolFor(const config::CashDrawer& allowed) {
  if (allowed.EffectiveProtocol() == config::DrawerProtocol::Direct) {
    return DrawerProtocol::Direct();
  }
  // The config reader takes only pins 2 and 5.
  const KickPin pin = allowed.EffectiveDrawerPin() == 5 ? KickPin::Pin5 : KickPin::Pin2;
  return DrawerProtocol::EscPos(pin, allowed.EffectiveOpenLevel());
}

}  // namespace kcd::cashdrawer::model
