// Receipt printers on a serial line (RS-232, or a USB serial adapter: /dev/ttyUSB0,
// /dev/ttyACM0). The folder owns the way to such a printer: the line's settings (raw, 8 data
// bits, no parity, 1 stop bit, the configured rate and flow control) and the line's exclusive
// use for the length of one operation; nothing is held between operations.
//
// It calls the system's terminal interface (open, termios, tty ioctls, poll) and common; it
// implements the drawer model's PrinterLink and sees nothing above it.
//
// Threads: NewSerialLink on any thread; the link's Exchange on any thread, one at a time per
// link (the drawer's line); Where and ListKey on any thread.
#pragma once

#include <memory>
#include <string>

#include "cashdrawer/cashdrawer_model/printer_link.h"

namespace kcd::config {
enum class SerialFlow;  // config.h: None, RtsCts, XonXoff
}  // namespace kcd::config

namespace kcd::serialprinter {

// The printer at path (an absolute device path), its line set to baud (one of
// config::kSerialRates) and flow. ListKey() is "Serial", Where() the path. Nothing is opened
// here: every Exchange opens the device, takes it exclusively (TIOCEXCL), sets the line, does
// its work and gives it back. Besides the errors PrinterLink names, Exchange answers "not a
// serial line" (Invalid) for a path that is no terminal device, "the device went away"
// (Disconnected) when it is pulled mid-way, "timed out writing" (TimedOut) when the line
// (held by flow control) does not take the bytes before the deadline, and "unsupported rate
// N" (Invalid) for a baud outside config::kSerialRates.
std::shared_ptr<const cashdrawer::model::PrinterLink> NewSerialLink(std::string path, int baud,
                                                                    config::SerialFlow flow);

}  // namespace kcd::serialprinter
