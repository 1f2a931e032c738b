// A printer's address taken apart ("host:port", "[v6]:port") and looked up, within a deadline.
// Any thread.
#pragma once

#include <netdb.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace kcd::netprinter {

// The error text of an address that is none.
inline constexpr std::string_view kNotAnAddress = "not a host:port address";

struct HostPort {
  std::string Host;  // without the brackets of an IPv6 address
  std::string Port;  // digits, 1 to 65535
  bool Bracketed = false;
};

// "host:port", "[v6]:port" apart; nullopt when the text is neither (no port, a port out of
// range, an empty host, an IPv6 address without brackets, text after the closing bracket).
std::optional<HostPort> SplitAddress(std::string_view address);

// getaddrinfo's list, freed once.
struct AddrInfoFree {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoFree>;

// The stream addresses of where. A numeric host is taken as it is, at once; a name is looked up
// through the system's resolver (files, DNS, mDNS for .local: whatever it is set up to ask), and
// the answer is waited for until deadline at the most: then the lookup is cancelled, or, when
// the resolver is already at work on it and cannot be stopped, left to finish on its own and
// freed by a later call. Errors: "the name does not resolve" (NotFound), "timed out connecting"
// (TimedOut: no answer by deadline), "not a host:port address" (Invalid: a bracketed host that
// is no IPv6 address), "cannot look up the name: ..." (Io: the resolver itself failed).
[[nodiscard]] common::Result<AddrInfoList> Resolve(const HostPort& where,
                                                   std::chrono::steady_clock::time_point deadline);

}  // namespace kcd::netprinter
