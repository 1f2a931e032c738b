// A cash drawer and how to reach it: kick it open, read open/closed, on a drawer that is a USB
// device of its own, on one behind the drawer port of a USB receipt printer, or on one behind a
// receipt printer at an address (on the network or a serial line, through its PrinterLink).
// Owns the drawer record, the steps of its two operations (the transport) and the drawers'
// protocols (the private drawer_protocol.h: which bytes, apart from the transport that carries
// them); calls the USB layer (usbaccess) and a drawer's PrinterLink, and reads the drawer
// records of config.
// Threads: Open and Status on any thread (the drawer line's), one operation at a time per
// device under its OperationMutex(); NewCashDrawer on the USB monitor's thread, which owns the
// context; NewPrinterDrawer on any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cashdrawer/cashdrawer_model/printer_link.h"
#include "common/error.h"
#include "usbaccess/usbaccess.h"

namespace kcd::config {
struct CashDrawer;
struct PrinterDrawer;
}  // namespace kcd::config

namespace kcd::cashdrawer::model {

class DrawerProtocol;  // drawer_protocol.h

// How long one transfer may stay pending before it is cancelled: a drawer that never
// answers must not hold a request (and its device) forever.
inline constexpr usbaccess::Duration kTransferBound = std::chrono::seconds(5);

// Copies share Device with the record they were copied from.
struct CashDrawer {
  // The registry key, in routes and events: the vidpid of a USB drawer, the id config.yaml
  // gives a drawer behind a printer at an address.
  std::string Id;
  std::string VendorId;  // "%04x"; empty on a printer at an address
  std::string ProductId;
  std::string Name;    // from the allowed-drawer entry
  std::string Vidpid;  // "vendor:product" of a USB drawer; empty on a printer at an address
  std::shared_ptr<usbaccess::UsbDevice> Device;  // nullptr when none was found
  // Internal, never shown: the bound of each transfer, and of the claim's retries on a printer
  // whose interface another program holds (tests shorten it).
  usbaccess::Duration TransferBound = kTransferBound;
  // The protocol of a drawer on a printer's drawer port; nullptr for a direct drawer.
  std::shared_ptr<const DrawerProtocol> Printer;

  // Where the system shows its devices (tests point it at their own sysfs and /dev).
  usbaccess::SystemRoots Roots;

  // The way to a printer at an address; nullptr for a USB drawer. With it, Printer holds the
  // protocol and Device is nullptr.
  std::shared_ptr<const PrinterLink> Link;
  // The least time between two reads nobody asked for; zero: the watch's own period. A printer
  // at an address serves one client at a time, and each read is a connection it cannot give
  // to the point of sale.
  std::chrono::milliseconds MinReadGap{0};
  // Whether a failed read means the drawer cannot be reached (it shows as disconnected until it
  // answers again). A USB drawer that cannot be reached is unplugged, and leaves the registry.
  bool ShowsUnreachable = false;

  // How messages name the drawer: "cash drawer bar (192.168.1.60:9100)", or "cash drawer
  // 06e5:0001" on USB.
  std::string Label() const;

  // Direct drawer: sends 5E 48 48 to the first OUT endpoint of interface 0.
  // Printer: sends the protocol's kick (ESC p) through the node of the kernel's printer driver
  // (/dev/usb/lpN) while that driver holds interface 0, else to the first bulk OUT endpoint of
  // interface 0 claimed in libusb, which never takes the interface from a kernel driver. A node
  // another program has open, or a claim answered busy (the print system holds the interface),
  // is tried again every kClaimRetryEvery until busyUntil, or within TransferBound when that
  // comes first or none is given; then it fails with that answer (code Busy).
  // "OK" or an error.
  // A drawer behind a printer at an address: one Exchange of the kick on its Link, with the
  // request's deadline (busyUntil) when given, else TransferBound from now; the error names
  // the drawer's Label() and says what happened.
  // Operations on one device run one at a time (usbaccess::UsbDevice::OperationMutex); a
  // Close of the device from another thread waits for the running one, later ones fail with
  // the "after Close" error. Interface 0 is released and the node closed before it returns, on
  // every path.
  [[nodiscard]] common::Result<std::string> Open(
      std::optional<std::chrono::steady_clock::time_point> busyUntil = std::nullopt) const;
  // Direct drawer: reads the first IN endpoint of interface 0. Printer: by the same way as
  // Open, drops what the printer sent unasked or too late (kDrainQuiet), sends the protocol's
  // status request (DLE EOT 1), then reads once; "No IN endpoint found" before anything is
  // sent when interface 0 has no IN endpoint. Waits for a busy printer as Open does.
  // A printer at an address: one Exchange of the status request, read until the status reply
  // (DrawerProtocol::FindStatusReply); "... : no status reply" when none came in time.
  // "open", "closed" or an error.
  [[nodiscard]] common::Result<std::string> Status(
      std::optional<std::chrono::steady_clock::time_point> busyUntil = std::nullopt) const;
};

// Opens the described device again by its identifiers. nullptr exactly when that open failed
// with an error; a record whose Device is nullptr when the device is simply gone.
std::shared_ptr<CashDrawer> NewCashDrawer(usbaccess::UsbContext& ctx,
                                          const usbaccess::DeviceDescription& desc,
                                          const std::string& name);
// The same for an allowed drawer: its name and its protocol come from its config entry.
std::shared_ptr<CashDrawer> NewCashDrawer(usbaccess::UsbContext& ctx,
                                          const usbaccess::DeviceDescription& desc,
                                          const config::CashDrawer& allowed);
// A drawer behind a printer at an address, reached through link (which the printer drawers'
// factory made from the entry): its id, name and protocol from the entry, read at most once a
// second by the watch, shown disconnected while it cannot be reached.
std::shared_ptr<CashDrawer> NewPrinterDrawer(const config::PrinterDrawer& entry,
                                             std::shared_ptr<const PrinterLink> link);
// The least time between two reads of a drawer behind a printer at an address.
inline constexpr std::chrono::seconds kPrinterReadGap{1};

// How long a printer's busy claim waits before it is tried again.
inline constexpr usbaccess::Duration kClaimRetryEvery = std::chrono::milliseconds(50);
// Before a printer's status request, what it sends is read and dropped until it keeps quiet
// this long (at most kDrainRounds reads).
inline constexpr std::chrono::milliseconds kDrainQuiet{15};
inline constexpr int kDrainRounds = 8;

// Interface 0, alternate setting 0 of the active configuration, claimed for one operation.
struct DefaultInterface {
  const usbaccess::AlternateSetting& Setting;
  std::string Text;  // "%s,config=%d,if=0,alt=0": the device text and the configuration
};

// The steps shared by Open and Status; the caller holds the device's OperationMutex(). Reads
// the active configuration once, finds it in the device's description, claims interface 0
// (and selects alternate setting 0 when the interface has several), runs fn on it and releases
// the interface on every way out. A claim answered busy is tried again every kClaimRetryEvery
// while busyRetryBound lasts (0: not at all). What fails before fn runs has its own text:
//  - "ActiveConfig() called on %s after Close" once the device is closed;
//  - libusb's text when the active configuration cannot be read;
//  - "device %s: configuration id ... not found ..." for a configuration not described
//    (an unconfigured device is in configuration 0);
//  - "failed to select interface #0 alternate setting 0 of config %d of device %s: ..." when
//    the interface is not described, or its claim or its alternate setting is refused.
[[nodiscard]] common::Result<std::string> WithDefaultInterface(
    usbaccess::UsbDevice& device,
    const std::function<common::Result<std::string>(const DefaultInterface&)>& fn,
    usbaccess::Duration busyRetryBound = {}) REQUIRES(device.OperationMutex());

}  // namespace kcd::cashdrawer::model
