// A stand-in for the service under drawer-emulator: reads the status of the first 06e5:0001
// drawer (or of a drawer behind a printer), kicks it open, and reports the status it then sees.
// Usage: drawer_probe open|closed EXIT_CODE [VIDPID 2|5 high|low]
//   open:   reads the status until it turns open (bounded), as the emulator's drawer does so
//           after the open command reaches it.
//   closed: reads it once right after the open command.
//   VIDPID PIN LEVEL: the drawer hangs on the drawer port of the printer with these ids, on
//           that kick pin, and reads open at that switch level.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "cashdrawer/cashdrawer_model/cashdrawer.h"
#include "config/config.h"

using namespace kcd;

int main(int argc, char** argv) {
  if (argc != 3 && argc != 6) return 2;
  std::string expect = argv[1];
  config::CashDrawer allowed;
  allowed.Vidpid = "06e5:0001";
  allowed.Name = "probe";
  if (argc == 6) {
    allowed.Vidpid = argv[3];
    allowed.Protocol = config::DrawerProtocol::EscPos;
    allowed.DrawerPin = std::atoi(argv[4]);
    allowed.OpenLevel =
        std::string(argv[5]) == "low" ? config::OpenLevel::Low : config::OpenLevel::High;
  }
  auto ctx = usbaccess::UsbContext::Create();
  if (!ctx) {
    std::printf("probe: %s\n", ctx.error().Message().c_str());
    return 2;
  }
  int rc = std::atoi(argv[2]);
  {
    auto found = (*ctx)->OpenMatchingDevices([&](const usbaccess::DeviceDescription& d) {
      char vidpid[16];
      std::snprintf(vidpid, sizeof vidpid, "%04x:%04x", d.Vendor, d.Product);
      return vidpid == allowed.Vidpid;
    });
    if (found.Devices.empty()) {
      std::printf("probe: no drawer\n");
      return 2;
    }
    usbaccess::DeviceDescription desc = found.Devices[0]->Desc();
    for (auto& d : found.Devices) (void)d->Close();
    auto drawer = cashdrawer::model::NewCashDrawer(**ctx, desc, allowed);
    if (!drawer || !drawer->Device) return 2;

    auto before = drawer->Status();
    std::printf("probe: before %s\n", before ? before->c_str() : before.error().Message().c_str());
    auto opened = drawer->Open();
    std::printf("probe: open %s\n", opened ? opened->c_str() : opened.error().Message().c_str());
    auto after = drawer->Status();
    // The emulator turns the drawer open on its own thread; allow it a bounded while.
    for (int i = 0; expect == "open" && after && *after != "open" && i < 500; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      after = drawer->Status();
    }
    std::printf("probe: after %s\n", after ? after->c_str() : after.error().Message().c_str());
    std::fflush(stdout);
    (void)drawer->Device->Close();
  }
  (void)(*ctx)->Close();
  return rc;
}
