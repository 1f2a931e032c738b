// The API's TLS side at start-up: the certificate for the configured TLS port (named in
// config.yaml, or the self-signed one made once in the work folder) and the texts that name
// it. Main's thread, before the server starts.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "config/config.h"
#include "local_ip.h"
#include "web/web/web.h"

namespace kcd::cmd_main {

struct TlsStart {
  web::TlsSettings Settings;    // the port, the certificate and its key
  std::string Pin;              // SHA-256 of the certificate's public key, 64 hex digits
  std::string CertificatePath;  // where the certificate was read from (or written to)
  bool Made = false;            // this start made the self-signed certificate
};

// Nothing when config.yaml has no tls_port; otherwise the certificate read or made in workDir.
// With tls_port 0 the port is bound here (web::BindTlsPort), and the settings name the port the
// system picked. The error names the file and what is wrong with it.
[[nodiscard]] common::Result<std::optional<TlsStart>> PrepareTls(
    const config::Config& config, const std::string& workDir,
    const InterfaceLister& lister = ListInterfaces);

// What the run's first log line adds with TLS on: ", TLS on port P, certificate pin
// sha256:HEX".
std::string TlsStartText(const TlsStart& tls);

}  // namespace kcd::cmd_main
