// The HTTP server against clients that hold on, send too much or never read, on real loopback
// sockets. The limits are shortened so each case runs in well under a second; the contract
// values are the defaults of ServerLimits.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <mutex>
#include <stop_token>
#include <thread>

#include "web/web/http_server.h"
#include "web_test_support.h"

namespace kcd::web {
namespace {

using namespace kcd::web::testing;
using namespace std::chrono_literals;

ServerLimits ShortLimits() {
  ServerLimits limits;
  limits.HeaderBytes = 64 * 1024;
  limits.BodyBytes = 64 * 1024;
  limits.RequestTimeout = 300ms;
  limits.IdleTimeout = 900ms;
  limits.WriteTimeout = 300ms;
  limits.MaxConnections = 8;
  return limits;
}

class HostileClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.Handle("GET /", [](router::Response& w, const router::Request&) { w.Write("ok"); });
    router_.Handle("PUT /upload",
                   [](router::Response& w, const router::Request&) { w.Write("stored"); });
    router_.Handle("GET /big", [this](router::Response& w, const router::Request&) {
      bigStarted_ = true;  // from here on the connection has work in progress
      w.Write(std::string(16 << 20, 'x'));
    });
    router_.Handle(
        "GET /slow",
        [this](router::Response& w, const router::Request&) {
          slowStarted_.count_down();
          release_.wait();
          w.Write("slow");
        },
        router::Dispatch::Offload);
    // Answered by the test (AnswerWait); tells when its request is cancelled.
    router_.HandleAsync("GET /wait", [this](const router::Request& r, router::Reply reply) {
      std::lock_guard lock(waitMu_);
      heldReply_ = std::move(reply);
      onCancel_.emplace(r.Cancelled, [this] { cancelled_ = true; });
      waitStarted_.count_down();
    });
    router_.Handle("GET /stream",
                   [this](router::Response& w, const router::Request&) { w.SetStream(stream_); });
  }
  void TearDown() override {
    if (!released_) release_.count_down();
    AnswerWait();
    if (server_) (void)server_->Shutdown(5s);
  }

  void AnswerWait() {
    std::lock_guard lock(waitMu_);
    if (!heldReply_) return;
    router::Response w;
    w.Write("waited");
    (*heldReply_)(std::move(w));
    heldReply_.reset();
  }

  void Start(ServerLimits limits = ShortLimits()) {
    server_ = std::make_unique<HttpServer>(router_, limits);
    ASSERT_TRUE(server_->Listen("127.0.0.1", 0).Ok());
  }
  int Port() const { return server_->Port(); }

  // A good client's request on a new connection, answered within the bound.
  void ExpectServed(std::chrono::milliseconds bound = 10s) {
    auto reply = Exchange(Port(), "GET / HTTP/1.1\r\nHost: h\r\n\r\n", false, bound);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "ok");
  }

  // The next answer on conn, with that body.
  static void ExpectAnswer(RawConnection& conn, const std::string& body) {
    auto reply = conn.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, body);
  }

  // Waits (bounded) until the server holds exactly n connections.
  bool WaitConnections(int n) {
    return WaitUntil([&] { return server_->OpenConnections() == n; });
  }
  static bool WaitUntil(const std::function<bool()>& done) {
    for (auto until = std::chrono::steady_clock::now() + 5s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(5ms)) {
      if (done()) return true;
    }
    return false;
  }

  router::Router router_;
  std::unique_ptr<HttpServer> server_;
  std::latch slowStarted_{1};
  std::latch waitStarted_{1};
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> bigStarted_{false};
  std::mutex waitMu_;
  std::optional<router::Reply> heldReply_;
  std::optional<std::stop_callback<std::function<void()>>> onCancel_;
  std::latch release_{1};
  bool released_ = false;
  std::shared_ptr<RecordingStream> stream_ = std::make_shared<RecordingStream>();
};

TEST_F(HostileClientTest, AHalfSentHeaderGets408AndLetsGoWhileOthersAreServed) {
  Start();
  struct Case {
    std::string name;
    std::string sent;
  };
  const Case cases[] = {
      {"nothing at all", ""},
      {"half a request line", "GET / HT"},
      {"half a header", "GET / HTTP/1.1\r\nHost: h\r\nX-Slow: 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection slow(Port());
    ASSERT_TRUE(slow.Send(c.sent));
    ExpectServed();
    auto reply = slow.Read(false, 5s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 408);
    EXPECT_EQ(reply->body, "408 Request Timeout");
    EXPECT_TRUE(slow.WaitClosed(5s));
  }
}

// At shutdown a request not yet whole is not waited for: its connection is closed at once,
// so a slow client cannot hold the way out up until the deadline.
TEST_F(HostileClientTest, ShutdownClosesConnectionsThatSentPartOfARequestAtOnce) {
  ServerLimits limits = ShortLimits();
  limits.RequestTimeout = 60s;  // far past the shutdown's deadline
  Start(limits);
  const std::string parts[] = {
      "GET / HT",
      "GET / HTTP/1.1\r\nHost: h\r\nX-Slow: 1",
      "PUT /upload HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc",
  };
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (const std::string& part : parts) {
    slow.push_back(std::make_unique<RawConnection>(Port()));
    ASSERT_TRUE(slow.back()->Send(part));
  }
  ASSERT_TRUE(WaitConnections(3));
  // A shutdown that waited for them would meet its deadline and report it.
  EXPECT_TRUE(server_->Shutdown(2s).Ok());
  for (auto& conn : slow) EXPECT_TRUE(conn->WaitClosed(5s));
}

TEST_F(HostileClientTest, ABodyThatDoesNotArriveGets408) {
  Start();
  RawConnection slow(Port());
  ASSERT_TRUE(slow.Send("PUT /upload HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc"));
  auto reply = slow.Read(false, 5s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 408);
}

TEST_F(HostileClientTest, AnIdleKeptAliveConnectionIsClosedAfterTheIdleTime) {
  Start();
  RawConnection conn(Port());
  // Taken before the request: the server cannot start the idle time before it has it.
  auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(conn.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(conn.Read());
  EXPECT_TRUE(conn.WaitClosed(5s));
  // Closed by the idle rule, not by the shorter request rule.
  EXPECT_GE(std::chrono::steady_clock::now() - asked, ShortLimits().IdleTimeout);
}

TEST_F(HostileClientTest, TheRequestTimerOfALaterRequestStartsWithItsFirstByte) {
  ServerLimits limits = ShortLimits();
  limits.IdleTimeout = 5s;  // far past the quiet time, however slow the test thread
  Start(limits);
  RawConnection conn(Port());
  ASSERT_TRUE(conn.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(conn.Read());
  // Quiet for longer than the request time, but within the idle time.
  auto quiet = ShortLimits().RequestTimeout + 200ms;
  EXPECT_FALSE(conn.WaitClosed(quiet));
  ASSERT_TRUE(conn.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto reply = conn.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

// On a kept-alive connection the idle time is the longer bound; once a later request has
// begun, its own shorter bound applies, however long the connection was quiet before.
TEST_F(HostileClientTest, ALaterRequestLeftHalfSentGets408WellBeforeTheIdleTimeIsUp) {
  ServerLimits limits = ShortLimits();
  limits.IdleTimeout = 5s;
  Start(limits);
  RawConnection conn(Port());
  ASSERT_TRUE(conn.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(conn.Read());
  // Quiet past the time for writing the answer, so only the idle bound is running.
  EXPECT_FALSE(conn.WaitClosed(limits.WriteTimeout + 200ms));
  ASSERT_TRUE(conn.Send("GET / HT"));
  auto begun = std::chrono::steady_clock::now();
  auto reply = conn.Read(false, 10s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 408);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, limits.IdleTimeout / 2);
}

TEST_F(HostileClientTest, BodiesOverTheLimitGet413AndClose) {
  Start();
  const std::size_t limit = ShortLimits().BodyBytes;
  struct Case {
    std::string name;
    std::string head;
    std::function<std::string()> piece;  // sent again and again after head
  };
  const Case cases[] = {
      {"declared",
       "PUT /upload HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(limit + 1) +
           "\r\n\r\n",
       [] { return std::string(); }},
      {"sent in chunks", "PUT /upload HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n",
       [] { return "1000\r\n" + std::string(0x1000, 'a') + "\r\n"; }},
      {"endless chunk line",
       "PUT /upload HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1",
       [] { return std::string(4096, '0'); }},
      {"endless chunk extension",
       "PUT /upload HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1;a=",
       [] { return std::string(4096, 'b'); }},
      {"chunk extensions", "PUT /upload HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n",
       [] { return "1;" + std::string(1000, 'e') + "=1\r\nz\r\n"; }},
      {"trailers", "PUT /upload HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n",
       [] { return "X-T: " + std::string(1000, 't') + "\r\n"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(Port());
    ASSERT_TRUE(conn.Send(c.head));
    // The sender stops at four times the limit, or when the server stops taking bytes.
    std::jthread sender([&conn, &c, limit](std::stop_token stop) {
      for (std::size_t sent = 0; sent < 4 * limit && !stop.stop_requested();) {
        std::string piece = c.piece();
        if (piece.empty() || !conn.Send(piece)) return;
        sent += piece.size();
      }
    });
    auto reply = conn.Read(false, 5s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 413);
    EXPECT_EQ(reply->Header("connection"), "close");
    sender.request_stop();
  }
}

TEST_F(HostileClientTest, BodiesWithinTheLimitAreServed) {
  Start();
  const std::string requests[] = {
      "PUT /upload HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello",
      "PUT /upload HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5;ext=1\r\nhello\r\n0\r\nX-Trailer: 1\r\n\r\n",
  };
  RawConnection conn(Port());
  for (const auto& request : requests) {
    SCOPED_TRACE(request);
    ASSERT_TRUE(conn.Send(request));
    auto reply = conn.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "stored");
  }
}

TEST_F(HostileClientTest, AHeaderOfManyTinyFieldsIsServed) {
  Start();
  std::string request = "GET / HTTP/1.1\r\nHost: h\r\n";
  while (request.size() < ShortLimits().HeaderBytes - 100) request += "a:b\r\n";
  request += "\r\n";
  RawConnection conn(Port());
  ASSERT_TRUE(conn.Send(request));
  auto reply = conn.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

TEST_F(HostileClientTest, AtTheCapTheOldestIdleConnectionMakesRoom) {
  ServerLimits limits = ShortLimits();
  limits.RequestTimeout = 30s;  // the held connections stay until they are made room for
  Start(limits);
  const int cap = limits.MaxConnections;
  // One connection runs a handler: it is never the one closed.
  RawConnection busy(Port());
  ASSERT_TRUE(busy.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
  slowStarted_.wait();
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 1; i < cap; ++i) {
    held.push_back(std::make_unique<RawConnection>(Port()));
    ASSERT_TRUE(held.back()->Send("GET / HT"));
    ASSERT_TRUE(WaitConnections(i + 1));
  }
  ExpectServed();
  EXPECT_FALSE(held.front()->Read(false, 5s)) << "closed without an answer";
  EXPECT_TRUE(held.front()->WaitClosed(5s));
  EXPECT_FALSE(held.back()->WaitClosed(100ms)) << "only the oldest made room";
  release_.count_down();
  released_ = true;
  auto reply = busy.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "slow");
}

// At the cap every new connection makes room while others end on their own: neither may stall
// the accepting of the next.
TEST_F(HostileClientTest, ConnectionsEndingWhileTheCapMakesRoomStallNothing) {
  ServerLimits limits = ShortLimits();
  limits.MaxConnections = 2;
  Start(limits);
  std::vector<std::jthread> clients;
  for (int t = 0; t < 4; ++t)
    clients.emplace_back([this] {
      std::vector<std::unique_ptr<RawConnection>> held;  // each new one makes room
      for (int i = 0; i < 1500; ++i) {
        held.push_back(std::make_unique<RawConnection>(Port()));
        (void)held.back()->Send("GET / HTTP/1.1\r\nHo");
        if (held.size() == 50) held.clear();
      }
    });
  clients.clear();
  // The good request waits behind every connection still in the listen queue. Arriving while
  // both places hold a refusal being written it is closed at once, and asks again.
  std::optional<Reply> reply;
  for (auto until = std::chrono::steady_clock::now() + 60s;
       !reply && std::chrono::steady_clock::now() < until;)
    reply = Exchange(Port(), "GET / HTTP/1.1\r\nHost: h\r\n\r\n", false, 10s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

TEST_F(HostileClientTest, AClientThatDoesNotTakeItsAnswerIsDropped) {
  Start();
  {
    RawConnection reader(Port());
    ASSERT_TRUE(reader.Send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n"));
    // Never read: the answer fills the socket buffers and the write stalls.
    ASSERT_TRUE(WaitConnections(1));
    ASSERT_TRUE(WaitConnections(0));
  }
  ExpectServed();
}

// Work in progress is never cut to make room: a handler at work, a wait for an answer, an answer
// being written and a stream all stay, and the new connection is closed instead.
TEST_F(HostileClientTest, AtTheCapWorkInProgressStaysAndTheNewConnectionIsClosed) {
  ServerLimits limits = ShortLimits();
  limits.MaxConnections = 4;
  limits.WriteTimeout = 30s;  // the unread answer stays being written
  Start(limits);
  RawConnection streaming(Port());
  ASSERT_TRUE(streaming.Send("GET /stream HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(stream_->WaitStarted());
  RawConnection waiting(Port());
  ASSERT_TRUE(waiting.Send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n"));
  waitStarted_.wait();
  RawConnection handling(Port());
  ASSERT_TRUE(handling.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
  slowStarted_.wait();
  RawConnection writing(Port());
  ASSERT_TRUE(writing.Send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n"));
  // Its request read: still reading its head, it could rightly be the one to make room.
  ASSERT_TRUE(WaitUntil([&] { return bigStarted_.load(); }));
  ASSERT_TRUE(WaitConnections(4));

  RawConnection late(Port());
  EXPECT_TRUE(late.WaitClosed(5s)) << "the new connection is closed at once";
  const std::pair<const char*, RawConnection*> held[] = {
      {"streaming", &streaming}, {"waiting", &waiting}, {"handling", &handling}};
  for (const auto& [name, conn] : held) EXPECT_FALSE(conn->WaitClosed(100ms)) << name;
  EXPECT_EQ(stream_->Stops(), 0);
  auto big = writing.Read();
  ASSERT_TRUE(big) << "the answer being written is not cut";
  EXPECT_EQ(big->body.size(), std::size_t{16} << 20);

  release_.count_down();
  released_ = true;
  AnswerWait();
  ExpectAnswer(waiting, "waited");
  ExpectAnswer(handling, "slow");
}

// A client that leaves while its answer is awaited cancels its request, and its connection is
// closed: what the wait held is given back without waiting for the answer.
TEST_F(HostileClientTest, AClientLeavingDuringAWaitCancelsItsRequest) {
  Start();
  {
    RawConnection waiting(Port());
    ASSERT_TRUE(waiting.Send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n"));
    waitStarted_.wait();
  }
  EXPECT_TRUE(WaitUntil([&] { return cancelled_.load(); }));
  // The handler's late answer goes nowhere, and the connection is gone with it.
  AnswerWait();
  EXPECT_TRUE(WaitConnections(0));
}

// Bytes of a next request sent during a wait are kept, and the wait is not taken for a leave.
TEST_F(HostileClientTest, APipelinedRequestDuringAWaitIsServedAfterTheAnswer) {
  Start();
  RawConnection conn(Port());
  ASSERT_TRUE(conn.Send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n"));
  waitStarted_.wait();
  ASSERT_TRUE(conn.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_FALSE(conn.WaitClosed(200ms));
  AnswerWait();
  ExpectAnswer(conn, "waited");
  ExpectAnswer(conn, "ok");
  EXPECT_FALSE(cancelled_);
}

// The memory of unfinished heads has one budget: past it the connection holding the largest is
// answered 431, while smaller ones finish their requests and new clients are served.
TEST_F(HostileClientTest, PastTheHeadBudgetTheLargestUnfinishedHeadGets431) {
  ServerLimits limits = ShortLimits();
  limits.HeaderBytes = 1 << 20;
  limits.UnfinishedHeadBytes = 300 * 1024;
  limits.RequestTimeout = 30s;
  Start(limits);
  const std::string start = "GET / HTTP/1.1\r\nHost: h\r\nX-Pad: ";
  RawConnection small(Port());
  ASSERT_TRUE(small.Send(start + std::string(40 * 1024, 'a')));
  RawConnection large(Port());
  ASSERT_TRUE(large.Send(start));
  // Sent in pieces, as the server reads them; the refusal may come before the last.
  for (int i = 0; i < 10; ++i)
    if (!large.Send(std::string(40 * 1024, 'b'))) break;
  auto refused = large.Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 431);
  ASSERT_TRUE(small.Send("\r\n\r\n"));
  auto served = small.Read();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  ExpectServed();
}

}  // namespace
}  // namespace kcd::web
