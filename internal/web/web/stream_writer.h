// The streamed answer of one connection: the sink its stream sends to from any thread, and the
// bytes on their way to the socket. Private to this folder.
// Threads: ConnectionSink::Send on any thread; everything else on the connection's loop (End
// also once the loops have stopped).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/mutex.h"
#include "web/router/router.h"
#include "web/web/event_loop.h"

namespace kcd::web {

// What a connection does with what its stream sends, on its loop.
class StreamTarget {
 public:
  virtual void OnStreamBytes(std::string bytes) = 0;
  // The client let more than the backlog wait: the connection is dropped.
  virtual void OnStreamBacklogFull() = 0;

 protected:
  ~StreamTarget() = default;
};

// The sink of one connection's streamed answer. Send runs on any thread and posts the bytes to
// the connection's loop; it counts the bytes not yet taken by the socket and, past the backlog
// limit, has the connection dropped. It holds the connection weakly: a stream body that keeps
// its sink keeps no connection. Once the connection ends (End, on its loop, or the server's
// destructor when the loops are stopped) nothing more is posted, so a sink kept past the
// server is safe.
class ConnectionSink final : public router::StreamSink {
 public:
  ConnectionSink(std::weak_ptr<StreamTarget> target, LoopExecutor executor, std::size_t backlog)
      : target_(std::move(target)), executor_(std::move(executor)), backlog_(backlog) {}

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
  const std::weak_ptr<StreamTarget> target_;
  const LoopExecutor executor_;
  const std::size_t backlog_;
  // Held while posting, so End (before the loop goes) and a post never overlap.
  common::Mutex mu_;
  bool ended_ GUARDED_BY(mu_) = false;
  std::size_t queued_ GUARDED_BY(mu_) = 0;  // sent, not yet taken by the socket
};

// A streamed answer after its head: the stream's body until its Stop, its sink, the bytes sent
// and not yet being written (in the wire's framing: chunks on HTTP/1.1, as they are on
// HTTP/1.0), and the piece being written. The counts are of the stream's own bytes, which the
// sink's backlog counts.
class StreamWriter {
 public:
  // remote names the client in log lines.
  StreamWriter(std::shared_ptr<router::StreamBody> body, bool chunked, std::string remote)
      : body_(std::move(body)), chunked_(chunked), remote_(std::move(remote)) {}
  ~StreamWriter() { End(); }
  StreamWriter(const StreamWriter&) = delete;
  StreamWriter& operator=(const StreamWriter&) = delete;

  // Starts the stream, its sink posting to target on executor. False, with the failure
  // logged, when the stream threw.
  bool Start(std::weak_ptr<StreamTarget> target, LoopExecutor executor, std::size_t backlog);
  bool Started() const { return sink_ != nullptr; }
  bool Chunked() const { return chunked_; }

  // Bytes the stream sent, queued behind what is already waiting.
  void Queue(std::string_view bytes);
  bool HasQueued() const { return !queued_.empty(); }
  // Everything queued so far, as the piece to write now; what is queued meanwhile waits for
  // the next. The buffer stays valid until PieceWritten.
  asio::const_buffer TakePiece();
  void PieceWritten();

  // The stream's Stop, once; its sink takes nothing from then on.
  void End();

 private:
  std::shared_ptr<router::StreamBody> body_;
  const bool chunked_;
  const std::string remote_;
  std::shared_ptr<ConnectionSink> sink_;
  std::string queued_;
  std::size_t queuedCounted_ = 0;
  std::string writing_;
  std::size_t writingCounted_ = 0;
};

}  // namespace kcd::web
