// The bare drawer operations on an emulated drawer, without HTTP: how long Open (claim
// interface 0, send 5E 48 48, release) and Status (claim, read the status byte, release) take
// when called one after another on one opened device. The floor under PUT /till/open and
// GET /till/status; bench/web/http_bench.sh prints the two side by side.
// Then the same two on a drawer behind an emulated ESC/POS receipt printer (04b8:0202, its
// protocol from an allowed entry with protocol escpos, as the service makes it): Open takes
// interface 0 from the printer driver, sends the kick 1B 70 00 19 FA on the bulk OUT pipe and
// gives the interface back; Status sends DLE EOT 1 (10 04 01) before it reads the reply. Their
// lines read "bare Open   printer (in-process drawer) p50 ...".
// Last, without the emulator, the two on a drawer behind a receipt printer on the network,
// played by TcpPrinterDouble on loopback: each a connection made, the kick or DLE EOT 1 and its
// reply, and the connection ended in order (lines "bare Open   network (loopback double)").
// Both are played in this process (a testbed of its own), or with --under-emulator by the
// drawer-emulator process that runs this program as its child, as it plays the devices of the
// service under load: every ioctl then crosses to that process.
// Usage: umockdev-wrapper web_transfer_bench [N (default 500)]
//        drawer-emulator --drawer 06e5:0001 --printer 04b8:0202 --no-auto-open --
//            web_transfer_bench N --under-emulator
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cashdrawer/cashdrawer_model/cashdrawer.h"
#include "cashdrawer/cashdrawer_repo/printer_drawers.h"
#include "config/config.h"
#include "printer_double.h"
#include "usbemu.h"

namespace {

using namespace kcd;
using Clock = std::chrono::steady_clock;
using cashdrawer::model::CashDrawer;

double Percentile(const std::vector<double>& sorted, double p) {
  auto i = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)];
}

// Runs op n times (after a few unmeasured calls) and prints its percentiles in microseconds.
// False when any call failed.
template <typename Op>
bool TimeOp(const char* name, const char* where, int n, Op op) {
  for (int i = 0; i < 10; ++i)
    if (!op()) return false;
  std::vector<double> us;
  us.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    bool ok = op();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!ok) return false;
  }
  std::sort(us.begin(), us.end());
  double sum = 0;
  for (double v : us) sum += v;
  std::printf(
      "bare %-6s %-22s p50 %7.1f us  p90 %7.1f us  p99 %7.1f us  mean %7.1f us  (%d calls)\n", name,
      where, Percentile(us, 0.5), Percentile(us, 0.9), Percentile(us, 0.99), sum / n, n);
  return true;
}

// Opens the emulated device of an allowed drawer as the service makes its record, times its
// Open, then its Status, and closes it; where names the device in the printed lines. False
// (said on stderr) when the device is not there or an operation failed.
bool TimeDrawer(usbaccess::UsbContext& ctx, uint16_t vendor, uint16_t product,
                const config::CashDrawer& allowed, const std::string& where, int n) {
  usbaccess::DeviceDescription desc;
  desc.Vendor = vendor;
  desc.Product = product;
  auto drawer = cashdrawer::model::NewCashDrawer(ctx, desc, allowed);
  if (!drawer || !drawer->Device) {
    std::fprintf(stderr, "emulated drawer %s not found: %s\n", allowed.Vidpid.c_str(),
                 drawer ? "no device" : "the device did not open");
    return false;
  }
  std::string failure;
  auto check = [&](const common::Result<std::string>& r) {
    if (!r) failure = r.error().Message();
    return r.has_value();
  };
  bool ok = TimeOp("Open", where.c_str(), n, [&] { return check(drawer->Open()); }) &&
            TimeOp("Status", where.c_str(), n, [&] { return check(drawer->Status()); });
  if (!ok)
    std::fprintf(stderr, "%s operation failed: %s\n", allowed.Vidpid.c_str(), failure.c_str());
  (void)drawer->Device->Close();
  return ok;
}

// A drawer behind a printer on the network, made as the service makes it from config.yaml.
bool TimeNetworkPrinter(int n) {
  printer_double::TcpPrinterDouble printer;
  config::PrinterDrawers entries;
  entries["bench"] = {.Id = "bench", .Address = printer.Address()};
  auto drawers = cashdrawer::repo::NewPrinterDrawers(entries);
  std::string failure;
  auto check = [&](const common::Result<std::string>& r) {
    if (!r) failure = r.error().Message();
    return r.has_value();
  };
  const auto& drawer = *drawers.front();
  const char* where = "network (loopback double)";
  bool ok = TimeOp("Open", where, n, [&] { return check(drawer.Open()); }) &&
            TimeOp("Status", where, n, [&] { return check(drawer.Status()); });
  if (!ok) std::fprintf(stderr, "network printer operation failed: %s\n", failure.c_str());
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 500;
  const bool underEmulator = argc > 2 && std::string(argv[2]) == "--under-emulator";
  const std::string where = underEmulator ? "(drawer-emulator)" : "(in-process drawer)";
  std::optional<usbemu::Testbed> bed;
  if (!underEmulator) {
    bed.emplace();  // before the first libusb_init
    bed->Plug(usbemu::StandardDrawer());
    bed->Plug(usbemu::EscPosPrinter());
  }
  auto ctx = usbaccess::UsbContext::Create();
  if (!ctx) {
    std::fprintf(stderr, "libusb: %s\n", ctx.error().Message().c_str());
    return 1;
  }
  const config::CashDrawer direct{.Vidpid = "06e5:0001", .Name = "Bench Drawer"};
  const config::CashDrawer printer{.Vidpid = "04b8:0202",
                                   .Name = "Bench Printer",
                                   .Protocol = config::DrawerProtocol::EscPos,
                                   .DrawerPin = 2,
                                   .OpenLevel = config::OpenLevel::High};
  bool ok = TimeDrawer(**ctx, 0x06e5, 0x0001, direct, where, n) &&
            TimeDrawer(**ctx, 0x04b8, 0x0202, printer, "printer " + where, n);
  (void)(*ctx)->Close();
  if (bed) bed->UnplugAll();
  if (ok && !underEmulator) ok = TimeNetworkPrinter(n);
  return ok ? 0 : 1;
}
