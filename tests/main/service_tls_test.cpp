// The built service with its TLS port on, under the drawer emulator: a client pinned to the
// certificate opens a drawer over TLS while the plain port answers as before, handshakes that
// never come or are not TLS are closed and counted, the self-signed certificate is made once and
// then kept, certificate files named in config.yaml are served and stay named there, and files
// that cannot be used stop the start. Everything is judged from the outside, with curl as the
// TLS client and openssl making certificates and computing pins: the HTTP answers, the
// emulator's output, the activity log, the files, standard error and the exit status.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <regex>

#include "service_support.h"

namespace {

using namespace kcd::service_testing;
using kcd::web::testing::GetRequest;
using kcd::web::testing::RawConnection;
using kcd::web::testing::Reply;

constexpr const char* kApiKey = "e2e-key-9b2e";
const std::string kOpened = R"({"status": "OK", "message": "Cash drawer opened"})";
const std::string kClosed = R"({"status": "closed", "message": "Cash drawer status"})";
const std::string kKick = "drawer 06e5:0001 received: 5e 48 48";
const std::regex kStartLine(
    R"(\[INFO\] Starting Kestrovane CashDrawer Version: v1\.2\.0, TLS on port (\d+), certificate pin sha256:([0-9a-f]{64}))");

// The key openssl makes for a certificate: the kind the service makes itself, and RSA, the
// kind a shop's own CA most often hands out.
constexpr const char* kEcKey = "ec -pkeyopt ec_paramgen_curve:P-256";
constexpr const char* kRsaKey = "rsa:2048";

// What a shell command wrote on standard output, and its exit status (-1: it did not exit).
struct Ran {
  int Status = -1;
  std::string Output;
};

Ran RunShell(const std::string& command) {
  struct Pipe {
    FILE* File;
    ~Pipe() {
      if (File) ::pclose(File);
    }
  } pipe{::popen(command.c_str(), "r")};
  Ran ran;
  if (!pipe.File) return ran;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe.File)) > 0;) ran.Output.append(buf, n);
  const int status = ::pclose(std::exchange(pipe.File, nullptr));
  ran.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

std::string Quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// A self-signed certificate for localhost and its key, made by openssl; whether it made them.
bool MakeCertificate(const fs::path& cert, const fs::path& key, const std::string& keyKind) {
  return RunShell("openssl req -x509 -newkey " + keyKind + " -nodes -subj /CN=localhost -days 30" +
                  " -keyout " + Quoted(key) + " -out " + Quoted(cert) + " 2>&1")
             .Status == 0;
}

// The pin of the certificate file as openssl computes it: the SHA-256 of its public key's DER
// form, in hex.
std::string OpensslPin(const fs::path& cert) {
  Ran ran =
      RunShell("openssl x509 -in " + Quoted(cert) +
               " -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -r");
  return ran.Output.substr(0, ran.Output.find(' '));
}

// The bytes that hex digits spell, in base64: a pin as curl takes it.
std::string Base64OfHex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    auto byte = [&](size_t at) {
      return at < bytes.size() ? static_cast<uint32_t>(static_cast<uint8_t>(bytes[at])) : 0u;
    };
    const uint32_t n = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kDigits[n >> 18 & 63];
    out += kDigits[n >> 12 & 63];
    out += i + 1 < bytes.size() ? kDigits[n >> 6 & 63] : '=';
    out += i + 2 < bytes.size() ? kDigits[n & 63] : '=';
  }
  return out;
}

// What curl got: its exit status (90: the server's key was not the pinned one), the HTTP
// status (0: none) and the body, or curl's own complaint when there was no answer.
struct CurlAnswer {
  int Exit = -1;
  int Status = 0;
  std::string Body;
};

// One request over TLS with curl, the server's key checked against pin (hex), the API key sent.
CurlAnswer Curl(int port, const std::string& pin, const std::string& method,
                const std::string& path) {
  Ran ran =
      RunShell("curl -sS --max-time 20 --insecure --pinnedpubkey sha256//" + Base64OfHex(pin) +
               " -X " + method + " -H 'x-api-key: " + kApiKey +
               "' -w '\\n%{http_code}' https://127.0.0.1:" + std::to_string(port) + path + " 2>&1");
  const size_t last = ran.Output.rfind('\n');
  if (last == std::string::npos) return {ran.Status, 0, ran.Output};
  return {ran.Status, std::atoi(ran.Output.c_str() + last + 1), ran.Output.substr(0, last)};
}

mode_t Mode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class ServiceTlsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    service_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // A fresh work folder with one allowed drawer, whose config.yaml has these fields of the
  // TLS port.
  void MakeFolder(const std::vector<std::pair<std::string, std::string>>& tlsFields = {
                      {"tls_port", "0"}}) {
    dir_ = ServiceFolder(0, {{"06e5:0001", "Test Drawer"}}, kApiKey, tlsFields);
    runs_ = 0;
  }

  std::vector<std::string> LogEntries() { return ReadLogEntries(dir_ / "cashdrawer.log"); }

  // The log's start lines, the runs' in order: each whole, and the TLS port and pin it names.
  struct StartLine {
    std::string Entry;
    int Port = 0;
    std::string Pin;
  };
  std::vector<StartLine> StartLines() {
    std::vector<StartLine> lines;
    std::smatch m;
    for (const std::string& entry : LogEntries())
      if (std::regex_match(entry, m, kStartLine)) lines.push_back({entry, std::stoi(m[1]), m[2]});
    return lines;
  }

  // Starts the service in the folder under one emulated drawer and waits until it listens on
  // both ports and has registered the drawer; port_ is then the plain port, tlsPort_ the TLS
  // one, pin_ the pin of this run's start line.
  void Start(const ServiceOptions& options = {}) {
    service_ = std::make_unique<EmulatedService>(dir_, options);
    const std::vector<int> ports = WaitListeningPorts(service_->Pid(), 2);
    ASSERT_EQ(ports.size(), 2u) << ReadFile(dir_ / "stderr.txt");
    // Only the plain port answers plain HTTP; the TLS port closes on it.
    port_ = 0;
    for (int p : ports) {
      RawConnection c(p);
      if (c.Send(GetRequest("/healthz")) && c.Read()) {
        EXPECT_EQ(port_, 0) << "both ports answer plain HTTP";
        port_ = p;
      }
    }
    ASSERT_NE(port_, 0) << "neither port answers plain HTTP";
    Reply health;
    ASSERT_TRUE(Until([&] {
      health = Get("/healthz");
      return health.body.find("\"drawers\": 1,") != std::string::npos;
    })) << health.body;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(health.body, m, std::regex(R"("tls_port": (\d+)\}$)")))
        << health.body;
    tlsPort_ = std::stoi(m[1]);
    EXPECT_EQ(tlsPort_, ports[0] == port_ ? ports[1] : ports[0]);
    ASSERT_TRUE(Until([&] { return StartLines().size() > runs_; })) << Joined(LogEntries());
    startLine_ = StartLines().back();
    pin_ = startLine_.Pin;
    // tls_port 0: the start line names the port the system picked, as /healthz does.
    EXPECT_EQ(startLine_.Port, tlsPort_) << startLine_.Entry;
    ++runs_;
  }

  // Starts the service in the folder and waits until it ends by itself: its exit status, or -1
  // (and a failure) when it is still running after the bound or was ended by a signal.
  int StartUntilExit() {
    service_ = std::make_unique<EmulatedService>(dir_);
    auto exit = service_->WaitExit();
    if (!exit) {
      ADD_FAILURE() << "still running";
      return -1;
    }
    if (!WIFEXITED(*exit)) {
      ADD_FAILURE() << "ended by signal " << WTERMSIG(*exit);
      return -1;
    }
    return WEXITSTATUS(*exit);
  }

  // Quits the service and waits until it has ended cleanly; its output stays to be read.
  void Stop() {
    service_->Command("quit");
    auto exit = service_->WaitExit();
    ASSERT_TRUE(exit.has_value()) << "still running after quit";
    ASSERT_TRUE(WIFEXITED(*exit)) << "ended by signal " << WTERMSIG(*exit);
    EXPECT_EQ(WEXITSTATUS(*exit), 0) << ReadFile(dir_ / "stderr.txt");
  }

  // A plain HTTP request on the plain port.
  Reply Get(const std::string& path) {
    RawConnection c(port_);
    std::optional<Reply> r;
    if (c.Send(GetRequest(path))) r = c.Read();
    return r.value_or(Reply{});
  }

  // The failed handshakes the service has counted.
  double HandshakeFailures() {
    return Metric(Get("/metrics").body, "kcd_tls_handshake_failures_total").value_or(-1);
  }

  fs::path dir_;
  std::unique_ptr<EmulatedService> service_;
  size_t runs_ = 0;  // the starts in this folder so far
  int port_ = 0;
  int tlsPort_ = 0;
  std::string pin_;
  StartLine startLine_;  // this run's
};

TEST_F(ServiceTlsTest, APinnedClientOpensTheDrawerOverTlsBesideThePlainPort) {
  MakeFolder();
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(pin_, OpensslPin(dir_ / "tls-cert.pem"));

  // The plain port answers as it did without TLS.
  Reply status = Get("/till/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body, kClosed);

  // A client pinned to another key refuses the server before it sends its request.
  ASSERT_TRUE(MakeCertificate(dir_ / "other-cert.pem", dir_ / "other-key.pem", kEcKey));
  const std::string otherPin = OpensslPin(dir_ / "other-cert.pem");
  ASSERT_EQ(otherPin.size(), 64u);
  CurlAnswer refused = Curl(tlsPort_, otherPin, "PUT", "/till/open");
  EXPECT_EQ(refused.Exit, 90) << refused.Body;

  CurlAnswer opened = Curl(tlsPort_, pin_, "PUT", "/till/open");
  EXPECT_EQ(opened.Exit, 0) << opened.Body;
  EXPECT_EQ(opened.Status, 200);
  EXPECT_EQ(opened.Body, kOpened);
  EXPECT_TRUE(service_->WaitOutput(kKick)) << service_->Output();

  // One kick, and one open in the audit log: the refused client's request never came.
  ASSERT_NO_FATAL_FAILURE(Stop());
  EXPECT_EQ(CountLines(service_->Output(), kKick), 1u) << service_->Output();
  const std::string audit = ReadFile(dir_ / "audit.log");
  size_t opens = 0;
  for (size_t at = 0; (at = audit.find(" open 06e5:0001 127.0.0.1:", at)) != std::string::npos;
       ++at)
    ++opens;
  EXPECT_EQ(opens, 1u) << audit;
}

// The documentation page and the API description name the scheme and port of the listener
// they came through: over TLS the TLS port, so that a client made from them never sends its
// key in clear.
TEST_F(ServiceTlsTest, ThePageAndTheApiDescriptionNameTheListenerTheyCameThrough) {
  MakeFolder();
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string overTls = "https://127.0.0.1:" + std::to_string(tlsPort_);
  const std::string plain = "http://h:" + std::to_string(port_);
  const std::string server = R"("servers": [
    {
      "url": ")";
  CurlAnswer page = Curl(tlsPort_, pin_, "GET", "/");
  EXPECT_EQ(page.Status, 200) << page.Body;
  EXPECT_NE(page.Body.find("<code>" + overTls + "</code>"), std::string::npos) << page.Body;
  CurlAnswer description = Curl(tlsPort_, pin_, "GET", "/openapi.json");
  EXPECT_EQ(description.Status, 200) << description.Body;
  EXPECT_NE(description.Body.find(server + overTls + "\""), std::string::npos)
      << description.Body.substr(0, 2000);
  for (const CurlAnswer& a : {page, description})
    EXPECT_EQ(a.Body.find("http://"), std::string::npos) << a.Body.substr(0, 2000);

  EXPECT_NE(Get("/").body.find("<code>" + plain + "</code>"), std::string::npos);
  EXPECT_NE(Get("/openapi.json").body.find(server + plain + "\""), std::string::npos);
}

// With key_over_tls_only the plain port refuses every request that carries the API key,
// right or wrong, with 403 and the route's message, and nothing is done; reads without the key
// are served, and the key opens the drawer over TLS.
TEST_F(ServiceTlsTest, KeyOverTlsOnlyRefusesTheKeyOnThePlainPort) {
  MakeFolder({{"tls_port", "0"}, {"key_over_tls_only", "true"}});
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string refused = R"({"error": "the API key is accepted only on the TLS port", )";
  struct Case {
    std::string Request;
    int Status;
    std::string Body;
  } cases[] = {
      {"PUT /till/open", 403, refused + R"("message": "Error opening cash drawer"})"},
      {"PUT /till/06e5:0001/open", 403, refused + R"("message": "Error opening cash drawer"})"},
      {"GET /till/status", 403, refused + R"("message": "Error getting cash drawer status"})"},
      {"GET /healthz", 403, refused + R"("message": "Forbidden"})"},
  };
  for (const Case& c : cases) {
    for (const std::string key : {kApiKey, "wrong-key"}) {
      SCOPED_TRACE(c.Request + " with " + key);
      RawConnection conn(port_);
      ASSERT_TRUE(conn.Send(c.Request + " HTTP/1.1\r\nHost: h\r\nx-api-key: " + key +
                            "\r\nContent-Length: 0\r\n\r\n"));
      auto reply = conn.Read();
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, c.Status);
      EXPECT_EQ(reply->body, c.Body);
    }
  }
  EXPECT_EQ(Get("/till/status").body, kClosed);
  auto missing = kcd::web::testing::Exchange(
      port_, "PUT /till/open HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 401);

  CurlAnswer opened = Curl(tlsPort_, pin_, "PUT", "/till/open");
  EXPECT_EQ(opened.Status, 200) << opened.Body;
  EXPECT_EQ(opened.Body, kOpened);
  EXPECT_TRUE(service_->WaitOutput(kKick)) << service_->Output();
  ASSERT_NO_FATAL_FAILURE(Stop());
  EXPECT_EQ(CountLines(service_->Output(), kKick), 1u) << service_->Output();
  // Each refusal is in the audit log and the activity log, with the client.
  const std::string audit = ReadFile(dir_ / "audit.log");
  EXPECT_NE(audit.find(" 403 PUT /till/open\n"), std::string::npos) << audit;
  const std::string log = Joined(LogEntries());
  EXPECT_NE(log.find("Forbidden: API key on the plain port from 127.0.0.1:"), std::string::npos)
      << log;
}

// key_over_tls_only without a TLS port stops the start: status 1, the setting named, the file
// left as it was.
TEST_F(ServiceTlsTest, KeyOverTlsOnlyWithoutATlsPortStopsTheStart) {
  MakeFolder({{"key_over_tls_only", "true"}});
  const std::string config = ReadFile(dir_ / "config.yaml");
  EXPECT_EQ(StartUntilExit(), 1);
  const std::string err = ReadFile(dir_ / "stderr.txt");
  EXPECT_NE(err.find("server.key_over_tls_only: given without server.tls_port"), std::string::npos)
      << err;
  EXPECT_EQ(ReadFile(dir_ / "config.yaml"), config);
}

// A client that connects to the TLS port and says nothing is closed at the request bound, one
// that speaks plain HTTP there at once and without an HTTP answer; a TLS client is served
// meanwhile, and both failures are counted.
TEST_F(ServiceTlsTest, HandshakesThatNeverComeOrAreNotTlsAreClosedAndCounted) {
  MakeFolder();
  ASSERT_NO_FATAL_FAILURE(Start());
  const double before = HandshakeFailures();
  ASSERT_GE(before, 0) << Get("/metrics").body;

  RawConnection silent(tlsPort_);
  RawConnection plainHttp(tlsPort_);
  ASSERT_TRUE(plainHttp.Send(GetRequest("/till/status")));
  auto answer = plainHttp.ReadUntilClosed(kBound);
  ASSERT_TRUE(answer.has_value()) << "the TLS port kept a plain HTTP client open";
  EXPECT_FALSE(answer->starts_with("HTTP/")) << *answer;

  CurlAnswer status = Curl(tlsPort_, pin_, "GET", "/till/status");
  EXPECT_EQ(status.Exit, 0) << status.Body;
  EXPECT_EQ(status.Status, 200);
  EXPECT_EQ(status.Body, kClosed);

  // Bounded well above the request bound: how long the handshake may take is benchmarked.
  EXPECT_TRUE(silent.WaitClosed(30s)) << "the silent client is still open";
  EXPECT_EQ(HandshakeFailures(), before + 2);
  // The silent client's failure is the first for over a second: it has a line of its own.
  const std::string told =
      "[INFO] TLS handshake with " + silent.LocalAddress() + " failed: the handshake took too long";
  EXPECT_TRUE(Until([&] {
    const auto entries = LogEntries();
    return std::any_of(entries.begin(), entries.end(),
                       [&](const std::string& e) { return e.starts_with(told); });
  })) << Joined(LogEntries());
}

// The self-signed pair is made at the first start, whatever the umask, and kept: a second start
// reads it back, with the same pin and no new files.
TEST_F(ServiceTlsTest, TheSelfSignedCertificateIsMadeOnceAndKept) {
  for (mode_t mask : {mode_t{022}, mode_t{0}}) {
    SCOPED_TRACE(mask == 0 ? "umask 000" : "umask 022");
    MakeFolder();
    ServiceOptions options;
    options.Umask = mask;
    ASSERT_NO_FATAL_FAILURE(Start(options));
    const fs::path cert = dir_ / "tls-cert.pem", key = dir_ / "tls-key.pem";
    const std::string certBytes = ReadFile(cert), keyBytes = ReadFile(key);
    const std::string firstPin = pin_;
    const std::string firstStart = startLine_.Entry;
    EXPECT_EQ(Mode(cert), 0644u);
    EXPECT_EQ(Mode(key), 0600u);
    EXPECT_EQ(OpensslPin(cert), firstPin);
    ASSERT_NO_FATAL_FAILURE(Stop());

    ASSERT_NO_FATAL_FAILURE(Start(options));
    EXPECT_EQ(pin_, firstPin);
    ASSERT_NO_FATAL_FAILURE(Stop());
    EXPECT_EQ(ReadFile(cert), certBytes);
    EXPECT_EQ(ReadFile(key), keyBytes);
    EXPECT_EQ(Mode(cert), 0644u);
    EXPECT_EQ(Mode(key), 0600u);
    // Told once, by the first run, after its start line.
    const std::string made = "[INFO] made a self-signed TLS certificate: " +
                             (fs::canonical(dir_) / "tls-cert.pem").string();
    const auto entries = LogEntries();
    EXPECT_EQ(std::count(entries.begin(), entries.end(), made), 1) << Joined(entries);
    EXPECT_TRUE(InOrder(entries, {firstStart, made, startLine_.Entry})) << Joined(entries);
    TearDown();
  }
}

// tls_cert and tls_key in config.yaml: the file keeps its bytes through a start, and the TLS
// port shows the certificate they name.
TEST_F(ServiceTlsTest, CertificateFilesNamedInTheConfigAreServedAndKeptThere) {
  MakeFolder({{"tls_port", "0"}, {"tls_cert", "given-cert.pem"}, {"tls_key", "keys/given.key"}});
  fs::create_directory(dir_ / "keys");
  ASSERT_TRUE(MakeCertificate(dir_ / "given-cert.pem", dir_ / "keys/given.key", kRsaKey));
  const std::string config = ReadFile(dir_ / "config.yaml");

  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(pin_, OpensslPin(dir_ / "given-cert.pem"));
  CurlAnswer status = Curl(tlsPort_, pin_, "GET", "/till/status");
  EXPECT_EQ(status.Exit, 0) << status.Body;
  EXPECT_EQ(status.Status, 200);
  EXPECT_EQ(status.Body, kClosed);
  ASSERT_NO_FATAL_FAILURE(Stop());

  EXPECT_EQ(ReadFile(dir_ / "config.yaml"), config);
  EXPECT_FALSE(fs::exists(dir_ / "tls-cert.pem"));
  EXPECT_FALSE(fs::exists(dir_ / "tls-key.pem"));
}

// A certificate or key named in config.yaml that cannot be used ends the start before anything
// is written: status 1, the file named on the line before the last.
TEST_F(ServiceTlsTest, CertificateFilesThatCannotBeUsedStopTheStart) {
  struct Case {
    const char* Name;
    const char* Cert;
    const char* Key;
    bool CertNotPem;
    std::string Named;  // what the reason names, after the work folder's path
  } cases[] = {
      {"the certificate missing", "missing.pem", "given.key", false,
       "the TLS certificate @/missing.pem"},
      {"the key of another certificate", "given.pem", "other.key", false,
       "the TLS key @/other.key"},
      {"a certificate file that is not PEM", "given.pem", "given.key", true,
       "the TLS certificate @/given.pem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    MakeFolder({{"tls_port", "0"}, {"tls_cert", c.Cert}, {"tls_key", c.Key}});
    ASSERT_TRUE(MakeCertificate(dir_ / "given.pem", dir_ / "given.key", kEcKey));
    ASSERT_TRUE(MakeCertificate(dir_ / "other.pem", dir_ / "other.key", kEcKey));
    if (c.CertNotPem) {
      std::ofstream(dir_ / c.Cert) << "not a certificate\n";
    }
    const std::string config = ReadFile(dir_ / "config.yaml");

    EXPECT_EQ(StartUntilExit(), 1);
    std::vector<std::string> lines;
    std::istringstream err(ReadFile(dir_ / "stderr.txt"));
    for (std::string line; std::getline(err, line);) lines.push_back(line);
    ASSERT_GE(lines.size(), 2u) << Joined(lines);
    EXPECT_TRUE(lines.back().ends_with(" error loading the TLS certificate")) << Joined(lines);
    std::string named = c.Named;
    named.replace(named.find('@'), 1, fs::canonical(dir_).string());
    EXPECT_NE(lines[lines.size() - 2].find(named), std::string::npos) << Joined(lines);

    EXPECT_EQ(ReadFile(dir_ / "config.yaml"), config);
    EXPECT_FALSE(fs::exists(dir_ / "tls-cert.pem"));
    EXPECT_FALSE(fs::exists(dir_ / "tls-key.pem"));
    TearDown();
  }
}

}  // namespace
