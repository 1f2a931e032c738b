// A drawer's protocol, apart from the transport that carries its bytes: which bytes kick the
// drawer open, which bytes ask for its state, and what the reply means. Pure: no device, no
// I/O; a protocol is an immutable value, and every function here runs on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "config/config.h"

namespace kcd::cashdrawer::model {

// The kick pin of a printer's drawer port.
enum class KickPin { Pin2, Pin5 };

class DrawerProtocol {
 public:
  // A drawer that is a USB device of its own: 5E 48 48 kicks it; its state is read without
  // asking first, and the reply's first byte is 0x00 (closed) or 0x80 (open).
  static DrawerProtocol Direct();
  // A drawer on the drawer port of an ESC/POS receipt printer: ESC p (1B 70 m 19 FA, m 0x00
  // for pin 2 and 0x01 for pin 5: 50 ms on, 500 ms off) kicks it; DLE EOT 1 (10 04 01) asks
  // for the printer's status, whose bit 0x04 is the level of the drawer switch (set: high).
  // openLevel is the level that means open; the offline bit 0x08 does not change the answer.
  static DrawerProtocol EscPos(KickPin pin, config::OpenLevel openLevel);

  // The bytes of the one OUT transfer that kicks the drawer.
  const std::vector<uint8_t>& OpenCommand() const { return openCommand_; }
  // The bytes of the OUT transfer that comes before the status reply is read; empty when
  // nothing is sent first.
  const std::vector<uint8_t>& StatusRequest() const { return statusRequest_; }
  // "open" or "closed" from the bytes a status read returned, or the error naming vidpid:
  //  - "[cashdrawer status] could not read status from %s" (Io) for an empty reply;
  //  - "unknown status byte: %d from cash drawer %s" (Invalid) for a first byte that is not a
  //    status of this protocol, the byte in decimal.
  [[nodiscard]] common::Result<std::string> DecodeStatus(std::span<const uint8_t> reply,
                                                         const std::string& vidpid) const;
  // Where the status reply begins among the bytes a printer sent: an ESC/POS printer may send
  // automatic status frames and flow-control bytes of its own before it, so the reply is the
  // first byte that can be one ((b & 0x93) == 0x12). A direct drawer's reply is its first byte.
  // nullopt while none has come.
  std::optional<std::size_t> FindStatusReply(std::span<const uint8_t> bytes) const;

 private:
  enum class Kind { Direct, EscPos };

  DrawerProtocol(Kind kind, std::vector<uint8_t> openCommand, std::vector<uint8_t> statusRequest,
                 bool openWhenHigh)
      : kind_(kind),
        openCommand_(std::move(openCommand)),
        statusRequest_(std::move(statusRequest)),
        openWhenHigh_(openWhenHigh) {}

  Kind kind_;
  std::vector<uint8_t> openCommand_;
  std::vector<uint8_t> statusRequest_;
  bool openWhenHigh_;  // EscPos only
};

// The protocol of an allowed drawer, from its config record with the defaults for absent
// fields (direct; for escpos, pin 2 and open when high).
DrawerProtocol ProtocolFor(const config::CashDrawer& allowed);
// The protocol of a drawer behind a printer at an address: ESC/POS with the entry's pin and
// open level.
DrawerProtocol ProtocolFor(const config::PrinterDrawer& printer);

}  // namespace kcd::cashdrawer::model
