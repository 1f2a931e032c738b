// The watch's bookkeeping without devices: drawers registered without a device (their reads
// fail), state told through Observe as request reads tell it.
#include "cashdrawer/cashdrawer_repo/drawer_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <vector>

#include "common/mutex.h"

namespace kcd::cashdrawer::repo {
namespace {

using namespace std::chrono_literals;
using WaitEnd = WaitOutcome::Ending;

// Drives a DrawerWatch with no hardware behind it: the fixture supplies an empty drawer registry
// and a queue, the tests add records by hand and feed states in through Observe. Heard and
// WaitResult collect what the watch's callbacks deliver, each under its own mutex, since a
// callback may come on another thread. Their waits give up after 10 s, so a callback that never
// comes fails a test and does not hang it. Record uses the vidpid as the Id too, so one string
// names a drawer throughout.
std::shared_ptr<model::CashDrawer> Record(const std::string& vidpid, const std::string& name) {
  auto d = std::make_shared<model::CashDrawer>();
  d->Id = vidpid;
  d->Vidpid = vidpid;
  d->Name = name;
  return d;
}

// What a listener heard, with a way to wait for it.
class Heard {
 public:
  // The callbacks hold a bare pointer to this Heard, so it must outlive the subscription. The
  // tests declare the Heard first, which makes the subscription go first at scope end.
  DrawerWatch::Listener Listener(bool follows) {
    return {.Event =
                [this](const DrawerEvent& e) {
                  common::MutexLock lock(mu_);
                  events_.push_back(e);
                  changed_.SignalAll();
                },
            .KeepAlive =
                [this] {
                  common::MutexLock lock(mu_);
                  ++keepAlives_;
                  changed_.SignalAll();
                },
            .Follows = follows};
  }
  // "vidpid state" of every event so far.
  std::vector<std::string> Texts() {
    common::MutexLock lock(mu_);
    std::vector<std::string> texts;
    for (const auto& e : events_) texts.push_back(e.Vidpid + " " + e.State);
    return texts;
  }
  std::vector<DrawerEvent> Events() {
    common::MutexLock lock(mu_);
    return events_;
  }
  bool WaitKeepAlives(int n) {
    common::MutexLock lock(mu_);
    // The empty stop token can never fire, so only the count or the deadline ends this wait; false
    // means the deadline came first.
    return changed_.WaitUntil(std::stop_token(), std::chrono::steady_clock::now() + 10s, [&] {
      // The thread safety analysis does not see that the predicate runs with the mutex held; the
      // assertion tells it so, and the guarded read passes.
      mu_.AssertHeld();
      return keepAlives_ >= n;
    });
  }
  int KeepAlives() {
    common::MutexLock lock(mu_);
    return keepAlives_;
  }

 private:
  common::Mutex mu_;
  common::CondVar changed_{mu_};
  std::vector<DrawerEvent> events_ GUARDED_BY(mu_);
  int keepAlives_ GUARDED_BY(mu_) = 0;
};

// The end of one wait, with a way to wait for it.
class WaitResult {
 public:
  DrawerWatch::WaitDone Done() {
    return [this](WaitOutcome o) {
      common::MutexLock lock(mu_);
      outcome_ = o;
      // Counted apart from the outcome, since a second call would overwrite the first and
      // otherwise go unnoticed.
      ++calls_;
      changed_.SignalAll();
    };
  }
  // What came so far, without waiting.
  std::optional<WaitOutcome> Now() {
    // For ends that must already have come when the triggering call returns; Get would hide a late
    // one by waiting for it.
    common::MutexLock lock(mu_);
    return outcome_;
  }
  int Calls() {
    common::MutexLock lock(mu_);
    return calls_;
  }
  std::optional<WaitOutcome> Get() {
    common::MutexLock lock(mu_);
    // The result is ignored: on a timeout the outcome is still empty, and the caller's ASSERT_TRUE
    // catches that.
    changed_.WaitUntil(std::stop_token(), std::chrono::steady_clock::now() + 10s, [&] {
      mu_.AssertHeld();
      return outcome_.has_value();
    });
    return outcome_;
  }

 private:
  common::Mutex mu_;
  common::CondVar changed_{mu_};
  std::optional<WaitOutcome> outcome_ GUARDED_BY(mu_);
  int calls_ GUARDED_BY(mu_) = 0;
};

// GoogleTest builds a new fixture for each test, so no drawer or subscription carries over. The
// watch is made by a call and not as a member, so that a test can register drawers before it and
// choose the bounds.
class DrawerWatchTest : public ::testing::Test {
 protected:
  std::shared_ptr<DrawerWatch> MakeWatch(DrawerWatch::Options options = {}) {
    return NewDrawerWatch(drawers, queue, errors, options);
  }

  std::shared_ptr<common::ErrorQueue> errors = std::make_shared<common::ErrorQueue>(64);
  std::shared_ptr<CashDrawers> drawers = NewCashDrawersRepo(nullptr, nullptr);
  std::shared_ptr<DrawerQueue> queue = std::make_shared<DrawerQueue>();
};

TEST_F(DrawerWatchTest, AListenerHearsEachDrawerThenEachChangeUntilItsSubscriptionGoes) {
  drawers->Add(Record("06e5:0001", "Front"));
  auto watch = MakeWatch();
  Heard heard;
  auto subscription = watch->Subscribe(heard.Listener(false));
  ASSERT_TRUE(subscription);

  drawers->Add(Record("06e5:0002", "Back"));
  watch->Observe("06e5:0001", std::string("open"));
  watch->Observe("06e5:0001", std::string("open"));          // no change
  // A failed read also leaves the last state alone: "closed" below is still told as a change from
  // "open".
  watch->Observe("06e5:0001", common::Fail("read failed"));  // tells nothing
  watch->Observe("06e5:0001", std::string("closed"));
  watch->Observe("06e5:0009", std::string("open"));  // not registered
  drawers->Remove("06e5:0002");
  // Three of the calls above tell nothing, which leaves five events, the first from Subscribe
  // itself. They are compared without waiting, so each must be delivered before the call that
  // caused it returns.
  EXPECT_EQ(heard.Texts(), (std::vector<std::string>{"06e5:0001 connected", "06e5:0002 connected",
                                                     "06e5:0001 open", "06e5:0001 closed",
                                                     "06e5:0002 disconnected"}));
  uint64_t last = 0;
  for (const auto& e : heard.Events()) {
    // Starting from 0 also requires the first Id to be above 0.
    EXPECT_GT(e.Id, last);
    last = e.Id;
  }
  EXPECT_EQ(heard.Events()[0].Name, "Front");

  // A later listener starts from the last known states.
  Heard later;
  auto laterSubscription = watch->Subscribe(later.Listener(false));
  // One event with the current state, not a replay of "connected", "open", "closed"; the removed
  // drawer is not told at all.
  EXPECT_EQ(later.Texts(), std::vector<std::string>{"06e5:0001 closed"});

  subscription.reset();
  watch->Observe("06e5:0001", std::string("open"));
  // Still the five from before, while the other listener gets the same change.
  EXPECT_EQ(heard.Texts().size(), 5u);
  EXPECT_EQ(later.Texts().back(), "06e5:0001 open");
}

TEST_F(DrawerWatchTest, FollowersAreCappedAndKeptAliveWhileBystandersAreNeither) {
  // The short interval lets the repeated keep-alives below arrive quickly, and a cap of two is
  // reached with two subscriptions.
  auto watch = MakeWatch({.KeepAlive = 20ms, .MaxFollowers = 2});
  Heard first, second, bystander;
  auto a = watch->Subscribe(first.Listener(true));
  auto b = watch->Subscribe(second.Listener(true));
  ASSERT_TRUE(a && b);
  Heard third;
  // A refused subscription comes back empty. The bystander after it is admitted although the cap
  // is reached, as it does not follow.
  EXPECT_FALSE(watch->Subscribe(third.Listener(true)));
  auto c = watch->Subscribe(bystander.Listener(false));
  EXPECT_TRUE(c);

  EXPECT_TRUE(first.WaitKeepAlives(2));
  EXPECT_TRUE(second.WaitKeepAlives(2));
  EXPECT_EQ(bystander.KeepAlives(), 0);

  b.reset();
  // The place b gave up is enough for a follower refused before. This subscription is a temporary
  // and ends with the statement.
  EXPECT_TRUE(watch->Subscribe(third.Listener(true)));
  watch->Stop();
  EXPECT_FALSE(watch->Subscribe(bystander.Listener(false)));
}

TEST_F(DrawerWatchTest, AWaitEndsWhenTheDrawerReadsClosedTimesOutGoesOrTheWatchStops) {
  drawers->Add(Record("06e5:0001", "Front"));
  drawers->Add(Record("06e5:0002", "Back"));
  auto watch = MakeWatch({.MaxWaiters = 2});
  // Far beyond the 10 s that Get waits, so a wait with this deadline cannot pass by timing out.
  const auto later = std::chrono::steady_clock::now() + 60s;

  // Gone is the whole answer for an unknown drawer: the callback must not run as well, or FAIL
  // trips.
  EXPECT_EQ(watch->WaitClosed("06e5:0009", later, [](WaitOutcome) { FAIL(); }),
            DrawerWatch::WaitAdmission::Gone);

  WaitResult closed, timedOut, gone, stopped;
  watch->Observe("06e5:0001", std::string("open"));
  ASSERT_EQ(watch->WaitClosed("06e5:0001", later, closed.Done()),
            DrawerWatch::WaitAdmission::Waiting);
  ASSERT_EQ(watch->WaitClosed("06e5:0002", later, gone.Done()),
            DrawerWatch::WaitAdmission::Waiting);
  // The bound counts waits across drawers: one on each drawer already makes two.
  EXPECT_EQ(watch->WaitClosed("06e5:0002", later, [](WaitOutcome) {}),
            DrawerWatch::WaitAdmission::TooManyWaiting);

  drawers->Remove("06e5:0002");
  auto g = gone.Get();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->How, WaitEnd::Gone);

  // Its place is free again.
  ASSERT_EQ(
      watch->WaitClosed("06e5:0001", std::chrono::steady_clock::now() + 50ms, timedOut.Done()),
      DrawerWatch::WaitAdmission::Waiting);
  auto t = timedOut.Get();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->How, WaitEnd::TimedOut);
  // A timeout still reports the last known state.
  EXPECT_EQ(t->State, "open");

  // Ends the very first wait, which the removal of the other drawer and the timeout beside it left
  // standing.
  watch->Observe("06e5:0001", std::string("closed"));
  auto c = closed.Get();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->How, WaitEnd::Closed);
  EXPECT_EQ(c->State, "closed");

  watch->Observe("06e5:0001", std::string("open"));
  ASSERT_EQ(watch->WaitClosed("06e5:0001", later, stopped.Done()),
            DrawerWatch::WaitAdmission::Waiting);
  watch->Stop();
  auto s = stopped.Get();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->How, WaitEnd::Stopped);
  EXPECT_EQ(watch->WaitClosed("06e5:0001", later, [](WaitOutcome) {}),
            DrawerWatch::WaitAdmission::Stopped);
}

// A wait whose client left ends at once, on the thread that fired its token, and its place in
// the bound is free for the next one.
TEST_F(DrawerWatchTest, ACancelledWaitEndsAtOnceAndFreesItsPlace) {
  // With room for a single wait, each later admission proves that the one before gave its place
  // back.
  drawers->Add(Record("06e5:0001", "Front"));
  auto watch = MakeWatch({.MaxWaiters = 1});
  watch->Observe("06e5:0001", std::string("open"));
  const auto later = std::chrono::steady_clock::now() + 60s;

  std::stop_source client;
  WaitResult left;
  ASSERT_EQ(watch->WaitClosed("06e5:0001", later, left.Done(), client.get_token()),
            DrawerWatch::WaitAdmission::Waiting);
  ASSERT_EQ(watch->WaitClosed("06e5:0001", later, [](WaitOutcome) {}),
            DrawerWatch::WaitAdmission::TooManyWaiting);
  client.request_stop();
  // Read with Now and not Get: the end must have come inside request_stop.
  auto ended = left.Now();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->How, WaitEnd::Cancelled);

  // A token fired before the wait came ends it before WaitClosed returns.
  std::stop_source gone;
  gone.request_stop();
  WaitResult early;
  // The answer is still Waiting, though the callback has already run; a caller must be ready for
  // it before the call returns.
  ASSERT_EQ(watch->WaitClosed("06e5:0001", later, early.Done(), gone.get_token()),
            DrawerWatch::WaitAdmission::Waiting);
  ASSERT_TRUE(early.Now());
  EXPECT_EQ(early.Now()->How, WaitEnd::Cancelled);

  WaitResult next;
  ASSERT_EQ(watch->WaitClosed("06e5:0001", later, next.Done()),
            DrawerWatch::WaitAdmission::Waiting);
  watch->Observe("06e5:0001", std::string("closed"));
  auto closed = next.Get();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->How, WaitEnd::Closed);
  // Each was told once: neither the close nor the stop reaches a cancelled wait.
  watch->Stop();
  // The drawer has since closed and the watch stopped, two more occasions on which a wait could
  // have been told again.
  EXPECT_EQ(left.Calls(), 1);
  EXPECT_EQ(early.Calls(), 1);
  EXPECT_EQ(next.Calls(), 1);
}

}  // namespace
}  // namespace kcd::cashdrawer::repo
