// The request filters that stand in front of the handlers.
#pragma once

#include "common/queue.h"
#include "config/config.h"
#include "web/router/router.h"

namespace kcd::web::middleware {

// Sends "[METHOD] /decoded/path ip:port" to the log queue (waiting while it is full),
// then runs next.
router::Handler LogRequest(common::LogChan logChan, router::Handler next);

// Lets the request through to next only when its "x-api-key" header (name in any letter case,
// first value) equals the configured key; otherwise answers 500 (no key configured) or 401 and
// sends the reason to the error queue. Every answer carries "Content-Type: application/json".
// config must outlive the returned handler; it is only read.
router::Handler CheckApiKey(const config::Config& config, common::ErrorChan errorChan, router::Handler next);

// Compares two texts in time that depends only on their lengths, not on where they differ.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace kcd::web::middleware
