// The HTTP/1.1 server under WebServer. The HTTP library stays inside this folder's .cpp files.
// Threads: Listen and Shutdown are called by one owning thread; the server runs its own I/O
// threads and a small pool for offloaded handlers, all joined by Shutdown or the destructor.
// The refusal hooks it is given run on its I/O threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/os.h"
#include "web/router/router.h"

namespace kcd::web {

// What one client may make the server hold, and for how long.
struct ServerLimits {
  std::size_t HeaderBytes = std::size_t{1} << 20;  // the whole header block; more gets 431
  std::size_t BodyBytes = std::size_t{1} << 20;    // declared or sent, chunk lines included; 413
  // From the connection's start (first request) or the request's first byte (later ones) to
  // the end of the header, and from there to the end of the body; then 408 and close.
  std::chrono::milliseconds RequestTimeout{10'000};
  // A kept-alive connection with no request in progress is closed after this.
  std::chrono::milliseconds IdleTimeout{60'000};
  // An answer the client does not take within this ends its connection. For a streamed answer
  // this bounds each piece; a stream with nothing to send is not timed at all.
  std::chrono::milliseconds WriteTimeout{10'000};
  // Bytes a streamed answer may have waiting for its client (not yet taken by the socket).
  // Past this the client is taken for one that stopped reading and its connection is dropped
  // (so is a stream that sends more than this in one piece).
  std::size_t StreamBacklogBytes = kDefaultStreamBacklogBytes;
  // Connections held at once; lowered to the open-file limit less kReservedDescriptors. At the
  // cap the oldest connection that is idle between requests, still reading a request's head or
  // lingering after a refusal is closed to make room for a new one; one with work in progress
  // (a handler, a wait, an answer being written, a stream) never is. With none to close the new
  // connection is closed.
  int MaxConnections = 1024;
  // Connections one client (an IPv4 address, an IPv6 /64) may hold open at once, on the plain
  // and the TLS port together. A new one past it is closed at once, before anything is read,
  // and makes no room at the cap: one host cannot take the places of the others.
  int ConnectionsPerClient = 64;
  // The memory all connections together may hold for request heads not yet whole. Past it the
  // connection holding the largest is answered 431 and closed.
  std::size_t UnfinishedHeadBytes = std::size_t{64} << 20;
  static constexpr int kReservedDescriptors = 64;
  static constexpr std::size_t kDefaultStreamBacklogBytes = 64 * 1024;
};

// What the server does with the answers it gives without running a route: the refusals before
// routing (400, 408, 413, 431; the connection closes after them) and the 503 of a route that
// finds too many requests waiting for the offload pool. Each runs on the connection's I/O
// thread and must not wait; either may be left empty.
struct RefusalHooks {
  // Headers to add to such an answer, from the request's header fields that arrived: all of
  // them, or those before the point where its head broke off (none when it broke off before
  // the first). Its status line and body stay the server's.
  std::function<std::vector<router::HeaderField>(const router::HeaderFields& request)> Headers;
  // Counts one such answer as it is sent, by its status.
  std::function<void(int status)> Count;
  // A TLS handshake that did not complete: the client's garbage, its refusal of the
  // certificate, its leaving, or the first request's bound passing. Told with the reason; the
  // connection is closed. Handshakes cut short by the server itself (stopping, making room)
  // are not told.
  std::function<void(const std::string& remote, const std::string& reason)> HandshakeFailed;
  // A new connection closed at once because its client (as ClientPlaceOf names it) held
  // ConnectionsPerClient open already.
  std::function<void(const std::string& client)> ClientFull;
};

// A second port that speaks TLS (1.2 and 1.3 only) with this certificate and key, in PEM.
// Its connections are served like those of the plain port and share its cap and budgets.
struct TlsListen {
  int64_t Port = 0;
  std::string CertificatePem;
  std::string KeyPem;
  // A socket already listening (BindListeningSocket) to serve instead of binding Port; the
  // server takes a duplicate of it and leaves this one to its owner. -1: none.
  int ListeningFd = -1;
};

// Binds and listens on host and port as Listen would (port 0: one the system picks), before a
// server exists, so the port is known early; the socket (close-on-exec) and its port, or the
// listener's message.
struct ListeningSocket {
  common::UniqueFd Fd;
  uint16_t Port = 0;
};
[[nodiscard]] common::Result<ListeningSocket> BindListeningSocket(const std::string& host,
                                                                  int64_t port);

// Serves a router on two I/O threads, each with an event loop of its own that keeps the
// connections it was given; an idle or slow connection holds no thread.
// Routes marked Dispatch::Offload run on a pool of two threads (at most 64 queued or running,
// past that 503); Dispatch::Async routes answer from wherever their work ends.
// A streamed answer (Response::SetStream) goes out chunked on HTTP/1.1 and until the close on
// HTTP/1.0, with "Connection: close" either way. While it streams the connection keeps reading
// (and discarding) so a client that leaves is noticed at once; it ends when the client closes,
// fails to take a piece within WriteTimeout, lets more than StreamBacklogBytes wait, or the
// server shuts down.
// Listen and Shutdown are called from one thread (the Serve thread), once each, in that order.
class HttpServer {
 public:
  // router must outlive the server and is not changed while it serves.
  explicit HttpServer(const router::Router& router, ServerLimits limits = {},
                      RefusalHooks hooks = {});
  // Stops what still runs and joins every thread, the offload pool included: a handler still
  // running there is waited for.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens on host and port ("0.0.0.0" and 12345; an empty host means every local address,
  // port 0 one the system picks) and starts serving. On failure the listener's message (a port
  // outside 0-65535 is one), and nothing runs.
  // With tls, also listens on its port on the same host; a certificate or key the TLS library
  // refuses, or a port that cannot be had, fails the whole Listen.
  [[nodiscard]] common::Status Listen(const std::string& host, int64_t port,
                                      const std::optional<TlsListen>& tls = std::nullopt);

  // The bound port, 0 before Listen succeeded; the TLS port, 0 without one.
  uint16_t Port() const;
  uint16_t TlsPort() const;

  // Connections open now (for tests and figures).
  int OpenConnections() const;

  // Stops accepting, closes at once the idle and streaming connections and those that sent
  // only part of a request (a stream on HTTP/1.1 gets its last chunk first when nothing else is
  // being written), and lets requests in progress finish (their answers carry "Connection:
  // close"). When that takes longer than deadline, the
  // remaining connections are dropped and an error is returned. The I/O threads are joined
  // before it returns. Without a successful Listen there is nothing to stop.
  [[nodiscard]] common::Status Shutdown(std::chrono::steady_clock::duration deadline);

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The longest Host header value served; a longer one is refused with 400.
constexpr std::size_t kMaxHostBytes = 255;

// Whether a Host header value is a host name (letters, digits, '-', '_', '.'), an IPv4 address
// or a bracketed IPv6 address, with an optional port of 0 to 65535, in at most kMaxHostBytes:
// what a page may repeat without growing with the client's bytes.
bool ValidHostValue(std::string_view host);

}  // namespace kcd::web
