// The one translation unit that uses Boost.Beast and Asio.
#include "web/web/http_server.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <list>
#include <thread>
#include <vector>

#include "common/mutex.h"
#include "common/stdlog.h"
#include "common/text.h"
#include "web/web/listen_address.h"
#include "web/web/request_reading.h"

namespace kcd::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
// Each I/O thread runs an event loop of its own; a connection stays on the loop it was given,
// so its steps never run at once and need no strand.
using LoopExecutor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, LoopExecutor>;
using Timer =
    asio::basic_waitable_timer<std::chrono::steady_clock,
                               asio::wait_traits<std::chrono::steady_clock>, LoopExecutor>;
using Acceptor = asio::basic_socket_acceptor<tcp, LoopExecutor>;

namespace {

constexpr int kIoThreads = 2;
constexpr int kOffloadThreads = 2;
constexpr int kMaxOffloaded = 64;
constexpr auto kLingerTime = std::chrono::milliseconds(500);
// A buffer grown past this by one large request is shrunk again before the next.
constexpr std::size_t kBufferKeep = 64 * 1024;
constexpr std::size_t kIdleReadSize = 4096;
constexpr auto kAcceptRetryFirst = std::chrono::milliseconds(5);
constexpr auto kAcceptRetryMax = std::chrono::seconds(1);
constexpr auto kAcceptLogEvery = std::chrono::seconds(1);

}  // namespace

bool ValidHostValue(std::string_view host) {
  for (unsigned char c : host) {
    if (common::IsAsciiAlnum(c)) continue;
    if (std::string_view("!$%&'()*+,-.:;=[]_~").find(static_cast<char>(c)) !=
        std::string_view::npos)
      continue;
    return false;
  }
  return true;
}

class Session;
using SessionList = std::list<std::weak_ptr<Session>>;

class HttpServer::Impl {
 public:
  Impl(const router::Router& router, ServerLimits limits) : router_(router), limits_(limits) {}
  ~Impl();

  common::Status Listen(const std::string& host, int64_t port);
  common::Status Shutdown(std::chrono::steady_clock::duration deadline);

  // Runs fn on the server's small pool of threads. False, and fn not run, when kMaxOffloaded
  // already wait or the pool could not be started.
  bool Offload(std::function<void()> fn);
  // Called by each session on creation (its place in the list, and whether the server is
  // stopping) and on destruction.
  std::pair<SessionList::iterator, bool> Register(const std::shared_ptr<Session>& session);
  void Unregister(SessionList::iterator slot);
  int OpenConnections();

  const router::Router& router_;
  const ServerLimits limits_;
  std::atomic<uint16_t> port_{0};

 private:
  struct Loop {
    asio::io_context Context{1};  // one thread each
    std::optional<asio::executor_work_guard<LoopExecutor>> Work;
  };
  static std::vector<std::unique_ptr<Loop>> MakeLoops();

  // Opens, binds and listens on the first of address's endpoints that takes it.
  common::Status Bind(const ListenAddress& address);
  void DoAccept();
  void OnAcceptFailed(const beast::error_code& ec);
  void RunIo(asio::io_context& context);

  // Declared before the loops: sessions destroyed with them still report here.
  common::Mutex mu_;
  common::CondVar changed_{mu_};
  SessionList sessions_ GUARDED_BY(mu_);  // oldest first
  int liveSessions_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  int maxConnections_ = 0;  // set by Listen before the first accept

  // Offloaded handlers: started by Listen, joined by the destructor.
  std::optional<asio::thread_pool> offloadPool_;
  std::atomic<int> offloaded_{0};  // queued or running

  const std::vector<std::unique_ptr<Loop>> loops_ = MakeLoops();
  // Accepting runs on the first loop; new connections go to the loops in turn.
  Acceptor acceptor_{loops_.front()->Context.get_executor()};
  Timer acceptRetry_{loops_.front()->Context.get_executor()};
  // First loop only: the back-off after failed accepts and when it was last reported, and
  // the loop the next connection goes to.
  std::chrono::steady_clock::duration acceptDelay_ = kAcceptRetryFirst;
  std::optional<std::chrono::steady_clock::time_point> lastAcceptReport_;
  std::size_t nextLoop_ = 0;
  std::vector<std::thread> ioThreads_;
  bool listening_ = false;  // Serve thread only
};

// The sink of one connection's streamed answer. Send runs on any thread and posts the bytes to
// the connection's loop; it counts the bytes not yet taken by the socket and, past the backlog
// limit, has the connection dropped. It holds the session weakly: a stream body that keeps its
// sink keeps no connection. Once the connection ends (End, on its loop, or the server's
// destructor when the loops are stopped) nothing more is posted, so a sink kept past the
// server is safe.
class ConnectionSink final : public router::StreamSink {
 public:
  ConnectionSink(std::weak_ptr<Session> session, LoopExecutor executor, std::size_t backlog)
      : session_(std::move(session)), executor_(std::move(executor)), backlog_(backlog) {}

  bool Send(std::string bytes) override;

  // On the connection's loop: the socket took bytes that were counted.
  void Taken(std::size_t n) {
    common::MutexLock lock(mu_);
    queued_ -= std::min(queued_, n);
  }
  // The connection ended; Send takes nothing from now on.
  void End() {
    common::MutexLock lock(mu_);
    ended_ = true;
  }

 private:
  const std::weak_ptr<Session> session_;
  const LoopExecutor executor_;
  const std::size_t backlog_;
  // Held while posting, so End (before the loop goes) and a post never overlap.
  common::Mutex mu_;
  bool ended_ GUARDED_BY(mu_) = false;
  std::size_t queued_ GUARDED_BY(mu_) = 0;  // sent, not yet taken by the socket
};

// One connection: read a request, route it, answer, and read the next while keep-alive holds.
// Every step runs on the connection's loop. One deadline bounds whatever the connection waits
// for: the request (header, then body), the next request while idle, or the client taking an
// answer; while a handler runs nothing is timed here. Moving the deadline later costs nothing:
// the timer keeps its earlier expiry and, when it fires early, waits again for the rest.
// A streamed answer ends the request cycle: after its head the connection only writes what the
// stream sends (each piece under the write deadline, nothing timed in between) and reads to
// notice the client leaving, until it closes; its body's Stop runs when it closes.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Socket socket, HttpServer::Impl& server)
      : socket_(std::move(socket)),
        server_(server),
        buffer_(server.limits_.HeaderBytes + kBufferSlack),
        timer_(socket_.get_executor()) {
    beast::error_code ec;
    auto ep = socket_.remote_endpoint(ec);
    if (!ec) {
      auto addr = ep.address();
      if (addr.is_v6() && addr.to_v6().is_v4_mapped())
        addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
      remote_ = addr.is_v6() ? "[" + addr.to_string() + "]:" + std::to_string(ep.port())
                             : addr.to_string() + ":" + std::to_string(ep.port());
    }
  }
  ~Session() {
    EndStream();
    if (registered_) server_.Unregister(slot_);
  }

  void Start(SessionList::iterator slot, bool stopping) {
    slot_ = slot;
    registered_ = true;
    asio::dispatch(socket_.get_executor(), [self = shared_from_this(), stopping] {
      if (stopping) self->shuttingDown_ = true;
      self->DoRead();
    });
  }

  // On the connection's loop: an idle or streaming connection closes now, a busy one after its
  // answer.
  void OnShutdown() {
    shuttingDown_ = true;
    if (streaming_) {
      // A piece the socket took at once has its completion queued already: it runs first and
      // ends the stream with its last chunk. One that waits on the client is not waited for.
      if (streamWriting_)
        return asio::post(Executor(),
                          [self = shared_from_this()] { self->CloseStreamOnShutdown(); });
      return CloseStreamOnShutdown();
    }
    bool nothingReceived =
        phase_ == Phase::Header && parser_ && !parser_->got_some() && buffer_.size() == 0;
    if (phase_ == Phase::Idle || nothingReceived) CloseNow();
  }

  void ForceClose() { CloseNow(); }

  // Once the loops have stopped: a stream still open is ended here, before the loop its sink
  // posts to is destroyed.
  void EndStreamAfterLoops() { EndStream(); }

  // On the connection's loop: bytes a stream sent, and a stream whose client let too much wait.
  void OnStreamBytes(std::string bytes) {
    if (closed_ || !streaming_ || shuttingDown_) return;
    AppendStreamPiece(outgoing_, bytes, chunked_);
    outgoingCounted_ += bytes.size();
    if (!streamWriting_) WriteStreamPiece();
  }
  void OnStreamBacklogFull() {
    if (!closed_)
      common::LogStd("http: dropped a stream to " + remote_ + ": the client is not reading");
    CloseNow();
  }

  // Any thread: whether a handler of this connection runs now (such a connection is never
  // closed to make room), and whether it was already picked to make room.
  bool RunningHandler() const { return runningHandler_.load(std::memory_order_relaxed); }
  bool TakeForEviction() { return !evicted_.exchange(true); }

  LoopExecutor Executor() { return socket_.get_executor(); }

 private:
  using Clock = std::chrono::steady_clock;
  enum class Phase { Idle, Header, Body, Handler, Writing, Streaming, Closing };

  // Sets the deadline for the phase; a later Arm or Disarm replaces it.
  void Arm(Phase phase, std::chrono::milliseconds bound) {
    phase_ = phase;
    deadline_ = Clock::now() + bound;
    if (closed_) return;
    if (!timerWaiting_ || deadline_ < timer_.expiry()) StartTimer();
  }
  void Disarm(Phase phase) {
    phase_ = phase;
    deadline_ = Clock::time_point::max();
  }

  // Waits for the deadline; a wait already pending is cancelled and its handler ignored.
  void StartTimer() {
    timerWaiting_ = true;
    timer_.expires_at(deadline_);
    timer_.async_wait(
        [self = shared_from_this(), generation = ++timerGeneration_](beast::error_code ec) {
          if (generation != self->timerGeneration_) return;
          self->timerWaiting_ = false;
          if (ec || self->closed_) return;
          if (Clock::now() >= self->deadline_) return self->OnTimeout();
          if (self->deadline_ != Clock::time_point::max()) self->StartTimer();
        });
  }

  void OnTimeout() {
    switch (phase_) {
      case Phase::Header:
      case Phase::Body: {
        // The pending read ends with operation_aborted; OnRead then answers 408.
        timedOut_ = true;
        beast::error_code ignored;
        socket_.cancel(ignored);
        return;
      }
      case Phase::Idle:
      case Phase::Writing:
      case Phase::Closing:
        return CloseNow();
      case Phase::Handler:
      case Phase::Streaming:
        return;
    }
  }

  // The next request: on a fresh connection, or with bytes already buffered, the request timer
  // starts now; on an idle kept-alive connection it starts with the first byte.
  void DoRead() {
    if (shuttingDown_) return CloseNow();
    if (buffer_.size() == 0 && buffer_.capacity() > kBufferKeep) buffer_.shrink_to_fit();
    parser_.emplace(server_.limits_);
    if (!firstRequest_ && buffer_.size() == 0) return DoWaitIdle();
    firstRequest_ = false;
    DoReadHeader();
  }

  void DoWaitIdle() {
    Arm(Phase::Idle, server_.limits_.IdleTimeout);
    socket_.async_read_some(buffer_.prepare(kIdleReadSize),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              if (ec)
                                return self->CloseNow();  // the client went away, or we closed it
                              self->buffer_.commit(n);
                              self->DoReadHeader();
                            });
  }

  void DoReadHeader() {
    Arm(Phase::Header, server_.limits_.RequestTimeout);
    http::async_read_header(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnReadHeader(ec); });
  }

  void OnReadHeader(beast::error_code ec) {
    if (ec) return OnReadFailed(ec);
    if (parser_->is_done()) return OnRequest();
    Arm(Phase::Body, server_.limits_.RequestTimeout);
    http::async_read(socket_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec) return self->OnReadFailed(ec);
                       self->OnRequest();
                     });
  }

  void OnReadFailed(beast::error_code ec) {
    bool inBody = phase_ == Phase::Body;
    Disarm(Phase::Closing);
    if (auto refusal = RefusalForReadError(ec, timedOut_, inBody)) return Refuse(*refusal);
    return CloseNow();  // the client went away, or we closed it
  }

  void OnRequest() {
    Disarm(Phase::Handler);
    HandleRequest();
  }

  void HandleRequest() {
    RequestParser& p = *parser_;
    auto prepared = ToRouterRequest(p, remote_);
    if (auto* refusal = std::get_if<Refusal>(&prepared)) return Refuse(*refusal);
    router::Request req = std::move(std::get<router::Request>(prepared));
    head_ = req.Method == "HEAD";
    version_ = p.Version;
    keepAlive_ = p.keep_alive();

    router::Route route = server_.router_.Match(req);
    if (auto* answered = std::get_if<router::AnsweredRoute>(&route))
      return WriteResponse(std::move(answered->Answer));
    if (auto* inlined = std::get_if<router::InlineRoute>(&route)) {
      router::Response w;
      try {
        inlined->Handler(w, req);
      } catch (const std::exception& e) {
        return HandlerFailed(req.RemoteAddr, e.what());
      } catch (...) {
        return HandlerFailed(req.RemoteAddr, "unknown failure");
      }
      return WriteResponse(std::move(w));
    }
    runningHandler_ = true;
    // The answer of an offloaded or asynchronous handler comes back from another thread; it is
    // written on this connection's loop.
    // A handler that answers at once (from this loop's thread) is written without a hop.
    auto reply = [self = shared_from_this(), remote = req.RemoteAddr](
                     std::optional<router::Response> w, std::optional<std::string> failure) {
      asio::dispatch(self->Executor(),
                     [self, w = std::move(w), failure = std::move(failure), remote]() mutable {
                       self->runningHandler_ = false;
                       if (failure) return self->HandlerFailed(remote, *failure);
                       self->WriteResponse(std::move(*w));
                     });
    };
    if (auto* async = std::get_if<router::AsyncRoute>(&route)) {
      try {
        async->Handler(req, [reply](router::Response w) { reply(std::move(w), std::nullopt); });
      } catch (const std::exception& e) {
        reply(std::nullopt, e.what());
      } catch (...) {
        reply(std::nullopt, "unknown failure");
      }
      return;
    }
    bool queued = server_.Offload(
        [reply, req, handler = std::move(std::get<router::OffloadRoute>(route).Handler)] {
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
    if (!queued) {
      runningHandler_ = false;
      router::Response w;
      w.SetHeader("Content-Type", "application/json");
      w.SetHeader("Retry-After", "1");
      w.WriteHeader(503);
      w.Write(R"({"error": "too many requests waiting", "message": "Service Unavailable"})");
      WriteResponse(std::move(w));
    }
  }

  void HandlerFailed(const std::string& remote, const std::string& what) {
    common::LogStd("http: request handler failed for " + remote + ": " + what);
    CloseNow();
  }

  void WriteResponse(router::Response w) {
    if (w.Stream()) return WriteStreamHead(std::move(w));
    auto res = std::make_shared<http::response<http::string_body>>(
        ToHttpResponse(std::move(w), version_, keepAlive_ && !shuttingDown_));
    bool close = !res->keep_alive();
    Arm(Phase::Writing, server_.limits_.WriteTimeout);
    if (head_) {
      // Same status and headers, Content-Length of the GET body, no body.
      auto headRes = std::make_shared<http::response<http::empty_body>>(std::move(res->base()));
      http::async_write(socket_, *headRes,
                        [self = shared_from_this(), headRes, close](
                            beast::error_code ec, std::size_t) { self->OnWrite(ec, close); });
      return;
    }
    http::async_write(socket_, *res,
                      [self = shared_from_this(), res, close](beast::error_code ec, std::size_t) {
                        self->OnWrite(ec, close);
                      });
  }

  void OnWrite(beast::error_code ec, bool close) {
    Disarm(Phase::Closing);
    if (ec) return CloseNow();
    if (close) {
      beast::error_code ignored;
      socket_.shutdown(tcp::socket::shutdown_send, ignored);
      return CloseNow();
    }
    DoRead();
  }

  // The head of a streamed answer; then the stream starts (HEAD: the connection closes).
  void WriteStreamHead(router::Response w) {
    streaming_ = true;
    stream_ = w.Stream();
    chunked_ = version_ >= 11;
    struct Head {
      explicit Head(http::response<http::empty_body> m) : Message(std::move(m)) {}
      http::response<http::empty_body> Message;
      http::response_serializer<http::empty_body> Serializer{Message};
    };
    auto head = std::make_shared<Head>(ToHttpStreamHead(w, version_));
    Arm(Phase::Writing, server_.limits_.WriteTimeout);
    http::async_write_header(socket_, head->Serializer,
                             [self = shared_from_this(), head](beast::error_code ec, std::size_t) {
                               self->OnStreamHeadWritten(ec);
                             });
  }

  void OnStreamHeadWritten(beast::error_code ec) {
    if (ec || closed_) return CloseNow();
    if (head_ || shuttingDown_) return OnWrite(ec, true);
    Disarm(Phase::Streaming);
    // Bytes the client sent after its request are of no use now.
    buffer_.clear();
    Drain();  // notices the client leaving
    sink_ = std::make_shared<ConnectionSink>(weak_from_this(), Executor(),
                                             server_.limits_.StreamBacklogBytes);
    try {
      stream_->Start(sink_);
    } catch (const std::exception& e) {
      return StreamFailed(e.what());
    } catch (...) {
      return StreamFailed("unknown failure");
    }
  }

  void StreamFailed(const std::string& what) {
    common::LogStd("http: stream to " + remote_ + " failed to start: " + what);
    CloseNow();
  }

  // Writes everything sent so far in one go; what is sent meanwhile waits for the next.
  void WriteStreamPiece() {
    streamWriting_ = true;
    writing_ = std::move(outgoing_);
    outgoing_.clear();
    writingCounted_ = std::exchange(outgoingCounted_, 0);
    Arm(Phase::Writing, server_.limits_.WriteTimeout);
    asio::async_write(socket_, asio::buffer(writing_),
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        self->OnStreamPieceWritten(ec);
                      });
  }

  void OnStreamPieceWritten(beast::error_code ec) {
    streamWriting_ = false;
    if (ec || closed_) return CloseNow();
    if (sink_) sink_->Taken(writingCounted_);
    writing_.clear();
    if (shuttingDown_) return CloseStreamOnShutdown();
    if (!outgoing_.empty()) return WriteStreamPiece();
    Disarm(Phase::Streaming);
  }

  // The last chunk, when it can go out at once and nothing else is being written; then close.
  // Bytes sent meanwhile and not yet written are dropped.
  void CloseStreamOnShutdown() {
    if (!closed_ && sink_ && chunked_ && !streamWriting_) {
      beast::error_code ignored;
      socket_.non_blocking(true, ignored);
      if (!ignored) socket_.write_some(asio::buffer(kLastChunk), ignored);
      socket_.shutdown(tcp::socket::shutdown_send, ignored);
    }
    CloseNow();
  }

  // The stream's Stop, once, when its connection ends; its sink takes nothing from then on.
  void EndStream() {
    if (!stream_) return;
    if (sink_) sink_->End();
    auto stream = std::move(stream_);
    stream_.reset();
    try {
      stream->Stop();
    } catch (const std::exception& e) {
      common::LogStd("http: stream to " + remote_ + " failed to stop: " + e.what());
    } catch (...) {
      common::LogStd("http: stream to " + remote_ + " failed to stop");
    }
  }

  // Answers a request the server refuses before routing, then closes lingeringly so a client
  // still sending sees the answer and not a reset.
  void Refuse(const Refusal& refusal) {
    auto res = std::make_shared<http::response<http::string_body>>(ToHttpRefusal(refusal));
    Arm(Phase::Writing, server_.limits_.WriteTimeout);
    http::async_write(
        socket_, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
          self->Disarm(Phase::Closing);
          if (ec) return self->CloseNow();
          beast::error_code ignored;
          self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
          self->Arm(Phase::Closing,
                    std::chrono::duration_cast<std::chrono::milliseconds>(kLingerTime));
          self->buffer_.clear();
          self->Drain();
        });
  }

  // Reads and drops whatever the client sends until it closes (or the connection is closed
  // here), then closes.
  void Drain() {
    socket_.async_read_some(asio::buffer(scratch_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->CloseNow();
                              self->Drain();
                            });
  }

  void CloseNow() {
    beast::error_code ignored;
    closed_ = true;
    ++timerGeneration_;
    timerWaiting_ = false;
    timer_.cancel();
    socket_.close(ignored);
    EndStream();
  }

  Socket socket_;
  HttpServer::Impl& server_;
  SessionList::iterator slot_;
  bool registered_ = false;
  std::string remote_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  Timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  uint64_t timerGeneration_ = 0;  // of the wait that counts
  bool timerWaiting_ = false;
  bool closed_ = false;
  Phase phase_ = Phase::Header;
  std::array<char, 4096> scratch_{};
  std::atomic<bool> runningHandler_{false};
  std::atomic<bool> evicted_{false};
  bool firstRequest_ = true;
  bool timedOut_ = false;
  bool shuttingDown_ = false;
  bool head_ = false;
  bool keepAlive_ = true;
  int version_ = 11;
  // A streamed answer: its body until Stop, its sink, the bytes sent and not yet being written
  // (on the wire's framing), and the bytes of the write in progress; the counts are of the
  // stream's own bytes, which the sink's backlog counts.
  bool streaming_ = false;
  bool chunked_ = false;
  bool streamWriting_ = false;
  std::shared_ptr<router::StreamBody> stream_;
  std::shared_ptr<ConnectionSink> sink_;
  std::string outgoing_;
  std::size_t outgoingCounted_ = 0;
  std::string writing_;
  std::size_t writingCounted_ = 0;
};

bool ConnectionSink::Send(std::string bytes) {
  common::MutexLock lock(mu_);
  if (ended_) return false;
  if (bytes.empty()) return true;
  if (bytes.size() > backlog_ - std::min(queued_, backlog_)) {
    ended_ = true;
    asio::post(executor_, [session = session_] {
      if (auto s = session.lock()) s->OnStreamBacklogFull();
    });
    return false;
  }
  queued_ += bytes.size();
  asio::post(executor_, [session = session_, bytes = std::move(bytes)]() mutable {
    if (auto s = session.lock()) s->OnStreamBytes(std::move(bytes));
  });
  return true;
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
    for (auto& w : sessions_)
      if (auto s = w.lock()) live.push_back(std::move(s));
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

std::pair<SessionList::iterator, bool> HttpServer::Impl::Register(
    const std::shared_ptr<Session>& session) {
  std::shared_ptr<Session> evict;
  // Sessions looked at while full. Held until the lock is released: the last reference to a
  // session that ends meanwhile may be ours, and its destructor takes the lock.
  std::vector<std::shared_ptr<Session>> seen;
  std::pair<SessionList::iterator, bool> placed;
  {
    common::MutexLock lock(mu_);
    if (liveSessions_ >= maxConnections_) {
      // Full: the oldest connection that runs no handler makes room, so a new client is served.
      for (auto& w : sessions_) {
        auto s = w.lock();
        if (!s) continue;
        seen.push_back(s);
        if (!s->RunningHandler() && s->TakeForEviction()) {
          evict = std::move(s);
          break;
        }
      }
    }
    ++liveSessions_;
    placed = {sessions_.insert(sessions_.end(), session), stopping_};
  }
  if (evict) asio::post(evict->Executor(), [evict] { evict->ForceClose(); });
  return placed;
}

void HttpServer::Impl::Unregister(SessionList::iterator slot) {
  {
    common::MutexLock lock(mu_);
    sessions_.erase(slot);
    --liveSessions_;
  }
  changed_.SignalAll();
}

int HttpServer::Impl::OpenConnections() {
  common::MutexLock lock(mu_);
  return liveSessions_;
}

common::Status HttpServer::Impl::Listen(const std::string& host, int64_t port) {
  auto address = ResolveListenAddress(host, port);
  if (!address) return address.error();
  if (common::Status bound = Bind(*address); !bound.Ok()) return bound;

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
  asio::post(acceptor_.get_executor(), [this] { DoAccept(); });
  for (auto& loop : loops_)
    ioThreads_.emplace_back([this, &context = loop->Context] { RunIo(context); });
  return {};
}

common::Status HttpServer::Impl::Bind(const ListenAddress& address) {
  std::string lastError = "no address";
  for (const auto& ep : address.Endpoints) {
    beast::error_code ec;
    acceptor_.open(ep.protocol(), ec);
    if (!ec && ep.address().is_v6() && address.AnyHost)
      acceptor_.set_option(asio::ip::v6_only(false), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) {
      port_ = acceptor_.local_endpoint(ec).port();
      return {};
    }
    lastError = "listen tcp " + address.Text + ": " + ec.message();
    beast::error_code ignored;
    acceptor_.close(ignored);
  }
  return common::Error(lastError);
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

void HttpServer::Impl::DoAccept() {
  auto& loop = loops_[nextLoop_]->Context;
  nextLoop_ = (nextLoop_ + 1) % loops_.size();
  acceptor_.async_accept(loop.get_executor(), [this](beast::error_code ec, Socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (ec) return OnAcceptFailed(ec);
    acceptDelay_ = kAcceptRetryFirst;
    socket.set_option(tcp::no_delay(true), ec);
    auto session = std::make_shared<Session>(std::move(socket), *this);
    auto [slot, stopping] = Register(session);
    session->Start(slot, stopping);
    DoAccept();
  });
}

// Out of descriptors and the like: wait, as clients may go away meanwhile; the wait doubles
// while accepting keeps failing, and the failure is reported at most once a second.
void HttpServer::Impl::OnAcceptFailed(const beast::error_code& ec) {
  auto now = std::chrono::steady_clock::now();
  if (!lastAcceptReport_ || now - *lastAcceptReport_ >= kAcceptLogEvery) {
    lastAcceptReport_ = now;
    common::LogStd("http: accepting a connection failed: " + ec.message() + "; retrying");
  }
  acceptRetry_.expires_after(acceptDelay_);
  acceptDelay_ = std::min<std::chrono::steady_clock::duration>(acceptDelay_ * 2, kAcceptRetryMax);
  acceptRetry_.async_wait([this](beast::error_code e) {
    if (!e) DoAccept();
  });
}

common::Status HttpServer::Impl::Shutdown(std::chrono::steady_clock::duration deadline) {
  if (!listening_) return {};
  const auto until = std::chrono::steady_clock::now() + deadline;
  std::vector<std::shared_ptr<Session>> live;
  {
    common::MutexLock lock(mu_);
    stopping_ = true;
    for (auto& w : sessions_)
      if (auto s = w.lock()) live.push_back(std::move(s));
  }
  asio::post(acceptor_.get_executor(), [this] {
    beast::error_code ignored;
    acceptor_.close(ignored);
    acceptRetry_.cancel();
  });
  for (auto& s : live) asio::post(s->Executor(), [s] { s->OnShutdown(); });
  live.clear();

  bool finished;
  {
    common::MutexLock lock(mu_);
    finished = changed_.WaitUntil(std::stop_token(), until, [&] {
      mu_.AssertHeld();
      return liveSessions_ == 0;
    });
    if (!finished)
      for (auto& w : sessions_)
        if (auto s = w.lock()) live.push_back(std::move(s));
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

HttpServer::HttpServer(const router::Router& router, ServerLimits limits)
    : impl_(std::make_unique<Impl>(router, limits)) {}
HttpServer::~HttpServer() = default;
common::Status HttpServer::Listen(const std::string& host, int64_t port) {
  return impl_->Listen(host, port);
}
uint16_t HttpServer::Port() const { return impl_->port_; }
int HttpServer::OpenConnections() const { return impl_->OpenConnections(); }
common::Status HttpServer::Shutdown(std::chrono::steady_clock::duration deadline) {
  return impl_->Shutdown(deadline);
}

}  // namespace kcd::web
