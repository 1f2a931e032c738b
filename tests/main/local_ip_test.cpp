// Finding the workstation's IPv4 address from an interface list given by the test.
#include "local_ip.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

namespace kcd::cmd_main {
namespace {

// Builds the record of one IPv4 address by hand. The result of inet_pton is not checked, so ip
// must be a valid dotted address; a mistyped one would leave Address unset and the case would test
// something else. The defaults describe an up, non-loopback address with a netmask, so a case
// passes only the flags it is about.
InterfaceAddress V4(const char* name, const char* ip, bool up = true, bool loopback = false,
                    bool netmask = true) {
  InterfaceAddress e;
  e.Name = name;
  e.Up = up;
  e.Loopback = loopback;
  e.Family = AF_INET;
  e.HasNetmask = netmask;
  inet_pton(AF_INET, ip, e.Address.data());
  return e;
}

// HasNetmask is fixed to true, so a V6 record is never passed over for want of a netmask.
// inet_pton writes 16 bytes here, against the first 4 in V4, so Address must hold at least 16.
InterfaceAddress V6(const char* name, const char* ip, bool up = true, bool loopback = false) {
  InterfaceAddress e;
  e.Name = name;
  e.Up = up;
  e.Loopback = loopback;
  e.Family = AF_INET6;
  e.HasNetmask = true;
  inet_pton(AF_INET6, ip, e.Address.data());
  return e;
}

// The link-level record getifaddrs lists first for every interface: no IP address.
InterfaceAddress Link(const char* name, bool up = true, bool loopback = false) {
  InterfaceAddress e;
  e.Name = name;
  e.Up = up;
  e.Loopback = loopback;
  // Neither AF_INET nor AF_INET6, so in the cases below such a record can only give its interface
  // a place in the order, never an address.
  e.Family = AF_PACKET;
  return e;
}

// "localhost" is the expected answer when nothing qualifies, not an error. Each case that skips a
// single address breaks one condition only, so a failure points at the check concerned.
TEST(PickLocalIp, Cases) {
  struct Case {
    const char* Name;
    std::vector<InterfaceAddress> List;
    const char* Want;
  } cases[] = {
      {"empty list", {}, "localhost"},
      {"loopback only",
       {Link("lo", true, true), V4("lo", "127.0.0.1", true, true), V6("lo", "::1", true, true)},
       "localhost"},
      {"IPv6-only interface before an IPv4 one",
       {V6("wlan0", "fe80::1"), V6("wlan0", "2001:db8::5"), V4("eth0", "192.168.1.20")},
       "192.168.1.20"},
      {"down interface passed over",
       {V4("eth0", "10.0.0.1", false), V4("eth1", "10.0.0.2")},
       "10.0.0.2"},
      {"first suitable interface wins",
       {V4("docker0", "172.17.0.1"), V4("eth0", "192.168.1.20")},
       "172.17.0.1"},
      // getifaddrs lists the link records first: eth1 comes before eth0 although eth0's
      // address record is listed first.
      {"interface order is the order of first appearance",
       {Link("eth1"), Link("eth0"), V4("eth0", "10.0.0.1"), V4("eth1", "10.0.0.2")},
       "10.0.0.2"},
      {"IPv4 mapped into IPv6", {V6("eth0", "::ffff:192.0.2.7")}, "192.0.2.7"},
      {"127.x on a non-loopback interface skipped",
       {V4("eth0", "127.0.1.1"), V4("eth0", "10.1.2.3")},
       "10.1.2.3"},
      {"mapped 127.x skipped", {V6("eth0", "::ffff:127.0.0.1")}, "localhost"},
      {"address without a netmask skipped",
       {V4("tun0", "10.8.0.1", true, false, false)},
       "localhost"},
      {"loopback-flagged interface skipped", {V4("lo1", "10.9.9.9", true, true)}, "localhost"},
  };
  for (const Case& c : cases) EXPECT_EQ(PickLocalIp(c.List), c.Want) << c.Name;
}

TEST(GetLocalIp, ListerFailureIsTheError) {
  // The return type is spelled out because the lambda would otherwise return whatever type Fail
  // gives, not a Result holding a list.
  auto failing = []() -> common::Result<std::vector<InterfaceAddress>> {
    return common::Fail("getifaddrs: Cannot allocate memory");
  };
  auto got = GetLocalIp(failing);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "getifaddrs: Cannot allocate memory");
}

// Runs against the real interfaces, so the address can't be known beforehand and only its form is
// checked: inet_pton returns 1 for a well-formed IPv4 address and 0 for other text.
TEST(GetLocalIp, MachineListGivesAnAddressOrLocalhost) {
  auto got = GetLocalIp();
  ASSERT_TRUE(got.has_value());
  in_addr parsed{};
  EXPECT_TRUE(*got == "localhost" || inet_pton(AF_INET, got->c_str(), &parsed) == 1) << *got;
}

TEST(ConnectionString, KeyUnchangedPortDecimal) {
  // The key holds the separators "@", ":" and "/" and still goes in unescaped, giving two "@"
  // signs. The host therefore begins after the last "@", not the first.
  EXPECT_EQ(ConnectionString("a@b:c/d", "192.168.1.20", 8080),
            "kestrovane_cashdrawer://a@b:c/d@192.168.1.20:8080");
  EXPECT_EQ(ConnectionString("k", "localhost", 7), "kestrovane_cashdrawer://k@localhost:7");
}

// The pin is 64 hex digits, the length of a SHA-256 digest. With an empty key the "@" stays, so
// the host is found in the same place with or without a key.
TEST(TlsConnectionString, ThePlainShapeOnTheTlsPortWithThePin) {
  const std::string pin = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  struct Case {
    const char* Name;
    std::string Key;
    std::string Ip;
    int64_t TlsPort;
    std::string Want;
  } cases[] = {
      {"key with signs kept as it is", "a@b:c/d?e", "192.168.1.20", 8443,
       "kestrovane_cashdrawer://a@b:c/d?e@192.168.1.20:8443?tls=sha256:" + pin},
      {"no key", "", "localhost", 12346,
       "kestrovane_cashdrawer://@localhost:12346?tls=sha256:" + pin},
      {"largest port", "k", "10.0.0.1", 65535,
       "kestrovane_cashdrawer://k@10.0.0.1:65535?tls=sha256:" + pin},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TlsConnectionString(c.Key, c.Ip, c.TlsPort, pin), c.Want) << c.Name;
}

}  // namespace
}  // namespace kcd::cmd_main
