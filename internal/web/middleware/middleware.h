// The request filters that stand in front of the handlers: the request log line and the API key
// check (compared in constant time). They call only the log queues and read the configuration.
// Threads: the filters run wherever the handler they wrap runs (an I/O thread or a request
// thread); building them is done once, before the server starts.
#pragma once

#include "common/queue.h"
#include "config/config.h"
#include "web/router/router.h"

namespace kcd::web::middleware {

// Sends "[METHOD] /decoded/path ip:port" to the log queue (waiting while it is full),
// then runs next.
router::Handler LogRequest(common::LogChan logChan, router::Handler next);
router::AsyncHandler LogRequest(common::LogChan logChan, router::AsyncHandler next);

// Lets the request through to next only when its "x-api-key" header (name in any letter case,
// first value) equals the configured key; otherwise answers 500 (no key configured) or 401 and
// sends the reason to the error queue. Every answer carries "Content-Type: application/json".
// config must outlive the returned handler; it is only read.
router::AsyncHandler CheckApiKey(const config::Config& config, common::ErrorChan errorChan,
                                 router::AsyncHandler next);

}  // namespace kcd::web::middleware
