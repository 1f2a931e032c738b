// Browser pages of other origins (CORS) on real loopback sockets: preflights, the headers every
// answer to an allowed origin carries (the server's own refusals included, which /metrics
// counts), and a configuration without the setting that answers as it always did.
#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cashdrawer/cashdrawer_repo/cashdrawers.h"
#include "web/web/exchange.h"
#include "web/web/http_server.h"
#include "web_test_support.h"

namespace kcd::web {
namespace {

using namespace kcd::web::testing;
using cashdrawer::repo::NewCashDrawersRepo;

const std::string kPos = "https://pos.example.com";

config::Config ConfigWithOrigins(std::optional<config::AllowedOrigins> origins) {
  config::Config c;
  c.Security = config::Security{"secret"};
  c.Server.AllowedOrigins = std::move(origins);
  return c;
}

const config::AllowedOrigins kListed{.Any = false, .Origins = {kPos, "http://127.0.0.1:8080"}};
const config::AllowedOrigins kAny{.Any = true, .Origins = {}};

std::string Preflight(const std::string& path, const std::string& origin,
                      const std::string& extra = "") {
  return "OPTIONS " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + origin +
         "\r\nAccess-Control-Request-Method: PUT\r\n"
         "Access-Control-Request-Headers: x-api-key\r\n" +
         extra + "\r\n";
}

struct PreflightCase {
  std::string name;
  std::optional<config::AllowedOrigins> origins;
  std::string request;
  int status;
  std::string allowOrigin;      // "" when no CORS headers may be there
  bool privateNetwork = false;  // Access-Control-Allow-Private-Network: true
};

TEST(CrossOriginTest, Preflights) {
  const PreflightCase cases[] = {
      {"listed origin", kListed, Preflight("/till/open", kPos), 204, kPos},
      {"listed origin, any path", kListed, Preflight("/no/such/thing", kPos), 204, kPos},
      {"listed origin, another letter case", kListed,
       Preflight("/till/status", "HTTPS://POS.example.com"), 204, "HTTPS://POS.example.com"},
      {"private network asked", kListed,
       Preflight("/till/open", kPos, "Access-Control-Request-Private-Network: true\r\n"), 204, kPos,
       true},
      {"listed origin with a port", kListed, Preflight("/till/", "http://127.0.0.1:8080"), 204,
       "http://127.0.0.1:8080"},
      {"origin not listed", kListed, Preflight("/till/open", "https://evil.example.com"), 403, ""},
      {"same host, other port", kListed, Preflight("/till/open", "http://127.0.0.1:9090"), 403, ""},
      {"not listed, private network asked", kListed,
       Preflight("/till/open", "http://evil.test",
                 "Access-Control-Request-Private-Network: true\r\n"),
       403, ""},
      {"any origin", kAny, Preflight("/till/open", "https://anyone.example"), 204,
       "https://anyone.example"},
      {"an empty list allows none", config::AllowedOrigins{}, Preflight("/till/open", kPos), 403,
       ""},
      {"without the setting", std::nullopt, Preflight("/till/open", kPos), 405, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Activity activity;
    const config::Config config = ConfigWithOrigins(c.origins);
    RunningServer server(NewCashDrawersRepo(activity.log, activity.errors), config, activity);
    auto reply = Exchange(server.Port(), c.request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->Header("access-control-allow-origin"), c.allowOrigin);
    EXPECT_EQ(reply->Header("access-control-allow-private-network"),
              c.privateNetwork ? "true" : "");
    if (c.status == 204) {
      EXPECT_EQ(reply->Header("vary"), "Origin");
      EXPECT_EQ(reply->Header("access-control-allow-methods"), "GET, HEAD, PUT");
      EXPECT_EQ(reply->Header("access-control-allow-headers"), "x-api-key, content-type");
      EXPECT_EQ(reply->Header("access-control-max-age"), "600");
      EXPECT_EQ(reply->body, "");
    } else {
      for (const auto& [name, value] : reply->headers)
        EXPECT_FALSE(name.starts_with("access-control-") || name == "vary") << name;
    }
    if (c.status == 403) {
      EXPECT_EQ(reply->body,
                R"({"error": "this origin may not call the service", "message": "Forbidden"})");
    }
    if (c.status == 405) {
      EXPECT_EQ(reply->Header("allow"), "GET, HEAD, PUT");
    }
    // A preflight is the server's own answer: it reaches no handler and logs nothing.
    ASSERT_TRUE(Exchange(server.Port(), "GET /till/ HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_TRUE(activity.WaitFor([](const auto& lines, const auto&) {
      return !lines.empty() && lines.back().starts_with("[GET] /till/ ");
    }));
    for (const std::string& line : activity.Lines()) EXPECT_FALSE(line.starts_with("[OPTIONS]"));
  }
}

struct AnswerCase {
  std::string name;
  std::string request;  // "ORIGIN" stands for the Origin header line
  int status;
};

// Every answer to an allowed origin carries the two headers, whichever part of the server gave
// it; other origins, and requests without one, get none.
TEST(CrossOriginTest, EveryAnswerToAnAllowedOriginCarriesItsHeaders) {
  const AnswerCase cases[] = {
      {"no drawer listed", "GET /till/ HTTP/1.1\r\nHost: h\r\nORIGIN\r\n", 404},
      {"documentation page", "GET / HTTP/1.1\r\nHost: h\r\nORIGIN\r\n", 200},
      {"no drawer", "GET /till/status HTTP/1.1\r\nHost: h\r\nORIGIN\r\n", 404},
      {"no drawer by vidpid", "GET /till/1234:5678/status HTTP/1.1\r\nHost: h\r\nORIGIN\r\n", 404},
      {"key missing", "PUT /till/open HTTP/1.1\r\nHost: h\r\nORIGIN\r\nContent-Length: 0\r\n", 401},
      {"key given",
       "PUT /till/open HTTP/1.1\r\nHost: h\r\nORIGIN\r\nx-api-key: secret\r\n"
       "Content-Length: 0\r\n",
       404},
      {"redirect", "GET /till HTTP/1.1\r\nHost: h\r\nORIGIN\r\n", 301},
      {"method not allowed", "POST /till/ HTTP/1.1\r\nHost: h\r\nORIGIN\r\nContent-Length: 0\r\n",
       405},
      {"OPTIONS that is no preflight", "OPTIONS /till/open HTTP/1.1\r\nHost: h\r\nORIGIN\r\n", 405},
      {"health while the USB monitor starts", "GET /healthz HTTP/1.1\r\nHost: h\r\nORIGIN\r\n",
       503},
      {"refused before routing", "GET / HTTP/1.1\r\nORIGIN\r\nHost: a/b\r\n", 400},
  };
  Activity activity;
  const config::Config config = ConfigWithOrigins(kListed);
  RunningServer server(NewCashDrawersRepo(activity.log, activity.errors), config, activity);
  const struct {
    std::string line;  // the Origin header line, or "" for none
    std::string allowOrigin;
  } origins[] = {
      {"Origin: " + kPos, kPos},
      {"Origin: https://evil.example.com", ""},
      {"Origin: null", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    for (const auto& o : origins) {
      SCOPED_TRACE(c.name + " / " + (o.line.empty() ? "no origin" : o.line));
      std::string request = c.request;
      const std::size_t at = request.find("ORIGIN\r\n");
      request.replace(at, 8, o.line.empty() ? "" : o.line + "\r\n");
      auto reply = Exchange(server.Port(), request + "\r\n");
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, c.status);
      EXPECT_EQ(reply->Header("access-control-allow-origin"), o.allowOrigin);
      EXPECT_EQ(reply->Header("vary"), o.allowOrigin.empty() ? "" : "Origin");
      EXPECT_EQ(reply->Header("access-control-allow-methods"), "");
    }
  }
}

// With the key kept to the TLS port, the plain port's refusal of a key still lets the page read
// it.
TEST(CrossOriginTest, TheRefusalOfTheKeyOnThePlainPortCarriesTheHeaders) {
  Activity activity;
  config::Config config = ConfigWithOrigins(kListed);
  config.Server.TlsPort = 0;
  config.Server.KeyOverTlsOnly = true;
  RunningServer server(NewCashDrawersRepo(activity.log, activity.errors), config, activity);
  auto reply = Exchange(server.Port(), "PUT /till/open HTTP/1.1\r\nHost: h\r\nOrigin: " + kPos +
                                           "\r\nx-api-key: secret\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 403);
  EXPECT_EQ(reply->Header("access-control-allow-origin"), kPos);
  EXPECT_EQ(reply->Header("vary"), "Origin");
}

// The answers the server gives without running a route, on an HttpServer with the service's
// routes and refusal hooks (those the service's server is given) and limits small enough to
// reach: refusals before routing, and the 503 of a route that finds the offload pool full
// (GET /slow holds its request thread until the test lets it go).
class RefusalTest : public ::testing::Test {
 protected:
  static constexpr int kOffloadRoom = 64;  // requests queued or running on the pool

  void SetUp() override {
    AddApiRoutes(router_, NewCashDrawersRepo(activity_.log, activity_.errors),
                 std::make_shared<cashdrawer::repo::DrawerQueue>(), nullptr, config_, activity_.log,
                 activity_.errors, metrics_);
    router_.Handle(
        "GET /slow",
        [this](router::Response& w, const router::Request&) {
          release_.wait();
          w.Write("slow");
        },
        router::Dispatch::Offload);
    ServerLimits limits;
    limits.HeaderBytes = 64 * 1024;
    limits.BodyBytes = 64 * 1024;
    limits.RequestTimeout = 300ms;
    limits.MaxConnections = 4 * kOffloadRoom;
    limits.ConnectionsPerClient = limits.MaxConnections;  // every request comes from loopback
    server_ = std::make_unique<HttpServer>(router_, limits, ApiRefusalHooks(config_, metrics_));
    ASSERT_TRUE(server_->Listen("127.0.0.1", 0).Ok());
  }
  void TearDown() override {
    Release();
    if (server_) {
      EXPECT_TRUE(server_->Shutdown(5s).Ok());
    }
  }
  // Lets the held GET /slow requests go on.
  void Release() {
    if (!released_) release_.count_down();
    released_ = true;
  }

  // The sample line of the refusal count for status in GET /metrics, or "" when it has none.
  std::string RefusalSample(int status) {
    auto reply = Exchange(server_->Port(), "GET /metrics HTTP/1.1\r\nHost: h\r\n\r\n");
    if (!reply) return "no answer";
    const std::string name = "kcd_http_refusals_total{status=\"" + std::to_string(status) + "\"} ";
    const auto at = reply->body.find("\n" + name);
    if (at == std::string::npos) return "";
    return reply->body.substr(at + 1, reply->body.find('\n', at + 1) - at - 1);
  }

  // Sends count requests for GET /slow, each on a connection of its own, and returns the
  // connections.
  std::vector<std::unique_ptr<RawConnection>> SendSlow(int count, const std::string& origin) {
    std::vector<std::unique_ptr<RawConnection>> sent;
    for (int i = 0; i < count; ++i) {
      sent.push_back(std::make_unique<RawConnection>(server_->Port()));
      EXPECT_TRUE(sent.back()->Send("GET /slow HTTP/1.1\r\nHost: h\r\n" + origin + "\r\n"));
    }
    return sent;
  }

  Activity activity_;
  const config::Config config_ = ConfigWithOrigins(kListed);
  std::shared_ptr<common::ServiceMetrics> metrics_ = std::make_shared<common::ServiceMetrics>();
  router::Router router_;
  std::latch release_{1};
  bool released_ = false;
  std::unique_ptr<HttpServer> server_;
};

const struct {
  std::string line;  // the Origin header line with its line end, or "" for none
  std::string allowOrigin;
} kOrigins[] = {
    {"Origin: " + kPos + "\r\n", kPos},
    {"Origin: https://evil.example.com\r\n", ""},
    {"", ""},
};

void ExpectCrossOriginHeaders(const Reply& reply, const std::string& allowOrigin) {
  EXPECT_EQ(reply.Header("access-control-allow-origin"), allowOrigin);
  EXPECT_EQ(reply.Header("vary"), allowOrigin.empty() ? "" : "Origin");
}

// Each refusal keeps its status, body and close, and carries the CORS headers when its Origin
// is allowed, also when its head broke off after the Origin field.
TEST_F(RefusalTest, RefusalsToAnAllowedOriginCarryItsHeadersAndAreCounted) {
  struct Case {
    std::string name;
    std::string request;  // "ORIGIN" stands for the Origin header line
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"malformed Host", "GET / HTTP/1.1\r\nORIGINHost: a/b\r\n\r\n", 400,
       "400 Bad Request: malformed Host header"},
      {"head broken off by a bad field", "GET / HTTP/1.1\r\nORIGINNo colon here\r\n\r\n", 400,
       "400 Bad Request"},
      {"head too slow", "GET / HTTP/1.1\r\nORIGINX-Slow: 1", 408, "408 Request Timeout"},
      {"body too large",
       "PUT /till/open HTTP/1.1\r\nHost: h\r\nORIGINContent-Length: 70000\r\n\r\n", 413,
       "413 Request Entity Too Large"},
      {"header too large",
       "GET / HTTP/1.1\r\nHost: h\r\nORIGINX-Fill: " + std::string(70000, 'b') + "\r\n\r\n", 431,
       "431 Request Header Fields Too Large"},
  };
  for (const auto& c : cases) {
    for (const auto& o : kOrigins) {
      SCOPED_TRACE(c.name + " / " + (o.line.empty() ? "no origin" : o.line));
      std::string request = c.request;
      request.replace(request.find("ORIGIN"), 6, o.line);
      RawConnection conn(server_->Port());
      (void)conn.Send(request);  // the server may stop reading part-way; its answer comes
      auto reply = conn.Read();
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, c.status);
      EXPECT_EQ(reply->body, c.body);
      EXPECT_EQ(reply->Header("content-type"), "text/plain; charset=utf-8");
      EXPECT_EQ(reply->Header("connection"), "close");
      ExpectCrossOriginHeaders(*reply, o.allowOrigin);
      EXPECT_TRUE(conn.WaitClosed());
    }
  }
  // Three of each case, one per origin; no refusal reaches the request count.
  EXPECT_EQ(RefusalSample(400), "kcd_http_refusals_total{status=\"400\"} 6");
  EXPECT_EQ(RefusalSample(408), "kcd_http_refusals_total{status=\"408\"} 3");
  EXPECT_EQ(RefusalSample(413), "kcd_http_refusals_total{status=\"413\"} 3");
  EXPECT_EQ(RefusalSample(431), "kcd_http_refusals_total{status=\"431\"} 3");
  EXPECT_EQ(RefusalSample(503), "");
  EXPECT_EQ(metrics_->HttpRequests().Value({"GET /", "400"}), 0u);
  EXPECT_EQ(metrics_->HttpRequests().Value({"PUT /till/open", "413"}), 0u);
}

// The 503 of a full offload pool is the server's own answer too: it carries the CORS headers
// of an allowed origin and is counted as a refusal. A route's own 503 (the health answer while
// the USB monitor starts) goes through the filters and is counted as a request, not twice.
TEST_F(RefusalTest, AFullOffloadPoolAnswers503WithTheHeadersAndCountsIt) {
  // Fill the pool: past its room the surplus is answered 503 at once, and from then on every
  // further GET /slow is, until the held ones are let go.
  const int surplus = 4;
  auto held = SendSlow(kOffloadRoom + surplus, "");
  int refused = 0;
  std::vector<bool> answered(held.size());
  for (auto until = std::chrono::steady_clock::now() + 10s;
       refused < surplus && std::chrono::steady_clock::now() < until;) {
    for (std::size_t i = 0; i < held.size(); ++i) {
      if (answered[i]) continue;
      if (auto reply = held[i]->Read(false, 5ms)) {
        answered[i] = true;
        EXPECT_EQ(reply->status, 503);
        ++refused;
      }
    }
  }
  ASSERT_EQ(refused, surplus);

  for (const auto& o : kOrigins) {
    SCOPED_TRACE(o.line.empty() ? "no origin" : o.line);
    auto conn = SendSlow(1, o.line);
    auto reply = conn.front()->Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 503);
    EXPECT_EQ(reply->body,
              R"({"error": "too many requests waiting", "message": "Service Unavailable"})");
    EXPECT_EQ(reply->Header("retry-after"), "1");
    ExpectCrossOriginHeaders(*reply, o.allowOrigin);
  }

  auto health =
      Exchange(server_->Port(), "GET /healthz HTTP/1.1\r\nHost: h\r\nOrigin: " + kPos + "\r\n\r\n");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 503);
  ExpectCrossOriginHeaders(*health, kPos);

  EXPECT_EQ(RefusalSample(503), "kcd_http_refusals_total{status=\"503\"} " +
                                    std::to_string(surplus + std::size(kOrigins)));
  EXPECT_EQ(metrics_->HttpRequests().Value({"GET /slow", "503"}), 0u);
  EXPECT_EQ(metrics_->HttpRequests().Value({"GET /healthz", "503"}), 1u);

  // Let go, the held requests are answered.
  Release();
  for (std::size_t i = 0; i < held.size(); ++i) {
    if (answered[i]) continue;
    auto reply = held[i]->Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "slow");
  }
}

// Without the setting, an Origin header changes nothing: the same status, headers and body as
// the same request without it.
TEST(CrossOriginTest, WithoutTheSettingAnOriginChangesNoAnswer) {
  Activity activity;
  const config::Config config = ConfigWithOrigins(std::nullopt);
  RunningServer server(NewCashDrawersRepo(activity.log, activity.errors), config, activity);
  const std::string requests[] = {
      "GET /till/ HTTP/1.1\r\nHost: h\r\n",
      "GET / HTTP/1.1\r\nHost: h\r\n",
      "PUT /till/open HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n",
      "OPTIONS /till/open HTTP/1.1\r\nHost: h\r\nAccess-Control-Request-Method: PUT\r\n",
      "GET /till HTTP/1.1\r\nHost: h\r\n",
  };
  for (const std::string& request : requests) {
    SCOPED_TRACE(request);
    auto plain = Exchange(server.Port(), request + "\r\n");
    auto withOrigin = Exchange(server.Port(), request + "Origin: " + kPos + "\r\n\r\n");
    ASSERT_TRUE(plain && withOrigin);
    EXPECT_EQ(withOrigin->status, plain->status);
    EXPECT_EQ(withOrigin->body, plain->body);
    auto headers = withOrigin->headers, before = plain->headers;
    headers.erase("date");
    before.erase("date");
    EXPECT_EQ(headers, before);
  }
}

}  // namespace
}  // namespace kcd::web
