// The HTTP server end to end on real loopback sockets: the service with an empty drawer
// registry, and streamed answers from routes of the tests' own.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <thread>

#include "cashdrawer/cashdrawer_repo/cashdrawers.h"
#include "common/mutex.h"
#include "web/router/router.h"
#include "web/routes/routes.h"
#include "web/web/http_server.h"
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
  // "*page:<base>" for the documentation page (PORT: the server's); "" when none is expected
  std::string body;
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
       "*page:http://192.168.1.10:PORT", "", "", "[GET] /"},
      {"GET /favicon.ico HTTP/1.1\r\nHost: h\r\n\r\n", 200, "text/html", "*page:http://h:PORT", "",
       "", "[GET] /favicon.ico"},
      {"GET /docs%20x?q=1 HTTP/1.1\r\nHost: h\r\n\r\n", 200, "text/html", "*page:http://h:PORT", "",
       "", "[GET] /docs x"},
      {"GET / HTTP/1.0\r\n\r\n", 200, "text/html", "*page:http://", "", "", "[GET] /"},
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
      std::string base = c.body.substr(6);
      if (auto at = base.find("PORT"); at != std::string::npos)
        base.replace(at, 4, std::to_string(server.Port()));
      EXPECT_EQ(reply->body, routes::IndexPage(base));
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
  // Errors travel on a queue of their own: the last may come after the last line.
  EXPECT_TRUE(activity.WaitFor([&](const auto&, const auto& errors) {
    return errors.size() >= static_cast<std::size_t>(noDrawerAnswers);
  }));
  EXPECT_EQ(activity.Errors(), std::vector<std::string>(noDrawerAnswers, "No cash drawers found"));
}

TEST_F(ServerTest, HeadAnswersCarryTheGetLengthAndKeepTheConnectionUsable) {
  RunningServer server(drawers, config, activity);
  RawConnection conn(server.Port());
  ASSERT_TRUE(conn.Send("HEAD / HTTP/1.1\r\nHost: h\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto head = conn.Read(true);
  ASSERT_TRUE(head);
  const std::string page = routes::IndexPage("http://h:" + std::to_string(server.Port()));
  EXPECT_EQ(head->Header("content-length"), std::to_string(page.size()));
  auto get = conn.Read();
  ASSERT_TRUE(get);
  EXPECT_EQ(get->body, page);
}

// The page's first three endpoints, byte for byte, under the base address said once; the later
// ones follow as paths under it. The page grows by the base address and no more.
TEST(IndexPageTest, SaysItsBaseAddressOnceAndListsTheEndpointsAsPaths) {
  std::ifstream in(KCD_WEB_GOLDEN_DIR "/index_page_start.html", std::ios::binary);
  const std::string start{std::istreambuf_iterator<char>(in), {}};
  ASSERT_FALSE(start.empty());
  const std::string base = "http://shop.example:8080";
  const std::string page = routes::IndexPage(base);
  ASSERT_TRUE(page.starts_with(start));
  const std::string later = page.substr(start.size());
  for (std::string_view wanted : {
           "<code>GET /till/{vidpid}/status</code>",
           "<code>PUT /till/{vidpid}/open</code>",
           "<code>GET <a href=\"/till/status?wait=closed&amp;timeout=30\" "
           "target=\"_blank\">/till/status?wait=closed&amp;timeout=30</a>",
           "<code>GET <a href=\"/till/events\" target=\"_blank\">/till/events</a>",
           "<code>open_alarm_seconds</code>",
           "<code>GET <a href=\"/openapi.json\" target=\"_blank\">/openapi.json</a>",
       }) {
    EXPECT_NE(later.find(wanted), std::string::npos) << wanted;
  }
  EXPECT_TRUE(page.ends_with("    </div>\n</body>\n</html>\n"));
  const std::string longest = "http://" + std::string(kMaxHostBytes, 'h');
  EXPECT_EQ(routes::IndexPage(longest).size() - page.size(), longest.size() - base.size());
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
  EXPECT_EQ(big->body, routes::IndexPage("http://h:" + std::to_string(server.Port())));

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
  RunningServer server(drawers, config, activity, 0, "127.0.0.1");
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

// Polls cond until it holds or bound passes.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Another program on the port: said once (an error, a log line, the reason to whoever shows
// it), tried again until the port is free, then served as usual.
TEST_F(ServerTest, APortInUseIsSaidOnceAndTriedAgainUntilItIsFree) {
  auto first = std::make_unique<RunningServer>(drawers, config, activity);
  const int port = first->Port();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  Activity second;
  common::Mutex mu;
  std::vector<std::string> told;
  RunningServer server(NewCashDrawersRepo(second.log, second.errors), config, second, port,
                       "127.0.0.1", nullptr, [&](WebServer& web) {
                         web.WhilePortTaken(20ms, [&](const std::string& problem) {
                           common::MutexLock lock(mu);
                           told.push_back(problem);
                         });
                       });
  const std::string problem =
      "port " + std::to_string(port) + " is in use by another program; trying again every 20 ms";
  ASSERT_TRUE(second.WaitLine(problem));
  ASSERT_TRUE(Eventually([&] { return server.Server().ListenTries() >= 3; }, 20s));
  EXPECT_EQ(second.Errors(), std::vector<std::string>{"web server error: listen tcp " + address +
                                                      ": Address already in use"});
  EXPECT_EQ(server.Port(), 0);

  first.reset();  // the port is free
  ASSERT_TRUE(Eventually([&] { return server.Port() == port; }, 20s));
  // Said once the server listens (a request may come before the line).
  ASSERT_TRUE(second.WaitLine("web server listening on " + address));
  auto reply = Exchange(port, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  ASSERT_TRUE(server.Stop());
  ASSERT_TRUE(second.WaitLine("web server shutdown complete"));
  EXPECT_EQ(second.Errors().size(), 1u);
  auto lines = second.Lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3),
            (std::vector<std::string>{"starting web server on " + address, problem,
                                      "web server listening on " + address}));
  common::MutexLock lock(mu);
  EXPECT_EQ(told, (std::vector<std::string>{problem, ""}));
}

TEST_F(ServerTest, BadListenAddressesAreReported) {
  const std::pair<std::string, int64_t> cases[] = {
      {"::1", 0},            // IPv6 without brackets
      {"127.0.0.1", 70000},  // port out of range
      {"127.0.0.1", -1},
  };
  for (const auto& [host, port] : cases) {
    SCOPED_TRACE(host + ":" + std::to_string(port));
    Activity local;
    RunningServer server(NewCashDrawersRepo(local.log, local.errors), config, local, port, host);
    ASSERT_TRUE(local.WaitError("web server error: listen tcp"));
  }
}

// Streamed answers on an HttpServer whose routes answer with RecordingStreams: one answered on
// the I/O thread, one from the offload pool, one from a thread of its own.
class StreamTest : public ::testing::Test {
 protected:
  static constexpr std::string_view kGreeting = ": hello\n\n";

  static ServerLimits Limits() {
    ServerLimits limits;  // only the idle and write bounds are under test
    limits.IdleTimeout = 150ms;
    limits.WriteTimeout = 150ms;
    return limits;
  }

  void SetUp() override {
    router_.Handle("GET /inline",
                   [this](router::Response& w, const router::Request&) { w = Answer(); });
    router_.Handle(
        "GET /offload", [this](router::Response& w, const router::Request&) { w = Answer(); },
        router::Dispatch::Offload);
    router_.HandleAsync("GET /async", [this](const router::Request&, router::Reply reply) {
      common::MutexLock lock(mu_);
      repliers_.emplace_back([this, reply] { reply(Answer()); });
    });
  }

  void TearDown() override {
    std::vector<std::jthread> repliers;
    {
      common::MutexLock lock(mu_);
      repliers.swap(repliers_);
    }
    repliers.clear();  // joined
    if (server_) {
      EXPECT_TRUE(server_->Shutdown(5s).Ok());
      server_.reset();
    }
    common::MutexLock lock(mu_);
    for (const auto& stream : streams_) EXPECT_EQ(stream->Stops(), 1);
  }

  void Start(ServerLimits limits = Limits()) {
    server_ = std::make_unique<HttpServer>(router_, limits);
    ASSERT_TRUE(server_->Listen("127.0.0.1", 0).Ok());
  }
  int Port() const { return server_->Port(); }

  // The n-th stream a handler answered with (from 1), once there is one.
  std::shared_ptr<RecordingStream> WaitStream(std::size_t n) {
    common::MutexLock lock(mu_);
    changed_.WaitUntil(std::stop_token(), std::chrono::steady_clock::now() + 10s, [&] {
      mu_.AssertHeld();
      return streams_.size() >= n;
    });
    return streams_.size() >= n ? streams_[n - 1] : nullptr;
  }

  // Opens a stream on a new connection and reads its head and greeting.
  std::shared_ptr<router::StreamSink> OpenStream(RawConnection& conn, std::size_t n) {
    EXPECT_TRUE(conn.Send("GET /inline HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto head = conn.Read();
    EXPECT_TRUE(head);
    EXPECT_EQ(conn.ReadBytes(Chunk(kGreeting).size()), Chunk(kGreeting));
    auto stream = WaitStream(n);
    return stream ? stream->WaitStarted() : nullptr;
  }

  router::Router router_;
  std::unique_ptr<HttpServer> server_;

 private:
  router::Response Answer() {
    auto stream = std::make_shared<RecordingStream>(std::string(kGreeting));
    {
      common::MutexLock lock(mu_);
      streams_.push_back(stream);
      changed_.SignalAll();
    }
    router::Response w;
    w.SetHeader("Content-Type", "text/event-stream");
    w.SetHeader("Content-Length", "0");  // the server's to set, not the handler's
    w.SetStream(std::move(stream));
    return w;
  }

  common::Mutex mu_;
  common::CondVar changed_{mu_};
  std::vector<std::shared_ptr<RecordingStream>> streams_ GUARDED_BY(mu_);
  std::vector<std::jthread> repliers_ GUARDED_BY(mu_);
};

TEST_F(StreamTest, WhatIsSentArrivesInOrderPastTheIdleTimeUntilTheClientLeaves) {
  Start();
  struct Case {
    std::string name;
    std::string path;
    std::string version;
    bool chunked;
  };
  const Case cases[] = {
      {"inline", "/inline", "HTTP/1.1", true},
      {"offloaded", "/offload", "HTTP/1.1", true},
      {"answered later", "/async", "HTTP/1.1", true},
      {"HTTP/1.0", "/inline", "HTTP/1.0", false},
  };
  std::size_t opened = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto frame = [&](std::string_view bytes) {
      return c.chunked ? Chunk(bytes) : std::string(bytes);
    };
    std::shared_ptr<RecordingStream> stream;
    std::shared_ptr<router::StreamSink> sink;
    {
      RawConnection conn(Port());
      ASSERT_TRUE(conn.Send("GET " + c.path + " " + c.version + "\r\nHost: h\r\n\r\n"));
      auto head = conn.Read();
      ASSERT_TRUE(head);
      EXPECT_EQ(head->status, 200);
      EXPECT_EQ(head->Header("content-type"), "text/event-stream");
      EXPECT_EQ(head->Header("transfer-encoding"), c.chunked ? "chunked" : "");
      EXPECT_EQ(head->Header("content-length"), "");
      EXPECT_EQ(head->Header("connection"), "close");
      stream = WaitStream(++opened);
      ASSERT_TRUE(stream);
      sink = stream->WaitStarted();
      ASSERT_TRUE(sink);
      EXPECT_EQ(conn.ReadBytes(frame(kGreeting).size()), frame(kGreeting));

      // Nothing to send for several idle times: the stream stays open.
      EXPECT_FALSE(conn.WaitClosed(Limits().IdleTimeout * 3));

      std::string expected;
      std::vector<std::string> events;
      for (int i = 0; i < 200; ++i) {
        events.push_back("data: " + std::to_string(i) + "\n\n");
        expected += frame(events.back());
      }
      std::thread sender([&] {
        for (const auto& e : events) EXPECT_TRUE(sink->Send(e));
        EXPECT_TRUE(sink->Send(""));  // sends nothing; an empty chunk would end the body
      });
      sender.join();
      EXPECT_EQ(conn.ReadBytes(expected.size()), expected);
      EXPECT_EQ(stream->Stops(), 0);
    }
    // The client closed: the stream stops at once (nothing is being written to notice it).
    ASSERT_TRUE(stream->WaitStopped());
    EXPECT_FALSE(sink->Send("data: late\n\n"));
  }
}

TEST_F(StreamTest, AHeadRequestGetsTheHeadAloneAndTheStreamNeverStarts) {
  Start();
  RawConnection conn(Port());
  ASSERT_TRUE(conn.Send("HEAD /inline HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto head = conn.Read(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("transfer-encoding"), "chunked");
  EXPECT_EQ(conn.ReadUntilClosed(), "");
  auto stream = WaitStream(1);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(stream->WaitStopped());
  EXPECT_EQ(stream->Starts(), 0);
}

// A client that reads nothing while the stream goes on is dropped by whichever bound it meets:
// too much waiting for it, or a piece it does not take in time. Either way Stop runs and the
// sink refuses what comes after.
TEST_F(StreamTest, AClientThatStopsReadingIsDropped) {
  struct Case {
    std::string name;
    std::size_t backlog;
    std::chrono::milliseconds writeTimeout;
    std::size_t piece;
    std::size_t sendAtMost;  // past the socket buffers (loopback: a few MiB without reads)
    // The backlog bound must refuse the sender before it is done; the write time may end the
    // stream before or after.
    bool mustRefuseWhileSending;
  };
  const Case cases[] = {
      {"backlog", 16 * 1024, 60s, 4096, std::size_t{256} << 20, true},
      {"write time", std::size_t{1} << 30, 150ms, 64 * 1024, std::size_t{40} << 20, false},
  };
  std::size_t opened = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerLimits limits = Limits();
    limits.StreamBacklogBytes = c.backlog;
    limits.WriteTimeout = c.writeTimeout;
    Start(limits);
    RawConnection conn(Port());
    auto sink = OpenStream(conn, ++opened);
    ASSERT_TRUE(sink);
    const std::string piece(c.piece, 'x');
    std::size_t sent = 0;
    while (sent < c.sendAtMost && sink->Send(piece)) sent += piece.size();
    if (c.mustRefuseWhileSending) {
      EXPECT_LT(sent, c.sendAtMost);
    }
    // Dropped well within the bound even when the write time is a minute: by the backlog.
    ASSERT_TRUE(WaitStream(opened)->WaitStopped());
    EXPECT_FALSE(sink->Send(piece));
    EXPECT_TRUE(conn.ReadUntilClosed());
    ASSERT_TRUE(server_->Shutdown(5s).Ok());
    server_.reset();
  }
}

TEST_F(StreamTest, ShutdownEndsOpenStreamsAtOnce) {
  Start();
  RawConnection conn(Port());
  auto sink = OpenStream(conn, 1);
  ASSERT_TRUE(sink);
  ASSERT_TRUE(sink->Send("data: 1\n\n"));
  ASSERT_EQ(conn.ReadBytes(Chunk("data: 1\n\n").size()), Chunk("data: 1\n\n"));
  // A Shutdown that waited for the stream would meet its deadline and report it.
  EXPECT_TRUE(server_->Shutdown(5s).Ok());
  EXPECT_EQ(WaitStream(1)->Stops(), 1);
  // The body ends properly before the connection closes.
  EXPECT_EQ(conn.ReadUntilClosed(), "0\r\n\r\n");
  server_.reset();
  // A sink kept past the server takes nothing, safely.
  EXPECT_FALSE(sink->Send("data: 2\n\n"));
}

}  // namespace
}  // namespace kcd::web
