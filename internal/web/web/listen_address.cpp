/*
 * Turns a host and port into the endpoints a listener tries, and a peer's address into the text
 * its connections are counted under. ResolveListenAddress joins host and port into one string,
 * splits it again under strict rules, then takes the wildcards, a literal address or the lookup's
 * answer, in that order. Nothing is kept between calls, and failures come back as Result values.
 */
#include "web/web/listen_address.h"

#include <algorithm>

#include <boost/asio/io_context.hpp>

namespace kcd::web {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Splits "host:port": "[v6]:port", or one colon only.
[[nodiscard]] common::Result<std::pair<std::string, std::string>> SplitHostPort(
    const std::string& address) {
  auto missingPort = [&] {
    return common::Fail("address " + address + ": missing port in address");
  };
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string::npos)
      return common::Fail("address " + address + ": missing ']' in address");
    if (close + 1 >= address.size() || address[close + 1] != ':') return missingPort();
    // "[::1]:80" has its bracket at 4 and gives "::1" and "80"; "[::1]:" gives an empty port,
    // which the caller refuses.
    return std::pair{address.substr(1, close - 1), address.substr(close + 2)};
  }
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return missingPort();
  if (address.find(':') != colon)
    return common::Fail("address " + address + ": too many colons in address");
  return std::pair{address.substr(0, colon), address.substr(colon + 1)};
}

}  // namespace

common::Result<std::vector<tcp::endpoint>> SystemHostLookup(const std::string& host,
                                                            uint16_t port) {
  asio::io_context context;
  tcp::resolver resolver(context);
  boost::system::error_code ec;
  // The resolve blocks the calling thread, so the context is never run; passing ec makes a failed
  // lookup an error value instead of an exception.
  auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, ec);
  if (ec) return common::Fail(ec.message());
  std::vector<tcp::endpoint> endpoints;
  for (const auto& r : results) endpoints.push_back(r.endpoint());
  return endpoints;
}

common::Result<ListenAddress> ResolveListenAddress(const std::string& host, int64_t port,
                                                   const HostLookup& lookup) {
  // The text is split again, so that a host with a port of its own is refused as before.
  ListenAddress out;
  out.Text = host + ":" + std::to_string(port);
  auto parts = SplitHostPort(out.Text);
  if (!parts) return common::Fail("listen tcp " + parts.error().Message());
  const auto& [hostPart, portPart] = *parts;
  // Length and digits are checked before stoul, which would otherwise throw on "" or "-1"; 70000
  // gets as far as the range test.
  if (portPart.empty() || portPart.size() > 5 ||
      portPart.find_first_not_of("0123456789") != std::string::npos || std::stoul(portPart) > 65535)
    return common::Fail("listen tcp: address " + portPart + ": invalid port");
  const auto portNumber = static_cast<uint16_t>(std::stoul(portPart));

  // "[]" as host also ends up here, since its brackets are stripped.
  out.AnyHost = hostPart.empty();
  if (out.AnyHost) {
    out.Endpoints = {tcp::endpoint(tcp::v6(), portNumber), tcp::endpoint(tcp::v4(), portNumber)};
    return out;
  }
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(hostPart, ec);
  if (!ec) {
    out.Endpoints = {tcp::endpoint(addr, portNumber)};
    return out;
  }
  auto found = lookup(hostPart, portNumber);
  if (!found)
    return common::Fail("listen tcp " + out.Text + ": lookup " + hostPart + ": " +
                        found.error().Message());
  out.Endpoints = std::move(*found);
  return out;
}

std::string ClientPlaceOf(const boost::asio::ip::address& address) {
  if (address.is_v4()) return address.to_string();
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

}  // namespace kcd::web
