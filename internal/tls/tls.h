// The TLS identity of the service: the certificate and private key its TLS listener shows, and
// the pin a native client checks them by. Owns reading the files config.yaml names, and making,
// writing and reusing the self-signed pair kept in the work folder (tls-cert.pem, tls-key.pem).
// Calls OpenSSL (which stays in this folder's sources: no OpenSSL type is seen outside it), the
// file system and the common helpers.
// Threads: every entry point runs on the calling thread and keeps no state between calls;
// LoadOrMakeIdentity runs once at start-up, on the main thread, before the listener starts.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "config/config.h"

namespace kcd::tls {

// The self-signed pair's files in the work folder.
inline constexpr std::string_view kCertificateFileName = "tls-cert.pem";
inline constexpr std::string_view kKeyFileName = "tls-key.pem";

// What the TLS listener needs, read or made.
struct Identity {
  // The certificates, PEM: the service's own first, then any chain the file holds after it
  // (comments and other blocks of the file left out).
  std::string CertificatePem;
  // The private key of the first certificate, PEM (PKCS #8, unencrypted).
  std::string KeyPem;
  // The SHA-256 of the first certificate's DER SubjectPublicKeyInfo, 64 lower-case hex digits:
  // what curl's --pinnedpubkey sha256//... and a native client's certificate check compare.
  std::string Pin;
  // The files they are kept in: workDir joined with the configured path, or the absolute one.
  std::string CertificatePath;
  std::string KeyPath;
  // Whether this call made the self-signed pair and wrote its files.
  bool Made = false;
};

// The identity for the TLS listener of server (call it only when server.TlsPort is set).
// - With server.TlsCert and server.TlsKey: both files are read (a relative path from workDir).
// - Without them: tls-cert.pem and tls-key.pem in workDir are reused when both are there (Made
//   false); when neither is, a self-signed ECDSA P-256 certificate is made (subject CN
//   hostName; subject alternative names DNS hostName, DNS localhost, IP each of ipv4Addresses
//   and 127.0.0.1; valid from a day ago for 825 days; a TLS server's certificate, no CA) and
//   written, each file atomically: the key first (mode 0600), then the certificate (0644),
//   whatever the umask (Made true).
// Errors name the file and say what is wrong with it, in a message meant for the user:
// missing or unreadable, no PEM certificate or private key in it, a key protected by a
// passphrase, a key that does not match the certificate, or only one of the two default files
// there (neither is ever overwritten). An entry of ipv4Addresses that is not an IPv4 address
// is an error too. hostName may be empty (or no DNS name): it is then left out, and the
// certificate's CN is localhost.
[[nodiscard]] common::Result<Identity> LoadOrMakeIdentity(
    const config::Server& server, const std::filesystem::path& workDir, const std::string& hostName,
    const std::vector<std::string>& ipv4Addresses);

// The pin of the first certificate in pem (as Identity::Pin); an error when pem holds none.
[[nodiscard]] common::Result<std::string> PinOfCertificate(std::string_view pem);

}  // namespace kcd::tls
