/*
 * Carries a stream's bytes from any thread to its connection's loop and on to the socket, one
 * piece at a time. Send counts and posts them; on the loop Queue frames them, TakePiece hands over
 * the batch, and PieceWritten returns its count to the sink, making room for more.
 */
#include "web/web/stream_writer.h"

#include <utility>

#include "common/stdlog.h"
#include "web/web/request_reading.h"

namespace kcd::web {

bool ConnectionSink::Send(std::string bytes) {
  common::MutexLock lock(mu_);
  if (ended_) return false;
  if (bytes.empty()) return true;
  // With a backlog of 100 and 80 queued, 20 bytes pass and 21 end the sink.
  if (bytes.size() > backlog_ - std::min(queued_, backlog_)) {
    ended_ = true;
    asio::post(executor_, [target = target_] {
      if (auto t = target.lock()) t->OnStreamBacklogFull();
    });
    return false;
  }
  queued_ += bytes.size();
  asio::post(executor_, [target = target_, bytes = std::move(bytes)]() mutable {
    if (auto t = target.lock()) t->OnStreamBytes(std::move(bytes));
  });
  return true;
}

bool StreamWriter::Start(std::weak_ptr<StreamTarget> target, LoopExecutor executor,
                         std::size_t backlog) {
  sink_ = std::make_shared<ConnectionSink>(std::move(target), std::move(executor), backlog);
  std::string failure;
  try {
    // If this throws, sink_ is already set, so End still ends the sink and calls Stop.
    body_->Start(sink_);
    return true;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  common::LogStd("http: stream to " + remote_ + " failed to start: " + failure);
  return false;
}

void StreamWriter::Queue(std::string_view bytes) {
  AppendStreamPiece(queued_, bytes, chunked_);
  // Counted without chunk framing, to match what Send added.
  queuedCounted_ += bytes.size();
}

asio::const_buffer StreamWriter::TakePiece() {
  // Later Queue calls append to queued_ and leave the buffer being written alone.
  writing_ = std::exchange(queued_, {});
  writingCounted_ = std::exchange(queuedCounted_, 0);
  return asio::buffer(writing_);
}

void StreamWriter::PieceWritten() {
  if (sink_) sink_->Taken(writingCounted_);
  writing_.clear();
}

void StreamWriter::End() {
  if (!body_) return;
  if (sink_) sink_->End();
  // Moved out first, so a repeated End returns early.
  auto body = std::move(body_);
  body_.reset();
  try {
    body->Stop();
  } catch (const std::exception& e) {
    common::LogStd("http: stream to " + remote_ + " failed to stop: " + e.what());
  } catch (...) {
    common::LogStd("http: stream to " + remote_ + " failed to stop");
  }
}

}  // namespace kcd::web
