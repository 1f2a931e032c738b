// Printers on the network: the link to a receipt printer at "host:port" (raw TCP, usually port
// 9100). Owns the name lookup, the connection and the bounds on each of their steps; calls
// only the system's resolver and sockets. Each Exchange resolves the name again, makes one
// connection, writes, reads the reply when asked and closes: nothing is held in between.
// Threads: NewTcpLink on any thread; the link's methods as PrinterLink says (Exchange on any
// thread, one at a time per link).
#pragma once

#include <memory>
#include <string>

#include "cashdrawer/cashdrawer_model/printer_link.h"

namespace kcd::netprinter {

// The link to the printer at address, as config.yaml gives it: "192.168.1.60:9100",
// "[fd00::5]:9100" or "printer.local:9100". A malformed address is not refused here: each
// Exchange then fails (Invalid). ListKey() is "Address", Where() the address as given.
std::shared_ptr<const cashdrawer::model::PrinterLink> NewTcpLink(std::string address);

}  // namespace kcd::netprinter
