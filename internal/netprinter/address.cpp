#include "netprinter/address.h"

#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <utility>
#include <vector>

#include "common/mutex.h"

namespace kcd::netprinter {

namespace {

using Clock = std::chrono::steady_clock;
using common::ErrorCode;
using common::Fail;

// A port's digits as a number from 1 to 65535, without sign or other characters.
std::optional<std::string> PortOf(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (err != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535)
    return std::nullopt;
  return std::to_string(value);
}

// No spaces, control characters or NUL (which would cut the name short for the resolver).
bool PlainText(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u != 0x7f;
  });
}

// One lookup handed to the resolver's own threads: they keep a pointer to Request (and through
// it to the strings and hints), so it lives on the heap until the resolver is done with it.
struct Lookup {
  std::string Host;
  std::string Port;
  addrinfo Hints{};
  gaicb Request{};

  Lookup(std::string host, std::string port) : Host(std::move(host)), Port(std::move(port)) {
    Hints.ai_family = AF_UNSPEC;
    Hints.ai_socktype = SOCK_STREAM;
    Hints.ai_protocol = IPPROTO_TCP;
    Hints.ai_flags = AI_NUMERICSERV;
    Request.ar_name = Host.c_str();
    Request.ar_service = Port.c_str();
    Request.ar_request = &Hints;
  }
  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;
  ~Lookup() {
    if (Request.ar_result) freeaddrinfo(Request.ar_result);
  }
  bool Done() { return gai_error(&Request) != EAI_INPROGRESS; }
};

// Lookups that ran past their deadline while the resolver was already at work on them (a
// resolver call cannot be interrupted): kept here until the resolver lets go of them, each
// freed by the first Resolve after it did. Never destroyed, so that no lookup still running
// at exit is freed under the resolver.
class LeftToFinish {
 public:
  static LeftToFinish& Get() {
    static auto* const left = new LeftToFinish;
    return *left;
  }

  void Add(std::unique_ptr<Lookup> lookup) EXCLUDES(mu_) {
    common::MutexLock lock(mu_);
    lookups_.push_back(std::move(lookup));
  }

  void FreeFinished() EXCLUDES(mu_) {
    common::MutexLock lock(mu_);
    std::erase_if(lookups_, [](const std::unique_ptr<Lookup>& l) { return l->Done(); });
  }

 private:
  common::Mutex mu_;
  std::vector<std::unique_ptr<Lookup>> lookups_ GUARDED_BY(mu_);
};

// What a finished lookup's code means.
common::Result<AddrInfoList> Answer(int code, addrinfo*& result) {
  if (code == 0) return AddrInfoList(std::exchange(result, nullptr));
  if (code == EAI_SYSTEM || code == EAI_MEMORY)
    return Fail(std::string("cannot look up the name: ") + gai_strerror(code), ErrorCode::Io);
  return Fail("the name does not resolve", ErrorCode::NotFound);
}

timespec Remaining(Clock::time_point deadline) {
  auto left = std::max(deadline - Clock::now(), Clock::duration::zero());
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
  auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds);
  return timespec{static_cast<time_t>(seconds.count()), static_cast<long>(nanoseconds.count())};
}

// A name through the system's resolver, waited for until deadline.
common::Result<AddrInfoList> LookUpName(const HostPort& where, Clock::time_point deadline) {
  LeftToFinish::Get().FreeFinished();
  auto lookup = std::make_unique<Lookup>(where.Host, where.Port);
  gaicb* requests[] = {&lookup->Request};
  int started = getaddrinfo_a(GAI_NOWAIT, requests, 1, nullptr);
  if (started != 0)
    return Fail(std::string("cannot look up the name: ") + gai_strerror(started), ErrorCode::Io);
  for (;;) {
    // gai_suspend takes the resolver's lock: once it says the request is done, its result is
    // seen whole.
    const gaicb* waitFor[] = {&lookup->Request};
    timespec left = Remaining(deadline);
    int waited = gai_suspend(waitFor, 1, &left);
    int code = gai_error(&lookup->Request);
    if (code != EAI_INPROGRESS) return Answer(code, lookup->Request.ar_result);
    if (waited == EAI_INTR || Clock::now() < deadline) continue;
    if (gai_cancel(&lookup->Request) == EAI_NOTCANCELED) LeftToFinish::Get().Add(std::move(lookup));
    return Fail("timed out connecting", ErrorCode::TimedOut);
  }
}

}  // namespace

std::optional<HostPort> SplitAddress(std::string_view address) {
  HostPort out;
  std::string_view host, port;
  if (address.starts_with('[')) {
    auto close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':')
      return std::nullopt;
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
    if (host.find(':') == std::string_view::npos) return std::nullopt;  // brackets hold IPv6
    out.Bracketed = true;
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  auto portText = PortOf(port);
  if (host.empty() || !PlainText(host) || !portText) return std::nullopt;
  out.Host = std::string(host);
  out.Port = std::move(*portText);
  return out;
}

common::Result<AddrInfoList> Resolve(const HostPort& where, Clock::time_point deadline) {
  // A numeric address is read at once, without asking any resolver.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* numeric = nullptr;
  int code = getaddrinfo(where.Host.c_str(), where.Port.c_str(), &hints, &numeric);
  if (code == 0) return AddrInfoList(numeric);
  if (where.Bracketed) return Fail(std::string(kNotAnAddress), ErrorCode::Invalid);
  if (code != EAI_NONAME) return Answer(code, numeric);
  return LookUpName(where, deadline);
}

}  // namespace kcd::netprinter
