// Test helpers for the HTTP API: a reader that drains the activity and audit queues, a raw HTTP/1.x
// client over a real loopback socket, a client of the events stream, a streamed body that records
// its calls, and a WebServer run on a thread of its own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/audit.h"
#include "common/mutex.h"
#include "common/queue.h"
#include "common/text.h"
#include "web/router/router.h"
#include "web/web/web.h"

namespace kcd::web::testing {

using namespace std::chrono_literals;

// Takes everything out of the activity queues and the audit log's on a reader thread of its
// own, as the log and audit pumps do.
class Activity {
 public:
  Activity()
      : notifier_(std::make_shared<common::Notifier>()),
        log(std::make_shared<common::LogQueue>(common::kLogQueueCapacity, notifier_)),
        errors(std::make_shared<common::ErrorQueue>(common::kErrorQueueCapacity, notifier_)),
        audit(std::make_shared<common::AuditLog>(notifier_)),
        reader_([this](std::stop_token stop) { Collect(stop); }) {}

  ~Activity() { reader_.request_stop(); }

  std::vector<std::string> Lines() {
    common::MutexLock lock(mu_);
    return lines_;
  }
  std::vector<std::string> Errors() {
    common::MutexLock lock(mu_);
    return errors_;
  }
  // The audit records taken so far, as sent (without the pump's time stamp).
  std::vector<std::string> Audits() {
    common::MutexLock lock(mu_);
    return audits_;
  }
  // Waits (bounded) until at least n audit records were taken.
  bool WaitAudits(std::size_t n, std::chrono::milliseconds bound = 10s) {
    common::MutexLock lock(mu_);
    return changed_.WaitUntil(std::stop_token(), std::chrono::steady_clock::now() + bound, [&] {
      mu_.AssertHeld();
      return audits_.size() >= n;
    });
  }
  // Waits (bounded) until pred holds over the lines and errors taken so far.
  bool WaitFor(const std::function<bool(const std::vector<std::string>& lines,
                                        const std::vector<std::string>& errors)>& pred,
               std::chrono::milliseconds bound = 10s) {
    // The predicate may also read state outside the queues (the server's port), so it is
    // checked again every few milliseconds as well as on every change.
    auto until = std::chrono::steady_clock::now() + bound;
    common::MutexLock lock(mu_);
    while (!pred(lines_, errors_)) {
      if (std::chrono::steady_clock::now() >= until) return false;
      changed_.WaitUntil(std::stop_token(), std::chrono::steady_clock::now() + 5ms, [&] {
        mu_.AssertHeld();
        return pred(lines_, errors_);
      });
    }
    return true;
  }
  bool WaitLine(const std::string& line) {
    return WaitFor(
        [&](const auto& l, const auto&) { return std::count(l.begin(), l.end(), line) > 0; });
  }
  bool WaitError(const std::string& prefix) {
    return WaitFor([&](const auto&, const auto& e) {
      return std::any_of(e.begin(), e.end(),
                         [&](const std::string& s) { return s.starts_with(prefix); });
    });
  }

 private:
  void Collect(std::stop_token stop) {
    while (!stop.stop_requested()) {
      auto seen = notifier_->Seq();
      bool any = false;
      while (auto line = log->TryReceive()) {
        any = true;
        common::MutexLock lock(mu_);
        lines_.push_back(*line);
      }
      while (auto err = errors->TryReceive()) {
        any = true;
        common::MutexLock lock(mu_);
        errors_.push_back(err->Message());
      }
      while (auto record = audit->Texts()->TryReceive()) {
        any = true;
        common::MutexLock lock(mu_);
        audits_.push_back(*record);
      }
      if (any) {
        changed_.SignalAll();
        continue;
      }
      notifier_->WaitChange(seen, stop);
    }
  }

  std::shared_ptr<common::Notifier> notifier_;

 public:
  std::shared_ptr<common::LogQueue> log;
  std::shared_ptr<common::ErrorQueue> errors;
  std::shared_ptr<common::AuditLog> audit;

 private:
  common::Mutex mu_;
  common::CondVar changed_{mu_};
  std::vector<std::string> lines_ GUARDED_BY(mu_);
  std::vector<std::string> errors_ GUARDED_BY(mu_);
  std::vector<std::string> audits_ GUARDED_BY(mu_);
  std::jthread reader_;  // last: stops before the rest goes
};

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string Header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? "" : it->second;
  }
};

// One client connection to 127.0.0.1, byte for byte: no client library tidies the request.
// from: the local IPv4 address it comes from; any of 127.0.0.0/8 is this host on Linux, so one
// test can play several clients.
class RawConnection {
 public:
  explicit RawConnection(int port, const std::string& from = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (fd_ >= 0) ::close(fd_);  // no destructor runs for a constructor that throws
      throw std::runtime_error("connect failed");
    }
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // The local "ip:port", as the server sees this client.
  std::string LocalAddress() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    char ip[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(addr.sin_port));
  }

  // Ends this side of the connection (a FIN); reading goes on.
  void EndSending() { ::shutdown(fd_, SHUT_WR); }

  // False when the server stopped taking bytes (closed the connection).
  bool Send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      auto n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Reads one answer; nullopt when the connection ends (or the bound passes) before a whole
  // answer arrived. head: the answer to a HEAD request, which has no body.
  std::optional<Reply> Read(bool head = false, std::chrono::milliseconds bound = 10s) {
    auto until = std::chrono::steady_clock::now() + bound;
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
      if (!Fill(until)) return std::nullopt;
    Reply reply;
    std::string head_block = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    auto lineEnd = head_block.find("\r\n");
    std::string statusLine = head_block.substr(0, lineEnd);
    if (statusLine.size() < 12) return std::nullopt;
    reply.status = std::stoi(statusLine.substr(9, 3));
    std::size_t pos = lineEnd == std::string::npos ? head_block.size() : lineEnd + 2;
    while (pos < head_block.size()) {
      auto next = head_block.find("\r\n", pos);
      if (next == std::string::npos) next = head_block.size();
      std::string line = head_block.substr(pos, next - pos);
      auto colon = line.find(':');
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(),
                     [](char c) { return common::AsciiLower(c); });
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      reply.headers[name] = value;
      pos = next + 2;
    }
    std::size_t length = head || !reply.headers.contains("content-length")
                             ? 0
                             : std::stoul(reply.headers["content-length"]);
    while (buffer_.size() < length)
      if (!Fill(until)) return std::nullopt;
    reply.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return reply;
  }

  // Reads exactly n bytes after what was read before; nullopt when the connection ends (or the
  // bound passes) first.
  std::optional<std::string> ReadBytes(std::size_t n, std::chrono::milliseconds bound = 10s) {
    auto until = std::chrono::steady_clock::now() + bound;
    while (buffer_.size() < n)
      if (!Fill(until)) return std::nullopt;
    std::string bytes = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return bytes;
  }

  // Reads until the server closes the connection: the bytes after what was read before, or
  // nullopt when the bound passed first.
  std::optional<std::string> ReadUntilClosed(std::chrono::milliseconds bound = 10s) {
    auto until = std::chrono::steady_clock::now() + bound;
    while (Fill(until)) {
    }
    if (timedOut_) return std::nullopt;
    return std::exchange(buffer_, std::string());
  }

  // Waits (bounded) for the server to close the connection; true when it did.
  bool WaitClosed(std::chrono::milliseconds bound = 10s) {
    auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
      auto before = buffer_.size();
      if (!Fill(until)) return !timedOut_;
      if (buffer_.size() == before) return false;
    }
  }

 private:
  // Reads more bytes; false on end of stream, error or the bound.
  bool Fill(std::chrono::steady_clock::time_point until) {
    timedOut_ = false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut_ = true;
      return false;
    }
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      timedOut_ = true;
      return false;
    }
    char chunk[65536];
    auto n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buffer_;
  bool timedOut_ = false;
};

// A streamed body that sends greeting as it starts, keeps its sink for the test to send
// through, and counts its calls.
class RecordingStream : public router::StreamBody {
 public:
  explicit RecordingStream(std::string greeting = "") : greeting_(std::move(greeting)) {}

  void Start(std::shared_ptr<router::StreamSink> sink) override {
    if (!greeting_.empty()) sink->Send(greeting_);
    common::MutexLock lock(mu_);
    sink_ = std::move(sink);
    ++starts_;
    changed_.SignalAll();
  }
  void Stop() override {
    common::MutexLock lock(mu_);
    ++stops_;
    changed_.SignalAll();
  }

  // The sink once Start ran; null when it did not within the bound.
  std::shared_ptr<router::StreamSink> WaitStarted(std::chrono::milliseconds bound = 10s) {
    common::MutexLock lock(mu_);
    changed_.WaitUntil(std::stop_token(), std::chrono::steady_clock::now() + bound, [&] {
      mu_.AssertHeld();
      return starts_ > 0;
    });
    return sink_;
  }
  bool WaitStopped(std::chrono::milliseconds bound = 10s) {
    common::MutexLock lock(mu_);
    return changed_.WaitUntil(std::stop_token(), std::chrono::steady_clock::now() + bound, [&] {
      mu_.AssertHeld();
      return stops_ > 0;
    });
  }
  int Starts() {
    common::MutexLock lock(mu_);
    return starts_;
  }
  int Stops() {
    common::MutexLock lock(mu_);
    return stops_;
  }

 private:
  const std::string greeting_;
  common::Mutex mu_;
  common::CondVar changed_{mu_};
  std::shared_ptr<router::StreamSink> sink_ GUARDED_BY(mu_);
  int starts_ GUARDED_BY(mu_) = 0;
  int stops_ GUARDED_BY(mu_) = 0;
};

// bytes as one chunk of a chunked body.
inline std::string Chunk(std::string_view bytes) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  return size + std::string(bytes) + "\r\n";
}

// Sends one request on a new connection and reads its answer.
inline std::optional<Reply> Exchange(int port, const std::string& request, bool head = false,
                                     std::chrono::milliseconds bound = 10s) {
  RawConnection c(port);
  if (!c.Send(request)) return std::nullopt;
  return c.Read(head, bound);
}

inline std::string GetRequest(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\n";
}

// A client of the events stream over a raw connection: the answer's head, then the chunked
// body taken apart into events.
class EventsClient {
 public:
  struct Event {
    uint64_t id = 0;
    std::string event;
    std::string data;
    std::string State() const { return Field("state"); }
    std::string Field(const std::string& name) const {
      const std::string key = "\"" + name + "\": \"";
      auto at = data.find(key);
      if (at == std::string::npos) return "";
      at += key.size();
      return data.substr(at, data.find('"', at) - at);
    }
  };

  explicit EventsClient(int port, const std::string& from = "127.0.0.1") : conn_(port, from) {
    if (conn_.Send(GetRequest("/till/events"))) head_ = conn_.Read(true);
  }
  const std::optional<Reply>& Head() const { return head_; }

  // The next event, keep-alive comments counted and skipped; nullopt when the stream ends or
  // nothing comes within the bound.
  std::optional<Event> Next(std::chrono::milliseconds bound = 10s) {
    for (;;) {
      auto end = text_.find("\n\n");
      if (end != std::string::npos) {
        std::string block = text_.substr(0, end);
        text_.erase(0, end + 2);
        if (block.starts_with(":")) {
          comments_.push_back(block);
          continue;
        }
        Event e;
        std::istringstream lines(block);
        for (std::string line; std::getline(lines, line);) {
          if (line.starts_with("id: ")) e.id = std::stoull(line.substr(4));
          if (line.starts_with("event: ")) e.event = line.substr(7);
          if (line.starts_with("data: ")) e.data = line.substr(6);
        }
        return e;
      }
      if (!ReadChunk(bound)) return std::nullopt;
    }
  }
  // The states of the next n events of one drawer, in order.
  std::vector<std::string> NextStates(size_t n) {
    std::vector<std::string> states;
    while (states.size() < n) {
      auto e = Next();
      if (!e) break;
      states.push_back(e->State());
      events_.push_back(*e);
    }
    return states;
  }
  const std::vector<Event>& Seen() const { return events_; }
  const std::vector<std::string>& Comments() const { return comments_; }

 private:
  bool ReadChunk(std::chrono::milliseconds bound) {
    std::string sizeLine;
    while (!sizeLine.ends_with("\r\n")) {
      auto c = conn_.ReadBytes(1, bound);
      if (!c) return false;
      sizeLine += *c;
    }
    const size_t size = std::stoul(sizeLine, nullptr, 16);
    if (size == 0) return false;
    auto chunk = conn_.ReadBytes(size + 2, bound);
    if (!chunk) return false;
    text_ += chunk->substr(0, size);
    return true;
  }

  RawConnection conn_;
  std::optional<Reply> head_;
  std::string text_;
  std::vector<Event> events_;
  std::vector<std::string> comments_;
};

// A WebServer serving on 127.0.0.1 (by default on a port the system picks), Serve on a thread
// of its own; the destructor fires the stop token and waits for Serve to return.
class RunningServer {
 public:
  RunningServer(std::shared_ptr<cashdrawer::repo::CashDrawers> drawers,
                const config::Config& config, Activity& activity, int64_t port = 0,
                std::string host = "127.0.0.1",
                std::shared_ptr<common::ServiceMetrics> metrics = nullptr,
                const std::function<void(WebServer&)>& beforeServe = nullptr) {
    if (!metrics) metrics = std::make_shared<common::ServiceMetrics>();
    cashdrawer::repo::DrawerWatch::Options watchOptions;
    watchOptions.OpenAlarm = std::chrono::seconds(config.Settings.OpenAlarmSeconds.value_or(0));
    drawers_ = cashdrawer::repo::NewDrawerServices(std::move(drawers), activity.errors,
                                                   watchOptions, metrics);
    server_ =
        NewWebServer(drawers_, config, activity.log, activity.errors, metrics, activity.audit);
    if (beforeServe) beforeServe(*server_);
    thread_ = std::jthread([this, port, host](std::stop_token stop) {
      server_->Serve(stop, host, port);
      common::MutexLock lock(mu_);
      returned_ = true;
      cv_.SignalAll();
    });
    // Listening, or the listen error reported: either way Serve is past its set-up.
    activity.WaitFor([&](const auto&, const auto& errors) {
      return server_->ListeningPort() != 0 || !errors.empty();
    });
  }
  ~RunningServer() { Stop(); }

  int Port() const { return server_->ListeningPort(); }
  WebServer& Server() { return *server_; }
  // The registry, queue and watch the server serves.
  const cashdrawer::repo::DrawerServices& Drawers() const { return drawers_; }

  // Fires the stop token; true when Serve returned within the bound.
  bool Stop(std::chrono::milliseconds bound = 30s) {
    thread_.request_stop();
    common::MutexLock lock(mu_);
    return cv_.WaitUntil(std::stop_token(), std::chrono::steady_clock::now() + bound, [&] {
      mu_.AssertHeld();
      return returned_;
    });
  }
  // Serve returned; the server object (and any request thread it still waits for) remains.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  // Drops the server object: joins request threads that still run.
  void Destroy() {
    Stop();
    Join();
    server_.reset();
  }

 private:
  cashdrawer::repo::DrawerServices drawers_;
  std::unique_ptr<WebServer> server_;
  common::Mutex mu_;
  common::CondVar cv_{mu_};
  bool returned_ GUARDED_BY(mu_) = false;
  std::jthread thread_;
};

}  // namespace kcd::web::testing
