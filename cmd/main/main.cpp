// The service's entry point: start-up in a fixed order, the GUI loop, the way out. main only
// wires the components together; each step below says what it does.
#include <QApplication>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include "command_line.h"
#include "common/os.h"
#include "common/stdlog.h"
#include "common/text.h"
#include "config/config.h"
#include "service.h"
#include "shell.h"
#include "tls_setup.h"
#include "udev_rules.h"

using kcd::common::LogFatal;
using kcd::common::LogStd;
namespace cm = kcd::cmd_main;

namespace {

// The activity log file; the service does not run without it.
cm::LogFile OpenActivityLog() {
  auto opened = cm::LogFile::Open("cashdrawer.log");
  if (!opened) {
    LogStd(kcd::common::LogSafe(opened.error().Message()));
    LogFatal("error opening log file");
  }
  return std::move(*opened);
}

// The audit log file, readable by its owner only; the service does not run without it either.
cm::LogFile OpenAuditLog() {
  auto opened = cm::LogFile::OpenPrivate(cm::kAuditLogPath);
  if (!opened) {
    LogStd(kcd::common::LogSafe(opened.error().Message()));
    LogFatal("error opening audit log file");
  }
  return std::move(*opened);
}

// What the activity log file already holds, for the log window. A read failure is reported
// and start-up goes on with the text read so far.
std::string ReadOldLogText() {
  cm::ExistingLogs existingLogs = cm::ReadExistingLogs("cashdrawer.log");
  if (!existingLogs.Error.Ok())
    LogStd("error reading existing logs: " + existingLogs.Error.Err().Message());
  return std::move(existingLogs.Text);
}

kcd::config::Config LoadConfiguration() {
  auto loaded = kcd::config::LoadConfig("config.yaml");
  if (!loaded) {
    // What is wrong (the field, its value and what was expected), then the closing line.
    LogStd(kcd::common::LogSafe(loaded.error().Message()));
    LogFatal("error loading config.yaml");
  }
  return std::move(*loaded);
}

// The API's TLS certificate when config.yaml turns TLS on; a certificate or key that cannot be
// used ends the start, naming the file.
std::optional<cm::TlsStart> PrepareTls(const kcd::config::Config& config) {
  std::error_code ec;
  auto tls = cm::PrepareTls(config, std::filesystem::current_path(ec).string());
  if (!tls) {
    LogStd(kcd::common::LogSafe(tls.error().Message()));
    LogFatal("error loading the TLS certificate");
  }
  return std::move(*tls);
}

// The built-in version text, its line feed included.
std::string ReadVersion() {
  auto versionBytes = cm::ReadEmbeddedFile("version");
  if (!versionBytes) LogFatal("error reading version");
  return versionBytes->toStdString();
}

// The connection strings for the plain port and, with TLS on, for the TLS port with the pin.
struct ConnectionStrings {
  std::string Plain;
  std::string Tls;  // empty: TLS off
};

ConnectionStrings MakeConnectionStrings(const kcd::config::Config& config,
                                        const std::optional<cm::TlsStart>& tls) {
  auto localIp = cm::GetLocalIp();
  if (!localIp) LogFatal("error getting local IP");
  ConnectionStrings strings{.Plain = cm::ConnectionStringFor(config, *localIp), .Tls = ""};
  if (tls) strings.Tls = cm::TlsConnectionStringFor(config, *localIp, tls->Settings.Port, tls->Pin);
  return strings;
}

void SetApplicationIcon(cm::Shell& shell) {
  auto iconBytes = cm::ReadEmbeddedFile("kestrovane-cashdrawer.ico");
  if (!iconBytes || !shell.SetApplicationIcon(*iconBytes)) LogFatal("error loading embedded icon");
}

// The tray hears of every drawer change the watch tells and shows the whole list; a left-open
// alarm becomes its warning. The watch calls the listener one event at a time.
std::unique_ptr<kcd::cashdrawer::repo::DrawerWatch::Subscription> ShowDrawersInTray(
    kcd::cashdrawer::repo::DrawerWatch& watch, std::shared_ptr<cm::TrayStatusSink> tray) {
  auto drawers = std::make_shared<std::map<std::string, cm::TrayDrawer>>();
  return watch.Subscribe({.Event = [tray, drawers](const kcd::cashdrawer::repo::DrawerEvent& e) {
    if (e.State == "alarm") return tray->NotifyDrawerLeftOpen(e.DrawerId, e.Name, e.OpenSeconds);
    // An unplugged USB drawer leaves the list; a printer at an address that cannot be reached
    // stays in it, shown disconnected.
    if (e.State == "disconnected" && !e.Vidpid.empty())
      drawers->erase(e.DrawerId);
    else
      (*drawers)[e.DrawerId] = {e.DrawerId, e.Name, e.State};
    std::vector<cm::TrayDrawer> list;
    for (const auto& [id, drawer] : *drawers) list.push_back(drawer);
    tray->ShowDrawers(std::move(list));
  }});
}

// The udev rules for the drawers allowed in config.yaml, read without writing anything, on
// standard output; keys that are not a vidpid are named on standard error. A config.yaml that
// cannot be read ends the program as at start-up.
void PrintUdevRules(const std::string& program) {
  auto allowed = kcd::config::ReadAllowedCashDrawers("config.yaml");
  if (!allowed) {
    LogStd(kcd::common::LogSafe(allowed.error().Message()));
    LogFatal("error loading config.yaml");
  }
  const cm::UdevRules rules = cm::MakeUdevRules(*allowed);
  for (const std::string& key : rules.Skipped)
    std::fprintf(stderr, "%s: left out %s: not a vidpid such as 04b8:0202\n", program.c_str(),
                 kcd::common::LogSafe(key).c_str());
  std::fputs(rules.Text.c_str(), stdout);
}

// Answers --help and --version and exits; otherwise moves to the folder the options name.
// A bad command line gets the usage on standard error and exit status 2.
void FollowCommandLine(int argc, char* argv[]) {
  const std::string program =
      argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "kestrovane-cashdrawer";
  auto line = cm::ParseCommandLine(
      std::span<const char* const>(argv + std::min(argc, 1), size_t(std::max(argc - 1, 0))),
      cm::ProcessEnv());
  if (!line) {
    std::fprintf(stderr, "%s: %s\n\n%s", program.c_str(), line.error().Message().c_str(),
                 cm::Usage(program).c_str());
    std::exit(2);
  }
  if (line->Do == cm::CommandLine::Action::Help) {
    std::fputs(cm::Usage(program).c_str(), stdout);
    std::exit(0);
  }
  if (line->Do == cm::CommandLine::Action::Version) {
    std::fputs(("Kestrovane CashDrawer " + ReadVersion()).c_str(), stdout);
    std::exit(0);
  }
  if (line->Dir) {
    if (kcd::common::Status failure = cm::EnterWorkDir(*line->Dir); !failure.Ok())
      LogFatal(failure.Err().Message());
  }
  // Before anything is read or written there.
  if (kcd::common::Status failure = cm::CheckWorkDirPrivate(); !failure.Ok())
    LogFatal(kcd::common::LogSafe(failure.Err().Message()));
  if (line->Do == cm::CommandLine::Action::UdevRules) {
    PrintUdevRules(program);
    std::exit(0);
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  // Hold the shutdown signals back. Before anything else, and above all before any thread
  // exists: every thread inherits the mask, so SIGINT/SIGTERM wait (even during start-up)
  // until the signal watcher takes one.
  const sigset_t shutdownSignals = cm::BlockShutdownSignals();

  // Answer the command line, or move to the folder it names.
  FollowCommandLine(argc, argv);

  // Make the stop source, the reporting queues and the shutdown sequence over them.
  std::stop_source stopSource;
  const cm::Reporting reporting = cm::NewReporting();
  cm::Shutdown shutdown(stopSource, cm::QuitGuiLoop);

  // Every connection holds a descriptor: take all the system allows.
  kcd::common::RaiseOpenFileLimit();

  // Open the activity log and read what it already holds; open the audit log.
  cm::LogFile logFile = OpenActivityLog();
  const std::string oldLogText = ReadOldLogText();
  cm::LogFile auditFile = OpenAuditLog();

  // Load the configuration, read-only from here on, and the TLS certificate it asks for.
  const kcd::config::Config config = LoadConfiguration();
  std::optional<cm::TlsStart> tls = PrepareTls(config);

  // Read the version and make the connection string.
  const std::string version = ReadVersion();
  const ConnectionStrings connectionStrings = MakeConnectionStrings(config, tls);

  // Send the run's first text; it waits in the queue until the pump starts.
  std::string startLine = "Starting Kestrovane CashDrawer Version: " + version;
  if (tls) {
    // With TLS on the line names its port and the certificate's pin, for clients to check.
    while (startLine.ends_with('\n')) startLine.pop_back();
    startLine += cm::TlsStartText(*tls) + "\n";
  }
  reporting.Log->Send(startLine);
  if (tls && tls->Made)
    reporting.Log->Send("made a self-signed TLS certificate: " + tls->CertificatePath);

  // Create the GUI application and the shell, with the application icon and the main window
  // (hidden).
  cm::ChooseQtPlatform();
  QApplication app(argc, argv);
  cm::Shell shell(app, {.Version = version,
                        .ConnectionString = connectionStrings.Plain,
                        .TlsConnectionString = connectionStrings.Tls,
                        .Port = config.Server.Port,
                        .Shutdown = [&shutdown] { shutdown.Run(); }});
  SetApplicationIcon(shell);
  shell.CreateMainWindow();

  // Make the drawer registry, the USB presence monitor and the HTTP server.
  cm::Backend backend = cm::NewBackend(config, reporting);
  // The server takes the TLS port over, a socket bound ahead included.
  if (tls) backend.WebServer->UseTls(std::move(tls->Settings));
  // While another program holds the port, the tray's tooltip says so; the server tries again.
  backend.WebServer->WhilePortTaken(std::chrono::seconds(5),
                                    [tray = shell.SharedTrayStatus()](const std::string& problem) {
                                      tray->ShowApiProblem(problem);
                                    });

  // The threads are declared after everything they use, so they are destroyed (and joined)
  // first; the log pump is made further down, once its window exists.
  // The pump has no stop token: it runs until the queues are closed and drained, so the
  // components' closing texts reach the log.
  std::optional<cm::LogPump> pump;
  const std::unique_ptr<cm::LogPump> auditPump = cm::NewAuditPump(*reporting.Audit, auditFile.Fd());
  cm::Workers logWorker(std::stop_token{});
  cm::Workers workers(stopSource.get_token());

  // Start the USB presence monitor and the HTTP server, each on a thread of its own. Their
  // first texts wait in the log queue until the pump runs.
  cm::StartBackend(workers, backend, config);

  // Create the log window, showing the old log text until the first line of this run, and
  // start the log pump that feeds it, on a thread of its own.
  cm::LogViewSink& logView = shell.CreateLogWindow(oldLogText);
  pump.emplace(reporting.Log, reporting.Errors, reporting.Notifier, &logView, logFile.Fd());
  pump->EnableRotation({.Path = "cashdrawer.log"});
  pump->CountLines(backend.Metrics);
  logWorker.Start([&pump](std::stop_token) { pump->Run(); }, "the log pump");
  // The audit pump, on a thread of its own; it too runs until its queue is closed and drained.
  logWorker.Start([&auditPump](std::stop_token) { auditPump->Run(); }, "the audit pump");

  // Install the tray menu where there is a tray; both windows stay hidden. Its tooltip follows
  // the drawers.
  shell.InstallTray();
  auto trayFollowsDrawers = ShowDrawersInTray(*backend.Drawers.Watch, shell.SharedTrayStatus());
  shell.HideMainWindow();

  // Start the signal watcher.
  workers.Start(
      [&](std::stop_token stop) {
        cm::WatchSignals(stop, shutdownSignals, [&shutdown] { shutdown.Run(); });
      },
      "the signal watcher");

  // Run the GUI loop until the shutdown sequence (or the toolkit) ends it.
  QApplication::exec();

  // Shut down and wait for the threads, then close the log files. Unlike a plain "close the
  // file and end", main waits for its threads: the pump may still be writing to the log
  // file, and returning from main would destroy objects the threads still use.
  cm::ShutDownAndWait(shutdown, workers, logWorker, reporting);
  logFile.Close();
  auditFile.Close();
  return 0;
}
