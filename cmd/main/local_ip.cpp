#include "local_ip.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "common/os.h"

namespace kcd::cmd_main {

common::Result<std::vector<InterfaceAddress>> ListInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return common::Fail("getifaddrs: " + common::ErrnoText(errno));
  }
  std::vector<InterfaceAddress> out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    InterfaceAddress e;
    e.Name = it->ifa_name != nullptr ? it->ifa_name : "";
    e.Up = (it->ifa_flags & IFF_UP) != 0;
    e.Loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
    e.HasNetmask = it->ifa_netmask != nullptr;
    if (it->ifa_addr != nullptr) {
      e.Family = it->ifa_addr->sa_family;
      if (e.Family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
        std::memcpy(e.Address.data(), &sin->sin_addr, 4);
      } else if (e.Family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
        std::memcpy(e.Address.data(), &sin6->sin6_addr, 16);
      }
    }
    out.push_back(std::move(e));
  }
  ::freeifaddrs(list);
  return out;
}

namespace {

// The four IPv4 bytes of an entry, if it carries an IPv4 address (plain or ::ffff:a.b.c.d).
bool Ipv4Of(const InterfaceAddress& e, std::array<uint8_t, 4>& v4) {
  if (e.Family == AF_INET) {
    std::copy_n(e.Address.begin(), 4, v4.begin());
    return true;
  }
  if (e.Family == AF_INET6) {
    static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(std::begin(kMappedPrefix), std::end(kMappedPrefix), e.Address.begin())) {
      std::copy_n(e.Address.begin() + 12, 4, v4.begin());
      return true;
    }
  }
  return false;
}

// The dotted text of an entry's IPv4 address when it is one a client on the network can reach
// us by: up, not loopback, with a netmask.
std::optional<std::string> ReachableIpv4(const InterfaceAddress& e) {
  if (!e.Up || e.Loopback || !e.HasNetmask) return std::nullopt;
  std::array<uint8_t, 4> v4{};
  if (!Ipv4Of(e, v4)) return std::nullopt;  // IPv6 addresses, ::1 included, are passed over
  if (v4[0] == 127) return std::nullopt;
  return std::to_string(v4[0]) + "." + std::to_string(v4[1]) + "." + std::to_string(v4[2]) + "." +
         std::to_string(v4[3]);
}

}  // namespace

std::string PickLocalIp(const std::vector<InterfaceAddress>& entries) {
  // getifaddrs lists an interface's addresses apart from each other (all link entries, then
  // IPv4, then IPv6), so the interface order is the order of first appearance.
  std::vector<std::string> order;
  for (const auto& e : entries) {
    if (std::find(order.begin(), order.end(), e.Name) == order.end()) order.push_back(e.Name);
  }
  for (const std::string& name : order) {
    for (const auto& e : entries) {
      if (e.Name != name) continue;
      if (auto ip = ReachableIpv4(e)) return *ip;
    }
  }
  return "localhost";
}

std::vector<std::string> LocalIpv4Addresses(const std::vector<InterfaceAddress>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    auto ip = ReachableIpv4(e);
    if (ip && std::find(out.begin(), out.end(), *ip) == out.end()) out.push_back(std::move(*ip));
  }
  return out;
}

common::Result<std::string> GetLocalIp(const InterfaceLister& lister) {
  auto entries = lister();
  if (!entries) return std::unexpected(entries.error());
  return PickLocalIp(*entries);
}

std::string ConnectionString(const std::string& apiKey, const std::string& localIp, int64_t port) {
  return "kestrovane_cashdrawer://" + apiKey + "@" + localIp + ":" + std::to_string(port);
}

std::string TlsConnectionString(const std::string& apiKey, const std::string& localIp,
                                int64_t tlsPort, const std::string& pin) {
  return ConnectionString(apiKey, localIp, tlsPort) + "?tls=sha256:" + pin;
}

}  // namespace kcd::cmd_main
