// The workstation's IPv4 address for the connection strings, and the strings themselves.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/error.h"

namespace kcd::cmd_main {

// One entry of the operating system's interface list (one getifaddrs record): an interface
// appears once per address, in the order the system reports them.
struct InterfaceAddress {
  std::string Name;
  bool Up = false;
  bool Loopback = false;
  int Family = AF_UNSPEC;             // AF_INET, AF_INET6 or anything else (ignored)
  std::array<uint8_t, 16> Address{};  // 4 bytes used for AF_INET, 16 for AF_INET6
  bool HasNetmask = false;
};

using InterfaceLister = std::function<common::Result<std::vector<InterfaceAddress>>()>;

// The machine's list, from getifaddrs. Fails only when the list cannot be obtained.
[[nodiscard]] common::Result<std::vector<InterfaceAddress>> ListInterfaces();

// Interfaces are taken in the order of their first entry; the first one that is up and not
// loopback with a non-loopback IPv4 address (plain or mapped into IPv6) gives the result, in
// dotted decimal. "localhost" when none does.
std::string PickLocalIp(const std::vector<InterfaceAddress>& entries);

// Every address PickLocalIp could pick, once each, in the list's order: the names a
// self-signed certificate is made for, besides the host name and localhost.
std::vector<std::string> LocalIpv4Addresses(const std::vector<InterfaceAddress>& entries);

// PickLocalIp over the lister's list; the lister's error is the only error.
[[nodiscard]] common::Result<std::string> GetLocalIp(
    const InterfaceLister& lister = ListInterfaces);

// "kestrovane_cashdrawer://KEY@IP:PORT", the key inserted as it is.
std::string ConnectionString(const std::string& apiKey, const std::string& localIp, int64_t port);

// The same for the TLS port, with the pin a client checks the certificate against:
// "kestrovane_cashdrawer://KEY@IP:TLS_PORT?tls=sha256:PIN", the key and the pin (the SHA-256
// of the certificate's SubjectPublicKeyInfo, 64 lower-case hex digits) inserted as they are.
std::string TlsConnectionString(const std::string& apiKey, const std::string& localIp,
                                int64_t tlsPort, const std::string& pin);

}  // namespace kcd::cmd_main
