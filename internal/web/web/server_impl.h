// The server behind HttpServer: its event loops, listener, connection list and offload pool.
// Private to this folder: connections (session.cpp) reach their server through it.
// Threads: Listen and Shutdown on the owning thread; Offload, Register, Unregister and
// OpenConnections on any thread; the accept loop on the first event loop.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/mutex.h"
#include "web/web/event_loop.h"
#include "web/web/http_server.h"
#include "web/web/listen_address.h"
#include "web/web/transport.h"

namespace kcd::web {

class Session;

// A connection in the server's list: its client (where its connections are counted), whether it
// was already picked to make room, and the memory its unfinished request head holds (none once
// picked to give it back).
struct SessionEntry {
  std::weak_ptr<Session> Connection;
  std::string Client;
  bool Evicted = false;
  std::size_t HeadBytes = 0;
  bool OverBudget = false;
};
using SessionList = std::list<SessionEntry>;

class HttpServer::Impl {
 public:
  Impl(const router::Router& router, ServerLimits limits, RefusalHooks hooks)
      : router_(router), limits_(limits), hooks_(std::move(hooks)) {}
  ~Impl();

  common::Status Listen(const std::string& host, int64_t port, const std::optional<TlsListen>& tls);
  common::Status Shutdown(std::chrono::steady_clock::duration deadline);

  // Runs fn on the server's small pool of threads. False, and fn not run, when kMaxOffloaded
  // already wait or the pool could not be started.
  bool Offload(std::function<void()> fn);
  // Called by each session on creation (its place in the list, and whether the server is
  // stopping; why not, when the session is to close: its client holds
  // ConnectionsPerClient already, or the server is full of work in progress) and on
  // destruction.
  struct Placed {
    SessionList::iterator Slot;
    bool Stopping = false;
  };
  enum class NotPlaced { ClientFull, Full };
  std::expected<Placed, NotPlaced> Register(const std::shared_ptr<Session>& session);
  void Unregister(SessionList::iterator slot);
  // A connection picked to make room that was busy by the time it was told: it may be picked
  // again later.
  void MadeNoRoom(SessionList::iterator slot);
  // The memory a session's unfinished request head holds now (0 once the head is whole, or the
  // session is done with it). Past the budget the session holding the most is told to refuse.
  void ReportHeadBytes(SessionList::iterator slot, std::size_t bytes);
  int OpenConnections();

  const router::Router& router_;
  const ServerLimits limits_;
  const RefusalHooks hooks_;
  std::atomic<uint16_t> port_{0};
  std::atomic<uint16_t> tlsPort_{0};

 private:
  static constexpr auto kAcceptRetryFirst = std::chrono::milliseconds(5);

  struct Loop {
    asio::io_context Context{1};  // one thread each
    std::optional<asio::executor_work_guard<LoopExecutor>> Work;
  };
  static std::vector<std::unique_ptr<Loop>> MakeLoops();

  // One listening port: its acceptor on the first loop, the back-off after failed accepts
  // and when that was last reported (first loop only), and its TLS context when it speaks TLS.
  struct Listener {
    explicit Listener(LoopExecutor executor) : Accepting(executor), Retry(executor) {}
    Acceptor Accepting;
    Timer Retry;
    std::chrono::steady_clock::duration Delay = kAcceptRetryFirst;
    std::optional<std::chrono::steady_clock::time_point> LastReport;
    std::optional<asio::ssl::context> Tls;
  };

  // Serves a socket listening already (a duplicate of fd); its port.
  common::Result<uint16_t> Adopt(Listener& listener, int fd);
  // Keeps clear of the open-file limit and starts the offload pool and the I/O threads.
  void StartServing();
  void DoAccept(Listener& listener);
  void OnAcceptFailed(Listener& listener, const boost::system::error_code& ec);
  void CloseListeners();
  void RunIo(asio::io_context& context);
  // The sessions still alive, for a step taken outside the lock.
  std::vector<std::shared_ptr<Session>> LiveSessions() REQUIRES(mu_);
  // The oldest connection that may be closed to make room, marked as picked; null when none.
  std::shared_ptr<Session> PickRoomMaker(std::vector<std::shared_ptr<Session>>& seen) REQUIRES(mu_);
  // While over the head budget: the sessions holding the largest unfinished heads, their
  // memory no longer counted.
  std::vector<std::shared_ptr<Session>> PickOverBudget() REQUIRES(mu_);

  // Declared before the loops: sessions destroyed with them still report here.
  common::Mutex mu_;
  common::CondVar changed_{mu_};
  SessionList sessions_ GUARDED_BY(mu_);  // oldest first
  int liveSessions_ GUARDED_BY(mu_) = 0;
  // Open connections by client, those picked to make room left out (they are on their way
  // out, as for the cap); a client with none is not kept.
  std::map<std::string, int> perClient_ GUARDED_BY(mu_);
  void LeaveClient(const std::string& client) REQUIRES(mu_);
  int leaving_ GUARDED_BY(mu_) = 0;            // picked to make room, not yet gone
  std::size_t headBytes_ GUARDED_BY(mu_) = 0;  // the sum of the entries' HeadBytes
  bool stopping_ GUARDED_BY(mu_) = false;
  int maxConnections_ = 0;  // set by Listen before the first accept

  // Offloaded handlers: started by Listen, joined by the destructor.
  std::optional<asio::thread_pool> offloadPool_;
  std::atomic<int> offloaded_{0};  // queued or running

  const std::vector<std::unique_ptr<Loop>> loops_ = MakeLoops();
  // Accepting runs on the first loop; new connections go to the loops in turn.
  Listener plain_{loops_.front()->Context.get_executor()};
  Listener tls_{loops_.front()->Context.get_executor()};
  // First loop only: the loop the next connection goes to.
  std::size_t nextLoop_ = 0;
  std::vector<std::thread> ioThreads_;
  bool listening_ = false;  // Serve thread only
};

}  // namespace kcd::web
