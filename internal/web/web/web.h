// The HTTP API server: wires the routes and filters to the HTTP/1.1 server and runs it until the
// stop token fires. Calls the router, the filters, the handlers, the log queues and the service's
// metrics; Beast stays inside http_server.cpp.
// Threads: Serve runs on a worker thread of its own for the life of the service;
// ListeningPort may be called from any thread.
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "cashdrawer/cashdrawer_repo/cashdrawers.h"
#include "cashdrawer/cashdrawer_repo/drawer_watch.h"
#include "common/queue.h"
#include "common/service_metrics.h"
#include "config/config.h"

namespace kcd::web {

class WebServer {
 public:
  virtual ~WebServer() = default;
  // Listens on host + port (port is ":12345"); returns after the stop token fired and the
  // server has shut down (at most 5 s for requests in progress).
  virtual void Serve(std::stop_token stop, const std::string& port, const std::string& host) = 0;
  // The port the server listens on (useful with port 0); 0 until it listens, and when
  // listening failed. Any thread.
  virtual int ListeningPort() const { return 0; }
  // The drawers' states and changes, shared with the tray; it lives as long as the server
  // holds it and stops when the server shuts down. Any thread.
  virtual std::shared_ptr<cashdrawer::repo::DrawerWatch> Watch() const { return nullptr; }
};

// cashDrawers and config must outlive the server. The server counts its requests and drawer
// operations in metrics, reads the drawer count and its open connections into it, and serves
// it as /metrics and /healthz; without metrics it keeps its own (whose USB monitor then
// stays "starting").
std::unique_ptr<WebServer> NewWebServer(std::shared_ptr<cashdrawer::repo::CashDrawers> cashDrawers,
                                        const config::Config& config,
                                        std::shared_ptr<common::LogQueue> logQueue,
                                        std::shared_ptr<common::ErrorQueue> errorQueue,
                                        std::shared_ptr<common::ServiceMetrics> metrics = nullptr);

}  // namespace kcd::web
