#include "web/web/exchange.h"

#include <boost/asio/buffer.hpp>
#include <future>
#include <sstream>

#include "common/mutex.h"
#include "web/middleware/middleware.h"
#include "web/routes/routes.h"
#include "web/web/request_reading.h"

namespace kcd::web {

namespace {

namespace asio = boost::asio;

// A read-only stream over the bytes one client sent; the end of the bytes reads as the client
// closing the connection.
class BytesStream {
 public:
  explicit BytesStream(std::string_view bytes) : rest_(bytes) {}

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, beast::error_code& ec) {
    ec = {};
    if (rest_.empty()) {
      ec = asio::error::eof;
      return 0;
    }
    std::size_t n = asio::buffer_copy(buffers, asio::buffer(rest_.data(), rest_.size()));
    rest_.remove_prefix(n);
    return n;
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    beast::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

  bool AtEnd() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

template <class Message>
std::string Wire(const Message& message) {
  std::ostringstream out;
  out << message;
  return std::move(out).str();
}

// Collects what a stream sends until its end. Any thread.
class CollectingSink final : public router::StreamSink {
 public:
  explicit CollectingSink(bool chunked) : chunked_(chunked) {}

  bool Send(std::string bytes) override {
    common::MutexLock lock(mu_);
    if (ended_) return false;
    AppendStreamPiece(wire_, bytes, chunked_);
    return true;
  }
  // What was sent; the sink takes nothing more.
  std::string End() {
    common::MutexLock lock(mu_);
    ended_ = true;
    return std::move(wire_);
  }

 private:
  const bool chunked_;
  common::Mutex mu_;
  bool ended_ GUARDED_BY(mu_) = false;
  std::string wire_ GUARDED_BY(mu_);
};

// A streamed answer as a client that closes at once sees it: the head, and for GET whatever
// the stream sent while it started; then the stream stops.
std::string StreamedAnswer(const router::Response& answer, int version, bool head) {
  const auto& stream = answer.Stream();
  std::string wire = Wire(ToHttpStreamHead(answer, version).base());
  auto sink = std::make_shared<CollectingSink>(version >= 11);
  try {
    if (!head) stream->Start(sink);
  } catch (...) {
    // Started or not, the connection ends here.
  }
  wire += sink->End();
  try {
    stream->Stop();
  } catch (...) {
  }
  return wire;
}

// The handler's answer to a routed request; nullopt when the handler failed (the server then
// closes the connection without an answer).
std::optional<router::Response> RunRoute(router::Route route, const router::Request& req) {
  if (auto* answered = std::get_if<router::AnsweredRoute>(&route))
    return std::move(answered->Answer);
  try {
    if (auto* async = std::get_if<router::AsyncRoute>(&route)) {
      auto answer = std::make_shared<std::promise<router::Response>>();
      auto future = answer->get_future();
      async->Handler(req, [answer](router::Response w) { answer->set_value(std::move(w)); });
      // A handler that drops its reply without calling it throws broken_promise here: no
      // connection may be left without an answer.
      return future.get();
    }
    // Inline and offloaded handlers alike run here, on the calling thread.
    const router::Handler& handler = std::holds_alternative<router::InlineRoute>(route)
                                         ? std::get<router::InlineRoute>(route).Handler
                                         : std::get<router::OffloadRoute>(route).Handler;
    router::Response w;
    handler(w, req);
    return w;
  } catch (const std::future_error&) {
    throw;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

void AddApiRoutes(router::Router& router,
                  std::shared_ptr<cashdrawer::repo::CashDrawers> cashDrawers,
                  std::shared_ptr<cashdrawer::repo::DrawerQueue> drawerQueue,
                  std::shared_ptr<cashdrawer::repo::DrawerWatch> drawerWatch,
                  const config::Config& config, std::shared_ptr<common::LogQueue> logQueue,
                  std::shared_ptr<common::ErrorQueue> errorQueue,
                  std::shared_ptr<common::ServiceMetrics> metrics,
                  std::shared_ptr<common::AuditLog> audit) {
  using middleware::CheckApiKey;
  using middleware::LogRequest;
  router.Handle("GET /", LogRequest(logQueue, routes::ServeIndex()));
  router.Handle("GET /openapi.json", LogRequest(logQueue, routes::ServeOpenApi()));
  // The list asks no drawer: a copy of the registry under its short lock and the JSON text,
  // answered on the I/O thread without a hop to the pool.
  router.Handle("GET /till/",
                LogRequest(logQueue, routes::ListCashDrawers(cashDrawers, errorQueue)));
  // One count of each client's places for all the routes that hold them.
  auto places = std::make_shared<routes::ClientPlaces>();
  const routes::DrawerAccess drawers{cashDrawers, drawerQueue, drawerWatch,
                                     errorQueue,  audit,       places};
  using routes::Pick;
  for (Pick pick : {Pick::First, Pick::ById}) {
    const std::string base = pick == Pick::First ? "/till/" : "/till/{vidpid}/";
    router.HandleAsync("GET " + base + "status",
                       LogRequest(logQueue, routes::GetCashDrawerStatus(drawers, pick)));
    router.HandleAsync(
        "PUT " + base + "open",
        LogRequest(logQueue,
                   CheckApiKey(config, errorQueue, routes::OpenCashDrawer(drawers, pick), audit)));
  }
  if (drawerWatch)
    router.Handle("GET /till/events", LogRequest(logQueue, routes::StreamDrawerEvents(
                                                               drawerWatch, errorQueue, places)));
  if (metrics) {
    // Polled by machines every few seconds: not in the activity log.
    router.Handle("GET /healthz", routes::ServeHealth(cashDrawers, metrics));
    router.Handle("GET /metrics", routes::ServeMetrics(metrics));
  }
  // First, so that its refusal gets the headers of the filters after it, and is counted.
  if (config.Server.KeyOverTlsOnly.value_or(false))
    router.Use(middleware::KeyOverTlsOnly(routes::RouteMessage, errorQueue, audit));
  // Browser pages of other origins only when the configuration names them.
  if (config.Server.AllowedOrigins)
    router.Use(middleware::CrossOrigin(*config.Server.AllowedOrigins));
  // Last, so it counts every answer as the client gets it, preflights included.
  if (metrics) router.Use(middleware::CountRequests(metrics));
}

RefusalHooks ApiRefusalHooks(const config::Config& config,
                             std::shared_ptr<common::ServiceMetrics> metrics) {
  RefusalHooks hooks;
  if (config.Server.AllowedOrigins)
    hooks.Headers = [&origins = *config.Server.AllowedOrigins](const router::HeaderFields& r) {
      return middleware::CrossOriginHeaders(origins, r);
    };
  if (metrics)
    hooks.Count = [metrics = std::move(metrics)](int status) { metrics->CountHttpRefusal(status); };
  return hooks;
}

std::vector<std::string> AnswerConnection(const router::Router& router, std::string_view bytes,
                                          const ServerLimits& limits, const RefusalHooks& hooks) {
  BytesStream stream(bytes);
  beast::flat_buffer buffer(limits.HeaderBytes + kBufferSlack);
  std::vector<std::string> out;
  while (!(stream.AtEnd() && buffer.size() == 0)) {
    RequestParser parser(limits);
    beast::error_code ec;
    http::read_header(stream, buffer, parser, ec);
    bool inBody = false;
    if (!ec && !parser.is_done()) {
      inBody = true;
      http::read(stream, buffer, parser, ec);
    }
    auto refuse = [&](const Refusal& refusal) {
      out.push_back(
          Wire(ToHttpRefusal(refusal, RunRefusalHooks(hooks, parser.Fields, refusal.Status))));
    };
    if (ec) {
      if (auto refusal = RefusalForReadError(ec, false, inBody)) refuse(*refusal);
      return out;
    }
    auto prepared = ToRouterRequest(parser, "192.0.2.1:1024");
    if (auto* refusal = std::get_if<Refusal>(&prepared)) {
      refuse(*refusal);
      return out;
    }
    const router::Request& req = std::get<router::Request>(prepared);
    auto answer = RunRoute(router.Match(req), req);
    if (!answer) return out;
    if (answer->Stream()) {
      // A streamed answer is the connection's last.
      out.push_back(StreamedAnswer(*answer, parser.Version, req.Method == "HEAD"));
      return out;
    }
    auto res = ToHttpResponse(std::move(*answer), parser.Version, parser.keep_alive());
    out.push_back(req.Method == "HEAD" ? Wire(res.base()) : Wire(res));
    if (!res.keep_alive()) return out;
  }
  return out;
}

}  // namespace kcd::web
