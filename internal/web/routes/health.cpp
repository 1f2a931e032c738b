// The answers for machines that watch the service: its health and its metrics.
#include "web/routes/routes.h"

namespace kcd::web::routes {

// Joined by hand: JsonString brings the quotes around the monitor's name, while the numbers go in
// bare. A tlsPort of 0 or less leaves tls_port out altogether.
std::string HealthBody(common::UsbMonitorState state, int64_t drawers, int tlsPort) {
  const bool running = state == common::UsbMonitorState::Running;
  return std::string("{\"status\": \"") + (running ? "ok" : "degraded") +
         "\", \"usb_monitor\": " + JsonString(common::UsbMonitorStateName(state)) +
         ", \"drawers\": " + std::to_string(drawers) +
         (tlsPort > 0 ? ", \"tls_port\": " + std::to_string(tlsPort) : "") + "}";
}

router::Handler ServeHealth(std::shared_ptr<CashDrawers> cashDrawers,
                            std::shared_ptr<const common::ServiceMetrics> metrics) {
  return [cashDrawers = std::move(cashDrawers), metrics = std::move(metrics)](
             router::Response& w, const router::Request&) {
    // Read once, so the status code and the body agree even if the monitor changes state in
    // between.
    const common::UsbMonitorState state = metrics->GetUsbMonitorState();
    w.SetHeader("Content-Type", "application/json");
    w.SetHeader("Cache-Control", "no-store");
    // Any state but Running gives 503, in step with "degraded" in the body, so a checker can go by
    // the code alone.
    w.WriteHeader(state == common::UsbMonitorState::Running ? 200 : 503);
    w.Write(HealthBody(state, cashDrawers->Size(), metrics->GetTlsPort()));
  };
}

router::Handler ServeMetrics(std::shared_ptr<const common::ServiceMetrics> metrics) {
  return [metrics = std::move(metrics)](router::Response& w, const router::Request&) {
    w.SetHeader("Content-Type", std::string(common::kExpositionContentType));
    // Figures go stale at once, so no cache may keep them.
    w.SetHeader("Cache-Control", "no-store");
    w.WriteHeader(200);
    w.Write(metrics->Render());
  };
}

}  // namespace kcd::web::routes
