// Browser pages of other origins (CORS) on real loopback sockets: preflights, the headers every
// answer to an allowed origin carries, and a configuration without the setting that answers as
// it always did.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "cashdrawer/cashdrawer_repo/cashdrawers.h"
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
