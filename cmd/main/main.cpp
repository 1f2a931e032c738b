// The service's entry point: start-up in a fixed order, the GUI loop, the way out.
#include <QApplication>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stop_token>
#include <string>

#include "cashdrawer/cashdrawer_repo/cashdrawers.h"
#include "common/queue.h"
#include "common/stdlog.h"
#include "config/config.h"
#include "embedded_files.h"
#include "gui_platform.h"
#include "local_ip.h"
#include "log_file.h"
#include "log_pump.h"
#include "shell.h"
#include "shutdown.h"
#include "signal_watcher.h"
#include "usb/usb_listener.h"
#include "web/web/web.h"
#include "workers.h"

using kcd::common::LogFatal;
using kcd::common::LogStd;
namespace cm = kcd::cmd_main;

int main(int argc, char* argv[]) {
  // Before anything else, and above all before any thread exists: every thread inherits the
  // mask, so SIGINT/SIGTERM wait (even during start-up) until the signal watcher takes one.
  const sigset_t shutdownSignals = cm::BlockShutdownSignals();

  // 1. The stop token.
  std::stop_source ctx;

  // 3. The two reporting queues; they share a notifier so the log pump can wait on both.
  auto notifier = std::make_shared<kcd::common::Notifier>();
  auto logChan = std::make_shared<kcd::common::LogQueue>(kcd::common::kLogQueueCapacity, notifier);
  auto errorChan =
      std::make_shared<kcd::common::ErrorQueue>(kcd::common::kErrorQueueCapacity, notifier);
  cm::Shutdown shutdown(ctx, logChan, errorChan, cm::QuitGuiLoop);

  // 4-5. The activity log file and what it already holds.
  auto opened = cm::LogFile::Open("cashdrawer.log");
  if (!opened) LogFatal("error opening log file");
  cm::LogFile logFile = std::move(*opened);
  cm::ExistingLogs existingLogs = cm::ReadExistingLogs("cashdrawer.log");
  if (existingLogs.error) LogStd("error reading existing logs: " + existingLogs.error->Message());

  // 6. Configuration, read-only from here on.
  auto loaded = kcd::config::LoadConfig("config.yaml");
  if (!loaded) LogFatal("error loading config.yaml");
  const kcd::config::Config config = std::move(*loaded);

  // 7. The version text, its line feed included.
  auto versionBytes = cm::ReadEmbeddedFile("version");
  if (!versionBytes) LogFatal("error reading version");
  const std::string version = versionBytes->toStdString();

  // 8-9. The connection string.
  auto localIP = cm::GetLocalIP();
  if (!localIP) LogFatal("error getting local IP");
  const std::string apiKey =
      config.Security && config.Security->ApiKey ? *config.Security->ApiKey : std::string();
  const std::string connectionString =
      cm::ConnectionString(apiKey, *localIP, config.Server.Port);

  // 10. The first text of the run; it waits in the queue until the pump starts.
  logChan->Send("Starting Kestrovane CashDrawer Version: " + version);

  // 11. The GUI application.
  cm::ChooseQtPlatform();
  QApplication app(argc, argv);
  cm::Shell shell(app, cm::ShellSettings{version, connectionString, config.Server.Port,
                                         [&shutdown] { shutdown.Run(); }});

  // 12. The application icon.
  auto iconBytes = cm::ReadEmbeddedFile("kestrovane-cashdrawer.ico");
  if (!iconBytes || !shell.SetApplicationIcon(*iconBytes)) LogFatal("error loading embedded icon");

  // 13. The main window, hidden.
  shell.CreateMainWindow();

  // 14-15. The registry and the USB presence monitor.
  auto cashDrawers = kcd::cashdrawer::repo::NewCashDrawersRepo(logChan, errorChan);
  kcd::usb::UsbListener usbListener =
      kcd::usb::NewUsbListener(config.Settings.TimerIntervalMs, logChan, errorChan);

  // 17. The HTTP server (started below, after the monitor).
  auto webServer = kcd::web::NewWebServer(cashDrawers, config, logChan, errorChan);
  const std::string portText = ":" + std::to_string(config.Server.Port);

  // 19. The log window, showing the old log text until the first line of this run.
  cm::LogViewSink& logText = shell.CreateLogWindow(existingLogs.text);

  // 20. The pump with its empty line list.
  cm::LogPump pump(logChan, errorChan, notifier, &logText, logFile.Fd());

  // Declared after everything the threads use, so it is destroyed (and joins) first.
  cm::Workers workers(ctx.get_token());

  // 16. The USB presence monitor.
  workers.Start([&](std::stop_token stop) {
    usbListener.Listen(stop, config.AllowedCashDrawers, *cashDrawers);
  });
  // 18. The HTTP server.
  workers.Start([&](std::stop_token stop) { webServer->Serve(stop, portText, config.Server.Host); });
  // 21. The log pump.
  workers.Start([&](std::stop_token stop) { pump.Run(stop); });

  // 22-23. The tray menu where there is a tray; both windows hidden.
  shell.InstallTray();
  shell.HideMainWindow();

  // 24. The signal watcher.
  workers.Start([&](std::stop_token stop) {
    cm::WatchSignals(stop, shutdownSignals, [&shutdown] { shutdown.Run(); });
  });

  // 25. Runs until the shutdown sequence (or the toolkit) ends the loop.
  QApplication::exec();

  // 26. The way out. Unlike a plain "close the file and end", main waits for its threads:
  // the pump may still be writing to the log file, and returning from main would destroy
  // objects the threads still use. Running the shutdown sequence again is harmless when it
  // already ran; when the loop ended some other way it fires the stop token and closes the
  // queues, which releases any component blocked on a full queue. The bound is above the
  // HTTP server's 5 s shutdown deadline. A thread still running past it is not waited for:
  // the process ends at once, without the destructors that would race it.
  shutdown.Run();
  if (!workers.WaitAll(std::chrono::seconds(6))) {
    std::fflush(nullptr);
    std::_Exit(0);
  }
  logFile.Close();
  return 0;
}
