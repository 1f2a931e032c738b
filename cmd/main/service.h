// The service library, everything the program runs besides its windows.
// Owns: the activity log (pump, cashdrawer.log and its old text), the audit log (its pump and
// audit.log), the service's threads, the
// shutdown sequence and the signal watcher, the workstation's address and connection string,
// and the start-up of the components behind the HTTP API (registry, USB monitor, HTTP server).
// May call: internal/common, config, cashdrawer, usb, web and POSIX; never Qt. The desktop
// shell reaches it only through LogViewSink and the quit callback given to Shutdown.
// Threads: main's thread (the GUI thread) calls everything here, except
//   - LogPump::Run (both pumps), WatchSignals and the components' runs: each on a Workers thread
//     of its own;
//   - Shutdown::Run: any thread; LogViewSink::ShowText: the pump's thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "cashdrawer/cashdrawer_repo/drawer_services.h"
#include "common/audit.h"
#include "common/queue.h"
#include "common/service_metrics.h"
#include "config/config.h"
#include "local_ip.h"        // GetLocalIp, the connection strings: main's thread
#include "log_file.h"        // LogFile, ReadExistingLogs: main's thread
#include "log_pump.h"        // LogPump: built on main's thread, then Run on a worker
#include "log_view_sink.h"   // LogViewSink::ShowText: the pump's thread
#include "shutdown.h"        // Shutdown::Run: any thread
#include "signal_watcher.h"  // BlockShutdownSignals: main, first; WatchSignals: a worker
#include "usb/usb_listener.h"
#include "web/web/web.h"
#include "workers.h"  // Workers: main's thread; the work: a thread each

namespace kcd::cmd_main {

// The two reporting queues. They share one notifier, so the log pump can sleep on both. The
// audit log's records have a queue and notifier of their own, for the audit pump.
struct Reporting {
  std::shared_ptr<common::Notifier> Notifier;
  std::shared_ptr<common::LogQueue> Log;
  std::shared_ptr<common::ErrorQueue> Errors;
  std::shared_ptr<common::AuditLog> Audit;
};
Reporting NewReporting();

// audit.log, in the work folder beside cashdrawer.log: the record of drawer open attempts and
// key refusals (common::AuditLog).
inline constexpr const char* kAuditLogPath = "audit.log";
// The audit pump: writes the audit queue's texts to fd (path, opened with
// LogFile::OpenPrivate), rotating it at 1 MiB with 5 files kept, each new file mode 0600.
std::unique_ptr<LogPump> NewAuditPump(const common::AuditLog& audit, int fd,
                                      const std::filesystem::path& path = kAuditLogPath);

// ConnectionString with the configuration's API key (empty when it has none) and port.
std::string ConnectionStringFor(const config::Config& config, const std::string& localIp);
// TlsConnectionString the same way, for the TLS port and the certificate's pin.
std::string TlsConnectionStringFor(const config::Config& config, const std::string& localIp,
                                   int64_t tlsPort, const std::string& pin);

// The components behind the HTTP API. The configuration they were made from must outlive them.
struct Backend {
  // Counted into by every component (the log pump too) and served as /metrics and /healthz.
  std::shared_ptr<common::ServiceMetrics> Metrics;
  // The drawer registry, the line drawer operations wait in, and the watch that follows the
  // drawers: handed to the HTTP server and to the tray.
  cashdrawer::repo::DrawerServices Drawers;
  usb::UsbListener UsbListener;
  std::unique_ptr<web::WebServer> WebServer;
};
// Made in this order: the metrics, the drawers (registry, queue, watch), the USB presence
// monitor, the HTTP server.
Backend NewBackend(const config::Config& config, const Reporting& reporting);
// Starts the USB presence monitor, then the HTTP server (on the configuration's host and
// port), each on a thread of workers. backend and config must outlive those threads.
void StartBackend(Workers& workers, Backend& backend, const config::Config& config);

// Of the way out's time, what is kept for the log pump to write the closing texts.
inline constexpr std::chrono::milliseconds kLogDrainTime{500};

// The way out, after the GUI loop. Runs the shutdown sequence (harmless when it already ran),
// waits for the components' threads (workers) until the shutdown's deadline less
// kLogDrainTime, then closes the reporting queues (the audit queue too), which releases any
// sender blocked on a full queue, and waits for the log and audit pumps (logWorker) to write
// what was sent, until the deadline. A thread still running then is not waited for: the standard
// streams are flushed and the process ends at once with status 0, without the destructors that
// would race it.
void ShutDownAndWait(Shutdown& shutdown, Workers& workers, Workers& logWorker,
                     const Reporting& reporting);

}  // namespace kcd::cmd_main
