// A USB printer reached through the device node of the kernel's printer driver. While usblp
// holds a printer's interface it makes /dev/usb/lpN for it, and every program that prints
// (the print system, a shop's receipt software) writes there: the service then talks to the
// printer through that node too, one open at a time like any other program, and never takes
// the interface from the driver. Any thread; one PrinterNode per operation.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/os.h"
#include "usbaccess/descriptors.h"

namespace kcd::usbaccess {

// Where the system shows its devices: the sysfs tree and the device nodes. Tests point them at
// a folder of their own.
struct SystemRoots {
  std::string Sys = "/sys";
  std::string Dev = "/dev";
};

// The node usblp made for this interface of the device in this configuration:
// <Dev>/usb/lpN, named by the usbmisc/lpN entry of the interface's sysfs folder
// (<Sys>/bus/usb/devices/<bus>-<ports>:<config>.<interface>). nullopt when no printer driver
// holds the interface (then there is no such entry).
std::optional<std::string> PrinterNodeOf(const DeviceDescription& desc, int64_t config,
                                         int64_t interfaceNumber, const SystemRoots& roots = {});

// One open of a printer's node, closed when it goes.
class PrinterNode {
 public:
  using Clock = std::chrono::steady_clock;

  // Opens the node for reading and writing. Another program that has it open makes the
  // driver answer EBUSY: an error with code Busy ("cannot open %s: Device or resource busy");
  // the caller decides whether to try again.
  [[nodiscard]] static common::Result<PrinterNode> Open(const std::string& path);

  // Writes all of bytes before the deadline; an error (TimedOut past it) names the node.
  [[nodiscard]] common::Status Write(std::span<const uint8_t> bytes, Clock::time_point deadline);
  // The bytes of one read of at most maxBytes, waiting for some until the deadline ("reading
  // %s: transfer timed out", TimedOut, when none came).
  [[nodiscard]] common::Result<std::vector<uint8_t>> Read(size_t maxBytes,
                                                          Clock::time_point deadline);
  // Reads and drops whatever the printer sends within quiet of the last byte (at most
  // maxRounds reads): a reply that came after its request's time-out, or status the printer
  // sends on its own. The number of bytes dropped.
  size_t Drain(std::chrono::milliseconds quiet, int maxRounds);

  const std::string& Path() const { return path_; }

 private:
  PrinterNode(std::string path, common::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  // Waits for events on the node until the deadline: true when they came.
  bool WaitFor(short events, Clock::time_point deadline);

  std::string path_;
  common::UniqueFd fd_;
};

}  // namespace kcd::usbaccess
