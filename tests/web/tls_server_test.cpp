// The server's TLS port on real loopback sockets: the same routes as the plain port, TLS 1.2
// and 1.3 only, handshakes that fail or dawdle closed and told, and a client that leaves
// during an awaited answer noticed through TLS as through plain TCP.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <stop_token>
#include <thread>

#include "cashdrawer/cashdrawer_repo/cashdrawers.h"
#include "common/service_metrics.h"
#include "web/web/http_server.h"
#include "web/web/web.h"
#include "web_test_support.h"

namespace kcd::web {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using testing::RawConnection;

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A self-signed P-256 certificate and its key, made once for the whole test program.
struct TestIdentity {
  std::string Certificate;
  std::string Key;
  std::string OtherKey;  // a key of another certificate
};

const TestIdentity& Identity() {
  static const TestIdentity identity = [] {
    auto dir =
        std::filesystem::temp_directory_path() / ("kcd-tls-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto make = [&](const std::string& name) {
      const std::string command =
          "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "
          "/CN=localhost -days 2 -keyout " +
          (dir / (name + "-key.pem")).string() + " -out " + (dir / (name + "-cert.pem")).string() +
          " 2>/dev/null";
      if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl req failed");
    };
    make("a");
    make("b");
    TestIdentity made{ReadFile(dir / "a-cert.pem"), ReadFile(dir / "a-key.pem"),
                      ReadFile(dir / "b-key.pem")};
    std::filesystem::remove_all(dir);
    return made;
  }();
  return identity;
}

// A blocking TLS client with bounded reads, that trusts any certificate (pinning is the
// client's business and is checked end to end with curl).
class TlsClient {
 public:
  // from: the loopback address the client connects from.
  explicit TlsClient(int port, int maxVersion = TLS1_3_VERSION,
                     const std::string& from = "127.0.0.1")
      : context_(ssl::context::tls_client) {
    SSL_CTX_set_max_proto_version(context_.native_handle(), maxVersion);
    SSL_CTX_set_min_proto_version(context_.native_handle(), TLS1_VERSION);
    SSL_CTX_set_security_level(context_.native_handle(), 0);
    context_.set_verify_mode(ssl::verify_none);
    stream_.emplace(io_, context_);
    stream_->next_layer().open(tcp::v4());
    stream_->next_layer().bind(tcp::endpoint(asio::ip::make_address(from), 0));
    stream_->next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    timeval bound{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(stream_->next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound,
                 sizeof bound);
  }
  boost::system::error_code Handshake() {
    boost::system::error_code ec;
    stream_->handshake(ssl::stream_base::client, ec);
    return ec;
  }
  bool Send(const std::string& bytes) {
    boost::system::error_code ec;
    asio::write(*stream_, asio::buffer(bytes), ec);
    return !ec;
  }
  // One answer with a Content-Length body; nullopt when the connection ends first.
  std::optional<std::string> ReadAnswer() {
    while (true) {
      auto end = got_.find("\r\n\r\n");
      if (end != std::string::npos) {
        auto at = got_.find("Content-Length: ");
        size_t length = at < end ? std::stoul(got_.substr(at + 16)) : 0;
        if (got_.size() >= end + 4 + length) {
          std::string answer = got_.substr(0, end + 4 + length);
          got_.erase(0, end + 4 + length);
          return answer;
        }
      }
      char buf[4096];
      boost::system::error_code ec;
      size_t n = stream_->read_some(asio::buffer(buf), ec);
      if (ec) return std::nullopt;
      got_.append(buf, n);
    }
  }
  // Sends close_notify (and waits for the server's, or its close).
  void CloseNotify() {
    boost::system::error_code ignored;
    stream_->shutdown(ignored);
  }
  std::string Version() { return SSL_get_version(stream_->native_handle()); }

 private:
  asio::io_context io_;
  ssl::context context_;
  std::optional<ssl::stream<tcp::socket>> stream_;
  std::string got_;
};

// Waits (bounded) until done holds.
bool WaitUntil(const std::function<bool()>& done) {
  for (auto until = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(5ms)) {
    if (done()) return true;
  }
  return false;
}

// A loopback relay that passes the client's bytes on a few at a time, each piece in a send of
// its own, as a slow link splits them; the server's bytes go back as they come.
class TrickleRelay {
 public:
  explicit TrickleRelay(int target)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::jthread([this, target] {
      boost::system::error_code ec;
      tcp::socket client(io_), server(io_);
      acceptor_.accept(client, ec);
      if (ec) return;
      server.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), target), ec);
      if (ec) return;
      server.set_option(tcp::no_delay(true), ec);
      std::jthread back([&] {
        char buf[4096];
        boost::system::error_code e;
        for (std::size_t n; (n = server.read_some(asio::buffer(buf), e)) > 0 && !e;)
          asio::write(client, asio::buffer(buf, n), e);
        client.shutdown(tcp::socket::shutdown_send, e);
      });
      char buf[4096];
      for (std::size_t n; (n = client.read_some(asio::buffer(buf), ec)) > 0 && !ec;)
        for (std::size_t at = 0; at < n && !ec; at += kPiece)
          asio::write(server, asio::buffer(buf + at, std::min(kPiece, n - at)), ec);
      server.shutdown(tcp::socket::shutdown_send, ec);
    });
  }
  ~TrickleRelay() { acceptor_.close(); }
  int Port() const { return acceptor_.local_endpoint().port(); }

 private:
  static constexpr std::size_t kPiece = 7;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::jthread thread_;
};

ServerLimits ShortLimits() {
  ServerLimits limits;
  limits.RequestTimeout = 400ms;
  limits.IdleTimeout = 2s;
  return limits;
}

class TlsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.Handle("GET /", [](router::Response& w, const router::Request&) { w.Write("ok"); });
    router_.HandleAsync("GET /wait", [this](const router::Request& r, router::Reply reply) {
      std::lock_guard lock(mu_);
      heldReply_ = std::move(reply);
      onCancel_.emplace(r.Cancelled, [this] { cancelled_ = true; });
      waiting_ = true;
    });
  }
  void TearDown() override {
    Answer();
    if (server_) (void)server_->Shutdown(5s);
  }
  void Start(ServerLimits limits = ShortLimits()) {
    RefusalHooks hooks;
    hooks.HandshakeFailed = [this](const std::string&, const std::string& reason) {
      std::lock_guard lock(mu_);
      failures_.push_back(reason);
    };
    hooks.ClientFull = [this](const std::string& client) {
      std::lock_guard lock(mu_);
      fullClients_.push_back(client);
    };
    server_ = std::make_unique<HttpServer>(router_, limits, hooks);
    auto listened =
        server_->Listen("127.0.0.1", 0, TlsListen{0, Identity().Certificate, Identity().Key});
    ASSERT_TRUE(listened.Ok()) << listened.Err().Message();
    ASSERT_NE(server_->TlsPort(), 0);
    ASSERT_NE(server_->TlsPort(), server_->Port());
  }
  void Answer() {
    std::lock_guard lock(mu_);
    if (!heldReply_) return;
    router::Response w;
    w.Write("waited");
    (*heldReply_)(std::move(w));
    heldReply_.reset();
  }
  std::vector<std::string> Failures() {
    std::lock_guard lock(mu_);
    return failures_;
  }
  std::vector<std::string> FullClients() {
    std::lock_guard lock(mu_);
    return fullClients_;
  }
  void ExpectServedOverTls(const std::string& from = "127.0.0.1") {
    TlsClient good(server_->TlsPort(), TLS1_3_VERSION, from);
    ASSERT_FALSE(good.Handshake());
    ASSERT_TRUE(good.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto answer = good.ReadAnswer();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 OK")) << *answer;
    EXPECT_TRUE(answer->ends_with("\r\n\r\nok")) << *answer;
  }

  router::Router router_;
  std::unique_ptr<HttpServer> server_;
  std::mutex mu_;
  std::optional<router::Reply> heldReply_;
  std::optional<std::stop_callback<std::function<void()>>> onCancel_;
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> waiting_{false};
  std::vector<std::string> failures_;
  std::vector<std::string> fullClients_;
};

TEST_F(TlsServerTest, BothPortsServeTheSameRoutesAndTlsKeepsItsConnectionAlive) {
  Start();
  TlsClient client(server_->TlsPort());
  ASSERT_FALSE(client.Handshake());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto answer = client.ReadAnswer();
    ASSERT_TRUE(answer) << i;
    EXPECT_TRUE(answer->ends_with("\r\n\r\nok")) << *answer;
  }
  EXPECT_EQ(server_->OpenConnections(), 1);
  auto plain = testing::Exchange(server_->Port(), "GET / HTTP/1.1\r\nHost: h\r\n\r\n", false, 10s);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->body, "ok");
  EXPECT_EQ(Failures(), std::vector<std::string>{});
}

TEST_F(TlsServerTest, OnlyTls12AndTls13AreSpoken) {
  Start();
  struct Case {
    int maxVersion;
    bool served;
    const char* version;
  } cases[] = {{TLS1_3_VERSION, true, "TLSv1.3"},
               {TLS1_2_VERSION, true, "TLSv1.2"},
               {TLS1_1_VERSION, false, ""},
               {TLS1_VERSION, false, ""}};
  size_t failures = 0;
  for (const auto& c : cases) {
    TlsClient client(server_->TlsPort(), c.maxVersion);
    auto ec = client.Handshake();
    EXPECT_EQ(!ec, c.served) << c.maxVersion << ": " << ec.message();
    if (c.served) {
      EXPECT_EQ(client.Version(), c.version);
    } else {
      ++failures;
      EXPECT_TRUE(WaitUntil([&] { return Failures().size() == failures; })) << c.maxVersion;
    }
  }
}

// A ClientHello that comes in small pieces (the TLS stream is made only once its record is
// whole) makes the same connection as one that comes at once.
TEST_F(TlsServerTest, AHandshakeThatComesInPiecesCompletes) {
  Start();
  TrickleRelay slowLink(server_->TlsPort());
  TlsClient client(slowLink.Port());
  ASSERT_FALSE(client.Handshake());
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto answer = client.ReadAnswer();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->ends_with("\r\n\r\nok")) << *answer;
  EXPECT_EQ(Failures(), std::vector<std::string>{});
}

// Plain HTTP on the TLS port and a client that never starts its handshake are closed, and told;
// a good client is served meanwhile.
TEST_F(TlsServerTest, GarbageAndADawdlingHandshakeAreClosedAndTold) {
  Start();
  RawConnection silent(server_->TlsPort());
  // A record header that promises more than ever comes.
  RawConnection partial(server_->TlsPort());
  ASSERT_TRUE(partial.Send(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)));
  RawConnection plainHttp(server_->TlsPort());
  ASSERT_TRUE(plainHttp.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto answer = plainHttp.ReadUntilClosed(10s);
  ASSERT_TRUE(answer) << "still open";
  EXPECT_EQ(answer->find("HTTP/1."), std::string::npos) << *answer;  // a TLS alert at most
  ExpectServedOverTls();
  EXPECT_TRUE(silent.WaitClosed(10s));
  EXPECT_TRUE(partial.WaitClosed(10s));
  ASSERT_TRUE(WaitUntil([&] { return Failures().size() == 3; }));
  auto failures = Failures();
  EXPECT_EQ(std::count(failures.begin(), failures.end(), "the handshake took too long"), 2);
  EXPECT_TRUE(WaitUntil([&] { return server_->OpenConnections() == 0; }));
}

// A client that ends its side before its first record is whole can never finish it: it is closed
// at once and told, long before the request's bound, whether it left before its first byte, in
// the record's header or in its body.
TEST_F(TlsServerTest, AClientThatLeavesInItsFirstRecordIsClosedAtOnceAndTold) {
  ServerLimits limits = ShortLimits();
  limits.RequestTimeout = 60s;  // only the client's leaving can end these in time
  Start(limits);
  const struct {
    const char* What;
    std::string Sent;
    const char* Reason;
  } cases[] = {
      {"nothing", "", "the client left before its handshake"},
      {"part of the record header", std::string("\x16\x03\x01", 3),
       "the client left in its first record"},
      {"part of the record", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11),
       "the client left in its first record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    const size_t told = Failures().size();
    RawConnection leaving(server_->TlsPort());
    if (!c.Sent.empty()) {
      ASSERT_TRUE(leaving.Send(c.Sent));
    }
    leaving.EndSending();
    ASSERT_TRUE(WaitUntil([&] { return Failures().size() == told + 1; }));
    EXPECT_EQ(Failures().back(), c.Reason);
    EXPECT_TRUE(leaving.WaitClosed(10s));
  }
  EXPECT_TRUE(WaitUntil([&] { return server_->OpenConnections() == 0; }));
  ExpectServedOverTls();
}

// Connections are counted per client address over both ports together: past the bound a new
// one from that address, on either port, is closed at once, before any handshake, and told;
// other addresses are served as before, and a connection that ends gives its place back.
TEST_F(TlsServerTest, OneClientAddressHoldsAtMostItsBoundOverBothPorts) {
  ServerLimits limits = ShortLimits();
  limits.RequestTimeout = 60s;  // the held connections stay until the test closes them
  limits.ConnectionsPerClient = 4;
  Start(limits);
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int port : {server_->Port(), server_->TlsPort(), server_->Port(), server_->TlsPort()})
    held.push_back(std::make_unique<RawConnection>(port, "127.0.0.2"));
  ASSERT_TRUE(WaitUntil([&] { return server_->OpenConnections() == 4; }));
  for (int port : {server_->TlsPort(), server_->Port()}) {
    RawConnection over(port, "127.0.0.2");
    EXPECT_TRUE(over.WaitClosed(10s)) << port;
  }
  EXPECT_EQ(FullClients(), (std::vector<std::string>{"127.0.0.2", "127.0.0.2"}));
  EXPECT_EQ(Failures(), std::vector<std::string>{}) << "a refused connection had no handshake";

  // Others are served on both ports.
  ExpectServedOverTls("127.0.0.3");
  auto plain = testing::Exchange(server_->Port(), "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->body, "ok");

  // A place given back is taken again.
  held.front().reset();
  ASSERT_TRUE(WaitUntil([&] { return server_->OpenConnections() == 3; }));
  RawConnection again(server_->Port(), "127.0.0.2");
  ASSERT_TRUE(again.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto answer = again.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "ok");
  EXPECT_EQ(FullClients().size(), 2u);
}

// A client that leaves while its answer is awaited is noticed through TLS: its request is
// cancelled. Its close_notify is read like the end of a plain connection.
TEST_F(TlsServerTest, AClientLeavingDuringAnAwaitedAnswerCancelsIt) {
  Start();
  TlsClient client(server_->TlsPort());
  ASSERT_FALSE(client.Handshake());
  ASSERT_TRUE(client.Send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(WaitUntil([&] { return waiting_.load(); }));
  EXPECT_FALSE(cancelled_);
  client.CloseNotify();
  EXPECT_TRUE(WaitUntil([&] { return cancelled_.load(); }));
  Answer();  // the held reply holds the connection's last reference; its answer is dropped
  EXPECT_TRUE(WaitUntil([&] { return server_->OpenConnections() == 0; }));
}

// The next request, sent while the first is awaited, is kept and answered after it.
TEST_F(TlsServerTest, APipelinedRequestDuringAWaitIsServedAfterTheAnswer) {
  Start();
  TlsClient client(server_->TlsPort());
  ASSERT_FALSE(client.Handshake());
  ASSERT_TRUE(client.Send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(WaitUntil([&] { return waiting_.load(); }));
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  Answer();
  auto first = client.ReadAnswer();
  auto second = client.ReadAnswer();
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->ends_with("waited")) << *first;
  EXPECT_TRUE(second->ends_with("ok")) << *second;
  EXPECT_FALSE(cancelled_);
}

TEST_F(TlsServerTest, ACertificateOrKeyTheLibraryRefusesFailsTheListen) {
  struct Case {
    const char* what;
    std::string certificate, key, error;
  } cases[] = {
      {"no certificate", "garbage", Identity().Key, "TLS: the certificate cannot be used"},
      {"no key", Identity().Certificate, "garbage", "TLS: the key cannot be used"},
      {"another certificate's key", Identity().Certificate, Identity().OtherKey,
       "TLS: the key cannot be used: key values mismatch"},
  };
  for (const auto& c : cases) {
    HttpServer server(router_, ShortLimits());
    auto listened = server.Listen("127.0.0.1", 0, TlsListen{0, c.certificate, c.key});
    ASSERT_FALSE(listened.Ok()) << c.what;
    EXPECT_TRUE(listened.Err().Message().starts_with(c.error))
        << c.what << ": " << listened.Err().Message();
    EXPECT_EQ(server.Port(), 0) << c.what;
  }
}

}  // namespace
}  // namespace kcd::web

namespace kcd::web {
namespace {

// Through the API server: every failed handshake is counted, and the log gets at most a line a
// second of them (the rest are summed into the next line), however fast a client fails.
TEST(TlsApiTest, FailedHandshakesAreCountedAndLoggedAtMostOnceASecond) {
  testing::Activity activity;
  config::Config config;
  config.Security = config::Security{"key"};
  auto metrics = std::make_shared<common::ServiceMetrics>();
  const auto started = std::chrono::steady_clock::now();
  testing::RunningServer server(
      cashdrawer::repo::NewCashDrawersRepo(activity.log, activity.errors), config, activity, 0,
      "127.0.0.1", metrics, [](WebServer& s) {
        s.UseTls({.Port = 0, .CertificatePem = Identity().Certificate, .KeyPem = Identity().Key});
      });
  const int tlsPort = server.Server().ListeningTlsPort();
  ASSERT_GT(tlsPort, 0);
  // What /healthz reports, set once the listen has returned.
  EXPECT_TRUE(WaitUntil([&] { return metrics->GetTlsPort() == tlsPort; }));
  constexpr int kTries = 30;
  for (int i = 0; i < kTries; ++i) {
    RawConnection garbage(tlsPort);
    ASSERT_TRUE(garbage.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_TRUE(garbage.WaitClosed(10s)) << i;
  }
  EXPECT_TRUE(WaitUntil([&] { return metrics->TlsHandshakeFailures().Value() >= kTries; }));
  EXPECT_EQ(metrics->TlsHandshakeFailures().Value(), uint64_t{kTries});
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
          .count();
  std::vector<std::string> told;
  for (const auto& line : activity.Lines())
    if (line.starts_with("TLS handshake with 127.0.0.1:")) told.push_back(line);
  ASSERT_FALSE(told.empty());
  EXPECT_LE(std::ssize(told), 1 + seconds) << told.back();
  EXPECT_NE(told.front().find(" failed: "), std::string::npos) << told.front();
}

}  // namespace
}  // namespace kcd::web
