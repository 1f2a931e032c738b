// Where the server listens: the endpoints a host and port name, found without a socket, with
// the address text the listener's messages give; and where a client's places are counted. Private
// to this folder: it holds Asio types. Threads: any thread.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/error.h"

namespace kcd::web {

// The endpoints a host name stands for on port, or the resolver's message.
using HostLookup = std::function<common::Result<std::vector<boost::asio::ip::tcp::endpoint>>(
    const std::string& host, uint16_t port)>;

// The system's resolver (numeric ports only; it may read /etc/hosts or ask DNS).
common::Result<std::vector<boost::asio::ip::tcp::endpoint>> SystemHostLookup(
    const std::string& host, uint16_t port);

struct ListenAddress {
  std::string Text;      // "host:port" ("[v6]:port"), as the listener's messages name it
  bool AnyHost = false;  // no host given: every local address, dual-stack IPv6 where it can
  std::vector<boost::asio::ip::tcp::endpoint> Endpoints;  // to try in this order
};

// The endpoints to listen on for host and port: with no host the IPv6 then the IPv4 wildcard,
// for an IP address that address, else what lookup finds. A host in brackets is an IPv6
// address; one with colons and no brackets, a port outside 0-65535 or a failed lookup is an
// error whose message starts "listen tcp".
[[nodiscard]] common::Result<ListenAddress> ResolveListenAddress(
    const std::string& host, int64_t port, const HostLookup& lookup = SystemHostLookup);

// Where a client's places are counted: an IPv4 address (an IPv4-mapped IPv6 one included) as
// itself, "192.0.2.1"; an IPv6 address by its /64, "2001:db8:1:2::/64", since one host may
// hold a whole /64.
std::string ClientPlaceOf(const boost::asio::ip::address& address);

}  // namespace kcd::web
