// The OpenAPI description against the service's router: every route is described with its
// methods, and the answers the routes give are among those described.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "web/routes/routes.h"
#include "web/web/exchange.h"
#include "web_test_support.h"

namespace kcd::web {
namespace {

using nlohmann::json;

// Holds the OpenAPI document against the router it describes. The fixture registers the service's
// routes with AddApiRoutes and parses a fresh document for each test. The tests compare the route
// patterns with the described paths, look for the statuses expected of each route, send real
// requests through AnswerConnection and check the copy served at /openapi.json. No test adds a
// drawer to the registry, so the real answers are those of a service with nothing connected.
class OpenApiTest : public ::testing::Test {
 protected:
  OpenApiTest() {
    // The key is in place before AddApiRoutes is given the configuration. Requests below send
    // "secret" in x-api-key to get past the 401 of the open routes.
    config.Security = config::Security{"secret"};
    AddApiRoutes(router, drawers, queue, watch, config, activity.log, activity.errors, metrics);
  }
  ~OpenApiTest() override {
    // The watch was made over the queue, so it is stopped while the queue is still running; the
    // queue is told to stop before it is joined. The members themselves are destroyed after this
    // body.
    watch->Stop();
    queue->Stop();
    queue->Join();
  }

  // The answer's status line's code and its body.
  std::pair<int, std::string> Answer(const std::string& request) {
    auto answers = AnswerConnection(router, request);
    // Status 0 matches no expected status, so a connection without an answer fails the caller's
    // check and front() is not called on an empty list.
    if (answers.empty()) return {0, ""};
    const std::string& wire = answers.front();
    auto bodyAt = wire.find("\r\n\r\n");
    // "HTTP/1.1 " is nine characters long, so "HTTP/1.1 404 Not Found" gives "404". The 4 added to
    // bodyAt skips the blank line that ends the headers.
    return {std::stoi(wire.substr(9, 3)),
            bodyAt == std::string::npos ? "" : wire.substr(bodyAt + 4)};
  }

  // The order of these members matters: they are initialised from top to bottom, and the registry
  // needs activity, while the watch needs the registry and the queue. The router comes after them
  // and so is destroyed before the objects its routes were given.
  testing::Activity activity;
  config::Config config;
  std::shared_ptr<cashdrawer::repo::CashDrawers> drawers =
      cashdrawer::repo::NewCashDrawersRepo(activity.log, activity.errors);
  std::shared_ptr<cashdrawer::repo::DrawerQueue> queue =
      std::make_shared<cashdrawer::repo::DrawerQueue>();
  std::shared_ptr<cashdrawer::repo::DrawerWatch> watch =
      cashdrawer::repo::NewDrawerWatch(drawers, queue, activity.errors, {});
  std::shared_ptr<common::ServiceMetrics> metrics = std::make_shared<common::ServiceMetrics>();
  router::Router router;
  const json document = json::parse(routes::OpenApiDocument("http://shop.example:8080"));
};

std::string Lower(std::string text) {
  for (char& c : text) c = common::AsciiLower(c);
  return text;
}

TEST_F(OpenApiTest, DescribesExactlyTheRegisteredRoutes) {
  std::set<std::string> registered;
  for (const std::string& pattern : router.Patterns()) {
    auto space = pattern.find(' ');
    // Patterns read "GET /till/" while the document's keys are lower-case methods, so both sides
    // are brought to the form "get /till/".
    registered.insert(Lower(pattern.substr(0, space)) + " " + pattern.substr(space + 1));
  }
  std::set<std::string> described;
  for (const auto& [path, item] : document.at("paths").items())
    for (const auto& [key, operation] : item.items())
      if (key != "parameters") described.insert(key + " " + path);
  // Equality works both ways: a route without a description fails, and so does a description
  // without a route. The fixed count must be changed whenever a route is added or removed.
  EXPECT_EQ(described, registered);
  EXPECT_EQ(registered.size(), 10u);
}

// The answers each route's handler and filters can give; the description must list them all.
TEST_F(OpenApiTest, ListsEveryStatusARouteCanAnswer) {
  struct Case {
    std::string path, method;
    std::vector<std::string> statuses;
  };
  const Case cases[] = {
      {"/", "get", {"200"}},
      {"/till/", "get", {"200", "404", "500", "503"}},
      {"/till/status", "get", {"200", "400", "404", "503"}},
      {"/till/{vidpid}/status", "get", {"200", "400", "404", "503"}},
      {"/till/open", "put", {"200", "401", "403", "404", "500", "503"}},
      {"/till/{vidpid}/open", "put", {"200", "401", "403", "404", "500", "503"}},
      {"/till/events", "get", {"200", "503"}},
      {"/openapi.json", "get", {"200"}},
      {"/healthz", "get", {"200", "503"}},
      {"/metrics", "get", {"200"}},
  };
  const json& paths = document.at("paths");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // at() throws on a missing path or method, which fails the test. The statuses are a lower
    // bound: a described status that the case does not name goes unnoticed.
    const json& responses = paths.at(c.path).at(c.method).at("responses");
    for (const auto& status : c.statuses) EXPECT_TRUE(responses.contains(status)) << status;
    // Clients reach every route through paths the router may first redirect.
    EXPECT_TRUE(responses.contains("301"));
    // The API key is asked for by the open routes only.
    EXPECT_EQ(paths.at(c.path).at(c.method).contains("security"), c.method == "put");
  }
  EXPECT_EQ(document.at("components").at("securitySchemes").at("apiKey"),
            json::parse(R"({"type": "apiKey", "in": "header", "name": "x-api-key",
                            "description": "security.api_key from the service's config.yaml. With server.key_over_tls_only, accepted over TLS only: a request that carries it on the plain port is answered 403, whatever the route and the key."})"));
}

// Real answers of the service's routes (no drawer connected), each checked against what the
// description says of the route it came from.
TEST_F(OpenApiTest, RealAnswersAreDescribed) {
  struct Case {
    std::string request;
    std::string path, method;
    int status;
  };
  // The closing blank line is left off so that a case can add its key header first; put + "\r\n"
  // is then the request with no key at all.
  const std::string put = "PUT /till/open HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n";
  // The request's path and the described path are separate because they can differ: "/till" is
  // answered by a redirect that is described under "/till/". With no drawer, wait=closed is
  // accepted and ends in 404, while wait=open is refused with 400 before that.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", "/", "get", 200},
      {"GET /till HTTP/1.1\r\nHost: h\r\n\r\n", "/till/", "get", 301},
      {"GET /till/ HTTP/1.1\r\nHost: h\r\n\r\n", "/till/", "get", 404},
      {"GET /till/status?wait=open HTTP/1.1\r\nHost: h\r\n\r\n", "/till/status", "get", 400},
      {"GET /till/status?wait=closed HTTP/1.1\r\nHost: h\r\n\r\n", "/till/status", "get", 404},
      {"GET /till/06E5:0009/status HTTP/1.1\r\nHost: h\r\n\r\n", "/till/{vidpid}/status", "get",
       404},
      {put + "\r\n", "/till/open", "put", 401},
      {put + "x-api-key: wrong\r\n\r\n", "/till/open", "put", 401},
      {put + "x-api-key: secret\r\n\r\n", "/till/open", "put", 404},
      {"PUT /till/06e5:0009/open HTTP/1.1\r\nHost: h\r\nx-api-key: secret\r\n\r\n",
       "/till/{vidpid}/open", "put", 404},
      {"GET /till/events HTTP/1.1\r\nHost: h\r\n\r\n", "/till/events", "get", 200},
      {"GET /openapi.json HTTP/1.1\r\nHost: h\r\n\r\n", "/openapi.json", "get", 200},
      {"GET /healthz HTTP/1.1\r\nHost: h\r\n\r\n", "/healthz", "get", 503},
      {"GET /metrics HTTP/1.1\r\nHost: h\r\n\r\n", "/metrics", "get", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, c.request.find('\r')));
    auto [status, body] = Answer(c.request);
    // This must stop the test on a mismatch, as the status is the key of the lookup that follows.
    // That lookup is a check too: at() throws if the status is not described.
    ASSERT_EQ(status, c.status);
    const json& described =
        document.at("paths").at(c.path).at(c.method).at("responses").at(std::to_string(status));
    if (!described.contains("content") || !described.at("content").contains("application/json"))
      continue;
    // A JSON error answer is one of the examples given for it, word for word.
    const json& media = described.at("content").at("application/json");
    if (!media.contains("examples")) continue;
    bool listed = false;
    // Both sides are compared as parsed values, so spacing and key order do not count. A body that
    // is not JSON makes parse throw and fails the test.
    for (const auto& [name, example] : media.at("examples").items())
      listed = listed || example.at("value") == json::parse(body);
    EXPECT_TRUE(listed) << body;
  }
}

TEST_F(OpenApiTest, ServedAsJsonWithTheRequestsHostAsServer) {
  auto answers =
      AnswerConnection(router, "GET /openapi.json HTTP/1.1\r\nHost: 192.168.1.10:12345\r\n\r\n");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_NE(answers[0].find("Content-Type: application/json\r\n"), std::string::npos);
  const json served = json::parse(answers[0].substr(answers[0].find("\r\n\r\n") + 4));
  EXPECT_EQ(served.at("servers").at(0).at("url"), "http://192.168.1.10:12345");
  EXPECT_EQ(served.at("info").at("title"), "Kestrovane CashDrawer API");
  // Everything but the server is the same whatever the host.
  json rest = served;
  rest.erase("servers");
  json other = document;
  other.erase("servers");
  EXPECT_EQ(rest, other);
}

}  // namespace
}  // namespace kcd::web
