// The built service, with an emulated drawer, under clients that misbehave: connections held
// open by the thousand, paths of a megabyte, control bytes in paths, a tiny open-file limit,
// and a drawer that cannot be opened. Through each, a good client must still get its answer,
// and the activity and audit logs must keep one line per event.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <utility>

#include "service_support.h"

namespace {

using namespace kcd::service_testing;
using kcd::web::testing::RawConnection;
using kcd::web::testing::Reply;

const std::string kClosed = R"({"status": "closed", "message": "Cash drawer status"})";

class HostileServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ServiceFolder(0, {{"06e5:0001", "Good Drawer"}, {"06e5:0002", "Stuck Drawer"}},
                         "hostile-key");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Starts the service and waits until the good drawer is registered and the server listens.
  std::unique_ptr<EmulatedService> Start(const ServiceOptions& options = {}) {
    auto service = std::make_unique<EmulatedService>(dir_, options);
    EXPECT_TRUE(WaitLog([](const auto& entries) {
      return InOrder(entries, {"[INFO] cashdrawer added: 06e5:0001 - Good Drawer"});
    })) << Joined(Log())
        << ReadFile(dir_ / "stderr.txt");
    port_ = WaitListeningPort(service->Pid());
    EXPECT_NE(port_, 0) << "the service never listened\n" << ReadFile(dir_ / "stderr.txt");
    return service;
  }

  std::vector<std::string> Log() { return ReadLogEntries(dir_ / "cashdrawer.log"); }
  bool WaitLog(const std::function<bool(const std::vector<std::string>&)>& pred) {
    auto until = std::chrono::steady_clock::now() + 20s;
    while (!pred(Log())) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // What a good client gets for the drawer's status on a connection of its own.
  std::string GoodClientStatus() {
    try {
      auto reply = kcd::web::testing::Exchange(
          port_, "GET /till/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", false, kBound);
      return reply ? reply->body : "no answer";
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  std::string MetricsText() {
    auto reply = kcd::web::testing::Exchange(
        port_, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", false, kBound);
    return reply ? reply->body : "";
  }
  // Connections closed as they came, their address holding its bound already; -1: no answer.
  double RefusedConnections() {
    return Metric(MetricsText(), "kcd_http_client_connections_refused_total").value_or(-1);
  }

  fs::path dir_;
  int port_ = 0;  // the one the system gave the service
};

// Held from many addresses, as one address may hold only 64 (the test below): the cap of all
// connections makes room.
TEST_F(HostileServiceTest, FifteenHundredHeldConnectionsLeaveRoomForAGoodClient) {
  auto service = Start();
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 1500; ++i) {
    held.push_back(std::make_unique<RawConnection>(port_, SpreadAddress(i)));
    ASSERT_TRUE(held.back()->Send("GET /till/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow:"));
  }
  EXPECT_EQ(GoodClientStatus(), kClosed);
  // The connections made room for are closed, not left half-open.
  EXPECT_TRUE(held.front()->WaitClosed());
}

// One address opens 1,100 connections, each with 1,000 pipelined requests for the documentation
// page (4 MB of answers, more than loopback's socket buffers take) that it never reads: answers
// being written are never closed to make room, so without a bound per address they would fill
// the cap. Past 64 its new connections are closed at once and counted, and a client from another
// address is answered.
TEST_F(HostileServiceTest, OneAddressHoldsAtMostSixtyFourConnections) {
  auto service = Start();
  const double before = RefusedConnections();
  ASSERT_GE(before, 0);
  std::string pipelined;
  for (int i = 0; i < 1000; ++i) pipelined += "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<std::unique_ptr<RawConnection>> greedy;
  for (int i = 0; i < 1100; ++i) {
    greedy.push_back(std::make_unique<RawConnection>(port_, "127.0.0.2"));
    (void)greedy.back()->Send(pipelined);  // a connection closed at once may refuse it
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(GoodClientStatus(), kClosed) << i;
  // The last connections came past the bound: closed without a byte of answer.
  for (size_t i = greedy.size() - 10; i < greedy.size(); ++i) {
    auto got = greedy[i]->ReadUntilClosed(kBound);
    ASSERT_TRUE(got.has_value()) << i << " is still open";
    EXPECT_EQ(*got, "") << i;
  }
  // Refused at once, all but the 64 open (some of which may have ended meanwhile, their
  // answers not taken, and given their places to later ones).
  const std::string metrics = MetricsText();
  const double refused = RefusedConnections() - before;
  EXPECT_GE(refused, 1000) << metrics;
  EXPECT_LE(refused, 1100 - 64) << metrics;
  const auto open = Metric(metrics, "kcd_http_open_connections");
  ASSERT_TRUE(open) << metrics;
  // Besides the 64: the scrape's own, and the good client's last ones if not yet seen closed.
  EXPECT_LE(*open, 64 + 4) << metrics;
}

TEST_F(HostileServiceTest, LongPathsAndControlBytesStayOneLineEach) {
  auto service = Start();
  const std::string longPath = "/" + std::string(1'000'000, 'a');
  for (int i = 0; i < 20; ++i) {
    auto reply =
        kcd::web::testing::Exchange(port_, "GET " + longPath + " HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(reply->status, 200);  // the documentation page serves every path under "/"
  }
  // Encoded control bytes reach the log; raw ones are refused before any route.
  auto forged = kcd::web::testing::Exchange(
      port_, "GET /x%0A[ERROR]%20forged%0D%7F%00 HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(forged);
  for (std::string raw : {std::string("/x\r\n[ERROR] forged"), std::string("/x\0y", 4)}) {
    auto refused =
        kcd::web::testing::Exchange(port_, "GET " + raw + " HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
  }
  EXPECT_EQ(GoodClientStatus(), kClosed);

  ASSERT_TRUE(WaitLog([](const auto& entries) {
    return std::any_of(entries.begin(), entries.end(),
                       [](const std::string& e) { return e.find("forged") != std::string::npos; });
  }));
  size_t cut = 0;
  for (const std::string& e : Log()) {
    EXPECT_FALSE(e.starts_with("?")) << "a line of no known form: " << e.substr(0, 200);
    EXPECT_FALSE(e.starts_with("[ERROR] forged")) << e;
    EXPECT_LT(e.size(), 2200u) << e.substr(0, 200);
    if (e.starts_with("[INFO] [GET] /aaaa") && e.find(" bytes in all)") != std::string::npos) ++cut;
    if (e.find("forged") != std::string::npos) {
      EXPECT_NE(e.find(R"(/x\x0a[ERROR] forged\x0d\x7f\x00)"), std::string::npos) << e;
    }
  }
  EXPECT_EQ(cut, 20u);
}

// A Host value is a host name or address with an optional port, in at most 255 bytes; any
// other is refused with 400 and the CORS headers, the connection closed. A page served says
// the address it was reached under once: its size does not grow with the Host.
TEST_F(HostileServiceTest, HostValuesThatAreNoHostOrTooLongAreRefused) {
  fs::remove_all(dir_);
  dir_ = ServiceFolder(0, {{"06e5:0001", "Good Drawer"}}, "hostile-key",
                       {{"allowed_origins", "\"*\""}});
  auto service = Start();
  const std::string port = std::to_string(port_);
  struct Case {
    std::string Host;
    std::string Base;  // the page's base address; empty: refused
  } cases[] = {
      {"shop", "http://shop:" + port},
      {"192.168.1.10:12345", "http://192.168.1.10:" + port},
      {"[::1]:8080", "http://[::1]:" + port},
      {std::string(255, 'n'), "http://" + std::string(255, 'n') + ":" + port},
      {std::string(256, 'n'), ""},
      {std::string(900'000, 'n'), ""},
      {"host:99999", ""},
      {"host:", ""},
      {"host:80:81", ""},
      {"a b", ""},
      {"a/b", ""},
      {"a\x01b", ""},
      {"a<b>", ""},
      {"[::1", ""},
      {"[v1.x]", ""},
  };
  std::optional<size_t> pageWithoutBase;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Host.substr(0, 40));
    RawConnection conn(port_);
    // The Origin first: a head that breaks off at the Host still carries it.
    ASSERT_TRUE(
        conn.Send("GET / HTTP/1.1\r\nOrigin: http://pos.example\r\nHost: " + c.Host + "\r\n\r\n"));
    auto reply = conn.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Header("access-control-allow-origin"), "http://pos.example");
    if (c.Base.empty()) {
      EXPECT_EQ(reply->status, 400);
      EXPECT_EQ(reply->Header("content-type"), "text/plain; charset=utf-8");
      EXPECT_TRUE(conn.WaitClosed());
      continue;
    }
    EXPECT_EQ(reply->status, 200);
    const std::string said = "<code>" + c.Base + "</code>";
    ASSERT_NE(reply->body.find(said), std::string::npos) << reply->body.substr(0, 1000);
    EXPECT_EQ(reply->body.find(c.Base, reply->body.find(said) + said.size()), std::string::npos);
    const size_t withoutBase = reply->body.size() - c.Base.size();
    EXPECT_EQ(pageWithoutBase.value_or(withoutBase), withoutBase);
    pageWithoutBase = withoutBase;
  }
  EXPECT_EQ(GoodClientStatus(), kClosed);
}

// audit.log, beside cashdrawer.log and readable by its owner only: a time-stamped line for the
// open and one for the key refusal, a forging path kept on its line, nothing for the reads.
TEST_F(HostileServiceTest, TheAuditLogHoldsOpensAndKeyRefusalsOneLineEach) {
  auto service = Start();
  // The status and the client's address of one request on a connection of its own.
  auto ask = [&](const std::string& request) {
    RawConnection c(port_);
    EXPECT_TRUE(c.Send(request));
    auto reply = c.Read(false, kBound);
    return std::pair{reply ? reply->status : 0, c.LocalAddress()};
  };
  auto put = [](const std::string& path, const std::string& key) {
    return "PUT " + path + " HTTP/1.1\r\nHost: x\r\n" + key + "Content-Length: 0\r\n\r\n";
  };
  for (int i = 0; i < 50; ++i) EXPECT_EQ(GoodClientStatus(), kClosed);
  const auto [openStatus, opener] = ask(put("/till/06e5:0001/open", "x-api-key: hostile-key\r\n"));
  EXPECT_EQ(openStatus, 200);
  const auto [refusedStatus, refused] =
      ask(put("/till/x%0A2026-01-01T00:00:00Z%20open%2006e5:0001%20forged/open", ""));
  EXPECT_EQ(refusedStatus, 401);

  const fs::path audit = dir_ / "audit.log";
  auto lines = [&] {
    std::vector<std::string> out;
    std::istringstream in(ReadFile(audit));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  };
  for (auto until = std::chrono::steady_clock::now() + kBound;
       lines().size() < 2 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  const std::vector<std::string> got = lines();
  ASSERT_EQ(got.size(), 2u) << ReadFile(audit);
  const std::string want[] = {
      "open 06e5:0001 " + opener + " 200 OK",
      "refused " + refused +
          R"( 401 PUT /till/x\x0a2026-01-01T00:00:00Z open 06e5:0001 forged/open)",
  };
  for (size_t i = 0; i < 2; ++i) {
    const size_t stamp = StampLength(got[i], 0);
    ASSERT_GT(stamp, 0u) << got[i];
    EXPECT_EQ(got[i].substr(stamp), " " + want[i]);
  }
  struct stat st {};
  ASSERT_EQ(::stat(audit.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The activity log keeps its lines for both.
  EXPECT_TRUE(InOrder(Log(), {"[INFO] [PUT] /till/06e5:0001/open " + opener}));
}

// An audit.log deleted under the running service: once refused requests take it to its limit,
// a new audit.log (owner only) holds them and audit.log.1 to .5 are all still there as they were.
TEST_F(HostileServiceTest, AnAuditLogDeletedUnderTheServiceIsMadeAgainAndNoRotatedOneIsLost) {
  const fs::path audit = dir_ / "audit.log";
  auto rotated = [&](int i) { return fs::path(audit.string() + "." + std::to_string(i)); };
  for (int i = 1; i <= 5; ++i) std::ofstream(rotated(i)) << "old " << i << "\n";
  // A few hundred bytes short of the 1 MiB limit.
  std::ofstream(audit) << std::string((1 << 20) - 300, 'x') << "\n";
  auto service = Start();
  ASSERT_TRUE(fs::remove(audit));
  const std::string refusal = "PUT /till/open HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
  for (int i = 0; i < 200 && !fs::exists(audit); ++i) {
    RawConnection c(port_);
    ASSERT_TRUE(c.Send(refusal));
    auto reply = c.Read(false, kBound);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 401);
  }
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(ReadFile(rotated(i)), "old " + std::to_string(i) + "\n");
  ASSERT_TRUE(fs::exists(audit));
  for (auto until = std::chrono::steady_clock::now() + kBound;
       ReadFile(audit).empty() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  EXPECT_NE(ReadFile(audit).find(" refused "), std::string::npos) << ReadFile(audit);
  struct stat st {};
  ASSERT_EQ(::stat(audit.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(HostileServiceTest, UnderASixtyFourFileLimitAGoodClientGetsPastAHundredIdleConnections) {
  auto service = Start({.EmulatorArgs = {}, .FileLimit = 64, .Umask = std::nullopt});
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 100; ++i) idle.push_back(std::make_unique<RawConnection>(port_));
  EXPECT_EQ(GoodClientStatus(), kClosed) << ReadFile(dir_ / "stderr.txt");
}

TEST_F(HostileServiceTest, ADrawerThatCannotBeOpenedLeavesTheOtherServed) {
  auto service =
      Start({.EmulatorArgs = {"--drawer", "06e5:0002,unopenable", "--drawer", "06e5:0001"},
             .FileLimit = std::nullopt,
             .Umask = std::nullopt});
  EXPECT_EQ(GoodClientStatus(), kClosed);
  ASSERT_TRUE(WaitLog([](const auto& entries) {
    return std::any_of(entries.begin(), entries.end(), [](const std::string& e) {
      return e.starts_with("[ERROR] error opening usb devices: ");
    });
  })) << Joined(Log());
  for (const std::string& e : Log()) EXPECT_EQ(e.find("Stuck Drawer"), std::string::npos) << e;
}

}  // namespace
