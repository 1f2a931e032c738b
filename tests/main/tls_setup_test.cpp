// The TLS side at start-up, in a temporary work folder: with tls_port 0 the port is bound before
// the server starts, so the start line and the connection string name the port clients reach.
#include "tls_setup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "service.h"
#include "web_test_support.h"

namespace kcd::cmd_main {
namespace {

namespace fs = std::filesystem;

class TlsSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kcd-tls-setup-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // What PrepareTls gives for tls_port, on loopback with the key "key".
  std::optional<TlsStart> Prepare(int tlsPort) {
    config_.Server.Host = "127.0.0.1";
    config_.Server.Port = 12345;
    config_.Server.TlsPort = tlsPort;
    config_.Security = config::Security{"key"};
    auto tls = PrepareTls(config_, dir_.string(),
                          [] { return common::Result<std::vector<InterfaceAddress>>{}; });
    EXPECT_TRUE(tls) << tls.error().Message();
    return tls ? std::move(*tls) : std::nullopt;
  }

  fs::path dir_;
  config::Config config_;
};

TEST_F(TlsSetupTest, TlsPortZeroIsBoundAtOnceAndNamedByThePortItGot) {
  auto tls = Prepare(0);
  ASSERT_TRUE(tls);
  const int64_t port = tls->Settings.Port;
  ASSERT_GT(port, 0);
  ASSERT_TRUE(tls->Settings.Listening);
  // Listening already: a client reaches it before the server runs.
  EXPECT_NO_THROW(web::testing::RawConnection(static_cast<int>(port)));
  EXPECT_EQ(TlsStartText(*tls),
            ", TLS on port " + std::to_string(port) + ", certificate pin sha256:" + tls->Pin);
  EXPECT_EQ(
      TlsConnectionStringFor(config_, "192.0.2.7", tls->Settings.Port, tls->Pin),
      "kestrovane_cashdrawer://key@192.0.2.7:" + std::to_string(port) + "?tls=sha256:" + tls->Pin);
}

// A port given in config.yaml is left for the server to bind, so that while another program
// holds it the server can say so and try again.
TEST_F(TlsSetupTest, AGivenTlsPortIsLeftToTheServer) {
  auto tls = Prepare(12346);
  ASSERT_TRUE(tls);
  EXPECT_EQ(tls->Settings.Port, 12346);
  EXPECT_FALSE(tls->Settings.Listening);
}

}  // namespace
}  // namespace kcd::cmd_main
