#include "cashdrawer/cashdrawer_repo/drawer_queue.h"

#include <chrono>
#include <system_error>
#include <utility>

#include "common/stdlog.h"

namespace kcd::cashdrawer::repo {

DrawerQueue::DrawerQueue(int threads, std::size_t maxWaiting,
                         std::shared_ptr<common::ServiceMetrics> metrics)
    : maxWaiting_(maxWaiting), metrics_(std::move(metrics)) {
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
                                           Done done) {
  {
    common::MutexLock lock(mu_);
    if (stopped_ || threads_.empty()) return Admission::Stopped;
    if (waiting_ >= maxWaiting_) return Admission::TooManyWaiting;
    Line& line = lines_[drawerKey];
    line.Queue.push_back(Pending{kind, std::move(op), std::move(done)});
    ++waiting_;
    if (line.Busy || line.Queue.size() > 1) return Admission::Queued;
    runnable_.push_back(drawerKey);
  }
  ready_.Signal();
  return Admission::Queued;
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
    waiting_ = 0;
  }
  ready_.SignalAll();
  for (auto& p : refused) p.Done(Outcome{false, common::Fail("the service is shutting down")});
}

std::size_t DrawerQueue::Waiting() const {
  common::MutexLock lock(mu_);
  return waiting_;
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
      waiting_ -= batch.size();
      line.Busy = true;
    }
    const auto started = std::chrono::steady_clock::now();
    Outcome outcome{true, batch.front().Op()};
    // Drawers are keyed by vidpid: one operation counts once, however many requests share it.
    if (metrics_)
      metrics_->CountDrawerOperation(key, batch.front().Kind == Kind::Open ? "open" : "status",
                                     outcome.Result.has_value(),
                                     std::chrono::steady_clock::now() - started);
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
