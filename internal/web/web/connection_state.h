// The states of one HTTP connection and the events that move it between them, without a
// socket: a connection (Session) fires an event at each of its steps and does what the new
// state asks; tests drive the same table. Private to this folder.
// Threads: a connection's state changes on its loop only; Now() may be read from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include "web/web/http_server.h"

namespace kcd::web {

enum class ConnectionState : uint8_t {
  ReadingHead,        // waiting for a request's header, or reading it
  ReadingBody,        // reading the body of a request whose header is in
  TimedOut,           // the request's deadline passed; its read, cancelled, ends in a 408
  RunningHandler,     // routing and the route's handler run (here or on the offload pool)
  AwaitingAnswer,     // an asynchronous handler has yet to answer (a drawer at work, say)
  WritingAnswer,      // writing a whole answer
  Idle,               // kept alive between requests, nothing of the next one received
  WritingRefusal,     // writing an answer the server gives before routing; the connection closes
  Lingering,          // refusal sent and our side shut: reading until the client closes
  WritingStreamHead,  // writing the head of a streamed answer
  Streaming,          // a streamed answer with nothing to write now
  WritingStream,      // writing what the stream sent
  Closed,             // the socket is closed; what still completes is ignored
};

enum class ConnectionEvent : uint8_t {
  HeadRead,        // ReadingHead -> ReadingBody: the header is in and a body follows
  RequestRead,     // ReadingHead, ReadingBody -> RunningHandler: the request is in and valid
  Deferred,        // RunningHandler -> AwaitingAnswer: the handler answers later
  Answered,        // RunningHandler, AwaitingAnswer -> WritingAnswer
  AnsweredStream,  // RunningHandler, AwaitingAnswer -> WritingStreamHead
  Refused,         // ReadingHead, ReadingBody, TimedOut -> WritingRefusal
  ReadExpired,     // ReadingHead, ReadingBody -> TimedOut
  KeptAlive,       // WritingAnswer -> Idle: answer written, nothing of the next request in
  Pipelined,       // WritingAnswer -> ReadingHead: answer written, the next request has begun
  FirstByte,       // Idle -> ReadingHead
  RefusalWritten,  // WritingRefusal -> Lingering
  StreamStarted,   // WritingStreamHead -> Streaming
  PieceQueued,     // Streaming -> WritingStream
  PieceWritten,    // WritingStream -> Streaming
  Close,           // any state but Closed -> Closed
};

// The state event leads to from state, or none when event cannot happen in state.
std::optional<ConnectionState> Next(ConnectionState state, ConnectionEvent event);

// What bounds the time a connection may spend in a state: nothing, the request (header, then
// body, each from its start), the idle wait, the client taking an answer, or the lingering
// close after a refusal.
enum class StateBound : uint8_t { None, Request, Idle, Write, Linger };
StateBound BoundOf(ConnectionState state);
// The bound's length under limits (Linger is fixed); none for StateBound::None.
std::optional<std::chrono::milliseconds> BoundLength(StateBound bound, const ServerLimits& limits);
constexpr std::chrono::milliseconds kLingerTime{500};

// Whether the connection may be closed to make room for a new one: only one idle between
// requests, still reading a request's head, or lingering after its refusal went out; never one
// with work in progress.
bool MayMakeRoom(ConnectionState state);

// One connection's state, moved only by legal events.
class ConnectionStateMachine {
 public:
  ConnectionState Now() const { return state_.load(std::memory_order_relaxed); }
  // Moves to the state event leads to and returns true; false, and the state kept, when the
  // event cannot happen now.
  bool Fire(ConnectionEvent event);

 private:
  // Written on the connection's loop only; atomic so the server may ask whether a handler is
  // at work when it looks for a connection to close.
  std::atomic<ConnectionState> state_{ConnectionState::ReadingHead};
};

}  // namespace kcd::web
