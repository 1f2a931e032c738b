/*
 * Builds the wrappers and route filters that act around a request's handler. LogRequest and
 * CheckApiKey wrap one handler, while KeyOverTlsOnly and CrossOrigin take a matched route and
 * return it as it is, with its answers edited, or replaced by an answer of their own. A refusal is
 * built here as a whole Response and the handler does not run. The returned lambdas share
 * ownership of the queues and the audit log, but hold the configuration and the allowed origins by
 * reference.
 */
#include "web/middleware/middleware.h"

#include <openssl/crypto.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"

namespace kcd::web::middleware {

namespace {

void SendRequestLine(const std::shared_ptr<common::LogQueue>& logQueue, const router::Request& r) {
  std::string line;
  line.reserve(r.Method.size() + r.Path.size() + r.RemoteAddr.size() + 4);
  line += '[';
  line += r.Method;
  line += "] ";
  line += r.Path;
  line += ' ';
  line += r.RemoteAddr;
  logQueue->Send(std::move(line));
}

}  // namespace

router::Handler LogRequest(std::shared_ptr<common::LogQueue> logQueue, router::Handler next) {
  return [logQueue = std::move(logQueue), next = std::move(next)](router::Response& w,
                                                                  const router::Request& r) {
    SendRequestLine(logQueue, r);
    next(w, r);
  };
}

// The line is queued before next starts the work, so it carries no status, and a request answered
// late is logged on arrival.
router::AsyncHandler LogRequest(std::shared_ptr<common::LogQueue> logQueue,
                                router::AsyncHandler next) {
  return [logQueue = std::move(logQueue), next = std::move(next)](const router::Request& r,
                                                                  router::Reply reply) {
    SendRequestLine(logQueue, r);
    next(r, std::move(reply));
  };
}

namespace {

// The length is not secret (it shows in the key format); the content is.
bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // The size test must come first: CRYPTO_memcmp reads a.size() bytes from both sides and would
  // run past a shorter b. Two empty texts compare equal, so the caller has to turn away an empty
  // key itself.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

namespace {

// The refusal for a request without the right key, or nothing when it may pass.
std::optional<router::Response> RefuseWithoutKey(
    const config::Config& config, const std::shared_ptr<common::ErrorQueue>& errorQueue,
    const router::Request& r) {
  router::Response w;
  w.SetHeader("Content-Type", "application/json");
  // Also guards the dereference of the configured key further down. With no key configured,
  // requests are refused, not let through.
  if (!config.Security || !config.Security->ApiKey) {
    errorQueue->Send(common::Error("API key not configured"));
    // The status has to precede the body: Response::Write settles it at 200 when none is set, and
    // a later WriteHeader is ignored.
    w.WriteHeader(500);
    w.Write(R"({"error": "Internal Server Error", "message": "API key not configured"})");
    return w;
  }
  auto key = r.Header("x-api-key");
  // An empty header counts as missing. So a key configured as empty text admits nobody: an empty
  // header stops here, and any other differs in length below.
  if (!key || key->empty()) {
    errorQueue->Send(common::Error("Unauthorized: missing API key from " + r.RemoteAddr));
    w.WriteHeader(401);
    w.Write(R"({"error": "Unauthorized", "message": "Missing API key"})");
    return w;
  }
  if (!ConstantTimeEquals(*key, *config.Security->ApiKey)) {
    errorQueue->Send(common::Error("Unauthorized: invalid API key from " + r.RemoteAddr));
    w.WriteHeader(401);
    w.Write(R"({"error": "Unauthorized", "message": "Invalid API key"})");
    return w;
  }
  return std::nullopt;
}

}  // namespace

router::AsyncHandler CheckApiKey(const config::Config& config,
                                 std::shared_ptr<common::ErrorQueue> errorQueue,
                                 router::AsyncHandler next,
                                 std::shared_ptr<common::AuditLog> audit) {
  return [&config, errorQueue = std::move(errorQueue), next = std::move(next),
          audit = std::move(audit)](const router::Request& r, router::Reply reply) {
    if (auto refusal = RefuseWithoutKey(config, errorQueue, r)) {
      // Reads the status before the next line moves the refusal away.
      if (audit) audit->KeyRefused(r.RemoteAddr, refusal->Status(), r.Method, r.Path);
      return reply(std::move(*refusal));
    }
    next(r, std::move(reply));
  };
}

router::RouteFilter KeyOverTlsOnly(std::function<std::string(std::string_view pattern)> messageOf,
                                   std::shared_ptr<common::ErrorQueue> errorQueue,
                                   std::shared_ptr<common::AuditLog> audit) {
  return [messageOf = std::move(messageOf), errorQueue = std::move(errorQueue),
          audit = std::move(audit)](const router::Request& r, router::Route route) {
    // The header's presence decides, not its value: a wrong or empty key is refused too.
    if (r.Tls || !r.Header("x-api-key")) return route;
    errorQueue->Send(common::Error("Forbidden: API key on the plain port from " + r.RemoteAddr));
    // The answer is built further down, so this 403 is written out and must stay equal to the one
    // given to WriteHeader.
    if (audit) audit->KeyRefused(r.RemoteAddr, 403, r.Method, r.Path);
    router::Response w;
    w.SetHeader("Content-Type", "application/json");
    w.WriteHeader(403);
    // The text from messageOf lands between the quotes unescaped. It is asked with an empty
    // pattern when the route was already answered, as with the router's own 404.
    w.Write(R"({"error": "the API key is accepted only on the TLS port", "message": ")" +
            messageOf(router::PatternOf(route)) + "\"}");
    return router::Route(router::AnsweredRoute{std::move(w)});
  };
}

std::vector<router::HeaderField> CrossOriginHeaders(const config::AllowedOrigins& origins,
                                                    const router::HeaderFields& request) {
  const std::optional<std::string_view> origin = request.Find("Origin");
  if (!origin || !origins.Allows(*origin)) return {};
  return {{"Access-Control-Allow-Origin", std::string(*origin)}, {"Vary", "Origin"}};
}

namespace {

void SetHeaders(router::Response& w, const std::vector<router::HeaderField>& headers) {
  for (const auto& [name, value] : headers) w.SetHeader(name, value);
}

}  // namespace

router::RouteFilter CrossOrigin(const config::AllowedOrigins& origins) {
  return [&origins](const router::Request& r, router::Route route) -> router::Route {
    if (!r.Header("Origin")) return route;
    std::vector<router::HeaderField> headers = CrossOriginHeaders(origins, r.Headers);
    // An OPTIONS request without Access-Control-Request-Method is no preflight and goes on to its
    // route. A preflight drops the route it came with, even a redirect or a 404.
    if (r.Method == "OPTIONS" && r.Header("Access-Control-Request-Method")) {
      router::Response w;
      // Origin is known to be present here, so an empty list means it is not allowed.
      if (headers.empty()) {
        w.SetHeader("Content-Type", "application/json");
        w.WriteHeader(403);
        w.Write(R"({"error": "this origin may not call the service", "message": "Forbidden"})");
        return router::AnsweredRoute{std::move(w)};
      }
      SetHeaders(w, headers);
      w.SetHeader("Access-Control-Allow-Methods", "GET, HEAD, PUT");
      w.SetHeader("Access-Control-Allow-Headers", "x-api-key, content-type");
      w.SetHeader("Access-Control-Max-Age", "600");
      const auto privateNetwork = r.Header("Access-Control-Request-Private-Network");
      if (privateNetwork && common::EqualsIgnoreAsciiCase(*privateNetwork, "true"))
        w.SetHeader("Access-Control-Allow-Private-Network", "true");
      w.WriteHeader(204);
      return router::AnsweredRoute{std::move(w)};
    }
    if (headers.empty()) return route;
    // The edit may run later and on another thread, so it owns the header texts and keeps no view
    // into the request.
    return router::EditAnswers(
        std::move(route),
        [headers = std::move(headers)](router::Response& w) { SetHeaders(w, headers); });
  };
}

}  // namespace kcd::web::middleware
