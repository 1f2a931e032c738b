/*
 * Plays a receipt printer on a loopback TCP port, with one serving thread doing all the socket
 * work in a poll loop. Callers alter the behaviour under a lock, wake that thread through an
 * eventfd and wait until it has taken the change in, so listening or refusing already matches when
 * the call returns. Bytes read from a connection are recorded, scanned for status requests and
 * kicks, and answered through a per-connection outbox according to the behaviour then set. Waiters
 * sleep on one condition variable, signalled when connections open, bring bytes or close, and when
 * changes are taken in.
 */
#include "printer_double.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <stdexcept>
#include <utility>

namespace kcd::printer_double {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kDle = 0x10, kEot = 0x04, kEsc = 0x1b;

[[noreturn]] void Throw(const std::string& doing) {
  throw std::runtime_error("printer double: " + doing + ": " + common::ErrnoText(errno));
}

common::UniqueFd BoundSocket(uint16_t port) {
  common::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) Throw("socket");
  // Both: the refusing socket binds the port while the listening one still holds it.
  int on = 1;
  setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd.Get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) Throw("bind");
  return fd;
}

}  // namespace

// A connection being served: its socket, its place in connections_, the bytes not yet read as a
// whole command, and the answer bytes not yet sent.
struct TcpPrinterDouble::Live {
  common::UniqueFd Fd;
  // Stays valid for the connection's whole life because connections_ only grows; closed entries
  // are kept there as history.
  size_t Index = 0;
  std::vector<uint8_t> Pending;
  std::vector<uint8_t> Outbox;
};

// The order matters: with port 0 the real number is known only after bind, and port_ must be set
// before the thread starts, since Listen binds to it again when refusing. The thread starts last
// because it uses everything set up before it.
TcpPrinterDouble::TcpPrinterDouble(uint16_t port) {
  wake_ = common::UniqueFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake_.Valid()) Throw("eventfd");
  listener_ = BoundSocket(port);
  sockaddr_in at{};
  socklen_t size = sizeof at;
  if (getsockname(listener_.Get(), reinterpret_cast<sockaddr*>(&at), &size) != 0)
    Throw("getsockname");
  port_ = ntohs(at.sin_port);
  Listen(true);
  server_ = std::thread([this] { Serve(); });
}

// The flag is set before the wake, so the serving thread, which may be in a poll without timeout,
// finds stop_ true on its next pass. The join comes before any member is destroyed.
TcpPrinterDouble::~TcpPrinterDouble() {
  {
    common::MutexLock lock(mu_);
    stop_ = true;
  }
  uint64_t one = 1;
  (void)!write(wake_.Get(), &one, sizeof one);
  server_.join();
}

std::string TcpPrinterDouble::Address() const { return "127.0.0.1:" + std::to_string(port_); }

// Each change takes a ticket: if asked_ was 4, this one waits for applied_ to reach 5. Comparing
// with >= lets one pass of the serving thread release several callers at once. Calling this on the
// serving thread would wait forever, as only that thread advances applied_.
void TcpPrinterDouble::Change(const std::function<void()>& change) {
  common::MutexLock lock(mu_);
  change();
  const uint64_t asked = ++asked_;
  uint64_t one = 1;
  (void)!write(wake_.Get(), &one, sizeof one);
  changed_.Wait([&] {
    mu_.AssertHeld();
    return applied_ >= asked;
  });
}

void TcpPrinterDouble::Become(Behaviour behaviour, const std::function<void()>& also) {
  Change([&] {
    mu_.AssertHeld();
    behaviour_ = behaviour;
    // Without this, an earlier timed refusal would run out later and overwrite the behaviour just
    // set.
    refuseUntil_.reset();
    if (also) also();
  });
}

void TcpPrinterDouble::Answer(std::vector<uint8_t> before, std::vector<uint8_t> after) {
  Become(Behaviour::Answer, [&] {
    mu_.AssertHeld();
    before_ = std::move(before);
    after_ = std::move(after);
  });
}

void TcpPrinterDouble::Refuse() { Become(Behaviour::Refuse); }

void TcpPrinterDouble::RefuseFor(std::chrono::milliseconds span) {
  Change([&] {
    mu_.AssertHeld();
    // A refusal that extends another must not record Refuse as the state to return to. Silent,
    // then two timed refusals in a row, still ends in Silent, at the second one's deadline.
    if (behaviour_ != Behaviour::Refuse) afterRefusal_ = behaviour_;
    behaviour_ = Behaviour::Refuse;
    refuseUntil_ = Clock::now() + span;
  });
}

void TcpPrinterDouble::Silent() { Become(Behaviour::Silent); }

void TcpPrinterDouble::NeverStatus(std::vector<uint8_t> instead) {
  Become(Behaviour::NeverStatus, [&] {
    mu_.AssertHeld();
    instead_ = std::move(instead);
  });
}

void TcpPrinterDouble::Hangup() { Become(Behaviour::Hangup); }

void TcpPrinterDouble::Reset() { Become(Behaviour::Reset); }

Behaviour TcpPrinterDouble::Now() const {
  common::MutexLock lock(mu_);
  return behaviour_;
}

// No wake is needed: the level is read under the lock when a status request is handled, so the
// next one sees it.
void TcpPrinterDouble::SetSwitchHigh(bool high) {
  common::MutexLock lock(mu_);
  switchHigh_ = high;
}

bool TcpPrinterDouble::SwitchHigh() const {
  common::MutexLock lock(mu_);
  return switchHigh_;
}

void TcpPrinterDouble::SetSwitchOnKick(std::optional<bool> high) {
  common::MutexLock lock(mu_);
  switchOnKick_ = high;
}

std::vector<Connection> TcpPrinterDouble::Connections() const {
  common::MutexLock lock(mu_);
  return connections_;
}

size_t TcpPrinterDouble::MostOpenAtOnce() const {
  common::MutexLock lock(mu_);
  return mostOpen_;
}

size_t TcpPrinterDouble::Kicks(int pin) const {
  common::MutexLock lock(mu_);
  return pin == 2 ? kicksPin2_ : pin == 5 ? kicksPin5_ : 0;
}

size_t TcpPrinterDouble::StatusRequests() const {
  common::MutexLock lock(mu_);
  return statusRequests_;
}

bool TcpPrinterDouble::WaitUntil(const std::function<bool(const std::vector<Connection>&)>& done,
                                 std::chrono::milliseconds bound) const {
  common::MutexLock lock(mu_);
  // The bound becomes a fixed deadline here, so repeated signals that leave done false do not
  // prolong the wait.
  return changed_.WaitUntil(std::stop_token(), Clock::now() + bound, [&] {
    mu_.AssertHeld();
    return done(connections_);
  });
}

bool TcpPrinterDouble::WaitForConnections(size_t n, std::chrono::milliseconds bound) const {
  return WaitUntil([n](const std::vector<Connection>& all) { return all.size() >= n; }, bound);
}

bool TcpPrinterDouble::WaitForClosed(size_t n, std::chrono::milliseconds bound) const {
  return WaitUntil(
      [n](const std::vector<Connection>& all) {
        // With n 0 and no connections yet, this holds at once.
        return all.size() >= n && std::ranges::none_of(all, &Connection::Open);
      },
      bound);
}

void TcpPrinterDouble::Listen(bool listen) {
  if (listen == listening_) return;
  if (listen) {
    if (::listen(listener_.Get(), 16) != 0) Throw("listen");
  } else {
    // The new socket binds before the listening one closes: the port is never free, so no
    // client's own end can be given it meanwhile.
    listener_ = BoundSocket(port_);
  }
  listening_ = listen;
}

TcpPrinterDouble::Then TcpPrinterDouble::Take(Live& live, const uint8_t* bytes, size_t size) {
  common::MutexLock lock(mu_);
  auto& received = connections_[live.Index].Received;
  received.insert(received.end(), bytes, bytes + size);
  live.Pending.insert(live.Pending.end(), bytes, bytes + size);
  changed_.SignalAll();
  auto& p = live.Pending;
  size_t at = 0;
  Then then = Then::Stay;
  // Status requests and kicks; any other byte (print data, other commands) is passed over.
  while (at < p.size() && then == Then::Stay) {
    // A command can be split across reads: 10 04 now and 01 later. The tail stays in Pending until
    // three bytes are there, which also keeps the reads of p[at + 2] below within bounds.
    if (p[at] == kDle && p.size() - at < 3) break;
    // Two bytes tell whether this is a kick, and a kick needs all five. ESC with another second
    // byte is passed over one byte at a time.
    if (p[at] == kEsc && (p.size() - at < 2 || (p[at + 1] == 0x70 && p.size() - at < 5))) break;
    if (p[at] == kDle && p[at + 1] == kEot && p[at + 2] == 0x01) {
      at += 3;
      ++statusRequests_;
      switch (behaviour_) {
        case Behaviour::Answer:
        case Behaviour::Refuse:  // a connection made before the refusal is still answered
          live.Outbox.insert(live.Outbox.end(), before_.begin(), before_.end());
          // Low gives 0x12, high gives 0x12 | 0x04 = 0x16.
          live.Outbox.push_back(kStatusFixed | (switchHigh_ ? kSwitchHigh : 0));
          live.Outbox.insert(live.Outbox.end(), after_.begin(), after_.end());
          break;
        case Behaviour::NeverStatus:
          live.Outbox.insert(live.Outbox.end(), instead_.begin(), instead_.end());
          break;
        case Behaviour::Silent:
          break;
        case Behaviour::Hangup:
          // Ends the scan, so commands after this request are not counted. Answers queued earlier
          // in the same batch are not sent, as Serve closes before it empties the outbox.
          then = Then::Hangup;
          break;
        case Behaviour::Reset:
          then = Then::Reset;
          break;
      }
    } else if (p[at] == kEsc && p[at + 1] == 0x70) {
      const uint8_t m = p[at + 2];
      if (m == 0 || m == '0') ++kicksPin2_;
      if (m == 1 || m == '1') ++kicksPin5_;
      // Takes effect within the batch: a kick followed by a status request in one read is answered
      // with the new level.
      if (switchOnKick_) switchHigh_ = *switchOnKick_;
      at += 5;
    } else {
      ++at;
    }
  }
  p.erase(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(at));
  return then;
}

void TcpPrinterDouble::Closed(Live& live, bool reset) {
  // The socket is closed before waiters are told, so whoever sees Open false can rely on it. The
  // invalid Fd also marks the entry for removal in Serve.
  live.Fd = common::UniqueFd();
  common::MutexLock lock(mu_);
  connections_[live.Index].Open = false;
  connections_[live.Index].ResetByClient = reset;
  --openNow_;
  changed_.SignalAll();
}

void TcpPrinterDouble::Serve() {
  std::vector<Live> live;
  for (;;) {
    std::optional<Clock::time_point> wakeAt;
    {
      common::MutexLock lock(mu_);
      if (stop_) break;
      if (refuseUntil_ && Clock::now() >= *refuseUntil_) {
        behaviour_ = afterRefusal_;
        refuseUntil_.reset();
      }
      // Must come before applied_ is advanced; otherwise Refuse could return while the port still
      // accepted connections.
      Listen(behaviour_ != Behaviour::Refuse);
      wakeAt = refuseUntil_;
      if (applied_ != asked_) {
        applied_ = asked_;
        changed_.SignalAll();
      }
    }
    // Slot 0 is the wake, slot 1 the listener, and live[i] sits at i + 2. A negative descriptor is
    // ignored by poll, which is how the listener is left out while refusing.
    std::vector<pollfd> fds{{wake_.Get(), POLLIN, 0},
                            {listening_ ? listener_.Get() : -1, POLLIN, 0}};
    for (const auto& l : live)
      fds.push_back({l.Fd.Get(), static_cast<short>(POLLIN | (l.Outbox.empty() ? 0 : POLLOUT)), 0});
    int timeoutMs = -1;
    if (wakeAt) {
      // Rounded up, so 0.4 ms left waits 1 ms; rounding down would give 0 and spin until the
      // deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*wakeAt - Clock::now()).count();
      timeoutMs = static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
    }
    if (poll(fds.data(), fds.size(), timeoutMs) < 0) continue;  // EINTR
    if (fds[0].revents & POLLIN) {
      // Reading sets the eventfd's counter back to zero; otherwise each later poll would return at
      // once.
      uint64_t count = 0;
      (void)!read(wake_.Get(), &count, sizeof count);
    }
    if (fds[1].revents & POLLIN) {
      for (;;) {
        common::UniqueFd fd(
            accept4(listener_.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd.Valid()) break;
        common::MutexLock lock(mu_);
        connections_.emplace_back();
        mostOpen_ = std::max(mostOpen_, ++openNow_);
        live.push_back(Live{std::move(fd), connections_.size() - 1, {}, {}});
        changed_.SignalAll();
      }
    }
    for (size_t i = 0; i + 2 < fds.size(); ++i) {  // those accepted just now wait for the next poll
      Live& l = live[i];
      const short revents = fds[i + 2].revents;
      if (!l.Fd.Valid() || revents == 0) continue;
      Then then = Then::Stay;
      if (revents & (POLLIN | POLLHUP | POLLERR)) {
        uint8_t buf[4096];
        ssize_t n = recv(l.Fd.Get(), buf, sizeof buf, 0);
        // Zero is the client's orderly close. EAGAIN and EINTR only mean nothing was read this
        // time, so the connection stays.
        if (n <= 0 && !(n < 0 && (errno == EAGAIN || errno == EINTR))) {
          Closed(l, n < 0 && errno == ECONNRESET);
          continue;
        }
        if (n > 0) then = Take(l, buf, static_cast<size_t>(n));
      }
      if (then == Then::Reset) {
        // Lingering on with zero seconds makes the close send RST instead of FIN.
        linger abort{1, 0};
        setsockopt(l.Fd.Get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      }
      if (then != Then::Stay) {
        Closed(l);
        continue;
      }
      while (!l.Outbox.empty()) {
        ssize_t n = send(l.Fd.Get(), l.Outbox.data(), l.Outbox.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) break;  // full (POLLOUT later) or broken (the next read sees it)
        l.Outbox.erase(l.Outbox.begin(), l.Outbox.begin() + n);
      }
    }
    // Removed only after the loop, since erasing inside it would shift live against fds.
    std::erase_if(live, [](const Live& l) { return !l.Fd.Valid(); });
  }
  // Stopped: the connections still open close with the double.
  for (auto& l : live) Closed(l);
}

}  // namespace kcd::printer_double
