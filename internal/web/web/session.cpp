#include "web/web/session.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/beast/http.hpp>
#include <cerrno>

#include "common/os.h"
#include "common/stdlog.h"
#include "common/text.h"

namespace kcd::web {

namespace {

using State = ConnectionState;
using Event = ConnectionEvent;

// A buffer grown past this by one large request is shrunk again before the next.
constexpr std::size_t kBufferKeep = 64 * 1024;
constexpr std::size_t kIdleReadSize = 4096;
// One read of a request head takes at most this.
constexpr std::size_t kHeadReadSize = 64 * 1024;
// A TLS record: its header (type, version, length), the type of handshake records, and the
// longest record a ClientHello may come in (2^14 bytes of plaintext).
constexpr int kTlsRecordHeader = 5;
constexpr uint8_t kTlsHandshakeRecord = 0x16;
constexpr int kTlsLargestRecord = 16384;

// The client's address as logs give it: "192.0.2.1:1024", "[2001:db8::1]:1024".
std::string RemoteText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  return addr.is_v6() ? "[" + addr.to_string() + "]:" + std::to_string(ep.port())
                      : addr.to_string() + ":" + std::to_string(ep.port());
}

// Whether the client has ended its side of the connection (its FIN has come), without reading.
bool ClientEndedSending(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace

Session::Peer Session::PeerOf(const Socket& socket) {
  beast::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (ec) return {};
  return {.Remote = RemoteText(ep), .Client = ClientPlaceOf(ep.address())};
}

Session::Session(Socket socket, asio::ssl::context* tls, HttpServer::Impl& server)
    : transport_(std::move(socket), tls),
      socket_(transport_.Lowest()),
      server_(server),
      peer_(PeerOf(socket_)),
      remote_(peer_.Remote),
      deadline_(socket_.get_executor(), [this] { OnDeadline(); }),
      buffer_(server.limits_.HeaderBytes + kBufferSlack) {}

Session::~Session() {
  EndStream();
  if (slot_) server_.Unregister(*slot_);
}

void Session::Start(SessionList::iterator slot, bool stopping) {
  slot_ = slot;
  asio::dispatch(socket_.get_executor(), [self = shared_from_this(), stopping] {
    if (stopping) self->stopping_ = true;
    if (self->stopping_) return self->CloseNow();
    // A fresh connection: its request's deadline runs from now.
    self->parser_.emplace(self->server_.limits_);
    self->deadline_.Arm(self->server_.limits_.RequestTimeout, self);
    if (self->transport_.Tls()) return self->WaitForClientHello();
    self->ReadHeader();
  });
}

// The socket is reported readable only once the whole first record is there (SO_RCVLOWAT), so
// a client that sends part of it and stops costs no wake-ups either.
void Session::WaitForClientHello() {
  socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
    self->OnClientHelloBytes(ec);
  });
}

void Session::OnClientHelloBytes(beast::error_code ec) {
  const State state = state_.Now();
  if (state == State::Closed) return;
  if (state == State::TimedOut) return HandshakeFailed("the handshake took too long");
  if (ec) return HandshakeFailed(ec.message());
  const int fd = socket_.native_handle();
  std::array<uint8_t, kTlsRecordHeader> head{};
  const ssize_t n = ::recv(fd, head.data(), head.size(), MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return HandshakeFailed("the client left before its handshake");
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return WaitForClientHello();
    return HandshakeFailed(common::ErrnoText(errno));
  }
  if (head[0] != kTlsHandshakeRecord)
    return HandshakeFailed("the client did not start a TLS handshake (its first byte is " +
                           common::HexByte(head[0]) + ")");
  int want = kTlsRecordHeader;
  if (n == kTlsRecordHeader) want += std::min((head[3] << 8) | head[4], kTlsLargestRecord);
  int queued = 0;
  if (::ioctl(fd, FIONREAD, &queued) != 0) queued = 0;
  if (queued < want) {
    // After the client's FIN the socket reads as ready whatever SO_RCVLOWAT says, and the
    // record can never be whole: waiting again would wake at once, over and over.
    if (ClientEndedSending(fd)) return HandshakeFailed("the client left in its first record");
    ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &want, sizeof want);
    return WaitForClientHello();
  }
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
  transport_.StartTls();
  Handshake();
}

void Session::Handshake() {
  transport_.TlsLayer()->async_handshake(
      asio::ssl::stream_base::server,
      [self = shared_from_this()](beast::error_code ec) { self->OnHandshake(ec); });
}

// A handshake cut short by a close here (the server stopping, room being made) is no failure
// of the client's; one that failed, or outlasted the request's bound, is told to the hooks.
void Session::OnHandshake(beast::error_code ec) {
  const State state = state_.Now();
  if (state == State::Closed) return;
  if (state == State::TimedOut) return HandshakeFailed("the handshake took too long");
  if (ec || state != State::ReadingHead) return HandshakeFailed(ec.message());
  ReadHeader();
}

void Session::HandshakeFailed(const std::string& reason) {
  if (server_.hooks_.HandshakeFailed) server_.hooks_.HandshakeFailed(remote_, reason);
  CloseNow();
}

bool Session::Enter(ConnectionEvent event) {
  if (!state_.Fire(event)) {
    // Only the steps a close cut short end in a state that does not expect them; anything
    // else would be a fault here, and the connection ends rather than go on in a wrong state.
    if (state_.Now() != State::Closed) CloseNow();
    return false;
  }
  if (auto bound = BoundLength(BoundOf(state_.Now()), server_.limits_))
    deadline_.Arm(*bound, shared_from_this());
  else
    deadline_.Disarm();
  return true;
}

void Session::OnDeadline() {
  switch (BoundOf(state_.Now())) {
    case StateBound::Request:
      // The pending read ends with operation_aborted; its handler then answers 408.
      if (Enter(Event::ReadExpired)) {
        beast::error_code ignored;
        socket_.cancel(ignored);
      }
      return;
    case StateBound::Idle:
    case StateBound::Write:
    case StateBound::Linger:
      return CloseNow();
    case StateBound::None:
      return;
  }
}

// ---- Reading a request ----

// The head is read piece by piece, so the server knows at each step the memory an unfinished
// head holds; the parser takes nothing of it until it is whole.
void Session::ReadHeader() {
  if (buffer_.size() > 0) return ParseHead();
  ReadHeadPiece();
}

void Session::ReadHeadPiece() {
  const std::size_t size = beast::read_size(buffer_, kHeadReadSize);
  if (size == 0) return OnHeaderRead(http::error::buffer_overflow);
  std::optional<beast::flat_buffer::mutable_buffers_type> space;
  try {
    space = buffer_.prepare(size);
  } catch (const std::length_error&) {
    return OnHeaderRead(http::error::buffer_overflow);
  }
  ReportHeadBytes(buffer_.capacity());
  transport_.Visit([&](auto& stream) {
    stream.async_read_some(*space,
                           [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                             self->OnHeadPiece(ec, n);
                           });
  });
}

void Session::OnHeadPiece(beast::error_code ec, std::size_t n) {
  buffer_.commit(n);
  // Told to refuse after this read had already completed: the cancel missed it.
  if (overBudget_) return OnReadFailed(ec);
  if (ec == asio::error::eof && state_.Now() == State::ReadingHead) {
    // The client ended its side: a head begun is cut short, none begun is a clean leave.
    if (parser_->got_some()) {
      ec = {};
      parser_->put_eof(ec);
    } else {
      ec = http::error::end_of_stream;
    }
  }
  if (ec) return OnHeaderRead(ec);
  ParseHead();
}

void Session::ParseHead() {
  if (state_.Now() != State::ReadingHead) return OnHeaderRead({});
  beast::error_code ec;
  buffer_.consume(parser_->put(buffer_.data(), ec));
  if (ec == http::error::need_more) return ReadHeadPiece();
  OnHeaderRead(ec);
}

void Session::ReportHeadBytes(std::size_t bytes) {
  if (bytes == reportedHeadBytes_ || !slot_) return;
  reportedHeadBytes_ = bytes;
  server_.ReportHeadBytes(*slot_, bytes);
}

void Session::RefuseOverBudget() {
  if (state_.Now() != State::ReadingHead) return;
  // The pending read ends with operation_aborted; its handler then answers 431.
  overBudget_ = true;
  beast::error_code ignored;
  socket_.cancel(ignored);
}

bool Session::CloseToMakeRoom() {
  const State state = state_.Now();
  if (state == State::Closed) return true;
  if (!web::MayMakeRoom(state)) {
    if (slot_) server_.MadeNoRoom(*slot_);
    return false;
  }
  CloseNow();
  return true;
}

void Session::OnHeaderRead(beast::error_code ec) {
  if (ec || state_.Now() != State::ReadingHead) return OnReadFailed(ec);
  ReportHeadBytes(0);  // whole: what it holds is the request's now
  if (parser_->is_done()) return OnRequest();
  if (!Enter(Event::HeadRead)) return;
  transport_.Visit([&](auto& stream) {
    http::async_read(
        stream, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnBodyRead(ec); });
  });
}

void Session::OnBodyRead(beast::error_code ec) {
  if (ec || state_.Now() != State::ReadingBody) return OnReadFailed(ec);
  OnRequest();
}

// Also a read that ended after the deadline passed, failed or not: 408 either way.
void Session::OnReadFailed(beast::error_code ec) {
  const State state = state_.Now();
  if (state == State::Closed) return;
  if (overBudget_ && state == State::ReadingHead)
    return Refuse(Refusal{431, "431 Request Header Fields Too Large"});
  if (auto refusal = RefusalForReadError(ec, state == State::TimedOut, state == State::ReadingBody))
    return Refuse(*refusal);
  CloseNow();  // the client went away
}

void Session::OnRequest() {
  auto prepared = ToRouterRequest(*parser_, remote_);
  if (auto* refusal = std::get_if<Refusal>(&prepared)) return Refuse(*refusal);
  if (!Enter(Event::RequestRead)) return;
  router::Request req = std::move(std::get<router::Request>(prepared));
  req.Client = peer_.Client;
  req.Tls = transport_.Tls();
  req.Port = req.Tls ? server_.tlsPort_.load() : server_.port_.load();
  cancel_.emplace();
  req.Cancelled = cancel_->get_token();
  request_ = {.Version = parser_->Version,
              .Head = req.Method == "HEAD",
              .KeepAlive = parser_->keep_alive()};
  Route(std::move(req));
}

// ---- Running the handler ----

void Session::Route(router::Request req) {
  router::Route route = server_.router_.Match(req);
  if (auto* answered = std::get_if<router::AnsweredRoute>(&route))
    return WriteAnswer(std::move(answered->Answer));
  if (auto* inlined = std::get_if<router::InlineRoute>(&route))
    return RunInline(inlined->Handler, req);
  if (auto* async = std::get_if<router::AsyncRoute>(&route)) return RunAsync(async->Handler, req);
  RunOffloaded(std::move(std::get<router::OffloadRoute>(route).Handler), std::move(req));
}

void Session::RunInline(const router::Handler& handler, const router::Request& req) {
  router::Response w;
  try {
    handler(w, req);
  } catch (const std::exception& e) {
    return HandlerFailed(req.RemoteAddr, e.what());
  } catch (...) {
    return HandlerFailed(req.RemoteAddr, "unknown failure");
  }
  WriteAnswer(std::move(w));
}

void Session::RunAsync(const router::AsyncHandler& handler, const router::Request& req) {
  if (!Enter(Event::Deferred)) return;
  GiveBackReadBuffer();
  auto reply = Replier(req.RemoteAddr);
  try {
    handler(req, [reply](router::Response w) { reply(std::move(w), std::nullopt); });
  } catch (const std::exception& e) {
    reply(std::nullopt, e.what());
  } catch (...) {
    reply(std::nullopt, "unknown failure");
  }
  // An answer given at once was written meanwhile; otherwise the wait may be long.
  if (state_.Now() == State::AwaitingAnswer) WatchForLeaving();
}

// A connection that waits (for a drawer, for its state to change, or on a stream) holds no read
// buffer: a client may keep many such requests open.
void Session::GiveBackReadBuffer() {
  if (buffer_.size() == 0) buffer_.shrink_to_fit();
}

// While the answer is awaited the connection is still read, so a client that leaves is noticed:
// its request is cancelled (its place is freed) and the connection closed. A wait on the socket
// needs no buffer until bytes come; those of a next request are kept, up to kIdleReadSize, and
// past that the watch ends until the answer has gone.
void Session::WatchForLeaving() {
  if (watching_) return;  // a watch from an earlier wait is still pending and serves this one
  watching_ = true;
  socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
    self->watching_ = false;
    if (self->state_.Now() != State::AwaitingAnswer) return;
    if (ec) return self->CloseNow();
    self->OnReadableWhileAwaiting();
  });
}

void Session::OnReadableWhileAwaiting() {
  if (buffer_.size() >= kIdleReadSize) return;
  beast::error_code ec;
  const std::size_t n =
      transport_.ReadAvailable(buffer_.prepare(kIdleReadSize - buffer_.size()), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return WatchForLeaving();
  if (ec) return CloseNow();  // the client left (end of stream) or the connection failed
  buffer_.commit(n);
  WatchForLeaving();
}

void Session::RunOffloaded(router::Handler handler, router::Request req) {
  bool queued =
      server_.Offload([reply = Replier(req.RemoteAddr), req, handler = std::move(handler)] {
        router::Response w;
        try {
          handler(w, req);
        } catch (const std::exception& e) {
          return reply(std::nullopt, e.what());
        } catch (...) {
          return reply(std::nullopt, "unknown failure");
        }
        reply(std::move(w), std::nullopt);
      });
  if (queued) return;
  // Answered here, past the route's filters: the refusal hooks give its headers and count it.
  router::Response w;
  w.SetHeader("Content-Type", "application/json");
  w.SetHeader("Retry-After", "1");
  for (auto& [name, value] : RunRefusalHooks(server_.hooks_, req.Headers, 503))
    w.SetHeader(name, std::move(value));
  w.WriteHeader(503);
  w.Write(R"({"error": "too many requests waiting", "message": "Service Unavailable"})");
  WriteAnswer(std::move(w));
}

// A handler that answers at once (from this loop's thread) is written without a hop.
std::function<void(std::optional<router::Response>, std::optional<std::string>)> Session::Replier(
    const std::string& remote) {
  return [self = shared_from_this(), remote](std::optional<router::Response> w,
                                             std::optional<std::string> failure) {
    asio::dispatch(self->Executor(),
                   [self, w = std::move(w), failure = std::move(failure), remote]() mutable {
                     if (failure) return self->HandlerFailed(remote, *failure);
                     self->WriteAnswer(std::move(*w));
                   });
  };
}

void Session::HandlerFailed(const std::string& remote, const std::string& what) {
  common::LogStd("http: request handler failed for " + remote + ": " + what);
  CloseNow();
}

// ---- Answering ----

void Session::WriteAnswer(router::Response w) {
  cancel_.reset();  // answered: nothing left to cancel
  if (w.Stream()) return WriteStreamHead(std::move(w));
  if (!Enter(Event::Answered)) return;
  auto res = std::make_shared<http::response<http::string_body>>(
      ToHttpResponse(std::move(w), request_.Version, request_.KeepAlive && !stopping_));
  bool close = !res->keep_alive();
  if (request_.Head) {
    // Same status and headers, Content-Length of the GET body, no body.
    auto headRes = std::make_shared<http::response<http::empty_body>>(std::move(res->base()));
    transport_.Visit([&](auto& stream) {
      http::async_write(
          stream, *headRes,
          [self = shared_from_this(), headRes, close](beast::error_code ec, std::size_t) {
            self->OnAnswerWritten(ec, close);
          });
    });
    return;
  }
  transport_.Visit([&](auto& stream) {
    http::async_write(stream, *res,
                      [self = shared_from_this(), res, close](beast::error_code ec, std::size_t) {
                        self->OnAnswerWritten(ec, close);
                      });
  });
}

void Session::OnAnswerWritten(beast::error_code ec, bool close) {
  if (state_.Now() == State::Closed) return;
  if (ec) return CloseNow();
  if (close) {
    transport_.EndSending();
    return CloseNow();
  }
  ReadNextRequest();
}

// With bytes of the next request already buffered its deadline starts now; on an idle
// kept-alive connection it starts with the first byte.
void Session::ReadNextRequest() {
  if (stopping_) return CloseNow();
  if (buffer_.size() == 0 && buffer_.capacity() > kBufferKeep) buffer_.shrink_to_fit();
  parser_.emplace(server_.limits_);
  if (buffer_.size() == 0) return WaitIdle();
  if (Enter(Event::Pipelined)) ReadHeader();
}

void Session::WaitIdle() {
  if (!Enter(Event::KeptAlive)) return;
  transport_.Visit([&](auto& stream) {
    stream.async_read_some(buffer_.prepare(kIdleReadSize),
                           [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                             if (ec)
                               return self->CloseNow();  // the client went away, or we closed it
                             self->buffer_.commit(n);
                             if (self->Enter(Event::FirstByte)) self->ReadHeader();
                           });
  });
}

// Answers a request the server refuses before routing, then closes lingeringly so a client
// still sending sees the answer and not a reset. The hooks see the fields that arrived.
void Session::Refuse(const Refusal& refusal) {
  if (!Enter(Event::Refused)) return;
  auto res = std::make_shared<http::response<http::string_body>>(
      ToHttpRefusal(refusal, RunRefusalHooks(server_.hooks_, parser_->Fields, refusal.Status)));
  // Nothing more is read as a request: the head's memory goes back at once.
  buffer_.clear();
  GiveBackReadBuffer();
  ReportHeadBytes(0);
  transport_.Visit([&](auto& stream) {
    http::async_write(stream, *res,
                      [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
                        self->OnRefusalWritten(ec);
                      });
  });
}

void Session::OnRefusalWritten(beast::error_code ec) {
  if (state_.Now() == State::Closed) return;
  if (ec) return CloseNow();
  transport_.EndSending();
  if (!Enter(Event::RefusalWritten)) return;
  buffer_.clear();
  Drain();
}

// Reads and drops whatever the client sends until it closes (or the connection is closed
// here), then closes.
void Session::Drain() {
  transport_.Visit([&](auto& stream) {
    stream.async_read_some(asio::buffer(scratch_),
                           [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             if (ec) return self->CloseNow();
                             self->Drain();
                           });
  });
}

// ---- Shutdown and closing ----

void Session::OnShutdown() {
  stopping_ = true;
  switch (state_.Now()) {
    case State::Streaming:
      return CloseStream();
    case State::WritingStream:
      // A piece the socket took at once has its completion queued already: it runs first and
      // ends the stream with its last chunk. One that waits on the client is not waited for.
      return asio::post(Executor(), [self = shared_from_this()] { self->CloseStream(); });
    case State::WritingStreamHead:
    case State::Idle:
      return CloseNow();
    case State::ReadingHead:
    case State::ReadingBody:
      // A request not yet whole is not waited for: a slow client must not hold the way out.
      return CloseNow();
    default:
      return;  // the request in progress is answered, with "Connection: close"
  }
}

void Session::CloseNow() {
  if (state_.Now() != State::Closed) state_.Fire(Event::Close);
  deadline_.Stop();
  beast::error_code ignored;
  socket_.close(ignored);
  ReportHeadBytes(0);
  EndStream();
  // A request still unanswered is cancelled; whatever its handler answers meanwhile is dropped.
  if (auto cancel = std::exchange(cancel_, std::nullopt)) cancel->request_stop();
}

}  // namespace kcd::web
