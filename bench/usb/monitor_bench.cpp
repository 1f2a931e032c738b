// What the USB presence monitor costs, on emulated drawers (run under umockdev-wrapper):
//  1. one tick while watching (the presence pass: list, open and close every allowed device,
//     then compare with the registry) with 1 and with 20 drawers on the bus;
//  2. the CPU the whole process uses while the real Listen loop idles at the default interval
//     with one drawer registered.
// Usage: umockdev-wrapper monitor_bench [idle-seconds (default 20)]
#include <sys/resource.h>

#include <dirent.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "usb/usb_listener.h"
#include "usbemu.h"

namespace {

using namespace kcd;
using Clock = std::chrono::steady_clock;

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of each thread of this process (from the scheduler's nanosecond account), by
// thread id, with its name.
std::map<std::string, std::pair<std::string, double>> ThreadCpu() {
  std::map<std::string, std::pair<std::string, double>> out;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return out;
  while (dirent* e = readdir(dir)) {
    std::string tid = e->d_name;
    if (tid == "." || tid == "..") continue;
    std::ifstream comm("/proc/self/task/" + tid + "/comm");
    std::ifstream sched("/proc/self/task/" + tid + "/schedstat");
    std::string name;
    double ns = 0;
    std::getline(comm, name);
    sched >> ns;
    out[tid] = {name, ns / 1e9};
  }
  closedir(dir);
  return out;
}

config::AllowedCashDrawers AllowedProducts(int count) {
  config::AllowedCashDrawers a;
  for (int i = 1; i <= count; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "06e5:%04x", i);
    a[key] = config::CashDrawer{key, std::string("Drawer ") + key};
  }
  return a;
}

// Plugs `devices` drawers (products 1..devices), of which the first `allowed` are allowed.
void PresencePass(usbemu::Testbed& bed, int devices, int allowed, int rounds) {
  for (int i = 1; i <= devices; ++i) {
    usbemu::DrawerSpec s = usbemu::StandardDrawer();
    s.Product = static_cast<uint16_t>(i);
    bed.Plug(s);
  }
  auto log = std::make_shared<common::LogQueue>(100000);
  auto errors = std::make_shared<common::ErrorQueue>(100000);
  auto repo = cashdrawer::repo::NewCashDrawersRepo(log, errors);
  auto allowedDrawers = AllowedProducts(allowed);
  auto ctx = usbaccess::UsbContext::Create();
  if (!ctx) {
    std::fprintf(stderr, "libusb: %s\n", ctx.error().Message().c_str());
    std::exit(1);
  }
  usb::TimePoint now{};
  {
    usb::ListenerRun run(1000, log, errors, **ctx, allowedDrawers, *repo, [&] { return now; });
    run.Tick();  // registers the drawers
    run.Tick();  // connect line; from here on only the presence pass runs (the clock stands)
    auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) run.Tick();
    double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / rounds;
    std::printf(
        "presence pass, %2d devices on the bus, %2d allowed and registered: %8.1f us per tick (%d "
        "ticks)\n",
        devices, allowed, us, rounds);
    if (repo->Size() != allowed)
      std::fprintf(stderr, "  unexpected registry size %lld\n", (long long)repo->Size());
  }
  for (const auto& copy : repo->GetAllCashDrawers())
    if (copy.Device) (void)copy.Device->Close();
  (void)(*ctx)->Close();
  bed.UnplugAll();
}

void IdleCpu(usbemu::Testbed& bed, int seconds) {
  bed.Plug(usbemu::StandardDrawer());
  auto log = std::make_shared<common::LogQueue>(1000);
  auto errors = std::make_shared<common::ErrorQueue>(1000);
  auto repo = cashdrawer::repo::NewCashDrawersRepo(log, errors);
  auto allowedDrawers = AllowedProducts(5);
  usb::UsbListener listener = usb::NewUsbListener(1000, log, errors);
  std::jthread thread([&](std::stop_token stop) {
    pthread_setname_np(pthread_self(), "usb-monitor");
    listener.Listen(stop, allowedDrawers, *repo);
  });
  // Measure once the drawer is registered and the connect line is out (the second tick).
  while (auto line = log->Receive())
    if (line->rfind("cash drawer connected", 0) == 0) break;
  double cpu0 = CpuSeconds();
  auto threads0 = ThreadCpu();
  auto wall0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  double cpu = CpuSeconds() - cpu0;
  auto threads1 = ThreadCpu();
  double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
  for (const auto& [tid, t] : threads1) {
    double before = threads0.contains(tid) ? threads0[tid].second : 0.0;
    std::printf("  thread %-8s %-16s %.3f s CPU\n", tid.c_str(), t.first.c_str(),
                t.second - before);
  }
  thread.request_stop();
  thread.join();
  std::printf(
      "idle monitor, 1000 ms interval, one drawer registered: %.3f s CPU in %.1f s = %.4f %% of "
      "one core\n",
      cpu, wall, 100.0 * cpu / wall);
  bed.UnplugAll();
}

}  // namespace

int main(int argc, char** argv) {
  int idleSeconds = argc > 1 ? std::atoi(argv[1]) : 20;
  usbemu::Testbed bed;
  PresencePass(bed, 1, 1, 500);
  PresencePass(bed, 20, 20, 100);
  PresencePass(bed, 20, 1, 100);
  if (idleSeconds > 0) IdleCpu(bed, idleSeconds);
  return 0;
}
