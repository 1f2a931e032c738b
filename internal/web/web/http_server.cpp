// The server's listener, its connection list, its event loops and its offload pool. The
// connections themselves are in session.cpp.
#include "web/web/http_server.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>

#include "common/stdlog.h"
#include "common/text.h"
#include "web/web/server_impl.h"
#include "web/web/session.h"

namespace kcd::web {

namespace {

constexpr int kIoThreads = 2;
constexpr int kOffloadThreads = 2;
constexpr int kMaxOffloaded = 64;
constexpr auto kAcceptRetryMax = std::chrono::seconds(1);
constexpr auto kAcceptLogEvery = std::chrono::seconds(1);

}  // namespace

namespace {

// A port as a Host value gives it: 1 to 5 digits, at most 65535.
bool ValidHostPort(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (unsigned char c : port) {
    if (!common::IsAsciiDigit(c)) return false;
    value = value * 10 + (c - '0');
  }
  return value <= 65535;
}

// A host name or IPv4 address: letters, digits, '-', '_' and '.'.
bool ValidHostName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return common::IsAsciiAlnum(c) || c == '-' || c == '_' || c == '.';
  });
}

// The inside of "[...]": an IPv6 address, without a zone.
bool ValidBracketedAddress(std::string_view inside) {
  if (inside.empty() || inside.find_first_not_of("0123456789abcdefABCDEF:.") != inside.npos)
    return false;
  boost::system::error_code ec;
  asio::ip::make_address_v6(inside, ec);
  return !ec;
}

}  // namespace

bool ValidHostValue(std::string_view host) {
  if (host.empty() || host.size() > kMaxHostBytes) return false;
  std::string_view rest;
  if (host.front() == '[') {
    const auto close = host.find(']');
    if (close == host.npos || !ValidBracketedAddress(host.substr(1, close - 1))) return false;
    rest = host.substr(close + 1);
  } else {
    const auto colon = host.find(':');
    if (!ValidHostName(host.substr(0, colon))) return false;
    if (colon != host.npos) rest = host.substr(colon);
  }
  return rest.empty() || (rest.front() == ':' && ValidHostPort(rest.substr(1)));
}

std::vector<std::unique_ptr<HttpServer::Impl::Loop>> HttpServer::Impl::MakeLoops() {
  std::vector<std::unique_ptr<Loop>> loops;
  for (int i = 0; i < kIoThreads; ++i) loops.push_back(std::make_unique<Loop>());
  return loops;
}

HttpServer::Impl::~Impl() {
  if (listening_ && !ioThreads_.empty()) {
    for (auto& loop : loops_) loop->Context.stop();
    for (auto& t : ioThreads_) t.join();
  }
  if (offloadPool_) offloadPool_->join();
  // Handlers still queued (and the sessions they hold) are destroyed with the loops. Streams
  // still open end first: their sinks must stop posting to loops that are about to go.
  std::vector<std::shared_ptr<Session>> live;
  {
    common::MutexLock lock(mu_);
    live = LiveSessions();
  }
  for (auto& s : live) s->EndStreamAfterLoops();
}

bool HttpServer::Impl::Offload(std::function<void()> fn) {
  if (!offloadPool_) return false;
  if (offloaded_.fetch_add(1) >= kMaxOffloaded) {
    --offloaded_;
    return false;
  }
  asio::post(*offloadPool_, [this, fn = std::move(fn)]() mutable {
    fn();
    fn = nullptr;  // drop the session before the count says we are done
    --offloaded_;
  });
  return true;
}

std::expected<HttpServer::Impl::Placed, HttpServer::Impl::NotPlaced> HttpServer::Impl::Register(
    const std::shared_ptr<Session>& session) {
  std::shared_ptr<Session> evict;
  // Sessions looked at while full. Held until the lock is released: the last reference to a
  // session that ends meanwhile may be ours, and its destructor takes the lock.
  std::vector<std::shared_ptr<Session>> seen;
  Placed placed;
  {
    common::MutexLock lock(mu_);
    // A client at its bound makes no room: its new connection goes, not another's.
    auto held = perClient_.find(session->Client());
    if (held != perClient_.end() && held->second >= limits_.ConnectionsPerClient)
      return std::unexpected(NotPlaced::ClientFull);
    // Connections already picked to make room are on their way out and count as gone.
    if (liveSessions_ - leaving_ >= maxConnections_) {
      evict = PickRoomMaker(seen);
      if (!evict) return std::unexpected(NotPlaced::Full);
      ++leaving_;
    }
    ++liveSessions_;
    ++perClient_[session->Client()];
    placed = {.Slot = sessions_.insert(sessions_.end(), SessionEntry{.Connection = session,
                                                                     .Client = session->Client()}),
              .Stopping = stopping_};
  }
  // The pick is checked again on the connection's own loop: work that began meanwhile is not
  // cut, and the new connection is closed instead.
  if (evict)
    asio::post(evict->Executor(), [evict, session] {
      if (!evict->CloseToMakeRoom())
        asio::post(session->Executor(), [session] { session->ForceClose(); });
    });
  return placed;
}

std::shared_ptr<Session> HttpServer::Impl::PickRoomMaker(
    std::vector<std::shared_ptr<Session>>& seen) {
  for (auto& entry : sessions_) {
    auto s = entry.Connection.lock();
    if (!s) continue;
    seen.push_back(s);
    if (!entry.Evicted && s->MayMakeRoom()) {
      entry.Evicted = true;
      LeaveClient(entry.Client);
      return s;
    }
  }
  return nullptr;
}

void HttpServer::Impl::MadeNoRoom(SessionList::iterator slot) {
  common::MutexLock lock(mu_);
  slot->Evicted = false;
  --leaving_;
  ++perClient_[slot->Client];
}

void HttpServer::Impl::LeaveClient(const std::string& client) {
  if (auto held = perClient_.find(client); held != perClient_.end() && --held->second <= 0)
    perClient_.erase(held);
}

void HttpServer::Impl::ReportHeadBytes(SessionList::iterator slot, std::size_t bytes) {
  std::vector<std::shared_ptr<Session>> refuse;  // released after the lock, as in Register
  {
    common::MutexLock lock(mu_);
    if (slot->OverBudget) {
      if (bytes > 0) return;  // picked already: its memory goes with its refusal
      slot->OverBudget = false;
    }
    headBytes_ = headBytes_ - slot->HeadBytes + bytes;
    slot->HeadBytes = bytes;
    refuse = PickOverBudget();
  }
  for (auto& s : refuse) asio::post(s->Executor(), [s] { s->RefuseOverBudget(); });
}

std::vector<std::shared_ptr<Session>> HttpServer::Impl::PickOverBudget() {
  std::vector<std::shared_ptr<Session>> picked;
  while (headBytes_ > limits_.UnfinishedHeadBytes) {
    auto largest = sessions_.end();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
      if (!it->OverBudget && (largest == sessions_.end() || it->HeadBytes > largest->HeadBytes))
        largest = it;
    if (largest == sessions_.end() || largest->HeadBytes == 0) break;
    headBytes_ -= largest->HeadBytes;
    largest->HeadBytes = 0;
    largest->OverBudget = true;
    if (auto s = largest->Connection.lock()) picked.push_back(std::move(s));
  }
  return picked;
}

void HttpServer::Impl::Unregister(SessionList::iterator slot) {
  {
    common::MutexLock lock(mu_);
    headBytes_ -= slot->HeadBytes;
    if (slot->Evicted)
      --leaving_;
    else
      LeaveClient(slot->Client);
    sessions_.erase(slot);
    --liveSessions_;
  }
  changed_.SignalAll();
}

std::vector<std::shared_ptr<Session>> HttpServer::Impl::LiveSessions() {
  std::vector<std::shared_ptr<Session>> live;
  for (auto& entry : sessions_)
    if (auto s = entry.Connection.lock()) live.push_back(std::move(s));
  return live;
}

int HttpServer::Impl::OpenConnections() {
  common::MutexLock lock(mu_);
  return liveSessions_;
}

namespace {

// The TLS side of a port: TLS 1.2 and 1.3 only, no renegotiation, the server's cipher order;
// the record buffers of an idle connection go back.
common::Status MakeTlsContext(std::optional<asio::ssl::context>& context, const TlsListen& tls) {
  context.emplace(asio::ssl::context::tls_server);
  SSL_CTX* native = context->native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1)
    return common::Error("TLS: cannot limit the protocol versions");
  SSL_CTX_set_options(
      native, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
  boost::system::error_code ec;
  context->use_certificate_chain(asio::buffer(tls.CertificatePem), ec);
  if (ec) return common::Error("TLS: the certificate cannot be used: " + ec.message());
  context->use_private_key(asio::buffer(tls.KeyPem), asio::ssl::context::pem, ec);
  if (ec) return common::Error("TLS: the key cannot be used: " + ec.message());
  if (SSL_CTX_check_private_key(native) != 1)
    return common::Error("TLS: the key does not match the certificate");
  return {};
}

// Opens, binds and listens on the first of address's endpoints that takes it; the port.
template <typename AnyAcceptor>
common::Result<uint16_t> BindAcceptor(AnyAcceptor& acceptor, const ListenAddress& address) {
  std::string lastError = "no address";
  common::ErrorCode lastCode = common::ErrorCode::Invalid;
  for (const auto& ep : address.Endpoints) {
    boost::system::error_code ec;
    acceptor.open(ep.protocol(), ec);
    if (!ec && ep.address().is_v6() && address.AnyHost)
      acceptor.set_option(asio::ip::v6_only(false), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) {
      const uint16_t port = acceptor.local_endpoint(ec).port();
      if (!ec) return port;
    }
    lastError = "listen tcp " + address.Text + ": " + ec.message();
    lastCode = ec == asio::error::address_in_use ? common::ErrorCode::Busy : common::ErrorCode::Io;
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }
  return common::Fail(lastError, lastCode);
}

}  // namespace

common::Result<ListeningSocket> BindListeningSocket(const std::string& host, int64_t port) {
  auto address = ResolveListenAddress(host, port);
  if (!address) return std::unexpected(address.error());
  asio::io_context context{1};
  tcp::acceptor acceptor(context);
  auto bound = BindAcceptor(acceptor, *address);
  if (!bound) return std::unexpected(bound.error());
  boost::system::error_code ec;
  common::UniqueFd fd(acceptor.release(ec));
  if (ec) return common::Fail("listen: " + ec.message(), common::ErrorCode::Io);
  // Not handed to the programs the service starts.
  ::fcntl(fd.Get(), F_SETFD, ::fcntl(fd.Get(), F_GETFD) | FD_CLOEXEC);
  return ListeningSocket{.Fd = std::move(fd), .Port = *bound};
}

common::Status HttpServer::Impl::Listen(const std::string& host, int64_t port,
                                        const std::optional<TlsListen>& tls) {
  auto address = ResolveListenAddress(host, port);
  if (!address) return address.error();
  std::optional<ListenAddress> tlsAddress;
  if (tls) {
    if (tls->ListeningFd < 0) {
      auto resolved = ResolveListenAddress(host, tls->Port);
      if (!resolved) return resolved.error();
      tlsAddress = std::move(*resolved);
    }
    if (common::Status made = MakeTlsContext(tls_.Tls, *tls); !made.Ok()) return made;
  }
  auto bound = BindAcceptor(plain_.Accepting, *address);
  if (!bound) return bound.error();
  port_ = *bound;
  if (tls) {
    auto tlsBound =
        tlsAddress ? BindAcceptor(tls_.Accepting, *tlsAddress) : Adopt(tls_, tls->ListeningFd);
    if (!tlsBound) {
      CloseListeners();
      return tlsBound.error();
    }
    tlsPort_ = *tlsBound;
  }
  StartServing();
  return {};
}

void HttpServer::Impl::CloseListeners() {
  boost::system::error_code ignored;
  for (Listener* l : {&plain_, &tls_}) {
    l->Accepting.close(ignored);
    l->Retry.cancel();
  }
}

void HttpServer::Impl::StartServing() {
  // Every connection holds a descriptor: stay clear of the open-file limit.
  maxConnections_ = limits_.MaxConnections;
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    auto room = static_cast<long long>(files.rlim_cur) - ServerLimits::kReservedDescriptors;
    maxConnections_ = static_cast<int>(std::clamp<long long>(room, 1, maxConnections_));
  }

  try {
    offloadPool_.emplace(kOffloadThreads);
  } catch (const std::system_error& e) {
    // Offloaded routes then answer 503; the rest is served.
    common::LogStd(std::string("http: cannot start the request threads: ") + e.what());
  }
  listening_ = true;
  for (auto& loop : loops_) loop->Work.emplace(loop->Context.get_executor());
  asio::post(plain_.Accepting.get_executor(), [this] {
    DoAccept(plain_);
    if (tls_.Accepting.is_open()) DoAccept(tls_);
  });
  for (auto& loop : loops_)
    ioThreads_.emplace_back([this, &context = loop->Context] { RunIo(context); });
}

common::Result<uint16_t> HttpServer::Impl::Adopt(Listener& listener, int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return common::Fail("listen: " + common::ErrnoText(errno), common::ErrorCode::Io);
  common::UniqueFd owned(copy);
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(copy, reinterpret_cast<sockaddr*>(&local), &length) != 0)
    return common::Fail("listen: " + common::ErrnoText(errno), common::ErrorCode::Io);
  boost::system::error_code ec;
  listener.Accepting.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), copy, ec);
  if (ec) return common::Fail("listen: " + ec.message(), common::ErrorCode::Io);
  owned.Release();  // the acceptor's now
  const uint16_t port = listener.Accepting.local_endpoint(ec).port();
  if (ec) return common::Fail("listen: " + ec.message(), common::ErrorCode::Io);
  return port;
}

void HttpServer::Impl::RunIo(asio::io_context& context) {
  for (;;) {
    try {
      context.run();
      return;
    } catch (const std::exception& e) {
      // Whatever threw is dropped with its handler; the others are served on.
      common::LogStd(std::string("http: ") + e.what());
    }
  }
}

void HttpServer::Impl::DoAccept(Listener& listener) {
  auto& loop = loops_[nextLoop_]->Context;
  nextLoop_ = (nextLoop_ + 1) % loops_.size();
  listener.Accepting.async_accept(
      loop.get_executor(), [this, &listener](boost::system::error_code ec, Socket socket) {
        if (ec == asio::error::operation_aborted || !listener.Accepting.is_open()) return;
        if (ec) return OnAcceptFailed(listener, ec);
        listener.Delay = kAcceptRetryFirst;
        socket.set_option(tcp::no_delay(true), ec);
        auto session = std::make_shared<Session>(std::move(socket),
                                                 listener.Tls ? &*listener.Tls : nullptr, *this);
        if (auto placed = Register(session)) {
          session->Start(placed->Slot, placed->Stopping);
        } else {
          // Its client holds its bound already, or the server is full and every connection
          // has work in progress.
          if (placed.error() == NotPlaced::ClientFull && hooks_.ClientFull)
            hooks_.ClientFull(session->Client());
          asio::post(session->Executor(), [session] { session->ForceClose(); });
        }
        DoAccept(listener);
      });
}

// Out of descriptors and the like: wait, as clients may go away meanwhile; the wait doubles
// while accepting keeps failing, and the failure is reported at most once a second.
void HttpServer::Impl::OnAcceptFailed(Listener& listener, const boost::system::error_code& ec) {
  auto now = std::chrono::steady_clock::now();
  if (!listener.LastReport || now - *listener.LastReport >= kAcceptLogEvery) {
    listener.LastReport = now;
    common::LogStd("http: accepting a connection failed: " + ec.message() + "; retrying");
  }
  listener.Retry.expires_after(listener.Delay);
  listener.Delay =
      std::min<std::chrono::steady_clock::duration>(listener.Delay * 2, kAcceptRetryMax);
  listener.Retry.async_wait([this, &listener](boost::system::error_code e) {
    if (!e) DoAccept(listener);
  });
}

common::Status HttpServer::Impl::Shutdown(std::chrono::steady_clock::duration deadline) {
  if (!listening_) return {};
  const auto until = std::chrono::steady_clock::now() + deadline;
  std::vector<std::shared_ptr<Session>> live;
  {
    common::MutexLock lock(mu_);
    stopping_ = true;
    live = LiveSessions();
  }
  asio::post(plain_.Accepting.get_executor(), [this] { CloseListeners(); });
  for (auto& s : live) asio::post(s->Executor(), [s] { s->OnShutdown(); });
  live.clear();

  bool finished;
  {
    common::MutexLock lock(mu_);
    finished = changed_.WaitUntil(std::stop_token(), until, [&] {
      mu_.AssertHeld();
      return liveSessions_ == 0;
    });
    if (!finished) live = LiveSessions();
  }
  // Past the deadline the connections still open are dropped; their requests run to their
  // end on their own threads but their answers are not sent.
  for (auto& s : live) asio::post(s->Executor(), [s] { s->ForceClose(); });
  live.clear();
  // With the acceptor and every connection closed the I/O threads run out of work and end.
  for (auto& loop : loops_) loop->Work.reset();
  for (auto& t : ioThreads_) t.join();
  ioThreads_.clear();
  if (!finished) return common::Error("requests still in progress at the shutdown deadline");
  return {};
}

HttpServer::HttpServer(const router::Router& router, ServerLimits limits, RefusalHooks hooks)
    : impl_(std::make_unique<Impl>(router, limits, std::move(hooks))) {}
HttpServer::~HttpServer() = default;
common::Status HttpServer::Listen(const std::string& host, int64_t port,
                                  const std::optional<TlsListen>& tls) {
  return impl_->Listen(host, port, tls);
}
uint16_t HttpServer::Port() const { return impl_->port_; }
uint16_t HttpServer::TlsPort() const { return impl_->tlsPort_; }
int HttpServer::OpenConnections() const { return impl_->OpenConnections(); }
common::Status HttpServer::Shutdown(std::chrono::steady_clock::duration deadline) {
  return impl_->Shutdown(deadline);
}

}  // namespace kcd::web
