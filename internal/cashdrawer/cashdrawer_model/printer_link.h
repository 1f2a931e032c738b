// The way to a receipt printer at an address (a host and port on the network, or a serial
// device): what a drawer behind such a printer is reached through. Every operation is one
// connection (or one open of the device) made, used and closed: nothing is held between
// operations, so the point of sale or the print system can print in between, and one printer
// never has two of our connections at once (the drawer's line runs one operation at a time).
// Implementations live in a folder each (netprinter, serialprinter) and are made by the
// printer drawers' factory; the drawer model calls Exchange and never asks which one it has.
// Threads: Exchange on any thread, one at a time per link (the drawer's line); Where and
// ListKey on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace kcd::cashdrawer::model {

class PrinterLink {
 public:
  using Clock = std::chrono::steady_clock;
  // Whether the bytes read so far hold the whole reply.
  using ReplyEnds = std::function<bool(std::span<const uint8_t> soFar)>;

  virtual ~PrinterLink() = default;

  // Where the printer is, as config.yaml names it: "192.168.1.60:9100", "[fd00::5]:9100",
  // "printer.local:9100" or "/dev/ttyUSB0".
  virtual const std::string& Where() const = 0;
  // The key the drawer list writes Where() under: "Address" or "Serial".
  virtual std::string_view ListKey() const = 0;

  // One operation, everything before deadline: connect (open the device), write out whole,
  // then, when replyEnds is given, read until it says the reply is whole (a serial line's stale
  // input is dropped before out is written); then close. Returns the bytes read (empty without
  // replyEnds).
  // A printer that refuses the connection (it serves another client) or a device another
  // program holds is tried again every kRetryEvery until deadline. Errors are plain words
  // naming neither the drawer nor its address (the caller puts those in front), with a code:
  //  - "connection refused" (Busy), "no route to host" (Disconnected), "the name does not
  //    resolve" (NotFound), "timed out connecting" (TimedOut), "the connection was reset"
  //    (Disconnected);
  //  - "the device is held by another program" (Busy), "permission denied ..." (Denied), "no
  //    such device" (NotFound);
  //  - "no reply" (TimedOut) when the deadline passes while reading; the bytes read by then
  //    are dropped.
  [[nodiscard]] virtual common::Result<std::vector<uint8_t>> Exchange(
      std::span<const uint8_t> out, const ReplyEnds& replyEnds,
      Clock::time_point deadline) const = 0;

  // How long a refused connection or a held device waits before it is tried again.
  static constexpr std::chrono::milliseconds kRetryEvery{250};
};

}  // namespace kcd::cashdrawer::model
