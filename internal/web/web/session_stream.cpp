// The streamed answer of a connection: its head, the pieces the stream sends, and its end.
#include <boost/beast/http.hpp>

#include "common/stdlog.h"
#include "web/web/session.h"

namespace kcd::web {

using State = ConnectionState;
using Event = ConnectionEvent;

// The head of a streamed answer; then the stream starts (HEAD: the connection closes).
void Session::WriteStreamHead(router::Response w) {
  // Made first: a stream the connection can no longer take is still stopped.
  stream_.emplace(w.Stream(), request_.Version >= 11, remote_);
  if (!Enter(Event::AnsweredStream)) return EndStream();
  struct Head {
    explicit Head(http::response<http::empty_body> m) : Message(std::move(m)) {}
    http::response<http::empty_body> Message;
    http::response_serializer<http::empty_body> Serializer{Message};
  };
  auto head = std::make_shared<Head>(ToHttpStreamHead(w, request_.Version));
  transport_.Visit([&](auto& stream) {
    http::async_write_header(stream, head->Serializer,
                             [self = shared_from_this(), head](beast::error_code ec, std::size_t) {
                               self->OnStreamHeadWritten(ec);
                             });
  });
}

void Session::OnStreamHeadWritten(beast::error_code ec) {
  if (state_.Now() == State::Closed) return;
  if (ec) return CloseNow();
  if (request_.Head || stopping_) {
    transport_.EndSending();
    return CloseNow();
  }
  if (!Enter(Event::StreamStarted)) return;
  // Bytes the client sent after its request are of no use now.
  buffer_.clear();
  GiveBackReadBuffer();
  Drain();  // notices the client leaving
  if (!stream_->Start(weak_from_this(), Executor(), server_.limits_.StreamBacklogBytes)) CloseNow();
}

void Session::OnStreamBytes(std::string bytes) {
  const State state = state_.Now();
  if ((state != State::Streaming && state != State::WritingStream) || stopping_) return;
  stream_->Queue(bytes);
  if (state == State::Streaming) WritePiece();
}

void Session::OnStreamBacklogFull() {
  if (state_.Now() != State::Closed)
    common::LogStd("http: dropped a stream to " + remote_ + ": the client is not reading");
  CloseNow();
}

// Writes everything sent so far in one go; what is sent meanwhile waits for the next.
void Session::WritePiece() {
  if (!Enter(Event::PieceQueued)) return;
  transport_.Visit([&](auto& stream) {
    asio::async_write(stream, stream_->TakePiece(),
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        self->OnPieceWritten(ec);
                      });
  });
}

void Session::OnPieceWritten(beast::error_code ec) {
  if (state_.Now() == State::Closed) return;
  if (ec) return CloseNow();
  if (!Enter(Event::PieceWritten)) return;
  stream_->PieceWritten();
  if (stopping_) return CloseStream();
  if (stream_->HasQueued()) WritePiece();
}

// The last chunk, when it can go out at once and nothing else is being written; then close.
// Bytes sent meanwhile and not yet written are dropped.
void Session::CloseStream() {
  if (state_.Now() == State::Streaming && stream_ && stream_->Started() && stream_->Chunked()) {
    beast::error_code ignored;
    transport_.WriteAvailable(kLastChunk, ignored);
    transport_.EndSending();
  }
  CloseNow();
}

// The stream's Stop, once, when its connection ends; its sink takes nothing from then on.
void Session::EndStream() {
  if (stream_) stream_->End();
}

}  // namespace kcd::web
