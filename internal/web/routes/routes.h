// The request handlers: the three till endpoints and the API documentation page. Owns the JSON
// answers (nlohmann/json plus our escaping pass); calls the drawer registry and drawer model,
// the error queue and the router's types.
// Threads: the till handlers wait on a drawer and run on a request thread; the page handler
// runs on an I/O thread. Building a handler is done once, before the server starts.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cashdrawer/cashdrawer_repo/cashdrawers.h"
#include "cashdrawer/cashdrawer_repo/drawer_queue.h"
#include "common/error.h"
#include "common/queue.h"
#include "web/router/router.h"

namespace kcd::web::routes {

using cashdrawer::model::CashDrawer;
using cashdrawer::repo::CashDrawers;
using cashdrawer::repo::DrawerQueue;

// The till handlers: cashDrawers is shared with the USB monitor; every answer is JSON. The list
// waits on the registry's lock and runs off the I/O threads.
router::Handler ListCashDrawers(std::shared_ptr<CashDrawers> cashDrawers,
                                common::ErrorChan errorChan);
// Status and open go through the drawer's line in queue: at most kMaxWaiting wait, past that
// (and once the queue is stopped) the answer is 503 with "Retry-After: 1".
router::AsyncHandler GetCashDrawerStatus(std::shared_ptr<CashDrawers> cashDrawers,
                                         std::shared_ptr<DrawerQueue> queue,
                                         common::ErrorChan errorChan);
router::AsyncHandler OpenCashDrawer(std::shared_ptr<CashDrawers> cashDrawers,
                                    std::shared_ptr<DrawerQueue> queue,
                                    common::ErrorChan errorChan);
// The same for the drawer named by the path's second segment (/till/{vidpid}/...), its hex
// digits in either case; one not registered is 404 "cash drawer 06e5:0009 not found".
router::AsyncHandler GetCashDrawerStatusByVidpid(std::shared_ptr<CashDrawers> cashDrawers,
                                                 std::shared_ptr<DrawerQueue> queue,
                                                 common::ErrorChan errorChan);
router::AsyncHandler OpenCashDrawerByVidpid(std::shared_ptr<CashDrawers> cashDrawers,
                                            std::shared_ptr<DrawerQueue> queue,
                                            common::ErrorChan errorChan);

// The documentation page, with its links built from the request's Host header.
// Never touches the registry or the queues, so it may run on an I/O thread.
router::Handler ServeIndex();

// The list answer for a snapshot and a separately read registry count: 404 when the count is
// 0, else the snapshot as the indented JSON array.
void WriteDrawerList(router::Response& w, const std::vector<CashDrawer>& snapshot, int64_t count,
                     const common::ErrorChan& errorChan);

// The drawer list as indented JSON: records field by field, numeric-keyed maps sorted as text,
// HTML-safe escapes. Fails only on what the JSON library refuses.
[[nodiscard]] common::Result<std::string> MarshalCashDrawers(
    const std::vector<CashDrawer>& drawers);

// A text as a JSON string, quotes included, with the same escapes as the list.
std::string JsonString(std::string_view text);

// The documentation page for a Host header value.
std::string IndexPage(std::string_view host);

}  // namespace kcd::web::routes
