#include "cashdrawer/cashdrawer_repo/drawer_queue.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <system_error>
#include <utility>

#include "common/stdlog.h"

namespace kcd::cashdrawer::repo {

CancelHook HookCancel(std::stop_token stop, std::function<void()> cancel) {
  if (!stop.stop_possible()) return nullptr;
  return std::make_unique<std::stop_callback<std::function<void()>>>(std::move(stop),
                                                                     std::move(cancel));
}

DrawerQueue::DrawerQueue(int threads, Bounds bounds,
                         std::shared_ptr<common::ServiceMetrics> metrics)
    : bounds_(bounds), metrics_(std::move(metrics)) {
  for (int i = 0; i < threads; ++i) {
    try {
      threads_.emplace_back([this](std::stop_token stop) { Work(stop); });
    } catch (const std::system_error& e) {
      // Fewer threads serve as well, only slower; with none every request is refused.
      common::LogStd(std::string("cannot start a cash drawer thread: ") + e.what());
      break;
    }
  }
}

DrawerQueue::~DrawerQueue() { Join(); }

void DrawerQueue::Join() {
  Stop();
  for (auto& t : threads_) t.request_stop();
  ready_.SignalAll();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

DrawerQueue::Admission DrawerQueue::Submit(const std::string& drawerKey, Kind kind, Operation op,
                                           Done done, std::stop_token stop, Patience patience) {
  const auto arrived = Clock::now();
  const auto busyUntil = patience == Patience::Wait ? arrived + bounds_.BusyWait : arrived;
  uint64_t id = 0;
  bool runnable = false;
  {
    common::MutexLock lock(mu_);
    if (stopped_ || threads_.empty()) return Admission::Stopped;
    std::size_t& waiting = WaitingOf(kind);
    if (waiting >= (kind == Kind::Open ? bounds_.Opens : bounds_.Statuses))
      return Admission::TooManyWaiting;
    id = nextId_++;
    Line& line = lines_[drawerKey];
    line.Queue.push_back(Pending{id, kind, std::move(op), std::move(done), nullptr, busyUntil});
    ++waiting;
    runnable = !line.Busy && line.Queue.size() == 1;
    if (runnable) runnable_.push_back(drawerKey);
  }
  if (runnable) ready_.Signal();
  // Hooked once the request is in its line, so a stop that fired already finds it there. A
  // hook whose request went meanwhile (started or cancelled) is dropped here, outside the lock.
  CancelHook hook = HookCancel(std::move(stop), [this, drawerKey, id] { Cancel(drawerKey, id); });
  if (hook) {
    common::MutexLock lock(mu_);
    if (auto waiting = FindWaiting(drawerKey, id)) waiting->At->Hook = std::move(hook);
  }
  return Admission::Queued;
}

void DrawerQueue::Cancel(const std::string& drawerKey, uint64_t id) {
  std::optional<Pending> taken;
  {
    common::MutexLock lock(mu_);
    auto waiting = FindWaiting(drawerKey, id);
    if (!waiting) return;  // started, refused or cancelled already
    taken.emplace(std::move(*waiting->At));
    Line& line = waiting->In->second;
    line.Queue.erase(waiting->At);
    --WaitingOf(taken->Kind);
    if (line.Queue.empty() && !line.Busy) {
      std::erase(runnable_, drawerKey);
      lines_.erase(waiting->In);
    }
  }
  // Runs inside the hook, which goes with taken: a hook may end itself from its callback.
  taken->Done(Outcome{false, common::Fail("the request was cancelled"), true});
}

void DrawerQueue::Stop() {
  std::vector<Pending> refused;
  {
    common::MutexLock lock(mu_);
    stopped_ = true;
    for (auto& [key, line] : lines_) {
      for (auto& p : line.Queue) refused.push_back(std::move(p));
      line.Queue.clear();
    }
    std::erase_if(lines_, [](const auto& entry) { return !entry.second.Busy; });
    runnable_.clear();
    waitingOpens_ = 0;
    waitingStatus_ = 0;
  }
  ready_.SignalAll();
  for (auto& p : refused) p.Done(Outcome{false, common::Fail("the service is shutting down")});
}

std::optional<DrawerQueue::WaitingAt> DrawerQueue::FindWaiting(const std::string& drawerKey,
                                                               uint64_t id) {
  auto line = lines_.find(drawerKey);
  if (line == lines_.end()) return std::nullopt;
  auto& queue = line->second.Queue;
  auto at = std::find_if(queue.begin(), queue.end(), [&](const Pending& p) { return p.Id == id; });
  if (at == queue.end()) return std::nullopt;
  return WaitingAt{line, at};
}

std::size_t DrawerQueue::Waiting() const {
  common::MutexLock lock(mu_);
  return waitingOpens_ + waitingStatus_;
}

std::size_t DrawerQueue::Waiting(Kind kind) const {
  common::MutexLock lock(mu_);
  return kind == Kind::Open ? waitingOpens_ : waitingStatus_;
}

void DrawerQueue::Work(std::stop_token stop) {
  for (;;) {
    std::string key;
    std::vector<Pending> batch;
    {
      common::MutexLock lock(mu_);
      bool ready = ready_.Wait(stop, [&] {
        mu_.AssertHeld();
        return !runnable_.empty();
      });
      if (!ready) return;
      key = std::move(runnable_.front());
      runnable_.pop_front();
      Line& line = lines_[key];
      batch.push_back(std::move(line.Queue.front()));
      line.Queue.pop_front();
      while (batch.front().Kind == Kind::Status && !line.Queue.empty() &&
             line.Queue.front().Kind == Kind::Status) {
        batch.push_back(std::move(line.Queue.front()));
        line.Queue.pop_front();
      }
      WaitingOf(batch.front().Kind) -= batch.size();
      line.Busy = true;
    }
    // Started: a cancel can no longer take them out of the line.
    for (auto& p : batch) p.Hook.reset();
    const auto started = Clock::now();
    // One deadline per request: the shared read waits no longer than the one that must be
    // answered first, and a request that used its wait up in the line tries once.
    auto busyUntil = Clock::time_point::max();
    for (const auto& p : batch)
      if (p.BusyUntil > started) busyUntil = std::min(busyUntil, p.BusyUntil);
    if (busyUntil == Clock::time_point::max()) busyUntil = started;
    Outcome outcome{true, batch.front().Op(busyUntil)};
    // Drawers are keyed by vidpid: one operation counts once, however many requests share it.
    if (metrics_)
      metrics_->CountDrawerOperation(key, batch.front().Kind == Kind::Open ? "open" : "status",
                                     outcome.Result.has_value(), Clock::now() - started);
    for (auto& p : batch) p.Done(outcome);
    {
      common::MutexLock lock(mu_);
      auto it = lines_.find(key);
      it->second.Busy = false;
      if (it->second.Queue.empty()) {
        lines_.erase(it);
        continue;
      }
      runnable_.push_back(key);
    }
    ready_.Signal();
  }
}

}  // namespace kcd::cashdrawer::repo
