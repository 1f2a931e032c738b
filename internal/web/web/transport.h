// The bytes of one connection: a plain TCP socket, or TLS over one. Private to this folder.
// Threads: every call on the connection's loop.
//
// Reads and writes go through Visit, which hands the stream (the socket, or the TLS stream over
// it) to a generic step; everything else (waits, cancel, shutdown, close, addresses) is done on
// the TCP socket itself, whichever the stream. A TLS connection's TLS stream is made only when
// StartTls is called, once the client's first record has come: until then the connection holds
// no TLS state at all, so clients that never finish a handshake cost what a plain connection
// costs.
#pragma once

#include <boost/asio/ssl.hpp>
#include <optional>
#include <string>

#include "web/web/event_loop.h"

namespace kcd::web {

using TlsStream = asio::ssl::stream<Socket&>;

class Transport {
 public:
  // A TLS connection when tls is given (see StartTls).
  Transport(Socket socket, asio::ssl::context* tls) : socket_(std::move(socket)), context_(tls) {}
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // The TCP socket under the stream.
  Socket& Lowest() { return socket_; }
  bool Tls() const { return context_ != nullptr; }
  // Makes the TLS stream over the socket (the handshake is still to be made). Once.
  TlsStream& StartTls() { return tls_.emplace(socket_, *context_); }
  TlsStream* TlsLayer() { return tls_ ? &*tls_ : nullptr; }

  // f(stream) with the TLS stream once it is made, else the socket.
  template <class F>
  decltype(auto) Visit(F&& f) {
    if (tls_) return f(*tls_);
    return f(socket_);
  }

  // What can be read now without waiting, into buffers: the bytes read, or the error
  // (would_block when nothing has come; the TLS stream keeps what it took of a record). The
  // socket is left in non-blocking mode for synchronous calls; asynchronous ones do not mind.
  template <class Buffers>
  std::size_t ReadAvailable(const Buffers& buffers, boost::system::error_code& ec) {
    socket_.non_blocking(true, ec);
    if (ec) return 0;
    return Visit([&](auto& s) { return s.read_some(buffers, ec); });
  }
  // As much of bytes as goes out at once, without waiting; the rest is dropped.
  void WriteAvailable(std::string_view bytes, boost::system::error_code& ec) {
    socket_.non_blocking(true, ec);
    if (!ec) Visit([&](auto& s) { s.write_some(asio::buffer(bytes.data(), bytes.size()), ec); });
  }
  // Ends the sending side: on TLS a close_notify first, when it goes out at once (the peer's
  // is not waited for), then the TCP half-close.
  void EndSending() {
    boost::system::error_code ignored;
    if (tls_) {
      socket_.non_blocking(true, ignored);
      if (!ignored) tls_->shutdown(ignored);
    }
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
  }

 private:
  Socket socket_;
  asio::ssl::context* const context_;
  std::optional<TlsStream> tls_;
};

}  // namespace kcd::web
