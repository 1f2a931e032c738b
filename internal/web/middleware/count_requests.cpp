#include <chrono>

#include "web/middleware/middleware.h"

namespace kcd::web::middleware {

router::RouteFilter CountRequests(std::shared_ptr<common::ServiceMetrics> metrics) {
  return [metrics = std::move(metrics)](const router::Request&, router::Route route) {
    const auto started = std::chrono::steady_clock::now();
    // The pattern points into the router, which outlives every answer it routes.
    const std::string_view pattern = router::PatternOf(route);
    return router::EditAnswers(std::move(route), [metrics, started, pattern](router::Response& w) {
      metrics->CountHttpRequest(pattern, w.Status(), std::chrono::steady_clock::now() - started);
    });
  };
}

}  // namespace kcd::web::middleware
