// The HTTP API server: wires the routes and filters to the HTTP/1.1 server and runs it until the
// stop token fires. Calls the router, the filters, the handlers, the log queues, the audit log and
// the service's metrics; Beast stays inside http_server.cpp.
// Threads: Serve runs on a worker thread of its own for the life of the service;
// ListeningPort may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "cashdrawer/cashdrawer_repo/drawer_services.h"
#include "common/audit.h"
#include "common/error.h"
#include "common/os.h"
#include "common/queue.h"
#include "common/service_metrics.h"
#include "config/config.h"

namespace kcd::web {

// The API also on a TLS port, with this certificate and its key (PEM).
struct TlsSettings {
  int64_t Port = 0;
  std::string CertificatePem;
  std::string KeyPem;
  // The TLS port bound already by BindTlsPort; Port is then the port it got.
  std::shared_ptr<const common::UniqueFd> Listening = nullptr;
};

// Binds and listens on tls's port on host now, before the server starts, so that the port the
// system picks for port 0 (never plainPort) is known from the start; the server then serves that
// socket. On failure tls is left as it was (the server's own listen will then say what is wrong).
[[nodiscard]] common::Status BindTlsPort(TlsSettings& tls, const std::string& host,
                                         int64_t plainPort);

class WebServer {
 public:
  virtual ~WebServer() = default;
  // Serves on a TLS port too, from the next Serve on. Before Serve.
  virtual void UseTls(TlsSettings tls) = 0;
  // Listens on host and port; returns after the stop token fired and the server has shut down
  // (at most 5 s for requests in progress).
  virtual void Serve(std::stop_token stop, const std::string& host, int64_t port) = 0;
  // The port the server listens on (useful with port 0); 0 until it listens, and when
  // listening failed. Any thread.
  virtual int ListeningPort() const { return 0; }
  // The TLS port it listens on; 0 without TLS, until it listens, and when listening failed.
  virtual int ListeningTlsPort() const { return 0; }
  // While another program holds the port, Serve says so once (an error and a log line) and
  // tries again every `every` until it can listen. tell hears why the API is down ("port
  // 12345 is in use by another program; trying again every 5 s") and, with "", that it is up
  // after all; it is called on the Serve thread. Before Serve.
  virtual void WhilePortTaken(std::chrono::milliseconds every,
                              std::function<void(const std::string&)> tell) = 0;
  // Tries to listen made so far (for tests). Any thread.
  virtual int ListenTries() const = 0;
};

// Serves drawers (made and owned by the service's backend) under config, which must outlive
// the server. On its way down the server stops drawers' queue and watch before its
// connections close, so what waits there is answered at once, and it joins the queue before
// its connections go (their completions are written to those connections). The server counts
// its requests, its refusals and drawer operations in metrics, reads the drawer count, the open
// drawers and its open connections into it, and serves it as /metrics and /healthz; without
// metrics it keeps its own (whose USB monitor then stays "starting"). Every open attempt and key
// refusal is recorded in audit (none without it).
std::unique_ptr<WebServer> NewWebServer(cashdrawer::repo::DrawerServices drawers,
                                        const config::Config& config,
                                        std::shared_ptr<common::LogQueue> logQueue,
                                        std::shared_ptr<common::ErrorQueue> errorQueue,
                                        std::shared_ptr<common::ServiceMetrics> metrics = nullptr,
                                        std::shared_ptr<common::AuditLog> audit = nullptr);

}  // namespace kcd::web
