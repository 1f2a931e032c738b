// The only way requests reach a drawer's device: one first-in-first-out line per drawer, at most
// one operation in flight per drawer, a small fixed pool of threads for all drawers, and bounds
// on how many requests may wait: opens and status reads apart, so a flood of reads never keeps
// an open out. Status reads that wait together share one operation. A request not yet started
// leaves its line when its stop token fires. Each request has one deadline for waiting on a
// drawer another program holds (a printer that prints), counted from its arrival, so the time
// it spent in the line comes off its own wait.
// Every operation that runs is counted in the service's metrics (when given), keyed by drawer.
// Threads: Submit and Stop may be called from any thread; operations and their completions run
// on the pool's threads (a completion of a request refused by Stop runs on Stop's caller, one
// cancelled runs on the thread that fired its stop token, inside request_stop).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "common/service_metrics.h"

namespace kcd::cashdrawer::repo {

// A stop callback kept on the heap, so that the record holding it may move. Whoever destroys
// one must not hold a lock its callback takes: the destructor waits for a callback running on
// another thread.
using CancelHook = std::unique_ptr<std::stop_callback<std::function<void()>>>;
// Null when stop can never fire. Otherwise the hook; cancel has run already, on this thread,
// when stop had fired before.
CancelHook HookCancel(std::stop_token stop, std::function<void()> cancel);

// How many requests of each kind may wait for the drawers (queued, not in flight), counted
// apart.
struct WaitingBounds {
  std::size_t Opens = 16;
  std::size_t Statuses = 48;
  // How long after its arrival a request stops waiting for a drawer another program holds.
  std::chrono::milliseconds BusyWait{5'000};
};

class DrawerQueue {
 public:
  static constexpr int kThreads = 2;
  using Bounds = WaitingBounds;
  static constexpr std::size_t kMaxOpensWaiting = Bounds{}.Opens;
  static constexpr std::size_t kMaxStatusWaiting = Bounds{}.Statuses;

  using Clock = std::chrono::steady_clock;
  enum class Kind { Open, Status };
  // Whether a request waits for a drawer another program holds (until its arrival plus
  // Bounds::BusyWait), or tries once and gives way (the watch's reads: a read nobody asked for
  // must not hold the requests behind it).
  enum class Patience { Wait, TryOnce };
  enum class Admission { Queued, TooManyWaiting, Stopped };
  struct Outcome {
    bool Ran = false;  // false: refused by Stop, or cancelled, before it started
    common::Result<std::string> Result = common::Fail("not run");
    bool Cancelled = false;  // its stop token fired before it started
  };
  // Runs one operation on the drawer, waiting for a drawer another program holds until
  // busyUntil (past already: tried once); must not throw.
  using Operation = std::function<common::Result<std::string>(Clock::time_point busyUntil)>;
  // Called once per accepted request with what became of it.
  using Done = std::function<void(Outcome)>;

  // metrics may be null: nothing is counted.
  explicit DrawerQueue(int threads = kThreads, Bounds bounds = {},
                       std::shared_ptr<common::ServiceMetrics> metrics = nullptr);
  // Join, if that was not done.
  ~DrawerQueue();
  DrawerQueue(const DrawerQueue&) = delete;
  DrawerQueue& operator=(const DrawerQueue&) = delete;

  // Queues op behind the requests already waiting for the same drawer. A status read taken from
  // the line takes every status read queued right behind it along: they share its result.
  // done is not called unless the answer is Queued. When stop fires before op starts, the
  // request leaves the line and done gets Cancelled (on the thread that fired it, maybe before
  // Submit returns); an operation started is never cut. The operation of shared reads waits
  // for a busy drawer until the earliest deadline among them still ahead (tries once when
  // none is).
  [[nodiscard]] Admission Submit(const std::string& drawerKey, Kind kind, Operation op, Done done,
                                 std::stop_token stop = {}, Patience patience = Patience::Wait)
      EXCLUDES(mu_);

  // Refuses new requests and completes every request not yet started with Ran == false.
  void Stop() EXCLUDES(mu_);
  // Stops, then waits for the operations in flight and their completions (a drawer operation
  // is bounded by its transfer time-out). Idempotent; not from a pool thread.
  void Join() EXCLUDES(mu_);

  // Requests waiting (not in flight) now, of both kinds or of one.
  std::size_t Waiting() const EXCLUDES(mu_);
  std::size_t Waiting(Kind kind) const EXCLUDES(mu_);
  // Pool threads that could be started.
  int Threads() const { return static_cast<int>(threads_.size()); }

 private:
  struct Pending {
    uint64_t Id;
    DrawerQueue::Kind Kind;
    Operation Op;
    DrawerQueue::Done Done;
    CancelHook Hook;  // null without a stop token; goes only outside the lock
    Clock::time_point BusyUntil;
  };
  struct Line {
    std::deque<Pending> Queue;
    bool Busy = false;
  };

  // Where a request waits: its line and its place in it.
  struct WaitingAt {
    std::map<std::string, Line>::iterator In;
    std::deque<Pending>::iterator At;
  };

  void Work(std::stop_token stop) EXCLUDES(mu_);
  // nullopt once the request has started or gone.
  std::optional<WaitingAt> FindWaiting(const std::string& drawerKey, uint64_t id) REQUIRES(mu_);
  // Takes the request out of its line if it has not started, and completes it as cancelled.
  void Cancel(const std::string& drawerKey, uint64_t id) EXCLUDES(mu_);
  std::size_t& WaitingOf(Kind kind) REQUIRES(mu_) {
    return kind == Kind::Open ? waitingOpens_ : waitingStatus_;
  }

  const Bounds bounds_;
  const std::shared_ptr<common::ServiceMetrics> metrics_;
  mutable common::Mutex mu_;
  common::CondVar ready_{mu_};
  std::map<std::string, Line> lines_ GUARDED_BY(mu_);
  std::deque<std::string> runnable_ GUARDED_BY(mu_);  // drawers with work waiting and none running
  std::size_t waitingOpens_ GUARDED_BY(mu_) = 0;
  std::size_t waitingStatus_ GUARDED_BY(mu_) = 0;
  uint64_t nextId_ GUARDED_BY(mu_) = 1;
  bool stopped_ GUARDED_BY(mu_) = false;
  std::vector<std::jthread> threads_;  // last: joined before the rest goes
};

}  // namespace kcd::cashdrawer::repo
