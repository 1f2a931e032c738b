// The only way requests reach a drawer's device: one first-in-first-out line per drawer, at most
// one operation in flight per drawer, a small fixed pool of threads for all drawers, and a bound
// on how many requests may wait. Status reads that wait together share one operation.
// Every operation that runs is counted in the service's metrics (when given), keyed by drawer.
// Threads: Submit and Stop may be called from any thread; operations and their completions run
// on the pool's threads (a completion of a request refused by Stop runs on Stop's caller).
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "common/service_metrics.h"

namespace kcd::cashdrawer::repo {

class DrawerQueue {
 public:
  static constexpr int kThreads = 2;
  static constexpr std::size_t kMaxWaiting = 64;

  enum class Kind { Open, Status };
  enum class Admission { Queued, TooManyWaiting, Stopped };
  struct Outcome {
    bool Ran = false;  // false: refused by Stop before it started
    common::Result<std::string> Result = common::Fail("not run");
  };
  // Runs one operation on the drawer; must not throw.
  using Operation = std::function<common::Result<std::string>()>;
  // Called once per accepted request with what became of it.
  using Done = std::function<void(Outcome)>;

  // metrics may be null: nothing is counted.
  explicit DrawerQueue(int threads = kThreads, std::size_t maxWaiting = kMaxWaiting,
                       std::shared_ptr<common::ServiceMetrics> metrics = nullptr);
  // Join, if that was not done.
  ~DrawerQueue();
  DrawerQueue(const DrawerQueue&) = delete;
  DrawerQueue& operator=(const DrawerQueue&) = delete;

  // Queues op behind the requests already waiting for the same drawer. A status read taken from
  // the line takes every status read queued right behind it along: they share its result.
  // done is not called unless the answer is Queued.
  [[nodiscard]] Admission Submit(const std::string& drawerKey, Kind kind, Operation op, Done done)
      EXCLUDES(mu_);

  // Refuses new requests and completes every request not yet started with Ran == false.
  void Stop() EXCLUDES(mu_);
  // Stops, then waits for the operations in flight and their completions (a drawer operation
  // is bounded by its transfer time-out). Idempotent; not from a pool thread.
  void Join() EXCLUDES(mu_);

  // Requests waiting (not in flight) now.
  std::size_t Waiting() const EXCLUDES(mu_);
  // Pool threads that could be started.
  int Threads() const { return static_cast<int>(threads_.size()); }

 private:
  struct Pending {
    DrawerQueue::Kind Kind;
    Operation Op;
    DrawerQueue::Done Done;
  };
  struct Line {
    std::deque<Pending> Queue;
    bool Busy = false;
  };

  void Work(std::stop_token stop) EXCLUDES(mu_);

  const std::size_t maxWaiting_;
  const std::shared_ptr<common::ServiceMetrics> metrics_;
  mutable common::Mutex mu_;
  common::CondVar ready_{mu_};
  std::map<std::string, Line> lines_ GUARDED_BY(mu_);
  std::deque<std::string> runnable_ GUARDED_BY(mu_);  // drawers with work waiting and none running
  std::size_t waiting_ GUARDED_BY(mu_) = 0;
  bool stopped_ GUARDED_BY(mu_) = false;
  std::vector<std::jthread> threads_;  // last: joined before the rest goes
};

}  // namespace kcd::cashdrawer::repo
