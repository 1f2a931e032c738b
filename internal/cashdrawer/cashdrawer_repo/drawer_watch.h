// Follows the drawers' states for clients that want to hear of changes: it keeps each
// registered drawer's last known state, tells listeners of every change (connected, open,
// closed, disconnected, left open too long), reads the drawers that someone follows, and
// answers requests waiting for a drawer to be shut.
// Calls the registry (for its changes), the drawer line (every read goes through it, so the
// watch's reads share transfers with request reads and run one at a time per drawer; a read of
// the watch's tries a printer another program holds once, so it never makes the requests
// behind it wait) and the error queue (the left-open alarm).
// Threads: every entry point may be called from any thread. The watch runs one thread of its
// own, which sleeps while nothing is followed. Listeners and wait callbacks are called on the
// watch's thread, a drawer-line thread or the caller's thread (a cancelled wait's, on the thread
// that fired its stop token); listeners are called under the
// watch's lock, one event at a time, so they must only hand the event on, never wait or call
// back into the watch.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "cashdrawer/cashdrawer_model/cashdrawer.h"
#include "cashdrawer/cashdrawer_repo/cashdrawers.h"
#include "cashdrawer/cashdrawer_repo/drawer_queue.h"
#include "common/error.h"
#include "common/mutex.h"
#include "common/queue.h"

namespace kcd::cashdrawer::repo {

// One change of a drawer.
struct DrawerEvent {
  uint64_t Id = 0;     // increasing over the watch's life
  std::string Vidpid;  // a USB drawer's; empty for a drawer behind a printer at an address
  std::string Name;
  // "connected" (its state not read yet), "open", "closed", "disconnected" or "alarm".
  std::string State;
  std::chrono::system_clock::time_point Time;
  int OpenSeconds = 0;   // "alarm": how long the drawer has been open
  std::string DrawerId;  // the drawer's registry key (its vidpid on USB)
};

// A registered drawer's last known state, for figures.
struct DrawerState {
  std::string DrawerId;
  // "open", "closed", "disconnected" (a printer at an address that cannot be reached), or
  // empty when it has not been read yet.
  std::string State;
  // How long it has read open without a break (since the first read that found it open);
  // nullopt unless State is "open".
  std::optional<std::chrono::steady_clock::duration> OpenFor;
};

// What a request waiting for a drawer to be shut gets.
struct WaitOutcome {
  // Cancelled: the wait's stop token fired (its client left).
  enum class Ending { Closed, TimedOut, Gone, Stopped, Cancelled };
  Ending How = Ending::Stopped;
  std::string State;  // the last state read: "closed", or "open" after a time-out
};

class DrawerWatch : public std::enable_shared_from_this<DrawerWatch> {
 public:
  struct Options {
    std::chrono::milliseconds Period{250};  // between two reads of a followed drawer
    std::chrono::seconds OpenAlarm{0};      // 0: no alarm
    std::chrono::milliseconds KeepAlive{15'000};
    std::size_t MaxFollowers = 32;
    std::size_t MaxWaiters = 256;
    // After an open the drawer is read until it reads closed, but at least this long: a
    // drawer may still read closed just after its kick.
    std::chrono::milliseconds AfterOpen{2'000};
  };

  struct Listener {
    std::function<void(const DrawerEvent&)> Event;
    std::function<void()> KeepAlive = nullptr;  // may be empty
    // A follower makes the watch read every drawer each Period while it listens; a
    // bystander (the tray) only hears what reads happen anyway.
    bool Follows = false;
  };

  // Ends a listener's subscription when it goes: the listener is not called again once the
  // watch's current event is told. Takes no lock, so it may go anywhere, a listener included.
  class Subscription {
   public:
    explicit Subscription(std::shared_ptr<std::atomic<bool>> cancelled)
        : cancelled_(std::move(cancelled)) {}
    ~Subscription() { cancelled_->store(true); }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

   private:
    std::shared_ptr<std::atomic<bool>> cancelled_;
  };

  using WaitDone = std::function<void(WaitOutcome)>;
  enum class WaitAdmission { Waiting, Gone, TooManyWaiting, Stopped };

  // Use NewDrawerWatch: the watch hooks itself to the registry and starts its thread there.
  DrawerWatch(std::shared_ptr<DrawerQueue> queue, std::shared_ptr<common::ErrorQueue> errorQueue,
              Options options);
  ~DrawerWatch();
  DrawerWatch(const DrawerWatch&) = delete;
  DrawerWatch& operator=(const DrawerWatch&) = delete;

  // Sends the listener one event per registered drawer with its last known state, then every
  // change until the subscription goes. A follower hears a drawer never read yet when its
  // first read ends (its state, or "connected" when that read failed), never "connected"
  // followed by the state a read later; a bystander hears "connected" at once. nullptr when
  // MaxFollowers followers listen already, or once the watch is stopped.
  [[nodiscard]] std::unique_ptr<Subscription> Subscribe(Listener listener) EXCLUDES(mu_);

  // The result of a status read made for a request: a change it shows is told at once, and
  // the watch does not read that drawer again within Period.
  // A failed read of a drawer that ShowsUnreachable makes it "disconnected" (told once, and
  // sent once to the error queue) until a read succeeds, which tells its state again.
  void Observe(const std::string& drawerId, const common::Result<std::string>& state) EXCLUDES(mu_);
  // The drawer was kicked open: it is read until it reads closed again.
  void Opened(const std::string& drawerId) EXCLUDES(mu_);

  // Calls done once the drawer reads closed (the caller read it open just before), with
  // TimedOut and the last state read at deadline, with Gone when it is unplugged meanwhile,
  // with Stopped when the watch stops, with Cancelled at once when stop fires (on the thread
  // that fired it, maybe before WaitClosed returns); each ended wait leaves its place in the
  // MaxWaiters bound. done is called only when the answer is Waiting.
  [[nodiscard]] WaitAdmission WaitClosed(const std::string& drawerId,
                                         std::chrono::steady_clock::time_point deadline,
                                         WaitDone done, std::stop_token stop = {}) EXCLUDES(mu_);

  // Ends the thread; waiting requests get Stopped, listeners hear nothing more and new
  // subscriptions are refused. Idempotent; not from a listener or wait callback.
  void Stop() EXCLUDES(mu_);

  // Registry changes; the registry calls these (hooked by NewDrawerWatch).
  void Connected(const model::CashDrawer& drawer) EXCLUDES(mu_);
  void Disconnected(const std::string& drawerId) EXCLUDES(mu_);

  // Every registered drawer's last known state, in the order of their ids.
  std::vector<DrawerState> States() const EXCLUDES(mu_);

  // Reads started by the watch since it was made (for tests and figures).
  uint64_t ReadsStarted() const EXCLUDES(mu_);
  // Requests waiting for a drawer to be shut now (for tests and figures).
  std::size_t Waits() const EXCLUDES(mu_);

 private:
  using Clock = std::chrono::steady_clock;
  struct Followed {
    explicit Followed(model::CashDrawer drawer) : Drawer(std::move(drawer)) {}
    model::CashDrawer Drawer;
    std::string State;  // last read: "open", "closed"; empty until read
    std::optional<Clock::time_point> LastRead;
    bool Reading = false;  // a read of the watch's is in the drawer's line
    std::optional<Clock::time_point> OpenSince;
    bool Alarmed = false;
    std::optional<Clock::time_point> OpenedAt;  // kicked open, not yet read closed
    bool Unreachable = false;  // its last read failed, and it shows unreachable drawers
  };
  struct Subscriber {
    DrawerWatch::Listener Listener;
    std::shared_ptr<std::atomic<bool>> Cancelled;
    // Drawers whose first event waits for their first read.
    std::set<std::string> Unheard;
  };
  struct Waiter {
    uint64_t Id;
    std::string DrawerId;
    Clock::time_point Deadline;
    WaitDone Done;
    CancelHook Hook;  // null without a stop token; goes only outside the lock
  };
  // Waits taken out of the list with their endings, to be told outside the lock.
  using Ended = std::vector<std::pair<Waiter, WaitOutcome>>;
  // Calls each ended wait's done, then drops the waits; without the lock.
  static void Tell(Ended& ended);
  void CancelWait(uint64_t id) EXCLUDES(mu_);

  void Run(std::stop_token stop) EXCLUDES(mu_);
  // Starts the reads that are due and returns when the next one is.
  Clock::time_point StartDueReads(Clock::time_point now) REQUIRES(mu_);
  bool Watched(const Followed& drawer) const REQUIRES(mu_);
  void ReadDone(const std::string& drawerId, DrawerQueue::Outcome outcome) EXCLUDES(mu_);
  // Applies a read to the drawer's state; the waits it ends are moved to ended.
  void Apply(const std::string& drawerId, const common::Result<std::string>& state, Ended& ended)
      REQUIRES(mu_);
  // Takes the waits for the drawer out of the list, in their order.
  std::vector<Waiter> TakeWaiters(const std::string& drawerId) REQUIRES(mu_);
  void Publish(const Followed& drawer, const std::string& state, int openSeconds = 0) REQUIRES(mu_);
  // An event with the drawer's last known state ("connected" while it has none).
  DrawerEvent LastKnown(const Followed& drawer) REQUIRES(mu_);
  // Tells the subscribers still waiting for the drawer's first read its state now.
  void TellUnheard(const Followed& drawer) REQUIRES(mu_);
  // Drops the subscribers whose subscription went; returns how many followers are left.
  std::size_t PruneSubscribers() REQUIRES(mu_);
  std::size_t FollowerCount() const REQUIRES(mu_);

  const std::shared_ptr<DrawerQueue> queue_;
  const std::shared_ptr<common::ErrorQueue> errorQueue_;
  const Options options_;

  mutable common::Mutex mu_;
  common::CondVar changed_{mu_};
  std::map<std::string, Followed> drawers_ GUARDED_BY(mu_);
  std::map<uint64_t, Subscriber> subscribers_ GUARDED_BY(mu_);
  std::vector<Waiter> waiters_ GUARDED_BY(mu_);
  uint64_t nextEventId_ GUARDED_BY(mu_) = 1;
  uint64_t nextSubscriberId_ GUARDED_BY(mu_) = 1;
  uint64_t nextWaiterId_ GUARDED_BY(mu_) = 1;
  uint64_t readsStarted_ GUARDED_BY(mu_) = 0;
  uint64_t changes_ GUARDED_BY(mu_) = 0;  // bumped by whatever the thread must look at
  std::optional<Clock::time_point> nextKeepAlive_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;

  friend std::shared_ptr<DrawerWatch> NewDrawerWatch(std::shared_ptr<CashDrawers>,
                                                     std::shared_ptr<DrawerQueue>,
                                                     std::shared_ptr<common::ErrorQueue>, Options);
  std::jthread thread_;  // last: joined before the rest goes
};

// Makes the watch, seeds it with the drawers registered now, hooks it to the registry's
// changes and starts its thread. queue must outlive the watch's reads: stop the watch before
// joining the queue.
std::shared_ptr<DrawerWatch> NewDrawerWatch(std::shared_ptr<CashDrawers> cashDrawers,
                                            std::shared_ptr<DrawerQueue> queue,
                                            std::shared_ptr<common::ErrorQueue> errorQueue,
                                            DrawerWatch::Options options);

}  // namespace kcd::cashdrawer::repo
