#include "web/web/web.h"

#include <condition_variable>
#include <mutex>

#include "common/stdlog.h"
#include "web/middleware/middleware.h"
#include "web/router/router.h"
#include "web/routes/routes.h"
#include "web/web/http_server.h"

namespace kcd::web {

namespace {

using router::Dispatch;

class WebServerImpl : public WebServer {
 public:
  WebServerImpl(std::shared_ptr<cashdrawer::cashdrawer_repo::CashDrawers> cashDrawers, const config::Config& config,
                common::LogChan logChan, common::ErrorChan errorChan)
      : cashDrawers_(std::move(cashDrawers)),
        config_(config),
        logChan_(std::move(logChan)),
        errorChan_(std::move(errorChan)) {}

  void Serve(std::stop_token ctx, const std::string& port, const std::string& host) override {
    using middleware::checkApiKey;
    using middleware::logRequest;
    router_.Handle("GET /", logRequest(logChan_, routes::serveIndex()));
    router_.Handle("GET /till/", logRequest(logChan_, routes::listCashDrawers(cashDrawers_, errorChan_)),
                   Dispatch::Offload);
    router_.Handle("GET /till/status", logRequest(logChan_, routes::getCashDrawerStatus(cashDrawers_, errorChan_)),
                   Dispatch::Offload);
    router_.Handle("PUT /till/open",
                   logRequest(logChan_, checkApiKey(config_, errorChan_, routes::openCashDrawer(cashDrawers_, errorChan_))),
                   Dispatch::Offload);

    logChan_->Send("starting web server on " + host + port);
    {
      std::lock_guard lock(mu_);
      server_ = std::make_unique<web::HttpServer>(router_);
    }
    if (auto err = server_->Listen(host, port)) {
      // The API stays down for this run; the rest of the service goes on.
      errorChan_->Send(common::Error::Wrap("web server error", *err));
    }

    {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      cv.wait(lock, ctx, [] { return false; });
    }

    logChan_->Send("shutting down web server");
    if (auto err = server_->Shutdown(std::chrono::seconds(5))) {
      errorChan_->Send(common::Error::Wrap("web server shutdown error", *err));
      common::LogStd("web server shutdown error: " + err->Message());
      return;
    }
    logChan_->Send("web server shutdown complete");
  }

  int ListeningPort() const override {
    std::lock_guard lock(mu_);
    return server_ ? server_->Port() : 0;
  }

 private:
  const std::shared_ptr<cashdrawer::cashdrawer_repo::CashDrawers> cashDrawers_;
  const config::Config& config_;
  const common::LogChan logChan_;
  const common::ErrorChan errorChan_;
  router::Router router_;  // built by Serve before the server starts, read-only afterwards
  mutable std::mutex mu_;
  // Lives until the server object goes: request threads still waiting on a drawer after the
  // shutdown deadline are joined by its destructor.
  std::unique_ptr<web::HttpServer> server_;
};

}  // namespace

std::unique_ptr<WebServer> NewWebServer(std::shared_ptr<cashdrawer::cashdrawer_repo::CashDrawers> cashDrawers,
                                        const config::Config& config, common::LogChan logChan,
                                        common::ErrorChan errorChan) {
  return std::make_unique<WebServerImpl>(std::move(cashDrawers), config, std::move(logChan), std::move(errorChan));
}

}  // namespace kcd::web
