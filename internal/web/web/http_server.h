// The HTTP/1.1 server under WebServer. The HTTP library stays inside http_server.cpp.
// Threads: Listen and Shutdown are called by one owning thread; the server runs its own I/O
// threads and a thread per drawer request, all joined by Shutdown or the destructor.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "web/router/router.h"

namespace kcd::web {

// Serves a router on two I/O threads; an idle or slow connection holds no thread.
// Routes marked Dispatch::Offload run on a thread of their own per request, so a drawer that
// does not answer stalls only its own connection.
// Listen and Shutdown are called from one thread (the Serve thread), once each, in that order.
class HttpServer {
 public:
  // router must outlive the server and is not changed while it serves.
  explicit HttpServer(const router::Router& router);
  // Stops what still runs and joins every thread, request threads included: a request still
  // waiting on a drawer is waited for here.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens on the address host + port ("0.0.0.0" + ":12345"; an empty host means every
  // local address) and starts serving. On failure the listener's message, and nothing runs.
  [[nodiscard]] common::Status Listen(const std::string& host, const std::string& port);

  // The bound port, 0 before Listen succeeded.
  uint16_t Port() const;

  // Stops accepting, closes idle connections at once and lets requests in progress finish
  // (their answers carry "Connection: close"). When that takes longer than deadline, the
  // remaining connections are dropped and an error is returned. The I/O threads are joined
  // before it returns. Without a successful Listen there is nothing to stop.
  [[nodiscard]] common::Status Shutdown(std::chrono::steady_clock::duration deadline);

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Whether a Host header value holds only letters, digits and !$%&'()*+,-.:;=[]_~.
bool ValidHostValue(std::string_view host);

}  // namespace kcd::web
