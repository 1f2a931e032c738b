// The audit log's records: the texts that go to audit.log, one per drawer open attempt and one
// per request refused for its API key, nothing else. Owns the bounded queue the texts wait in
// and the notifier its one reader (the audit pump) sleeps on; calls nothing else.
// Threads: Open and KeyRefused on any thread (the HTTP server's I/O and drawer-line threads);
// like the activity log's senders they wait while the queue is full. The reader takes the texts
// from Texts() on its own thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/queue.h"

namespace kcd::common {

inline constexpr std::size_t kAuditQueueCapacity = 64;

// The texts carry no time (the pump stamps each line) and are made log-safe by the pump, as
// the activity log's are. A field a client chose that other fields follow (the drawer asked
// for, the method) cannot split into two: its blanks are written \x20, and an empty one is "-".
class AuditLog {
 public:
  // changes: what the queue rings, so a reader may sleep on it together with other queues.
  explicit AuditLog(std::shared_ptr<Notifier> changes = std::make_shared<Notifier>());

  // "open <drawer> <client ip:port> <status> <result or error>": one per open attempt, whatever
  // its answer. drawer is the vidpid the attempt was for; "" when there was none to pick.
  void Open(std::string_view drawer, std::string_view client, int status, std::string_view result);
  // "refused <client ip:port> <status> <method> <path>": one per request the API key check
  // turned away (401, 500 when no key is configured, 403 when it came on the plain port with
  // server.key_over_tls_only).
  void KeyRefused(std::string_view client, int status, std::string_view method,
                  std::string_view path);

  const std::shared_ptr<LogQueue>& Texts() const { return texts_; }
  const std::shared_ptr<Notifier>& Changes() const { return changes_; }
  // Idempotent; texts sent afterwards are dropped, those queued before are still taken.
  void Close() { texts_->Close(); }

 private:
  const std::shared_ptr<Notifier> changes_;
  const std::shared_ptr<LogQueue> texts_;
};

}  // namespace kcd::common
