/*
 * Keeps a connection's life in one transition table: Fire asks Next where an event leads from the
 * current state and stores the answer. BoundOf and BoundLength then turn that state into a time
 * limit, in two steps so that states can share one. Apart from Fire these are pure functions, so
 * the rules can be checked without a socket or a timer.
 */
#include "web/web/connection_state.h"

namespace kcd::web {

std::optional<ConnectionState> Next(ConnectionState state, ConnectionEvent event) {
  using S = ConnectionState;
  using E = ConnectionEvent;
  // Handled ahead of the table because it is legal from every state but one. A second Close gives
  // none, so Fire returns false and closing work tied to its result runs once.
  if (event == E::Close) return state == S::Closed ? std::nullopt : std::optional(S::Closed);
  const bool reading = state == S::ReadingHead || state == S::ReadingBody;
  const bool handling = state == S::RunningHandler || state == S::AwaitingAnswer;
  switch (event) {
    case E::HeadRead:
      if (state == S::ReadingHead) return S::ReadingBody;
      break;
    case E::RequestRead:
      // A request without a body comes here straight from ReadingHead.
      if (reading) return S::RunningHandler;
      break;
    case E::Deferred:
      if (state == S::RunningHandler) return S::AwaitingAnswer;
      break;
    case E::Answered:
      if (handling) return S::WritingAnswer;
      break;
    case E::AnsweredStream:
      if (handling) return S::WritingStreamHead;
      break;
    case E::Refused:
      // TimedOut is outside reading, so after ReadExpired a late RequestRead is rejected and only
      // Refused or Close moves the connection on.
      if (reading || state == S::TimedOut) return S::WritingRefusal;
      break;
    case E::ReadExpired:
      if (reading) return S::TimedOut;
      break;
    case E::KeptAlive:
      if (state == S::WritingAnswer) return S::Idle;
      break;
    case E::Pipelined:
      if (state == S::WritingAnswer) return S::ReadingHead;
      break;
    case E::FirstByte:
      if (state == S::Idle) return S::ReadingHead;
      break;
    case E::RefusalWritten:
      if (state == S::WritingRefusal) return S::Lingering;
      break;
    case E::StreamStarted:
      if (state == S::WritingStreamHead) return S::Streaming;
      break;
    case E::PieceQueued:
      if (state == S::Streaming) return S::WritingStream;
      break;
    case E::PieceWritten:
      if (state == S::WritingStream) return S::Streaming;
      break;
    case E::Close:
      break;
  }
  return std::nullopt;
}

StateBound BoundOf(ConnectionState state) {
  switch (state) {
    case ConnectionState::ReadingHead:
    case ConnectionState::ReadingBody:
      return StateBound::Request;
    case ConnectionState::Idle:
      return StateBound::Idle;
    case ConnectionState::WritingAnswer:
    case ConnectionState::WritingRefusal:
    case ConnectionState::WritingStreamHead:
    case ConnectionState::WritingStream:
      return StateBound::Write;
    case ConnectionState::Lingering:
      return StateBound::Linger;
    // Streaming may wait without limit for its next piece; PieceQueued then moves it to
    // WritingStream, where the Write bound applies.
    case ConnectionState::TimedOut:
    case ConnectionState::RunningHandler:
    case ConnectionState::AwaitingAnswer:
    case ConnectionState::Streaming:
    case ConnectionState::Closed:
      return StateBound::None;
  }
  return StateBound::None;
}

std::optional<std::chrono::milliseconds> BoundLength(StateBound bound, const ServerLimits& limits) {
  switch (bound) {
    case StateBound::Request:
      return limits.RequestTimeout;
    case StateBound::Idle:
      return limits.IdleTimeout;
    case StateBound::Write:
      return limits.WriteTimeout;
    case StateBound::Linger:
      return kLingerTime;
    case StateBound::None:
      break;
  }
  return std::nullopt;
}

// A new machine starts in ReadingHead, so a client that has sent nothing yet qualifies too.
bool MayMakeRoom(ConnectionState state) {
  // A lingering connection has had its answer and only waits for the client to close.
  return state == ConnectionState::Idle || state == ConnectionState::ReadingHead ||
         state == ConnectionState::Lingering;
}

// The load and the store are separate steps, so two threads firing at once could lose a
// transition.
bool ConnectionStateMachine::Fire(ConnectionEvent event) {
  auto next = Next(Now(), event);
  if (!next) return false;
  state_.store(*next, std::memory_order_relaxed);
  return true;
}

}  // namespace kcd::web
