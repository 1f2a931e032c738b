// The server's handling of a connection without a socket, and the service's routes. Used by
// WebServer (the routes), by the raw-request fuzz target and by tests that need the bytes on
// the wire. No Beast type shows here.
// Threads: any thread. AnswerConnection runs Inline and Offload handlers on the calling thread
// and waits for the answer of Async ones, which may come from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cashdrawer/cashdrawer_repo/cashdrawers.h"
#include "cashdrawer/cashdrawer_repo/drawer_queue.h"
#include "cashdrawer/cashdrawer_repo/drawer_watch.h"
#include "common/audit.h"
#include "common/queue.h"
#include "common/service_metrics.h"
#include "config/config.h"
#include "web/router/router.h"
#include "web/web/http_server.h"

namespace kcd::web {

// Adds the service's routes, each behind its filters, to router, and the cross-origin rules
// when the configuration allows any origins. Without drawerWatch there is no events stream
// and a wait is answered at once. With metrics, /healthz and /metrics serve it and every
// request is counted in it (a filter added with Use). With audit, every open attempt and key
// refusal is recorded there. With server.key_over_tls_only, a request carrying the key on the
// plain port is refused (middleware::KeyOverTlsOnly).
void AddApiRoutes(router::Router& router,
                  std::shared_ptr<cashdrawer::repo::CashDrawers> cashDrawers,
                  std::shared_ptr<cashdrawer::repo::DrawerQueue> drawerQueue,
                  std::shared_ptr<cashdrawer::repo::DrawerWatch> drawerWatch,
                  const config::Config& config, std::shared_ptr<common::LogQueue> logQueue,
                  std::shared_ptr<common::ErrorQueue> errorQueue,
                  std::shared_ptr<common::ServiceMetrics> metrics = nullptr,
                  std::shared_ptr<common::AuditLog> audit = nullptr);

// The hooks for the answers the server gives without a route (refusals): the cross-origin
// headers the configuration's allowed origins call for (none without the setting), and with
// metrics their count by status. config must outlive the hooks.
RefusalHooks ApiRefusalHooks(const config::Config& config,
                             std::shared_ptr<common::ServiceMetrics> metrics = nullptr);

// Reads requests from bytes as one kept-alive connection of HttpServer would (the same parser,
// limits, Host check and router), runs each one's handler and returns the bytes of each answer
// in order. It stops after a refusal (400, 413, 431, then the connection would close), after
// an answer that closes the connection, after a handler that failed, and where the bytes end
// (an unfinished request is dropped, as on a connection the client closed). A streamed answer
// is the last: its head and what the stream sent while it started, after which the client is
// taken to have closed (the stream stops). Refusals go through hooks as the server's do.
std::vector<std::string> AnswerConnection(const router::Router& router, std::string_view bytes,
                                          const ServerLimits& limits = {},
                                          const RefusalHooks& hooks = {});

}  // namespace kcd::web
