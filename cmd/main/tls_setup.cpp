#include "tls_setup.h"

#include <unistd.h>

#include <array>

#include "tls/tls.h"

namespace kcd::cmd_main {

namespace {

std::string HostName() {
  std::array<char, 256> name{};
  if (::gethostname(name.data(), name.size() - 1) != 0) return "localhost";
  return name.data();
}

}  // namespace

common::Result<std::optional<TlsStart>> PrepareTls(const config::Config& config,
                                                   const std::string& workDir,
                                                   const InterfaceLister& lister) {
  if (!config.Server.TlsPort) return std::nullopt;
  std::vector<std::string> addresses;
  // Without the interface list the certificate names the host and localhost only.
  if (auto entries = lister()) addresses = LocalIpv4Addresses(*entries);
  auto identity = tls::LoadOrMakeIdentity(config.Server, workDir, HostName(), addresses);
  if (!identity) return std::unexpected(identity.error());
  TlsStart start{.Settings = {.Port = *config.Server.TlsPort,
                              .CertificatePem = std::move(identity->CertificatePem),
                              .KeyPem = std::move(identity->KeyPem)},
                 .Pin = std::move(identity->Pin),
                 .CertificatePath = std::move(identity->CertificatePath),
                 .Made = identity->Made};
  // The port the system picks is taken now, so the start line and the connection string can
  // name it. Should that fail, the server's own listen says why.
  if (start.Settings.Port == 0)
    (void)web::BindTlsPort(start.Settings, config.Server.Host, config.Server.Port);
  return start;
}

std::string TlsStartText(const TlsStart& tls) {
  return ", TLS on port " + std::to_string(tls.Settings.Port) +
         ", certificate pin sha256:" + tls.Pin;
}

}  // namespace kcd::cmd_main
