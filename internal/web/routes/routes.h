// The request handlers: the till endpoints, the drawer events stream, the API documentation
// page, the OpenAPI description, the health answer and the metrics. Owns the JSON answers
// (nlohmann/json plus our escaping pass) and the places each client may hold (client_places.h);
// calls the drawer registry and drawer model, the error queue, the audit log, the service's
// metrics and the router's types.
// Threads: the list runs on a request thread; status and open start their work on an I/O
// thread and answer from a drawer-line or watch thread (or, once their client left, from the
// I/O thread that cancelled them); the events stream, the page and the
// OpenAPI description, the health answer and the metrics run on an I/O thread. Building a handler
// is done once, before the server starts.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cashdrawer/cashdrawer_repo/cashdrawers.h"
#include "cashdrawer/cashdrawer_repo/drawer_queue.h"
#include "cashdrawer/cashdrawer_repo/drawer_watch.h"
#include "common/audit.h"
#include "common/error.h"
#include "common/queue.h"
#include "common/service_metrics.h"
#include "web/router/router.h"
#include "web/routes/client_places.h"

namespace kcd::web::routes {

using cashdrawer::model::CashDrawer;
using cashdrawer::repo::CashDrawers;
using cashdrawer::repo::DrawerQueue;
using cashdrawer::repo::DrawerWatch;

// The till handlers: cashDrawers is shared with the USB monitor; every answer is JSON. The list
// waits on the registry's lock and runs off the I/O threads.
router::Handler ListCashDrawers(std::shared_ptr<CashDrawers> cashDrawers,
                                std::shared_ptr<common::ErrorQueue> errorQueue);

// What the status and open handlers reach a drawer through.
struct DrawerAccess {
  std::shared_ptr<CashDrawers> Registry;
  std::shared_ptr<DrawerQueue> Queue;
  // Told of every read and open; keeps the waits for a drawer to be shut. Without it a wait
  // is answered with the state read at once.
  std::shared_ptr<DrawerWatch> Watch;
  std::shared_ptr<common::ErrorQueue> Errors;
  // Gets one record per open attempt, with its answer; null records nothing.
  std::shared_ptr<common::AuditLog> Audit;
  // Where each client's waiting requests are counted; shared with the events stream.
  std::shared_ptr<ClientPlaces> Places;
};
// Which drawer a request names: the first of the registry (the first USB drawer, else the first
// drawer at an address), or the one whose id is the path's second segment (/till/{vidpid}/...:
// a USB drawer's vidpid, its hex digits in either case, or the id config.yaml gives a drawer
// at an address); one not registered is 404 "cash drawer 06e5:0009 not found".
enum class Pick { First, ById };

// Status and open go through the drawer's line in queue: at most kMaxOpensWaiting opens and
// kMaxStatusWaiting status reads wait, past that (and once the queue is stopped) the answer is
// 503 with "Retry-After: 1". Each request holds one of its client's places from its admission
// until it is answered or its client leaves (queued, in flight or waiting for the close); a
// client that holds ClientPlaces::kMaxRequests gets 503 "too many requests from this address".
// Status takes "?wait=closed&timeout=S" (S whole seconds from 1 to 300, 30 when absent): a
// drawer read open is answered once it reads closed, or after S with its last state. A client
// that leaves cancels its request: it leaves the drawer's line (one started is not cut) or its
// wait.
router::AsyncHandler GetCashDrawerStatus(DrawerAccess drawers, Pick pick);
router::AsyncHandler OpenCashDrawer(DrawerAccess drawers, Pick pick);

// The drawers' changes as server-sent events: one "drawer" event per registered drawer, then
// one per change, and a keep-alive comment now and then. 503 when the watch has as many
// followers as it takes, or when the client holds ClientPlaces::kMaxStreams streams already;
// a stream holds its place until it stops.
router::Handler StreamDrawerEvents(std::shared_ptr<DrawerWatch> watch,
                                   std::shared_ptr<common::ErrorQueue> errorQueue,
                                   std::shared_ptr<ClientPlaces> places);
// One event as the stream sends it: "id:", "event: drawer" and the one-line JSON "data:".
std::string FormatDrawerEvent(const cashdrawer::repo::DrawerEvent& event);

// What "?wait=closed&timeout=S" asks for; an error names the parameter at fault.
struct WaitRequest {
  bool Closed = false;
  int TimeoutSeconds = 30;
};
[[nodiscard]] common::Result<WaitRequest> ParseWaitQuery(std::string_view rawQuery);

// What each route's error answers say in "message".
inline constexpr std::string_view kListWhat = "Error listing cash drawers";
inline constexpr std::string_view kStatusWhat = "Error getting cash drawer status";
inline constexpr std::string_view kOpenWhat = "Error opening cash drawer";
inline constexpr std::string_view kEventsWhat = "Error following cash drawer events";

// What the error answers of the route registered under pattern say in "message" ("Error
// opening cash drawer" for "PUT /till/open" and "PUT /till/{vidpid}/open"); "Forbidden" for the
// routes with no error answers of their own, and for none.
std::string RouteMessage(std::string_view pattern);

// The documentation page, under the request's BaseAddress.
// Never touches the registry or the queues, so it may run on an I/O thread.
router::Handler ServeIndex();

// The list answer for a snapshot and a separately read registry count: 404 when the count is
// 0, else the snapshot as the indented JSON array.
void WriteDrawerList(router::Response& w, const std::vector<CashDrawer>& snapshot, int64_t count,
                     const std::shared_ptr<common::ErrorQueue>& errorQueue);

// The drawer list as indented JSON: records field by field, numeric-keyed maps sorted as text,
// HTML-safe escapes. Fails only on what the JSON library refuses.
[[nodiscard]] common::Result<std::string> MarshalCashDrawers(
    const std::vector<CashDrawer>& drawers);

// A text as a JSON string, quotes included, with the same escapes as the list.
std::string JsonString(std::string_view text);

// The address a client reached the service under, for the page and the API description: the
// scheme of the listener the request came through, the host part of its Host value and the
// listener's port ("https://192.168.1.10:12346"). Without a Host, the scheme and "://" alone;
// a request that came through no listener keeps the Host's own port.
std::string BaseAddress(const router::Request& r);

// The documentation page under a base address, which it holds once.
std::string IndexPage(std::string_view base);

// GET /openapi.json: the OpenAPI 3.1 description of every route, as JSON. Its one server is
// the request's BaseAddress, as on the documentation page. Runs on an I/O thread.
router::Handler ServeOpenApi();

// The OpenAPI description's text with base as its server. The document is built once; each
// call only fills in the server and writes it out.
std::string OpenApiDocument(std::string_view base);

// GET /healthz: 200 {"status": "ok", "usb_monitor": "running", "drawers": N} while the USB
// monitor runs, else 503 with "status": "degraded" and the monitor's state ("starting",
// "restarting" or "stopped"). N is the registry's count. With a TLS listener, "tls_port": P
// follows (the port it got).
router::Handler ServeHealth(std::shared_ptr<CashDrawers> cashDrawers,
                            std::shared_ptr<const common::ServiceMetrics> metrics);
// The health answer's body; tlsPort 0: no TLS listener.
std::string HealthBody(common::UsbMonitorState state, int64_t drawers, int tlsPort = 0);

// GET /metrics: every metric in the Prometheus text format 0.0.4.
router::Handler ServeMetrics(std::shared_ptr<const common::ServiceMetrics> metrics);

}  // namespace kcd::web::routes
