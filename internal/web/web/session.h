// One HTTP connection of the server: read a request, route it, answer, and read the next while
// keep-alive holds. Private to this folder.
// Threads: every step on the connection's loop; MayMakeRoom from any thread; the server
// calls EndStreamAfterLoops once its loops have stopped.
//
// Where a connection is: state_ (connection_state.h names every state and the events between
// them). Each step fires an event and the new state sets the one deadline (deadline_): the
// request (header, then body), the next request while idle, the client taking an answer, or
// the lingering close after a refusal; while a handler runs, or a stream has nothing to send,
// nothing is timed. Besides the state a connection knows the facts of its request (version,
// HEAD, keep-alive) and whether the server is stopping.
// A streamed answer ends the request cycle: after its head the connection only writes what the
// stream sends (each piece under the write deadline) and reads to notice the client leaving,
// until it closes; its body's Stop runs when it closes.
#pragma once

#include <array>
#include <boost/beast/core/flat_buffer.hpp>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "web/web/connection_state.h"
#include "web/web/deadline.h"
#include "web/web/listen_address.h"
#include "web/web/request_reading.h"
#include "web/web/server_impl.h"
#include "web/web/stream_writer.h"
#include "web/web/transport.h"

namespace kcd::web {

class Session final : public std::enable_shared_from_this<Session>, public StreamTarget {
 public:
  // tls: the connection is TLS over the socket, with this context (the handshake comes first).
  Session(Socket socket, asio::ssl::context* tls, HttpServer::Impl& server);
  ~Session();

  // Starts reading the first request; slot is the session's place in the server's list.
  void Start(SessionList::iterator slot, bool stopping);
  // An idle or streaming connection closes now, a busy one after its answer.
  void OnShutdown();
  void ForceClose() { CloseNow(); }
  // Once the loops have stopped: a stream still open is ended here, before the loop its sink
  // posts to is destroyed.
  void EndStreamAfterLoops() { EndStream(); }

  void OnStreamBytes(std::string bytes) override;
  void OnStreamBacklogFull() override;

  // Any thread: whether this connection may be closed to make room (connection_state.h).
  bool MayMakeRoom() const { return web::MayMakeRoom(state_.Now()); }
  // Closes the connection if it still may make room; false, and the connection kept, when its
  // work began meanwhile.
  bool CloseToMakeRoom();
  // The server's memory for unfinished heads is spent and this connection holds the most: a
  // head still unfinished is answered 431.
  void RefuseOverBudget();
  LoopExecutor Executor() { return socket_.get_executor(); }
  // Any thread: where this connection's client is counted (ClientPlaceOf).
  const std::string& Client() const { return peer_.Client; }

 private:
  // What the request being answered said about its answer.
  struct RequestFacts {
    int Version = 11;
    bool Head = false;      // HEAD: the answer's head only
    bool KeepAlive = true;  // another request may follow
  };

  // Moves the state by event and sets the deadline the new state asks for. False when the
  // event cannot happen now: the connection is closed (a step cut short by the close ends
  // late), or closes here.
  bool Enter(ConnectionEvent event);
  void OnDeadline();

  // TLS: the client's first record is waited for on the socket alone (the kernel holds its
  // bytes), then the TLS stream is made and the handshake run, all under the first request's
  // deadline; then the request is read.
  void WaitForClientHello();
  void OnClientHelloBytes(boost::system::error_code ec);
  void Handshake();
  void OnHandshake(boost::system::error_code ec);
  void HandshakeFailed(const std::string& reason);
  void ReadHeader();
  void ReadHeadPiece();
  void OnHeadPiece(boost::system::error_code ec, std::size_t n);
  void ParseHead();
  // Tells the server the memory held for the head being read, when it changed.
  void ReportHeadBytes(std::size_t bytes);
  void OnHeaderRead(boost::system::error_code ec);
  void OnBodyRead(boost::system::error_code ec);
  void OnReadFailed(boost::system::error_code ec);
  void OnRequest();
  void Route(router::Request req);
  void RunInline(const router::Handler& handler, const router::Request& req);
  void RunAsync(const router::AsyncHandler& handler, const router::Request& req);
  void RunOffloaded(router::Handler handler, router::Request req);
  void GiveBackReadBuffer();
  void WatchForLeaving();
  void OnReadableWhileAwaiting();
  // Writes an offloaded or asynchronous handler's answer (or its failure) on this loop.
  std::function<void(std::optional<router::Response>, std::optional<std::string>)> Replier(
      const std::string& remote);
  void HandlerFailed(const std::string& remote, const std::string& what);

  void WriteAnswer(router::Response w);
  void OnAnswerWritten(boost::system::error_code ec, bool close);
  void ReadNextRequest();
  void WaitIdle();
  void Refuse(const Refusal& refusal);
  void OnRefusalWritten(boost::system::error_code ec);
  void Drain();

  void WriteStreamHead(router::Response w);
  void OnStreamHeadWritten(boost::system::error_code ec);
  void WritePiece();
  void OnPieceWritten(boost::system::error_code ec);
  void CloseStream();
  void EndStream();

  void CloseNow();

  Transport transport_;
  Socket& socket_;  // the TCP socket under transport_
  HttpServer::Impl& server_;
  // The client as logs name it ("ip:port") and where its places are counted.
  struct Peer {
    std::string Remote;
    std::string Client;
  };
  static Peer PeerOf(const Socket& socket);

  const Peer peer_;
  const std::string& remote_;
  std::optional<SessionList::iterator> slot_;  // set by Start
  ConnectionStateMachine state_;
  Deadline deadline_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  RequestFacts request_;
  // The request in progress is cancelled through this when the client leaves before its answer.
  std::optional<std::stop_source> cancel_;
  bool stopping_ = false;    // the server is stopping: no request after this one
  bool watching_ = false;    // a wait for the client's bytes (or its leaving) is pending
  bool overBudget_ = false;  // the head being read is to be answered 431
  std::size_t reportedHeadBytes_ = 0;
  std::optional<StreamWriter> stream_;
  std::array<char, 4096> scratch_{};
};

}  // namespace kcd::web
