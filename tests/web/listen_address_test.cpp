// Listening-address resolution without a socket: the endpoints a host and port name, and the
// listener's messages for the ones it refuses.
#include "web/web/listen_address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kcd::web {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

// Names only the tests know; any other is not found.
common::Result<std::vector<tcp::endpoint>> TableLookup(const std::string& host, uint16_t port) {
  if (host == "till.example")
    return std::vector<tcp::endpoint>{{make_address("192.0.2.7"), port},
                                      {make_address("2001:db8::7"), port}};
  return common::Fail("Host not found (authoritative)");
}

struct AddressCase {
  std::string host;
  int64_t port;
  std::vector<std::string> endpoints;  // "address port", in order; empty when refused
  bool anyHost = false;
  std::string text;  // the address text, or the error message when refused
};

class ListenAddressTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(ListenAddressTest, ResolvesOrRefusesWithTheListenersMessage) {
  const AddressCase& c = GetParam();
  auto address = ResolveListenAddress(c.host, c.port, TableLookup);
  if (c.endpoints.empty()) {
    ASSERT_FALSE(address.has_value());
    EXPECT_EQ(address.error().Message(), c.text);
    return;
  }
  ASSERT_TRUE(address.has_value()) << address.error().Message();
  EXPECT_EQ(address->Text, c.text);
  EXPECT_EQ(address->AnyHost, c.anyHost);
  std::vector<std::string> endpoints;
  for (const auto& ep : address->Endpoints)
    endpoints.push_back(ep.address().to_string() + " " + std::to_string(ep.port()));
  EXPECT_EQ(endpoints, c.endpoints);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ListenAddressTest,
    ::testing::Values(
        AddressCase{"", 12345, {":: 12345", "0.0.0.0 12345"}, true, ":12345"},
        AddressCase{"127.0.0.1", 0, {"127.0.0.1 0"}, false, "127.0.0.1:0"},
        AddressCase{"0.0.0.0", 65535, {"0.0.0.0 65535"}, false, "0.0.0.0:65535"},
        AddressCase{"[::1]", 8080, {"::1 8080"}, false, "[::1]:8080"},
        AddressCase{
            "till.example", 80, {"192.0.2.7 80", "2001:db8::7 80"}, false, "till.example:80"},
        AddressCase{"::1", 0, {}, false, "listen tcp address ::1:0: too many colons in address"},
        AddressCase{"[::1", 80, {}, false, "listen tcp address [::1:80: missing ']' in address"},
        AddressCase{
            "[::1]x", 80, {}, false, "listen tcp address [::1]x:80: missing port in address"},
        AddressCase{"127.0.0.1", 65536, {}, false, "listen tcp: address 65536: invalid port"},
        AddressCase{"127.0.0.1", 70000, {}, false, "listen tcp: address 70000: invalid port"},
        AddressCase{"127.0.0.1", -1, {}, false, "listen tcp: address -1: invalid port"},
        AddressCase{"nowhere.example",
                    80,
                    {},
                    false,
                    "listen tcp nowhere.example:80: lookup nowhere.example: Host not found "
                    "(authoritative)"}));

// Places are counted per IPv4 address and per IPv6 /64: a host that holds a /64 gets one set.
TEST(ClientPlaceTest, KeysByAddressOrSlash64) {
  const std::pair<std::string, std::string> cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"127.0.0.1", "127.0.0.1"},
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
      {"fe80::1", "fe80::/64"},
  };
  for (const auto& [address, place] : cases)
    EXPECT_EQ(ClientPlaceOf(make_address(address)), place) << address;
}

}  // namespace
}  // namespace kcd::web
