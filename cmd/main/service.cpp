/*
 * Builds the service's parts and takes them through start and stop. The reporting queues come
 * first, since the backend's components are handed them; the backend is then wired around one
 * metrics object and one drawer registry. Starting puts the USB listener and the HTTP server on
 * worker threads that borrow the backend and the configuration by reference. Stopping runs in the
 * opposite direction: components end first, then the queues close, and last the pumps drain what
 * remains, all against a single deadline.
 */
#include "service.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "cashdrawer/cashdrawer_repo/printer_drawers.h"
#include "udev_rules.h"

namespace kcd::cmd_main {

Reporting NewReporting() {
  auto notifier = std::make_shared<common::Notifier>();
  auto logQueue = std::make_shared<common::LogQueue>(common::kLogQueueCapacity, notifier);
  auto errorQueue = std::make_shared<common::ErrorQueue>(common::kErrorQueueCapacity, notifier);
  // The notifier can be moved here because both queues were already built with their own copies of
  // the pointer.
  return Reporting{std::move(notifier), std::move(logQueue), std::move(errorQueue),
                   std::make_shared<common::AuditLog>()};
}

std::unique_ptr<LogPump> NewAuditPump(const common::AuditLog& audit, int fd,
                                      const std::filesystem::path& path) {
  auto pump = std::make_unique<LogPump>(audit.Texts(), audit.Changes(), fd, kAuditLogPath);
  // The limit is 1 << 20 = 1,048,576 bytes. Rotation works by path while writing goes to fd, so
  // the two must name the same file.
  pump->EnableRotation(
      {.Path = path, .MaxBytes = std::uintmax_t{1} << 20, .Keep = 5, .Mode = kPrivateLogMode});
  return pump;
}

namespace {

// Both the security section and the key inside it are optional; if either is absent the result is
// empty, so callers cannot tell a missing key from an empty one.
std::string ApiKeyOf(const config::Config& config) {
  return config.Security && config.Security->ApiKey ? *config.Security->ApiKey : std::string();
}

}  // namespace

std::string ConnectionStringFor(const config::Config& config, const std::string& localIp) {
  return ConnectionString(ApiKeyOf(config), localIp, config.Server.Port);
}

std::string TlsConnectionStringFor(const config::Config& config, const std::string& localIp,
                                   int64_t tlsPort, const std::string& pin) {
  return TlsConnectionString(ApiKeyOf(config), localIp, tlsPort, pin);
}

Backend NewBackend(const config::Config& config, const Reporting& reporting) {
  auto metrics = std::make_shared<common::ServiceMetrics>();
  cashdrawer::repo::DrawerWatch::Options watchOptions;
  watchOptions.OpenAlarm = std::chrono::seconds(config.Settings.OpenAlarmSeconds.value_or(0));
  auto registry = cashdrawer::repo::NewCashDrawersRepo(reporting.Log, reporting.Errors);
  // The drawers behind printers at an address are registered at start: nothing comes or goes
  // for them, and nothing is connected to until a request or the watch asks.
  auto printerDrawers = config.PrinterDrawers
                            ? cashdrawer::repo::NewPrinterDrawers(*config.PrinterDrawers)
                            : std::vector<std::shared_ptr<cashdrawer::model::CashDrawer>>{};
  // Must come before the registry is moved into NewDrawerServices below. The registry gets shared
  // pointers, so the local list stays intact and its size can still be passed on.
  for (const auto& drawer : printerDrawers) registry->Add(drawer);
  cashdrawer::repo::DrawerServices drawers = cashdrawer::repo::NewDrawerServices(
      std::move(registry), reporting.Errors, watchOptions, metrics, printerDrawers.size());
  usb::UsbListener usbListener = usb::NewUsbListener(config.Settings.TimerIntervalMs, reporting.Log,
                                                     reporting.Errors, metrics);
  // The current folder is the work folder: the command reads the same config.yaml.
  std::error_code ec;
  const std::filesystem::path workDir = std::filesystem::current_path(ec);
  // The error_code overload does not throw: if the current folder cannot be read, start-up goes on
  // with no access command set.
  if (!ec) usbListener.SetAccessCommand(UdevRulesCommand(workDir.string()));
  auto webServer =
      web::NewWebServer(drawers, config, reporting.Log, reporting.Errors, metrics, reporting.Audit);
  return Backend{std::move(metrics), std::move(drawers), std::move(usbListener),
                 std::move(webServer)};
}

void StartBackend(Workers& workers, Backend& backend, const config::Config& config) {
  workers.Start(
      [&backend, &config](std::stop_token stop) {
        backend.UsbListener.Listen(stop, config.AllowedCashDrawers, *backend.Drawers.Registry);
      },
      "the USB monitor");
  workers.Start(
      [&backend, &config](std::stop_token stop) {
        backend.WebServer->Serve(stop, config.Server.Host, config.Server.Port);
      },
      "the HTTP server");
}

void ShutDownAndWait(Shutdown& shutdown, Workers& workers, Workers& logWorker,
                     const Reporting& reporting) {
  shutdown.Run();
  using Clock = std::chrono::steady_clock;
  // Time left until the deadline less spare, never negative: with 3 s to go and 500 ms spare it
  // gives 2500 ms, and with 200 ms to go it gives 0.
  auto left = [&](Clock::duration spare) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(Clock::duration::zero(), shutdown.Deadline() - spare - Clock::now()));
  };
  // The components first, keeping some of the time for the log; then the queues close, which
  // releases a sender still blocked on a full queue, and the pump writes what is left.
  bool done = workers.WaitAll(left(kLogDrainTime));
  reporting.Log->Close();
  reporting.Errors->Close();
  reporting.Audit->Close();
  // WaitAll stands left of && so the pumps get their wait even when a component has already timed
  // out.
  done = logWorker.WaitAll(left(Clock::duration::zero())) && done;
  if (done) return;
  // _Exit does not flush stdio buffers, so this has to come first.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace kcd::cmd_main
