#include "web/web/web.h"

#include <atomic>
#include <limits>
#include <optional>

#include "common/mutex.h"
#include "common/stdlog.h"
#include "common/stop.h"
#include "web/router/router.h"
#include "web/web/exchange.h"
#include "web/web/http_server.h"

namespace kcd::web {

namespace {

class WebServerImpl : public WebServer {
 public:
  WebServerImpl(cashdrawer::repo::DrawerServices drawers, const config::Config& config,
                std::shared_ptr<common::LogQueue> logQueue,
                std::shared_ptr<common::ErrorQueue> errorQueue,
                std::shared_ptr<common::ServiceMetrics> metrics,
                std::shared_ptr<common::AuditLog> audit)
      : drawers_(std::move(drawers)),
        config_(config),
        logQueue_(std::move(logQueue)),
        errorQueue_(std::move(errorQueue)),
        metrics_(metrics ? std::move(metrics) : std::make_shared<common::ServiceMetrics>()),
        audit_(std::move(audit)) {
    metrics_->DrawersConnected().SetReader([registry = std::weak_ptr(drawers_.Registry)] {
      auto r = registry.lock();
      return r ? static_cast<double>(r->Size()) : 0.0;
    });
    metrics_->DrawerOpenSeconds().SetReader([watch = std::weak_ptr(drawers_.Watch)] {
      std::vector<common::MetricSample> samples;
      if (auto w = watch.lock())
        for (const auto& drawer : w->States())
          if (drawer.State == "open" || drawer.State == "closed")
            samples.push_back(common::MetricSample{
                {drawer.DrawerId},
                drawer.OpenFor ? std::chrono::duration<double>(*drawer.OpenFor).count() : 0.0});
      return samples;
    });
    metrics_->OpenConnections().SetReader([this] {
      HttpServer* server = Server();
      return server ? static_cast<double>(server->OpenConnections()) : 0.0;
    });
  }

  void Serve(std::stop_token stop, const std::string& host, int64_t port) override {
    AddApiRoutes(router_, drawers_.Registry, drawers_.Queue, drawers_.Watch, config_, logQueue_,
                 errorQueue_, metrics_, audit_);

    logQueue_->Send("starting web server on " + host + ":" + std::to_string(port));
    ListenWhilePortTaken(stop, host, port);
    common::WaitForStop(stop);

    logQueue_->Send("shutting down web server");
    // Waits and drawer requests not yet started are answered at once; those in flight finish.
    drawers_.Stop();
    if (common::Status err = Server()->Shutdown(std::chrono::seconds(5)); !err.Ok()) {
      errorQueue_->Send(common::Error::Wrap("web server shutdown error", err.Err()));
      common::LogStd("web server shutdown error: " + err.Err().Message());
      return;
    }
    logQueue_->Send("web server shutdown complete");
  }

  // Completions of drawer requests post to the server's connections: the queue's threads end
  // before the server goes (the handlers in router_ share the queue and outlive server_).
  ~WebServerImpl() override {
    metrics_->OpenConnections().ClearReader();
    metrics_->DrawerOpenSeconds().ClearReader();
    drawers_.Join();
  }

  void WhilePortTaken(std::chrono::milliseconds every,
                      std::function<void(const std::string&)> tell) override {
    retryEvery_ = every;
    tellPortProblem_ = std::move(tell);
  }

  int ListenTries() const override { return listenTries_.load(); }

  void UseTls(TlsSettings tls) override { tls_ = std::move(tls); }

  int ListeningTlsPort() const override {
    common::MutexLock lock(mu_);
    return server_ ? server_->TlsPort() : 0;
  }

  int ListeningPort() const override {
    common::MutexLock lock(mu_);
    return server_ ? server_->Port() : 0;
  }

 private:
  // Listens; while the port is taken by another program, says so once and tries again every
  // retryEvery_ until it can or the stop token fires. Any other failure leaves the API down
  // for this run; the rest of the service goes on.
  void ListenWhilePortTaken(std::stop_token stop, const std::string& host, int64_t port) {
    bool waited = false;
    for (;;) {
      {
        common::MutexLock lock(mu_);
        server_ = std::make_unique<HttpServer>(router_, ServerLimits{}, Hooks());
      }
      ++listenTries_;
      std::optional<TlsListen> tls;
      if (tls_)
        tls = TlsListen{.Port = tls_->Port,
                        .CertificatePem = tls_->CertificatePem,
                        .KeyPem = tls_->KeyPem,
                        .ListeningFd = tls_->Listening ? tls_->Listening->Get() : -1};
      common::Status err = Server()->Listen(host, port, tls);
      if (err.Ok()) {
        // The server holds its own copy of a socket bound ahead.
        if (tls_) tls_->Listening.reset();
        metrics_->SetTlsPort(Server()->TlsPort());
        if (waited) {
          logQueue_->Send("web server listening on " + host + ":" + std::to_string(port));
          if (tellPortProblem_) tellPortProblem_("");
        }
        return;
      }
      if (err.Code() != common::ErrorCode::Busy || retryEvery_.count() <= 0) {
        errorQueue_->Send(common::Error::Wrap("web server error", err.Err()));
        return;
      }
      if (!waited) {
        waited = true;
        errorQueue_->Send(common::Error::Wrap("web server error", err.Err()));
        const std::string problem = "port " + std::to_string(port) +
                                    " is in use by another program; trying again every " +
                                    EveryText(retryEvery_);
        logQueue_->Send(problem);
        if (tellPortProblem_) tellPortProblem_(problem);
      }
      if (common::SleepUntil(stop, std::chrono::steady_clock::now() + retryEvery_)) return;
    }
  }

  // The API's refusal hooks, the connections of a client past its bound (counted), and the TLS
  // handshakes that fail: each counted, and logged at most once a second (a client sending
  // garbage in a loop must not flood the log).
  RefusalHooks Hooks() {
    RefusalHooks hooks = ApiRefusalHooks(config_, metrics_);
    hooks.ClientFull = [this](const std::string&) { metrics_->CountClientConnectionRefused(); };
    hooks.HandshakeFailed = [this](const std::string& remote, const std::string& reason) {
      metrics_->CountTlsHandshakeFailure();
      const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count();
      int64_t last = lastHandshakeLine_.load();
      if (now - last < 1000 || !lastHandshakeLine_.compare_exchange_strong(last, now)) {
        ++handshakesUntold_;
        return;
      }
      const int64_t untold = handshakesUntold_.exchange(0);
      logQueue_->Send("TLS handshake with " + remote + " failed: " + reason +
                      (untold > 0
                           ? " (and " + std::to_string(untold) + " more since the last such line)"
                           : ""));
    };
    return hooks;
  }

  static std::string EveryText(std::chrono::milliseconds every) {
    if (every.count() % 1000 == 0) return std::to_string(every.count() / 1000) + " s";
    return std::to_string(every.count()) + " ms";
  }

  // Set by Serve before it is used; the object itself is thread-safe.
  HttpServer* Server() const {
    common::MutexLock lock(mu_);
    return server_.get();
  }

  const cashdrawer::repo::DrawerServices drawers_;
  const config::Config& config_;
  const std::shared_ptr<common::LogQueue> logQueue_;
  const std::shared_ptr<common::ErrorQueue> errorQueue_;
  const std::shared_ptr<common::ServiceMetrics> metrics_;
  const std::shared_ptr<common::AuditLog> audit_;
  router::Router router_;  // built by Serve before the server starts, read-only afterwards
  mutable common::Mutex mu_;
  // Lives until the server object goes: request threads still waiting on a drawer after the
  // shutdown deadline are joined by its destructor.
  std::unique_ptr<HttpServer> server_ GUARDED_BY(mu_);
  // Set before Serve, read by it.
  std::chrono::milliseconds retryEvery_{5000};
  std::function<void(const std::string&)> tellPortProblem_;
  std::atomic<int> listenTries_{0};
  std::optional<TlsSettings> tls_;  // set before Serve, read by it
  // Milliseconds of the steady clock when a failed handshake was last logged, and how many
  // failed since without a line.
  std::atomic<int64_t> lastHandshakeLine_{std::numeric_limits<int64_t>::min() / 2};
  std::atomic<int64_t> handshakesUntold_{0};
};

}  // namespace

common::Status BindTlsPort(TlsSettings& tls, const std::string& host, int64_t plainPort) {
  auto bound = BindListeningSocket(host, tls.Port);
  if (!bound) return bound.error();
  if (tls.Port == 0 && bound->Port == plainPort) {
    // The plain port is not bound yet, so the system may pick its number: pick again while
    // holding that one.
    auto again = BindListeningSocket(host, tls.Port);
    if (!again) return again.error();
    bound = std::move(again);
  }
  tls.Port = bound->Port;
  tls.Listening = std::make_shared<const common::UniqueFd>(std::move(bound->Fd));
  return {};
}

std::unique_ptr<WebServer> NewWebServer(cashdrawer::repo::DrawerServices drawers,
                                        const config::Config& config,
                                        std::shared_ptr<common::LogQueue> logQueue,
                                        std::shared_ptr<common::ErrorQueue> errorQueue,
                                        std::shared_ptr<common::ServiceMetrics> metrics,
                                        std::shared_ptr<common::AuditLog> audit) {
  return std::make_unique<WebServerImpl>(std::move(drawers), config, std::move(logQueue),
                                         std::move(errorQueue), std::move(metrics),
                                         std::move(audit));
}

}  // namespace kcd::web
