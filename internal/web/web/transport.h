// The bytes of one connection: a plain TCP socket, or TLS over one. Private to this folder.
// Threads: every call on the connection's loop.
//
// Reads and writes go through Visit, which hands the stream (the socket, or the TLS stream over
// it) to a generic step; everything else (waits, cancel, shutdown, close, addresses) is done on
// the TCP socket itself, whichever the stream.
#pragma once

#include <boost/asio/ssl.hpp>
#include <string>
#include <variant>

#include "web/web/event_loop.h"

namespace kcd::web {

using TlsStream = asio::ssl::stream<Socket>;

class Transport {
 public:
  // TLS over the socket when tls is given (the handshake is still to be made).
  Transport(Socket socket, asio::ssl::context* tls) {
    if (tls)
      stream_.emplace<TlsStream>(std::move(socket), *tls);
    else
      stream_.emplace<Socket>(std::move(socket));
  }
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // The TCP socket under the stream.
  Socket& Lowest() {
    if (auto* tls = std::get_if<TlsStream>(&stream_)) return tls->next_layer();
    return std::get<Socket>(stream_);
  }
  bool Tls() const { return std::holds_alternative<TlsStream>(stream_); }
  TlsStream* TlsLayer() { return std::get_if<TlsStream>(&stream_); }

  // f(stream) with the socket or the TLS stream.
  template <class F>
  decltype(auto) Visit(F&& f) {
    if (auto* tls = std::get_if<TlsStream>(&stream_)) return f(*tls);
    return f(std::get<Socket>(stream_));
  }

  // What can be read now without waiting, into buffers: the bytes read, or the error
  // (would_block when nothing has come; the TLS stream keeps what it took of a record). The
  // socket is left in non-blocking mode for synchronous calls; asynchronous ones do not mind.
  template <class Buffers>
  std::size_t ReadAvailable(const Buffers& buffers, boost::system::error_code& ec) {
    Lowest().non_blocking(true, ec);
    if (ec) return 0;
    return Visit([&](auto& s) { return s.read_some(buffers, ec); });
  }
  // As much of bytes as goes out at once, without waiting; the rest is dropped.
  void WriteAvailable(std::string_view bytes, boost::system::error_code& ec) {
    Lowest().non_blocking(true, ec);
    if (!ec) Visit([&](auto& s) { s.write_some(asio::buffer(bytes.data(), bytes.size()), ec); });
  }
  // Ends the sending side: on TLS a close_notify first, when it goes out at once (the peer's
  // is not waited for), then the TCP half-close.
  void EndSending() {
    boost::system::error_code ignored;
    if (auto* tls = TlsLayer()) {
      Lowest().non_blocking(true, ignored);
      if (!ignored) tls->shutdown(ignored);
    }
    Lowest().shutdown(tcp::socket::shutdown_send, ignored);
  }

 private:
  std::variant<std::monostate, Socket, TlsStream> stream_;
};

}  // namespace kcd::web
