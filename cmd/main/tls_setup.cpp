#include "tls_setup.h"

#include <unistd.h>

#include <algorithm>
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

std::vector<std::string> Ipv4Addresses(const std::vector<InterfaceAddress>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    if (!e.Up || e.Loopback || e.Family != AF_INET || e.Address[0] == 127) continue;
    std::string text = std::to_string(e.Address[0]) + "." + std::to_string(e.Address[1]) + "." +
                       std::to_string(e.Address[2]) + "." + std::to_string(e.Address[3]);
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
  }
  return out;
}

common::Result<std::optional<TlsStart>> PrepareTls(const config::Config& config,
                                                   const std::string& workDir,
                                                   const InterfaceLister& lister) {
  if (!config.Server.TlsPort) return std::nullopt;
  std::vector<std::string> addresses;
  // Without the interface list the certificate names the host and localhost only.
  if (auto entries = lister()) addresses = Ipv4Addresses(*entries);
  auto identity = tls::LoadOrMakeIdentity(config.Server, workDir, HostName(), addresses);
  if (!identity) return std::unexpected(identity.error());
  return TlsStart{.Settings = {.Port = *config.Server.TlsPort,
                               .CertificatePem = std::move(identity->CertificatePem),
                               .KeyPem = std::move(identity->KeyPem)},
                  .Pin = std::move(identity->Pin),
                  .CertificatePath = std::move(identity->CertificatePath),
                  .Made = identity->Made};
}

std::string TlsStartText(const TlsStart& tls) {
  return ", TLS on port " + std::to_string(tls.Settings.Port) +
         ", certificate pin sha256:" + tls.Pin;
}

}  // namespace kcd::cmd_main
