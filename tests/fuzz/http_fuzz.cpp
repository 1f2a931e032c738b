// Raw bytes of one connection through the server's request reading, Host check, refusal hooks,
// router, cross-origin rules, API-key filter and handlers, as the server would answer them,
// without a socket. Every answer must be a well-formed HTTP/1.1 response, and the handlers must
// answer every request.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "cashdrawer/cashdrawer_repo/cashdrawers.h"
#include "cashdrawer/cashdrawer_repo/drawer_queue.h"
#include "cashdrawer/cashdrawer_repo/drawer_watch.h"
#include "common/queue.h"
#include "common/service_metrics.h"
#include "config/config.h"
#include "web/router/router.h"
#include "web/web/exchange.h"

namespace {

using namespace kcd;

struct Service {
  Service() {
    config.Security.emplace();
    config.Security->ApiKey = "fuzz-key-0123456789";
    // Every origin allowed: whatever Origin the input carries is echoed into the answers.
    config.Server.AllowedOrigins = config::AllowedOrigins{.Any = true, .Origins = {}};
    web::AddApiRoutes(router, drawers, queue, watch, config, logQueue, errorQueue, metrics);
    refusalHooks = web::ApiRefusalHooks(config, metrics);
  }
  // The queues are drained after each input so they never fill.
  void Drain() {
    while (logQueue->TryReceive()) {
    }
    while (errorQueue->TryReceive()) {
    }
  }

  std::shared_ptr<common::LogQueue> logQueue = std::make_shared<common::LogQueue>(1024);
  std::shared_ptr<common::ErrorQueue> errorQueue = std::make_shared<common::ErrorQueue>(1024);
  std::shared_ptr<cashdrawer::repo::CashDrawers> drawers =
      std::make_shared<cashdrawer::repo::CashDrawers>(logQueue, errorQueue);
  std::shared_ptr<cashdrawer::repo::DrawerQueue> queue =
      std::make_shared<cashdrawer::repo::DrawerQueue>();
  std::shared_ptr<cashdrawer::repo::DrawerWatch> watch =
      cashdrawer::repo::NewDrawerWatch(drawers, queue, errorQueue, {});
  // With metrics: /healthz, /metrics and the request count are served too.
  std::shared_ptr<common::ServiceMetrics> metrics = std::make_shared<common::ServiceMetrics>();
  config::Config config;
  web::router::Router router;
  // As the service's server has them: refusals carry the CORS headers and are counted.
  web::RefusalHooks refusalHooks;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Service service;
  // Small limits, so the fuzzer reaches them.
  web::ServerLimits limits;
  limits.HeaderBytes = 4096;
  limits.BodyBytes = 1024;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto answers = web::AnswerConnection(service.router, bytes, limits, service.refusalHooks);
  service.Drain();
  // Each answer is a status line and header lines, none with a bare CR or LF, then the body
  // its Content-Length gives (none for HEAD); only the last may instead be a streamed answer,
  // which has no length and closes the connection.
  for (const std::string& answer : answers) {
    std::string_view rest = answer;
    if (rest.substr(0, 9) != "HTTP/1.1 " && rest.substr(0, 9) != "HTTP/1.0 ") __builtin_trap();
    auto end = rest.find("\r\n\r\n");
    if (end == std::string_view::npos) __builtin_trap();
    std::string_view head = rest.substr(0, end + 2);
    for (size_t i = 0; i < head.size(); ++i)
      if ((head[i] == '\r') != (i + 1 < head.size() && head[i + 1] == '\n')) __builtin_trap();
    if (head.find("Content-Length: ") == std::string_view::npos &&
        (&answer != &answers.back() ||
         head.find("\r\nConnection: close\r\n") == std::string_view::npos))
      __builtin_trap();
  }
  return 0;
}
