// What following the drawers costs and how quickly a change is told: the real service's HTTP
// server, registry and watch on emulated drawers, one client on GET /till/events.
//   - USB status reads per second of each drawer while the client listens (nothing else asks);
//   - the delay from an emulated drawer's change to the client reading its event.
// Appends its goal lines to $GOALS_FILE when that is set.
// Usage: umockdev-wrapper web_events_bench [CHANGES (default 40)] [SECONDS (default 10)]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cashdrawer/cashdrawer_model/cashdrawer.h"
#include "cashdrawer/cashdrawer_repo/cashdrawers.h"
#include "usbaccess/usb_device.h"
#include "usbemu.h"
#include "web/web/web.h"
#include "web_test_support.h"

namespace {

using namespace kcd;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The events stream as raw bytes; Wait looks for a text in what arrived since the last call.
class StreamReader {
 public:
  explicit StreamReader(int port) : conn_(port) {
    if (!conn_.Send("GET /till/events HTTP/1.1\r\nHost: h\r\n\r\n")) std::exit(1);
  }

  // True once text arrived, false after bound.
  bool Wait(const std::string& text, std::chrono::milliseconds bound = 5s) {
    const auto until = Clock::now() + bound;
    while (buffer_.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      auto byte = left > 0ms ? conn_.ReadBytes(1, left) : std::nullopt;
      if (!byte) return false;
      buffer_ += *byte;
    }
    buffer_.erase(0, buffer_.find(text) + text.size());
    return true;
  }

 private:
  web::testing::RawConnection conn_;
  std::string buffer_;
};

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  auto i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void Goal(const std::string& goal, const std::string& figure, const std::string& beside,
          bool pass) {
  const char* file = std::getenv("GOALS_FILE");
  if (!file) return;
  std::ofstream out(file, std::ios::app);
  out << goal << '|' << figure << '|' << beside << '|' << (pass ? "PASS" : "short of") << '\n';
}

}  // namespace

int main(int argc, char** argv) {
  const int changes = argc > 1 ? std::max(2, std::atoi(argv[1])) : 40;
  const int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;

  auto& bed = usbemu::Testbed::Shared();
  auto ctx = usbaccess::UsbContext::Create();
  if (!ctx) {
    std::fprintf(stderr, "events bench: %s\n", ctx.error().Message().c_str());
    return 1;
  }
  web::testing::Activity activity;
  auto drawers = cashdrawer::repo::NewCashDrawersRepo(activity.log, activity.errors);
  std::vector<usbemu::Drawer*> emulated;
  for (uint16_t product : {0x0001, 0x0002}) {
    usbemu::DrawerSpec spec = usbemu::StandardDrawer();
    spec.Product = product;
    usbemu::Drawer& e = bed.Plug(spec);
    auto found = (*ctx)->OpenMatchingDevices(
        [&](const usbaccess::DeviceDescription& d) { return d.Address == e.DevNum(); });
    if (found.Devices.size() != 1) return 1;
    auto desc = found.Devices[0]->Desc();
    for (auto& d : found.Devices) (void)d->Close();
    drawers->Add(cashdrawer::model::NewCashDrawer(**ctx, desc, "Till"));
    emulated.push_back(&e);
  }
  config::Config config;
  config.Security = config::Security{"secret"};
  web::testing::RunningServer server(drawers, config, activity);

  StreamReader stream(server.Port());
  if (!stream.Wait("\"state\": \"closed\"") || !stream.Wait("\"state\": \"closed\"")) {
    std::fprintf(stderr, "events bench: the stream did not start\n");
    return 1;
  }

  // Reads per second of each drawer with the client listening and nothing else asking.
  std::vector<size_t> before;
  for (auto* e : emulated) before.push_back(e->InTransfers());
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  double worst = 0;
  for (size_t i = 0; i < emulated.size(); ++i) {
    double perSecond = static_cast<double>(emulated[i]->InTransfers() - before[i]) / elapsed;
    worst = std::max(worst, perSecond);
    std::printf("drawer 06e5:%04x: %.2f USB reads/s with one events client (%.1f s)\n",
                static_cast<unsigned>(i + 1), perSecond, elapsed);
  }

  // The delay from a change of the first drawer to its event, alternating open and closed.
  std::vector<double> ms;
  for (int i = 0; i < changes; ++i) {
    const bool open = i % 2 == 0;
    // Changes land at varied points of the read period.
    std::this_thread::sleep_for(std::chrono::milliseconds(37 * (i % 7)));
    const auto changed = Clock::now();
    emulated[0]->SetStatus(open ? 0x80 : 0x00);
    if (!stream.Wait(open ? "\"state\": \"open\"" : "\"state\": \"closed\"")) {
      std::fprintf(stderr, "events bench: change %d was not told\n", i);
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - changed).count());
  }
  const double p50 = Percentile(ms, 0.5);
  std::printf("change to event: p50 %.1f ms  p90 %.1f ms  max %.1f ms  (%d changes)\n", p50,
              Percentile(ms, 0.9), Percentile(ms, 1.0), changes);

  char figure[64];
  std::snprintf(figure, sizeof figure, "%.2f reads/s", worst);
  Goal("USB reads/s per drawer, one events client", figure, "<= 4", worst <= 4.0);
  std::snprintf(figure, sizeof figure, "%.1f ms", p50);
  Goal("drawer change to its event, p50", figure, "< 300 ms", p50 < 300.0);

  server.Destroy();
  for (const auto& d : drawers->GetAllCashDrawers()) drawers->Remove(d.Vidpid);
  (void)(*ctx)->Close();
  return 0;
}
