// The service's API and USB monitor on one emulated drawer (06e5:0001, closed), for checks run
// from outside the test binaries. Runs under umockdev-wrapper. It listens on a port of 127.0.0.1
// the system picks, prints that port on a line of its own and serves until its standard input
// closes. The API key is "secret". A line "open" or "closed" on standard input sets the
// drawer's status byte; "ok" on standard output confirms it.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "cashdrawer/cashdrawer_repo/cashdrawers.h"
#include "usb/usb_listener.h"
#include "usbemu.h"
#include "web_test_support.h"

int main() {
  // Before the first libusb_init of the process.
  kcd::usbemu::Testbed& bed = kcd::usbemu::Testbed::Shared();
  kcd::usbemu::Drawer& drawer = bed.Plug(kcd::usbemu::StandardDrawer());

  kcd::web::testing::Activity activity;
  kcd::config::Config config;
  config.Security = kcd::config::Security{"secret"};
  config.Settings.TimerIntervalMs = 20;
  config.AllowedCashDrawers["06e5:0001"] = kcd::config::CashDrawer{"06e5:0001", "Front till"};
  auto metrics = std::make_shared<kcd::common::ServiceMetrics>();
  auto drawers = kcd::cashdrawer::repo::NewCashDrawersRepo(activity.log, activity.errors);
  kcd::usb::UsbListener listener(config.Settings.TimerIntervalMs, activity.log, activity.errors,
                                 &kcd::usbaccess::UsbContext::Create, {}, metrics);
  {
    kcd::web::testing::RunningServer server(drawers, config, activity, 0, "127.0.0.1", metrics);
    if (server.Port() == 0) {
      std::fprintf(stderr, "metrics_serve: the server did not start listening\n");
      return 1;
    }
    std::jthread monitor(
        [&](std::stop_token stop) { listener.Listen(stop, config.AllowedCashDrawers, *drawers); });
    std::printf("%d\n", server.Port());
    std::fflush(stdout);
    char line[64];
    while (std::fgets(line, sizeof line, stdin)) {
      const std::string command(line);
      if (command == "open\n") drawer.SetStatus(0x80);
      if (command == "closed\n") drawer.SetStatus(0x00);
      std::printf("ok\n");
      std::fflush(stdout);
    }
  }
  // The monitor closed the drawer's device as it stopped; the registry lets the record go.
  for (const auto& copy : drawers->GetAllCashDrawers()) drawers->Remove(copy.Vidpid);
  bed.UnplugAll();
  return 0;
}
