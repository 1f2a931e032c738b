// The service's own metrics and the USB monitor's state that the health answer reports. The
// service makes one ServiceMetrics and hands it to the USB monitor, the drawer queue, the HTTP
// server and the log pump; each counts what passes through it. Holds the metrics registry
// (common/metrics.h) and reads the process figures from /proc. Calls POSIX only.
// Threads: any thread, at once. The readers of the scrape-time gauges are set by their owners
// (the HTTP server) and run on the scraping thread.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "common/metrics.h"

namespace kcd::common {

// What the USB presence monitor is doing. Starting: not yet running its first bus check (also
// when no monitor was started at all); Running: checking the bus; Restarting: a run failed and
// it waits to start again; Stopped: the service is shutting down.
enum class UsbMonitorState { Starting, Running, Restarting, Stopped };
// "starting", "running", "restarting", "stopped": the texts of /healthz and of the state label.
std::string_view UsbMonitorStateName(UsbMonitorState state);

class ServiceMetrics {
 public:
  // The level of an activity log line.
  enum class LogLevel { Info, Error };

  // Adds every metric of the service, the process_* ones included.
  ServiceMetrics();
  ServiceMetrics(const ServiceMetrics&) = delete;
  ServiceMetrics& operator=(const ServiceMetrics&) = delete;

  // Everything in the text exposition format 0.0.4 (common::kExpositionContentType).
  std::string Render() const { return registry_.Render(); }

  void SetUsbMonitorState(UsbMonitorState state) { usbMonitorState_.store(state); }
  UsbMonitorState GetUsbMonitorState() const { return usbMonitorState_.load(); }
  // The port the API's TLS listener got; 0 while there is none.
  void SetTlsPort(int port) { tlsPort_.store(port); }
  int GetTlsPort() const { return tlsPort_.load(); }
  void CountUsbMonitorRestart() { usbMonitorRestarts_->Inc(); }

  // One operation run on a drawer's device. vidpid is the key of a registered drawer,
  // operation "open" or "status".
  void CountDrawerOperation(std::string_view vidpid, std::string_view operation, bool ok,
                            std::chrono::steady_clock::duration took);
  // One answered HTTP request: route is the matched "METHOD /path" pattern, empty for the
  // router's own answers (counted as "unmatched").
  void CountHttpRequest(std::string_view route, int status,
                        std::chrono::steady_clock::duration took);
  // One request the HTTP server answered by itself without running a route, by status: a
  // refusal before routing (400, 408, 413, 431) or 503 when too many requests wait for a
  // request thread. Such answers are not in the request count.
  void CountHttpRefusal(int status) { httpRefusals_->Inc({std::to_string(status)}); }
  // One TLS handshake that did not complete.
  void CountTlsHandshakeFailure() { tlsHandshakeFailures_->Inc(); }
  // One HTTP connection closed as it came because its client held as many open as it may.
  void CountClientConnectionRefused() { clientConnectionsRefused_->Inc(); }
  // One line written to the activity log.
  void CountLogLine(LogLevel level) { (level == LogLevel::Error ? errorLines_ : infoLines_).Add(); }

  // Read at scrape time; their owners set and clear the readers.
  ReadMetric& DrawersConnected() { return *drawersConnected_; }
  ReadMetric& OpenConnections() { return *openConnections_; }
  // One sample per drawer whose state is known: seconds open, 0 when closed (label vidpid).
  ReadMetric& DrawerOpenSeconds() { return *drawerOpenSeconds_; }

  // For tests: the metrics by name.
  const Counter& DrawerOperations() const { return *drawerOperations_; }
  const Histogram& DrawerOperationSeconds() const { return *drawerOperationSeconds_; }
  const Counter& HttpRequests() const { return *httpRequests_; }
  const Histogram& HttpRequestSeconds() const { return *httpRequestSeconds_; }
  const Counter& HttpRefusals() const { return *httpRefusals_; }
  const Counter& TlsHandshakeFailures() const { return *tlsHandshakeFailures_; }
  const Counter& ClientConnectionsRefused() const { return *clientConnectionsRefused_; }
  const Counter& LogLines() const { return *logLines_; }
  const Counter& UsbMonitorRestarts() const { return *usbMonitorRestarts_; }

  // The route label of the router's own answers (redirects, 404, 405).
  static constexpr std::string_view kUnmatchedRoute = "unmatched";

 private:
  MetricsRegistry registry_;
  std::atomic<UsbMonitorState> usbMonitorState_{UsbMonitorState::Starting};
  std::atomic<int> tlsPort_{0};
  std::shared_ptr<ReadMetric> drawersConnected_;
  std::shared_ptr<ReadMetric> drawerOpenSeconds_;
  std::shared_ptr<Counter> drawerOperations_;
  std::shared_ptr<Histogram> drawerOperationSeconds_;
  std::shared_ptr<Counter> httpRequests_;
  std::shared_ptr<Histogram> httpRequestSeconds_;
  std::shared_ptr<Counter> httpRefusals_;
  std::shared_ptr<Counter> tlsHandshakeFailures_;
  std::shared_ptr<Counter> clientConnectionsRefused_;
  std::shared_ptr<ReadMetric> openConnections_;
  std::shared_ptr<Counter> logLines_;
  Counter::Series& infoLines_;
  Counter::Series& errorLines_;
  std::shared_ptr<Counter> usbMonitorRestarts_;
  std::shared_ptr<ReadMetric> usbMonitorStates_;
};

}  // namespace kcd::common
