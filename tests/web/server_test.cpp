// The HTTP server end to end on real loopback sockets, with an empty drawer registry.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "cashdrawer/cashdrawer_repo/cashdrawers.h"
#include "web/routes/routes.h"
#include "web_test_support.h"

namespace kcd::web {
namespace {

using namespace kcd::web::testing;
using cashdrawer::repo::NewCashDrawersRepo;

constexpr std::string_view kNoDrawerBody =
    R"({"error": "No cash drawers found", "message": "No cash drawers found"})";

config::Config ConfigWithKey(std::optional<std::string> key) {
  config::Config c;
  c.Security = config::Security{std::move(key)};
  return c;
}

class ServerTest : public ::testing::Test {
 protected:
  Activity activity;
  config::Config config = ConfigWithKey("secret");
  std::shared_ptr<cashdrawer::repo::CashDrawers> drawers =
      NewCashDrawersRepo(activity.log, activity.errors);
};

struct RouteCase {
  std::string request;
  int status;
  std::string contentType;
  std::string body;      // "*page:<host>" for the documentation page; "" when none is expected
  std::string location;  // for redirects
  std::string allow;     // for 405
  std::string logLine;   // "[METHOD] path" when the request reaches a route
  bool head = false;
};

TEST_F(ServerTest, RoutingTableEndToEnd) {
  RunningServer server(drawers, config, activity);
  ASSERT_GT(server.Port(), 0);
  const std::string redirectBody = "<a href=\"/till/?a=1&amp;b=2\">Moved Permanently</a>.\n\n";
  const RouteCase cases[] = {
      {"GET / HTTP/1.1\r\nHost: 192.168.1.10:12345\r\n\r\n", 200, "text/html",
       "*page:192.168.1.10:12345", "", "", "[GET] /"},
      {"GET /favicon.ico HTTP/1.1\r\nHost: h\r\n\r\n", 200, "text/html", "*page:h", "", "",
       "[GET] /favicon.ico"},
      {"GET /docs%20x?q=1 HTTP/1.1\r\nHost: h\r\n\r\n", 200, "text/html", "*page:h", "", "",
       "[GET] /docs x"},
      {"GET / HTTP/1.0\r\n\r\n", 200, "text/html", "*page:", "", "", "[GET] /"},
      {"HEAD / HTTP/1.1\r\nHost: h\r\n\r\n", 200, "text/html", "", "", "", "[HEAD] /", true},
      {"GET /till HTTP/1.1\r\nHost: h\r\n\r\n", 301, "text/html; charset=utf-8",
       "<a href=\"/till/\">Moved Permanently</a>.\n\n", "/till/", "", ""},
      {"GET /till?a=1&b=2 HTTP/1.1\r\nHost: h\r\n\r\n", 301, "text/html; charset=utf-8",
       redirectBody, "/till/?a=1&b=2", "", ""},
      {"HEAD /till HTTP/1.1\r\nHost: h\r\n\r\n", 301, "text/html; charset=utf-8", "", "/till/", "",
       "", true},
      {"GET /x/../till/status HTTP/1.1\r\nHost: h\r\n\r\n", 301, "text/html; charset=utf-8",
       "<a href=\"/till/status\">Moved Permanently</a>.\n\n", "/till/status", "", ""},
      {"GET //till//status?z HTTP/1.1\r\nHost: h\r\n\r\n", 301, "text/html; charset=utf-8",
       "<a href=\"/till/status?z\">Moved Permanently</a>.\n\n", "/till/status?z", "", ""},
      {"POST /till/ HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc", 405,
       "text/plain; charset=utf-8", "Method Not Allowed\n", "", "GET, HEAD", ""},
      {"DELETE /till/open HTTP/1.1\r\nHost: h\r\n\r\n", 405, "text/plain; charset=utf-8",
       "Method Not Allowed\n", "", "GET, HEAD, PUT", ""},
      {"GET /till/ HTTP/1.1\r\nHost: h\r\n\r\n", 404, "application/json",
       std::string(kNoDrawerBody), "", "", "[GET] /till/"},
      {"GET /till/open HTTP/1.1\r\nHost: h\r\n\r\n", 404, "application/json",
       std::string(kNoDrawerBody), "", "", "[GET] /till/open"},
      {"GET /till/status HTTP/1.1\r\nHost: h\r\n\r\n", 404, "application/json",
       std::string(kNoDrawerBody), "", "", "[GET] /till/status"},
      {"HEAD /till/status HTTP/1.1\r\nHost: h\r\n\r\n", 404, "application/json", "", "", "",
       "[HEAD] /till/status", true},
      {"PUT /till/open HTTP/1.1\r\nHost: h\r\nx-api-key: secret\r\nContent-Length: 0\r\n\r\n", 404,
       "application/json", std::string(kNoDrawerBody), "", "", "[PUT] /till/open"},
      // Refused by the server before routing.
      {"GET / HTTP/1.1\r\n\r\n", 400, "text/plain; charset=utf-8", "", "", "", ""},
      {"GET / HTTP/1.1\r\nHost: a<b\r\n\r\n", 400, "text/plain; charset=utf-8", "", "", "", ""},
      {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400, "text/plain; charset=utf-8", "", "", "", ""},
      {"GET / HTTP/1.1\r\nHost:\r\n\r\n", 400, "text/plain; charset=utf-8", "", "", "", ""},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", 400, "text/plain; charset=utf-8", "", "", "",
       ""},
      {"GET / HTTP/1.0\r\nHost: {x}\r\n\r\n", 400, "text/plain; charset=utf-8", "", "", "", ""},
      {"GARBAGE\r\n\r\n", 400, "text/plain; charset=utf-8", "", "", "", ""},
      {"GET / HTTP/2.0\r\nHost: h\r\n\r\n", 400, "text/plain; charset=utf-8", "", "", "", ""},
      {"GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n", 400, "text/plain; charset=utf-8", "", "", "", ""},
      {"GET / HTTP/1.1\r\nHost: h\r\nno colon here\r\n\r\n", 400, "text/plain; charset=utf-8", "",
       "", "", ""},
  };
  std::vector<std::string> expectedLines = {"starting web server on 127.0.0.1:0"};
  int noDrawerAnswers = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, c.request.find('\r')));
    RawConnection conn(server.Port());
    ASSERT_TRUE(conn.Send(c.request));
    auto reply = conn.Read(c.head);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->Header("content-type"), c.contentType);
    if (c.body.starts_with("*page:")) {
      EXPECT_EQ(reply->body, routes::IndexPage(c.body.substr(6)));
    } else if (c.status != 400) {
      EXPECT_EQ(reply->body, c.body);
    }
    if (c.head) {
      EXPECT_EQ(reply->body, "");
    }
    EXPECT_EQ(reply->Header("location"), c.location);
    EXPECT_EQ(reply->Header("allow"), c.allow);
    if (c.status == 405) {
      EXPECT_EQ(reply->Header("x-content-type-options"), "nosniff");
    }
    if (c.status == 400) {
      EXPECT_TRUE(conn.WaitClosed());
    }
    if (c.status == 404) ++noDrawerAnswers;
    if (!c.logLine.empty()) expectedLines.push_back(c.logLine + " " + conn.LocalAddress());
    // Each routed request leaves its line before its answer is written.
    ASSERT_TRUE(activity.WaitFor(
        [&](const auto& l, const auto&) { return l.size() >= expectedLines.size(); }));
  }
  EXPECT_EQ(activity.Lines(), expectedLines);
  EXPECT_EQ(activity.Errors(), std::vector<std::string>(noDrawerAnswers, "No cash drawers found"));
}

TEST_F(ServerTest, HeadAnswersCarryTheGetLengthAndKeepTheConnectionUsable) {
  RunningServer server(drawers, config, activity);
  RawConnection conn(server.Port());
  ASSERT_TRUE(conn.Send("HEAD / HTTP/1.1\r\nHost: h\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto head = conn.Read(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Header("content-length"), std::to_string(routes::IndexPage("h").size()));
  auto get = conn.Read();
  ASSERT_TRUE(get);
  EXPECT_EQ(get->body, routes::IndexPage("h"));
}

// The page's first three endpoints stay as they were, byte for byte; the later ones follow,
// their addresses built from the Host header like the first ones.
TEST(IndexPageTest, KeepsItsFirstEndpointsAndAddsTheLaterOnesWithTheHost) {
  std::ifstream in(KCD_WEB_GOLDEN_DIR "/index_page_start.html", std::ios::binary);
  const std::string start{std::istreambuf_iterator<char>(in), {}};
  ASSERT_FALSE(start.empty());
  const std::string page = routes::IndexPage("shop.example:8080");
  ASSERT_TRUE(page.starts_with(start));
  const std::string later = page.substr(start.size());
  for (std::string_view wanted : {
           "<code>GET http://shop.example:8080/till/{vidpid}/status</code>",
           "<code>PUT http://shop.example:8080/till/{vidpid}/open</code>",
           "<code>GET <a href=\"http://shop.example:8080/till/status?wait=closed&amp;timeout=30\" "
           "target=\"_blank\">http://shop.example:8080/till/status?wait=closed&amp;timeout=30</a>",
           "<code>GET <a href=\"http://shop.example:8080/till/events\" "
           "target=\"_blank\">http://shop.example:8080/till/events</a>",
           "<code>open_alarm_seconds</code>",
       }) {
    EXPECT_NE(later.find(wanted), std::string::npos) << wanted;
  }
  EXPECT_TRUE(page.ends_with("    </div>\n</body>\n</html>\n"));
}

TEST_F(ServerTest, KeepAliveOnHttp11AndCloseOnPlainHttp10) {
  RunningServer server(drawers, config, activity);
  RawConnection keep(server.Port());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(keep.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto reply = keep.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
  }
  RawConnection once(server.Port());
  ASSERT_TRUE(once.Send("GET / HTTP/1.0\r\n\r\n"));
  ASSERT_TRUE(once.Read());
  EXPECT_TRUE(once.WaitClosed());
}

TEST_F(ServerTest, HeaderBlockSizes) {
  RunningServer server(drawers, config, activity);
  // One field of 70 KB: too big for Beast's own field storage, well under the 1 MiB block.
  auto big = Exchange(
      server.Port(), "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 200);
  EXPECT_EQ(big->body, routes::IndexPage("h"));

  std::string over = "GET / HTTP/1.1\r\nHost: h\r\n";
  for (int i = 0; i < 20; ++i)
    over += "X-Fill-" + std::to_string(i) + ": " + std::string(60000, 'b') + "\r\n";
  over += "\r\n";
  RawConnection conn(server.Port());
  conn.Send(over);  // the server may stop reading part-way; its answer comes all the same
  auto reply = conn.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 431);
  EXPECT_TRUE(conn.WaitClosed());

  // Neither answer reached a route.
  EXPECT_TRUE(activity.WaitFor([](const auto& l, const auto&) { return l.size() >= 2; }));
  EXPECT_EQ(activity.Lines().size(), 2u);  // the starting line and the 70 KB request
}

struct KeyCase {
  std::string name;
  std::optional<config::Security> security;
  std::string headers;
  int status;
  std::string body;
  std::string error;  // error text before the remote address
};

TEST_F(ServerTest, ApiKeyCheck) {
  const std::string missing = R"({"error": "Unauthorized", "message": "Missing API key"})";
  const std::string invalid = R"({"error": "Unauthorized", "message": "Invalid API key"})";
  const std::string notConfigured =
      R"({"error": "Internal Server Error", "message": "API key not configured"})";
  const KeyCase cases[] = {
      {"no header", config::Security{"secret"}, "", 401, missing,
       "Unauthorized: missing API key from "},
      {"empty header", config::Security{"secret"}, "x-api-key: \r\n", 401, missing,
       "Unauthorized: missing API key from "},
      {"wrong key", config::Security{"secret"}, "x-api-key: secreT\r\n", 401, invalid,
       "Unauthorized: invalid API key from "},
      {"longer key", config::Security{"secret"}, "x-api-key: secret2\r\n", 401, invalid,
       "Unauthorized: invalid API key from "},
      {"first value counts", config::Security{"secret"}, "x-api-key: nope\r\nx-api-key: secret\r\n",
       401, invalid, "Unauthorized: invalid API key from "},
      {"name in capitals", config::Security{"secret"}, "X-API-KEY: secret\r\n", 404,
       std::string(kNoDrawerBody), "No cash drawers found"},
      {"empty key, none sent", config::Security{""}, "", 401, missing,
       "Unauthorized: missing API key from "},
      {"empty key, one sent", config::Security{""}, "x-api-key: x\r\n", 401, invalid,
       "Unauthorized: invalid API key from "},
      {"no key configured", config::Security{std::nullopt}, "x-api-key: secret\r\n", 500,
       notConfigured, "API key not configured"},
      {"no security section", std::nullopt, "x-api-key: secret\r\n", 500, notConfigured,
       "API key not configured"},
      {"no security, no header", std::nullopt, "", 500, notConfigured, "API key not configured"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Activity local;
    config::Config cfg;
    cfg.Security = c.security;
    RunningServer server(NewCashDrawersRepo(local.log, local.errors), cfg, local);
    RawConnection conn(server.Port());
    ASSERT_TRUE(conn.Send("PUT /till/open HTTP/1.1\r\nHost: h\r\n" + c.headers +
                          "Content-Length: 0\r\n\r\n"));
    auto reply = conn.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body);
    EXPECT_EQ(reply->Header("content-type"), "application/json");
    std::string error = c.error.ends_with("from ") ? c.error + conn.LocalAddress() : c.error;
    ASSERT_TRUE(local.WaitFor([](const auto&, const auto& e) { return !e.empty(); }));
    EXPECT_EQ(local.Errors(), std::vector<std::string>{error});
    // The request line comes first, refused or not.
    EXPECT_TRUE(local.WaitLine("[PUT] /till/open " + conn.LocalAddress()));
  }
}

TEST_F(ServerTest, StopWithNothingInProgress) {
  RunningServer server(drawers, config, activity, ":0", "127.0.0.1");
  RawConnection idle(server.Port());  // an idle keep-alive connection is closed at once
  ASSERT_TRUE(idle.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(idle.Read());
  ASSERT_TRUE(server.Stop());
  EXPECT_TRUE(idle.WaitClosed());
  auto lines = activity.Lines();
  ASSERT_TRUE(activity.WaitLine("web server shutdown complete"));
  lines = activity.Lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 2], "shutting down web server");
  EXPECT_EQ(lines.back(), "web server shutdown complete");
  EXPECT_TRUE(activity.Errors().empty());
}

TEST_F(ServerTest, PortInUseLeavesTheApiDownAndStillShutsDownCleanly) {
  RunningServer first(drawers, config, activity);
  const std::string port = ":" + std::to_string(first.Port());
  Activity second;
  RunningServer server(NewCashDrawersRepo(second.log, second.errors), config, second, port);
  ASSERT_TRUE(second.WaitError("web server error: "));
  auto errors = second.Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0],
            "web server error: listen tcp 127.0.0.1" + port + ": Address already in use");
  EXPECT_EQ(server.Port(), 0);
  ASSERT_TRUE(server.Stop());
  ASSERT_TRUE(second.WaitLine("web server shutdown complete"));
  EXPECT_EQ(second.Lines(),
            (std::vector<std::string>{"starting web server on 127.0.0.1" + port,
                                      "shutting down web server", "web server shutdown complete"}));
}

TEST_F(ServerTest, BadListenAddressesAreReported) {
  const std::pair<std::string, std::string> cases[] = {
      {"::1", ":0"},            // IPv6 without brackets
      {"127.0.0.1", ":70000"},  // port out of range
      {"127.0.0.1", ":http"},
  };
  for (const auto& [host, port] : cases) {
    SCOPED_TRACE(host + port);
    Activity local;
    RunningServer server(NewCashDrawersRepo(local.log, local.errors), config, local, port, host);
    ASSERT_TRUE(local.WaitError("web server error: listen tcp"));
  }
}

}  // namespace
}  // namespace kcd::web
