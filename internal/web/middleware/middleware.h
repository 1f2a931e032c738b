// The request filters that stand in front of the handlers: the request log line, the API key
// check (compared in constant time), the cross-origin rules for browser pages (CORS) and the
// request count. They call only the log queues, the audit log and the service's metrics, and
// read the configuration.
// Threads: the filters run wherever the handler they wrap runs (an I/O thread or a request
// thread); building them is done once, before the server starts.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/audit.h"
#include "common/queue.h"
#include "common/service_metrics.h"
#include "config/config.h"
#include "web/router/router.h"

namespace kcd::web::middleware {

// Sends "[METHOD] /decoded/path ip:port" to the log queue (waiting while it is full),
// then runs next.
router::Handler LogRequest(std::shared_ptr<common::LogQueue> logQueue, router::Handler next);
router::AsyncHandler LogRequest(std::shared_ptr<common::LogQueue> logQueue,
                                router::AsyncHandler next);

// Counts every answer of every route, the router's own answers included, by the matched
// pattern (never the raw path) and status, with the time from routing to the answer. Added to
// the router with Use after any filter that may answer instead of routing, so it sees the
// answer that goes out.
router::RouteFilter CountRequests(std::shared_ptr<common::ServiceMetrics> metrics);

// Lets the request through to next only when its "x-api-key" header (name in any letter case,
// first value) equals the configured key; otherwise answers 500 (no key configured) or 401 and
// sends the reason to the error queue, and a refusal record to audit when there is one. Every
// answer carries "Content-Type: application/json". config must outlive the returned handler;
// it is only read.
router::AsyncHandler CheckApiKey(const config::Config& config,
                                 std::shared_ptr<common::ErrorQueue> errorQueue,
                                 router::AsyncHandler next,
                                 std::shared_ptr<common::AuditLog> audit = nullptr);

// Keeps the API key off the plain port: a request that came through it with an "x-api-key"
// header, whatever its value, is answered 403 {"error": "the API key is accepted only on the
// TLS port", "message": <messageOf its route's pattern, a text of ours that needs no escapes>}
// and goes no further; the reason goes
// to the error queue, and a refusal record to audit when there is one. Requests without the
// header, and all that came over TLS, pass unchanged. Added with Use before the filters that
// edit answers, so its answer gets their headers too.
router::RouteFilter KeyOverTlsOnly(std::function<std::string(std::string_view pattern)> messageOf,
                                   std::shared_ptr<common::ErrorQueue> errorQueue,
                                   std::shared_ptr<common::AuditLog> audit = nullptr);

// Lets browser pages of the allowed origins call the API (CORS), as a filter of every route.
// A request whose Origin is allowed gets "Access-Control-Allow-Origin: <that origin>" and
// "Vary: Origin" on whatever it is answered. A preflight (OPTIONS with an Origin and
// Access-Control-Request-Method) to any path is answered here: 204 with the methods, headers
// and lifetime the API allows, plus "Access-Control-Allow-Private-Network: true" when the
// browser asks for it (a public page calling a local address); from an origin not allowed,
// 403 with no CORS headers. Requests without an Origin, and those of origins not allowed,
// pass unchanged (the browser then keeps the answer from the page). The API key is checked as
// ever: a preflight carries none and reaches no handler. origins must outlive the filter.
router::RouteFilter CrossOrigin(const config::AllowedOrigins& origins);

// The headers every answer to a request with these fields carries under origins:
// "Access-Control-Allow-Origin: <its Origin>" and "Vary: Origin" when its Origin is allowed,
// none when it has no Origin or one not allowed. The filter above uses them, and so does the
// server for the answers it gives without a route (refusals). Any thread.
std::vector<router::HeaderField> CrossOriginHeaders(const config::AllowedOrigins& origins,
                                                    const router::HeaderFields& request);

}  // namespace kcd::web::middleware
