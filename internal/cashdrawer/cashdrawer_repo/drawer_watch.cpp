/*
 * Keeps one record per drawer and turns reads of it into events for subscribers, endings for waits
 * and left-open alarms. One thread loops in Run: it submits the reads that are due to the queue,
 * ends waits past their deadline and sends keep-alives, then sleeps. The results of its reads come
 * back through ReadDone, those of reads made for requests through Observe, and both go on to
 * Apply. One mutex guards the records, subscribers and waits; a new subscriber, wait or open bumps
 * changes_ to wake the thread. Wait callbacks run after the mutex is released, listeners while it
 * is held.
 */
#include "cashdrawer/cashdrawer_repo/drawer_watch.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "common/stdlog.h"

namespace kcd::cashdrawer::repo {

namespace {

constexpr std::string_view kOpen = "open";
constexpr std::string_view kClosed = "closed";
constexpr std::string_view kDisconnected = "disconnected";

}  // namespace

DrawerWatch::DrawerWatch(std::shared_ptr<DrawerQueue> queue,
                         std::shared_ptr<common::ErrorQueue> errorQueue, Options options)
    : queue_(std::move(queue)), errorQueue_(std::move(errorQueue)), options_(options) {}

DrawerWatch::~DrawerWatch() { Stop(); }

std::shared_ptr<DrawerWatch> NewDrawerWatch(std::shared_ptr<CashDrawers> cashDrawers,
                                            std::shared_ptr<DrawerQueue> queue,
                                            std::shared_ptr<common::ErrorQueue> errorQueue,
                                            DrawerWatch::Options options) {
  auto watch = std::make_shared<DrawerWatch>(std::move(queue), std::move(errorQueue), options);
  std::weak_ptr<DrawerWatch> weak = watch;
  // The registry's callbacks hold only a weak reference, so the registry does not keep the watch
  // alive, and a change told after the watch is gone does nothing.
  cashDrawers->SetChangeListener({
      .Added =
          [weak](const model::CashDrawer& drawer) {
            if (auto w = weak.lock()) w->Connected(drawer);
          },
      .Removed =
          [weak](const std::string& drawerId) {
            if (auto w = weak.lock()) w->Disconnected(drawerId);
          },
  });
  try {
    // The thread gets a plain pointer: a shared one would keep the watch alive for as long as Run
    // loops, and the destructor, whose Stop ends the loop, would not be reached.
    watch->thread_ = std::jthread([w = watch.get()](std::stop_token stop) { w->Run(stop); });
  } catch (const std::system_error& e) {
    // Without its thread the watch still tells of changes that requests' reads show.
    common::LogStd(std::string("cannot start the cash drawer watch: ") + e.what());
  }
  return watch;
}

std::unique_ptr<DrawerWatch::Subscription> DrawerWatch::Subscribe(Listener listener) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  {
    common::MutexLock lock(mu_);
    if (stopped_) return nullptr;
    // Pruning first frees the places of followers whose subscription has gone, so they do not
    // count against MaxFollowers. A bystander skips the check and is not refused for number.
    if (listener.Follows && PruneSubscribers() >= options_.MaxFollowers) return nullptr;
    // A follower gets every drawer read at once; one not read yet is told when that ends.
    std::set<std::string> unheard;
    for (const auto& [drawerId, drawer] : drawers_) {
      if (drawer.State.empty() && listener.Follows) {
        unheard.insert(drawerId);
        continue;
      }
      // Sent under the same lock that adds the subscriber below, so no change can fall between
      // this snapshot and the first live event.
      listener.Event(LastKnown(drawer));
    }
    if (listener.Follows && !nextKeepAlive_) nextKeepAlive_ = Clock::now() + options_.KeepAlive;
    subscribers_.emplace(nextSubscriberId_++,
                         Subscriber{std::move(listener), cancelled, std::move(unheard)});
    ++changes_;
  }
  changed_.SignalAll();
  return std::make_unique<Subscription>(std::move(cancelled));
}

std::size_t DrawerWatch::PruneSubscribers() {
  std::erase_if(subscribers_, [](const auto& s) { return s.second.Cancelled->load(); });
  std::size_t followers = FollowerCount();
  if (followers == 0) nextKeepAlive_.reset();
  return followers;
}

std::size_t DrawerWatch::FollowerCount() const {
  return static_cast<std::size_t>(std::count_if(
      subscribers_.begin(), subscribers_.end(),
      [](const auto& s) { return s.second.Listener.Follows && !s.second.Cancelled->load(); }));
}

void DrawerWatch::Observe(const std::string& drawerId, const common::Result<std::string>& state) {
  Ended ended;
  {
    common::MutexLock lock(mu_);
    Apply(drawerId, state, ended);
  }
  Tell(ended);
}

// The waits still own their hooks here: clearing them destroys the hooks, which can block until a
// CancelWait on another thread has got the mutex and returned.
void DrawerWatch::Tell(Ended& ended) {
  for (auto& [waiter, outcome] : ended) waiter.Done(std::move(outcome));
  ended.clear();
}

void DrawerWatch::Opened(const std::string& drawerId) {
  {
    common::MutexLock lock(mu_);
    auto it = drawers_.find(drawerId);
    if (it == drawers_.end()) return;
    it->second.OpenedAt = Clock::now();
    ++changes_;
  }
  changed_.SignalAll();
}

DrawerWatch::WaitAdmission DrawerWatch::WaitClosed(const std::string& drawerId,
                                                   Clock::time_point deadline, WaitDone done,
                                                   std::stop_token stop) {
  uint64_t id = 0;
  {
    common::MutexLock lock(mu_);
    if (stopped_) return WaitAdmission::Stopped;
    if (!drawers_.contains(drawerId)) return WaitAdmission::Gone;
    if (waiters_.size() >= options_.MaxWaiters) return WaitAdmission::TooManyWaiting;
    id = nextWaiterId_++;
    waiters_.push_back(Waiter{id, drawerId, deadline, std::move(done), nullptr});
    ++changes_;
  }
  changed_.SignalAll();
  // Hooked once the wait is listed, so a stop that fired already finds it. A hook whose wait
  // ended meanwhile is dropped here, outside the lock.
  CancelHook hook = HookCancel(std::move(stop), [this, id] { CancelWait(id); });
  if (hook) {
    common::MutexLock lock(mu_);
    auto it =
        std::find_if(waiters_.begin(), waiters_.end(), [&](const Waiter& w) { return w.Id == id; });
    if (it != waiters_.end()) it->Hook = std::move(hook);
  }
  return WaitAdmission::Waiting;
}

// Whoever takes a wait out of waiters_ under the mutex is the one that calls its Done, so a cancel
// racing with a closing, a time-out or Stop still gives one call.
void DrawerWatch::CancelWait(uint64_t id) {
  Ended ended;
  {
    common::MutexLock lock(mu_);
    auto it =
        std::find_if(waiters_.begin(), waiters_.end(), [&](const Waiter& w) { return w.Id == id; });
    if (it == waiters_.end()) return;  // ended already
    ended.emplace_back(std::move(*it), WaitOutcome{WaitOutcome::Ending::Cancelled, ""});
    waiters_.erase(it);
    ++changes_;  // the thread may stop reading the drawer
  }
  changed_.SignalAll();
  // Runs inside the wait's hook, which goes with ended: a hook may end itself from its callback.
  Tell(ended);
}

void DrawerWatch::Stop() {
  std::vector<Waiter> waiters;
  {
    common::MutexLock lock(mu_);
    stopped_ = true;
    // Taken under the lock, so no other path can end these waits as well; they are answered after
    // the thread's join. A later call finds the list empty and the thread no longer joinable.
    waiters.swap(waiters_);
    subscribers_.clear();
  }
  if (thread_.joinable()) {
    thread_.request_stop();
    changed_.SignalAll();
    if (thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }
  for (auto& w : waiters) w.Done(WaitOutcome{WaitOutcome::Ending::Stopped, ""});
}

void DrawerWatch::Connected(const model::CashDrawer& drawer) {
  {
    common::MutexLock lock(mu_);
    if (stopped_) return;
    auto [it, inserted] = drawers_.try_emplace(drawer.Id, drawer);
    if (!inserted) return;
    Publish(it->second, "connected");
    ++changes_;
  }
  changed_.SignalAll();
}

void DrawerWatch::Disconnected(const std::string& id) {
  std::vector<Waiter> gone;
  {
    common::MutexLock lock(mu_);
    auto it = drawers_.find(id);
    if (it == drawers_.end()) return;
    // Told before the erase, since Publish reads the record. A read still in the line finds no
    // record when it ends and Apply drops it, unless the id was registered again.
    Publish(it->second, std::string(kDisconnected));
    drawers_.erase(it);
    gone = TakeWaiters(id);
  }
  for (auto& w : gone) w.Done(WaitOutcome{WaitOutcome::Ending::Gone, ""});
}

std::vector<DrawerState> DrawerWatch::States() const {
  common::MutexLock lock(mu_);
  const auto now = Clock::now();
  std::vector<DrawerState> states;
  states.reserve(drawers_.size());
  for (const auto& [id, drawer] : drawers_) {
    std::optional<Clock::duration> openFor;
    // Checked before State, which still holds the last good read: a drawer last read open and then
    // unreachable shows as disconnected, without an open time.
    if (drawer.Unreachable) {
      states.push_back(DrawerState{id, std::string(kDisconnected), std::nullopt});
      continue;
    }
    if (drawer.State == kOpen && drawer.OpenSince) openFor = now - *drawer.OpenSince;
    states.push_back(DrawerState{id, drawer.State, openFor});
  }
  return states;
}

uint64_t DrawerWatch::ReadsStarted() const {
  common::MutexLock lock(mu_);
  return readsStarted_;
}

std::size_t DrawerWatch::Waits() const {
  common::MutexLock lock(mu_);
  return waiters_.size();
}

void DrawerWatch::Publish(const Followed& drawer, const std::string& state, int openSeconds) {
  DrawerEvent event{nextEventId_++,
                    drawer.Drawer.Vidpid,
                    drawer.Drawer.Name,
                    state,
                    std::chrono::system_clock::now(),
                    openSeconds,
                    drawer.Drawer.Id};
  for (auto& [id, subscriber] : subscribers_) {
    subscriber.Unheard.erase(drawer.Drawer.Id);  // this is its first event of the drawer
    if (!subscriber.Cancelled->load()) subscriber.Listener.Event(event);
  }
}

DrawerEvent DrawerWatch::LastKnown(const Followed& drawer) {
  std::string state = drawer.Unreachable     ? std::string(kDisconnected)
                      : drawer.State.empty() ? std::string("connected")
                                             : drawer.State;
  return DrawerEvent{nextEventId_++,
                     drawer.Drawer.Vidpid,
                     drawer.Drawer.Name,
                     state,
                     std::chrono::system_clock::now(),
                     0,
                     drawer.Drawer.Id};
}

void DrawerWatch::TellUnheard(const Followed& drawer) {
  for (auto& [id, subscriber] : subscribers_) {
    // erase returns 0 for a subscriber that Publish has just told, so a first read that finds the
    // drawer open gives one event, not two. After a failed first read of a drawer without
    // ShowsUnreachable nothing was published, and LastKnown gives "connected".
    if (subscriber.Unheard.erase(drawer.Drawer.Id) == 0 || subscriber.Cancelled->load()) continue;
    subscriber.Listener.Event(LastKnown(drawer));
  }
}

void DrawerWatch::Apply(const std::string& id, const common::Result<std::string>& state,
                        Ended& ended) {
  auto it = drawers_.find(id);
  if (it == drawers_.end()) return;
  Followed& drawer = it->second;
  const auto now = Clock::now();
  // Set for failed reads too, so a drawer that does not answer is tried again a period later
  // rather than at once.
  drawer.LastRead = now;
  const bool wasUnreachable = drawer.Unreachable;
  if (!state && drawer.Drawer.ShowsUnreachable && !wasUnreachable) {
    // A printer at an address that cannot be reached: told once per episode, not per read.
    drawer.Unreachable = true;
    Publish(drawer, std::string(kDisconnected));
    if (errorQueue_) errorQueue_->Send(common::Error::Wrap("cannot reach", state.error()));
  }
  // Otherwise a failed read tells nothing new: the drawer keeps its last state (an unplugged
  // USB drawer is told by the registry).
  if (state) drawer.Unreachable = false;
  // A drawer that read closed, became unreachable and reads closed again has the same State, yet
  // must be told, because its listeners last heard "disconnected".
  if (state && (*state != drawer.State || wasUnreachable)) {
    drawer.State = *state;
    Publish(drawer, drawer.State);
  }
  TellUnheard(drawer);
  if (!state) return;
  if (*state == kOpen) {
    // Kept from the first open read, so the time adds up over reads. With OpenAlarm at 30 s and
    // the first open read at 0 s, a read at 29.9 s tells nothing; one at 30.1 s sends the alarm,
    // which carries 30, the set limit and not the measured time.
    if (!drawer.OpenSince) drawer.OpenSince = now;
    const auto openFor = now - *drawer.OpenSince;
    if (options_.OpenAlarm.count() > 0 && !drawer.Alarmed && openFor >= options_.OpenAlarm) {
      drawer.Alarmed = true;
      const int seconds = static_cast<int>(options_.OpenAlarm.count());
      Publish(drawer, "alarm", seconds);
      if (errorQueue_)
        errorQueue_->Send(
            common::Error("cash drawer " + id + " left open for " + std::to_string(seconds) + "s"));
    }
    return;
  }
  if (*state != kClosed) return;
  drawer.OpenSince.reset();
  drawer.Alarmed = false;
  // With AfterOpen at 2 s, a closed read 250 ms after the kick keeps OpenedAt, so reading goes on;
  // one at 2 s or later clears it. Waits end on either.
  if (drawer.OpenedAt && now - *drawer.OpenedAt >= options_.AfterOpen) drawer.OpenedAt.reset();
  for (auto& w : TakeWaiters(id))
    ended.emplace_back(std::move(w),
                       WaitOutcome{WaitOutcome::Ending::Closed, std::string(kClosed)});
}

std::vector<DrawerWatch::Waiter> DrawerWatch::TakeWaiters(const std::string& id) {
  // Waits to keep move to the front and those for this drawer to the back, both in their old
  // order. Moving them out empties their hooks, so the erase destroys none under the lock.
  auto split = std::stable_partition(waiters_.begin(), waiters_.end(),
                                     [&](const Waiter& w) { return w.DrawerId != id; });
  std::vector<Waiter> taken(std::make_move_iterator(split),
                            std::make_move_iterator(waiters_.end()));
  waiters_.erase(split, waiters_.end());
  return taken;
}

bool DrawerWatch::Watched(const Followed& drawer) const {
  if (FollowerCount() > 0) return true;
  // A drawer kicked open is read until it shuts, so its closing is told; with the alarm on, so
  // is one seen open by a request.
  if (drawer.OpenedAt) return true;
  if (drawer.OpenSince && options_.OpenAlarm.count() > 0) return true;
  return std::any_of(waiters_.begin(), waiters_.end(),
                     [&](const Waiter& w) { return w.DrawerId == drawer.Drawer.Id; });
}

DrawerWatch::Clock::time_point DrawerWatch::StartDueReads(Clock::time_point now) {
  auto next = Clock::time_point::max();
  for (auto& [id, drawer] : drawers_) {
    if (!Watched(drawer)) continue;
    if (drawer.Reading) continue;  // its end wakes the thread
    // A printer at an address is read no more often than its own gap allows: each read is a
    // connection it cannot give the point of sale meanwhile.
    const auto period = std::max<Clock::duration>(options_.Period, drawer.Drawer.MinReadGap);
    // A drawer never read is due at once. With Period at 250 ms and a MinReadGap of 1 s, one last
    // read at 10.0 s is due at 11.0 s, whoever made that read.
    const auto due = drawer.LastRead ? *drawer.LastRead + period : now;
    if (due > now) {
      next = std::min(next, due);
      continue;
    }
    std::weak_ptr<DrawerWatch> weak = weak_from_this();
    // The watch's read never waits for a printer another program holds: it tries once, so
    // the requests behind it keep their whole wait, and the next read comes a period later.
    auto admission = queue_->Submit(
        id, DrawerQueue::Kind::Status,
        [d = drawer.Drawer](DrawerQueue::Clock::time_point busyUntil) {
          return d.Status(busyUntil);
        },
        [weak, key = id](DrawerQueue::Outcome outcome) {
          if (auto w = weak.lock()) w->ReadDone(key, std::move(outcome));
        },
        {}, DrawerQueue::Patience::TryOnce);
    if (admission == DrawerQueue::Admission::Queued) {
      // Set after Submit without a race: the read may finish first on a pool thread, but ReadDone
      // waits for the mutex held here, so it cannot clear the flag too early.
      drawer.Reading = true;
      ++readsStarted_;
    } else {
      // The line is full or stopping: try again a period later.
      drawer.LastRead = now;
      next = std::min(next, now + period);
    }
  }
  return next;
}

void DrawerWatch::ReadDone(const std::string& id, DrawerQueue::Outcome outcome) {
  Ended ended;
  {
    common::MutexLock lock(mu_);
    auto it = drawers_.find(id);
    if (it != drawers_.end()) it->second.Reading = false;
    // A read that never ran carries the default failed result; applied, it could mark a drawer
    // unreachable that nobody tried to reach.
    if (outcome.Ran) Apply(id, outcome.Result, ended);
    ++changes_;
  }
  changed_.SignalAll();
  Tell(ended);
}

// Holds the mutex from each pass's first look until the sleep gives it up, except while telling
// ended waits, so a change comes either before the pass and is handled in it, or during the sleep
// and wakes it.
void DrawerWatch::Run(std::stop_token stop) {
  common::MutexLock lock(mu_);
  while (!stop.stop_requested() && !stopped_) {
    const auto now = Clock::now();
    PruneSubscribers();
    auto next = StartDueReads(now);

    // Waits past their deadline end with the last state read.
    Ended ended;
    for (auto w = waiters_.begin(); w != waiters_.end();) {
      if (w->Deadline > now) {
        next = std::min(next, w->Deadline);
        ++w;
        continue;
      }
      auto found = drawers_.find(w->DrawerId);
      std::string last = found == drawers_.end() || found->second.State.empty()
                             ? std::string(kOpen)
                             : found->second.State;
      ended.emplace_back(std::move(*w), WaitOutcome{WaitOutcome::Ending::TimedOut, last});
      w = waiters_.erase(w);
    }

    if (nextKeepAlive_) {
      if (*nextKeepAlive_ <= now) {
        for (auto& [id, subscriber] : subscribers_)
          if (subscriber.Listener.Follows && subscriber.Listener.KeepAlive &&
              !subscriber.Cancelled->load())
            subscriber.Listener.KeepAlive();
        // Counted from now, not from the missed time, so a late pass sends one keep-alive and not
        // a burst.
        nextKeepAlive_ = now + options_.KeepAlive;
      }
      next = std::min(next, *nextKeepAlive_);
    }

    if (!ended.empty()) {
      mu_.Unlock();
      Tell(ended);
      mu_.Lock();
      // The lock was let go, so drawers and waits may have changed and next may be stale: start
      // the pass again.
      continue;
    }
    // Sleep until the next read or deadline is due, or something changes; with nothing
    // followed, until something changes.
    const uint64_t seen = changes_;
    auto changed = [&] {
      mu_.AssertHeld();
      return stopped_ || changes_ != seen;
    };
    if (next == Clock::time_point::max())
      changed_.Wait(stop, changed);
    else
      changed_.WaitUntil(stop, next, changed);
  }
}

}  // namespace kcd::cashdrawer::repo
