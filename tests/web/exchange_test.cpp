// The socket-free exchange: one connection's bytes answered with the service's routes, as the
// server answers them (the fuzz target relies on it).
#include "web/web/exchange.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "web_test_support.h"

namespace kcd::web {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class ExchangeTest : public ::testing::Test {
 protected:
  ExchangeTest() {
    config.Security = config::Security{"secret"};
    AddApiRoutes(router, drawers, queue, nullptr, config, activity.log, activity.errors);
  }

  testing::Activity activity;
  config::Config config;
  std::shared_ptr<cashdrawer::repo::CashDrawers> drawers =
      cashdrawer::repo::NewCashDrawersRepo(activity.log, activity.errors);
  std::shared_ptr<cashdrawer::repo::DrawerQueue> queue =
      std::make_shared<cashdrawer::repo::DrawerQueue>();
  router::Router router;
};

TEST_F(ExchangeTest, PipelinedRequestsAreAnsweredInOrder) {
  auto answers =
      AnswerConnection(router,
                       "GET / HTTP/1.1\r\nHost: a\r\n\r\n"
                       "HEAD /till/ HTTP/1.1\r\nHost: a\r\n\r\n"
                       "PUT /till/open HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\n{}"
                       "GET /till/status HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_THAT(answers[0], StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(answers[0], HasSubstr("text/html"));
  // HEAD: the length of the GET body, and no body.
  EXPECT_THAT(answers[1], StartsWith("HTTP/1.1 404 Not Found\r\n"));
  EXPECT_THAT(answers[1], HasSubstr("Content-Length: "));
  EXPECT_THAT(answers[1], ::testing::EndsWith("\r\n\r\n"));
  EXPECT_THAT(answers[2], StartsWith("HTTP/1.1 401 Unauthorized\r\n"));
  EXPECT_THAT(answers[2], HasSubstr(R"("message": "Missing API key")"));
  EXPECT_THAT(answers[3], StartsWith("HTTP/1.1 404 Not Found\r\n"));
}

struct StopCase {
  const char* name;
  std::string first;   // followed by a good request that must not be answered
  std::string answer;  // how the answer starts
  friend void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }
};

class ExchangeStops : public ExchangeTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(ExchangeStops, OnlyTheFirstRequestIsAnswered) {
  ServerLimits limits;
  limits.HeaderBytes = 1024;
  limits.BodyBytes = 16;
  auto answers =
      AnswerConnection(router, GetParam().first + "GET / HTTP/1.1\r\nHost: a\r\n\r\n", limits);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_THAT(answers[0], StartsWith(GetParam().answer));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExchangeStops,
    ::testing::Values(
        StopCase{"TwoHosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400"},
        StopCase{"NoHost", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
        StopCase{"BadHost", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", "HTTP/1.1 400"},
        StopCase{"TargetNoPath", "GET * HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400"},
        StopCase{"BodyTooLong", "PUT /till/open HTTP/1.1\r\nHost: a\r\nContent-Length: 17\r\n\r\n",
                 "HTTP/1.1 413"},
        StopCase{"ChunkLinesCount",
                 "PUT / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                 "1;xxxxxxxxxxxxxxxxxxxx\r\na\r\n0\r\n\r\n",
                 "HTTP/1.1 413"},
        StopCase{"HeaderTooLong",
                 "GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(2000, 'x') + "\r\n\r\n",
                 "HTTP/1.1 431"},
        StopCase{"ConnectionClose", "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
                 "HTTP/1.1 200"},
        StopCase{"Http10", "GET / HTTP/1.0\r\n\r\n", "HTTP/1.0 200"}),
    [](const auto& i) { return std::string(i.param.name); });

// Refusals go through the refusal hooks as on the server: the CORS headers of an allowed
// origin between the server's own headers, the same status line and body, and counted.
TEST_F(ExchangeTest, RefusalsGoThroughTheRefusalHooks) {
  config.Server.AllowedOrigins = config::AllowedOrigins{.Any = false, .Origins = {"http://pos"}};
  auto metrics = std::make_shared<common::ServiceMetrics>();
  const RefusalHooks hooks = ApiRefusalHooks(config, metrics);
  const std::string head =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\n";
  const std::string tail = "Content-Length: 15\r\n\r\n400 Bad Request";
  const std::string cors = "Access-Control-Allow-Origin: http://pos\r\nVary: Origin\r\n";
  const struct {
    std::string origin;  // the Origin field with its line end, or ""
    std::string answer;
  } cases[] = {
      {"Origin: http://pos\r\n", head + cors + tail},
      {"Origin: http://other\r\n", head + tail},
      {"", head + tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    EXPECT_EQ(
        AnswerConnection(router, "GET * HTTP/1.1\r\nHost: a\r\n" + c.origin + "\r\n", {}, hooks),
        std::vector<std::string>{c.answer});
  }
  // A head broken off after the Origin field: the field still counts.
  auto broken = AnswerConnection(router, "GET / HTTP/1.1\r\nOrigin: http://pos\r\nNo colon\r\n\r\n",
                                 {}, hooks);
  ASSERT_EQ(broken.size(), 1u);
  EXPECT_THAT(broken[0], StartsWith(head + cors));
  EXPECT_EQ(metrics->HttpRefusals().Value({"400"}), 4u);
}

TEST_F(ExchangeTest, AnUnfinishedRequestIsDropped) {
  auto answers =
      AnswerConnection(router, "GET / HTTP/1.1\r\nHost: a\r\n\r\nGET / HTTP/1.1\r\nHost:");
  EXPECT_EQ(answers.size(), 1u);
}

// A streamed answer ends the exchange as if the client closed right after its head: what the
// stream sent as it started goes with it, the request after it is not answered, and the stream
// is stopped.
TEST_F(ExchangeTest, AStreamedAnswerIsTheLastAndItsStreamStops) {
  std::shared_ptr<testing::RecordingStream> stream;
  router.Handle("GET /events", [&](router::Response& w, const router::Request&) {
    stream = std::make_shared<testing::RecordingStream>("data: 1\n\n");
    w.SetHeader("Content-Type", "text/event-stream");
    w.SetStream(stream);
  });
  struct Case {
    std::string name;
    std::string request;
    std::string answer;
    bool started;
  };
  const Case cases[] = {
      {"HTTP/1.1", "GET /events HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n"
       "Connection: close\r\n\r\n9\r\ndata: 1\n\n\r\n",
       true},
      {"HTTP/1.0", "GET /events HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n"
       "data: 1\n\n",
       true},
      {"HEAD", "HEAD /events HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n"
       "Connection: close\r\n\r\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answers = AnswerConnection(router, c.request + "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(answers, std::vector<std::string>{c.answer});
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->Starts(), c.started ? 1 : 0);
    EXPECT_EQ(stream->Stops(), 1);
    if (auto sink = stream->WaitStarted(std::chrono::milliseconds(0))) {
      EXPECT_FALSE(sink->Send("data: 2\n\n"));
    }
    stream.reset();
  }
}

}  // namespace
}  // namespace kcd::web
