// The drawer request line: order, one operation per drawer at a time, shared status reads, the
// waiting bounds, cancelling and stopping. Operations are plain functions that block until a
// test lets them.
#include "cashdrawer/cashdrawer_repo/drawer_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stop_token>
#include <tuple>

namespace kcd::cashdrawer::repo {
namespace {

using namespace std::chrono_literals;
using Kind = DrawerQueue::Kind;

// Records what ran and what completed, and holds operations until released.
class Board {
 public:
  // An operation that notes its name, waits for the gate when asked to, and answers its name.
  DrawerQueue::Operation Op(std::string name, bool hold = false) {
    return [this, name, hold](DrawerQueue::Clock::time_point) -> common::Result<std::string> {
      std::unique_lock lock(mu_);
      ran_.push_back(name);
      changed_.notify_all();
      if (hold) changed_.wait(lock, [&] { return open_; });
      return name;
    };
  }
  DrawerQueue::Done Done(std::string name) {
    return [this, name](DrawerQueue::Outcome outcome) {
      std::lock_guard lock(mu_);
      done_.push_back(name + (outcome.Cancelled ? " cancelled"
                              : !outcome.Ran    ? " refused"
                              : outcome.Result  ? "=" + *outcome.Result
                                                : " failed: " + outcome.Result.error().Message()));
      changed_.notify_all();
    };
  }
  void Release() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  bool WaitRan(std::size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 5s, [&] { return ran_.size() >= n; });
  }
  bool WaitDone(std::size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 5s, [&] { return done_.size() >= n; });
  }
  std::vector<std::string> Ran() {
    std::lock_guard lock(mu_);
    return ran_;
  }
  std::vector<std::string> Completed() {
    std::lock_guard lock(mu_);
    return done_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = false;
  std::vector<std::string> ran_;
  std::vector<std::string> done_;
};

using Lines = std::vector<std::string>;

TEST(DrawerQueueTest, ADrawerServesInArrivalOrderAndStatusReadsWaitingTogetherShareOneRead) {
  Board board;
  DrawerQueue queue(2);
  ASSERT_EQ(queue.Submit("a", Kind::Open, board.Op("open1", true), board.Done("open1")),
            DrawerQueue::Admission::Queued);
  ASSERT_TRUE(board.WaitRan(1));
  const std::pair<Kind, std::string> behind[] = {
      {Kind::Status, "s1"},  {Kind::Status, "s2"}, {Kind::Status, "s3"}, {Kind::Open, "open2"},
      {Kind::Open, "open3"}, {Kind::Status, "s4"}, {Kind::Status, "s5"}};
  for (const auto& [kind, name] : behind)
    ASSERT_EQ(queue.Submit("a", kind, board.Op(name), board.Done(name)),
              DrawerQueue::Admission::Queued);
  EXPECT_EQ(queue.Waiting(), 7u);
  board.Release();
  ASSERT_TRUE(board.WaitDone(8));
  // s2 and s3 rode on s1's read and s5 on s4's; opens are never shared.
  EXPECT_EQ(board.Ran(), (Lines{"open1", "s1", "open2", "open3", "s4"}));
  EXPECT_EQ(board.Completed(), (Lines{"open1=open1", "s1=s1", "s2=s1", "s3=s1", "open2=open2",
                                      "open3=open3", "s4=s4", "s5=s4"}));
}

TEST(DrawerQueueTest, DrawersProceedInParallelWhileEachRunsOneOperationAtATime) {
  Board board;
  DrawerQueue queue(2);
  ASSERT_EQ(queue.Submit("a", Kind::Open, board.Op("a1", true), board.Done("a1")),
            DrawerQueue::Admission::Queued);
  ASSERT_TRUE(board.WaitRan(1));
  ASSERT_EQ(queue.Submit("a", Kind::Open, board.Op("a2"), board.Done("a2")),
            DrawerQueue::Admission::Queued);
  ASSERT_EQ(queue.Submit("b", Kind::Open, board.Op("b1"), board.Done("b1")),
            DrawerQueue::Admission::Queued);
  // b is served although a is busy; a2 waits for a1.
  ASSERT_TRUE(board.WaitDone(1));
  EXPECT_EQ(board.Completed(), Lines{"b1=b1"});
  EXPECT_EQ(board.Ran(), (Lines{"a1", "b1"}));
  board.Release();
  ASSERT_TRUE(board.WaitDone(3));
  EXPECT_EQ(board.Ran(), (Lines{"a1", "b1", "a2"}));
}

// Opens and status reads wait under bounds of their own: a flood of reads never keeps an open
// out, nor a flood of opens a read.
TEST(DrawerQueueTest, OpensAndStatusReadsWaitingAreBoundedApart) {
  const std::size_t opens = DrawerQueue::kMaxOpensWaiting;
  const std::size_t reads = DrawerQueue::kMaxStatusWaiting;
  ASSERT_EQ(opens, 16u);
  ASSERT_EQ(reads, 48u);
  struct Case {
    std::size_t opensWaiting;
    std::size_t readsWaiting;
    Kind next;
    DrawerQueue::Admission expected;
  };
  using enum DrawerQueue::Admission;
  const Case cases[] = {
      {opens - 1, reads, Kind::Open, Queued},
      {opens, 0, Kind::Open, TooManyWaiting},
      {opens, reads - 1, Kind::Status, Queued},
      {0, reads, Kind::Status, TooManyWaiting},
      {0, reads, Kind::Open, Queued},
      {opens, 0, Kind::Status, Queued},
      {opens, reads, Kind::Open, TooManyWaiting},
      {opens, reads, Kind::Status, TooManyWaiting},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.opensWaiting << " opens and " << c.readsWaiting << " reads waiting, then a "
                 << (c.next == Kind::Open ? "open" : "read"));
    Board board;
    DrawerQueue queue(2);
    // Both drawers busy: whatever comes next waits. Opens wait on one, reads on the other.
    for (const char* drawer : {"a", "b"})
      ASSERT_EQ(queue.Submit(drawer, Kind::Open, board.Op("running", true), board.Done("running")),
                DrawerQueue::Admission::Queued);
    ASSERT_TRUE(board.WaitRan(2));
    for (std::size_t i = 0; i < c.opensWaiting; ++i)
      ASSERT_EQ(queue.Submit("a", Kind::Open, board.Op("o"), board.Done("o")), Queued);
    for (std::size_t i = 0; i < c.readsWaiting; ++i)
      ASSERT_EQ(queue.Submit("b", Kind::Status, board.Op("s"), board.Done("s")), Queued);
    EXPECT_EQ(queue.Waiting(Kind::Open), c.opensWaiting);
    EXPECT_EQ(queue.Waiting(Kind::Status), c.readsWaiting);
    EXPECT_EQ(queue.Submit("a", c.next, board.Op("next"), board.Done("next")), c.expected);
    const std::size_t admitted = 2 + c.opensWaiting + c.readsWaiting + (c.expected == Queued);
    board.Release();
    ASSERT_TRUE(board.WaitDone(admitted));
    // Room again once the lines moved.
    EXPECT_EQ(queue.Waiting(), 0u);
    EXPECT_EQ(queue.Submit("a", c.next, board.Op("later"), board.Done("later")), Queued);
    ASSERT_TRUE(board.WaitDone(admitted + 1));
  }
}

// A request whose stop token fires before it starts leaves its line at once and is told once;
// those around it, a read it would have shared included, go on as if it had never come.
TEST(DrawerQueueTest, ACancelledRequestLeavesItsLineAndIsToldOnce) {
  Board board;
  DrawerQueue queue(2);
  ASSERT_EQ(queue.Submit("a", Kind::Open, board.Op("a0", true), board.Done("a0")),
            DrawerQueue::Admission::Queued);
  ASSERT_EQ(queue.Submit("b", Kind::Open, board.Op("b0", true), board.Done("b0")),
            DrawerQueue::Admission::Queued);
  ASSERT_TRUE(board.WaitRan(2));  // both threads busy
  std::stop_source s2, open2, c1, early;
  early.request_stop();
  const std::tuple<std::string, Kind, std::string, std::stop_token> requests[] = {
      {"a", Kind::Status, "s1", {}},
      {"a", Kind::Status, "s2", s2.get_token()},
      {"a", Kind::Open, "open2", open2.get_token()},
      {"a", Kind::Status, "s3", {}},
      // The only request of an idle drawer, still waiting for a thread.
      {"c", Kind::Open, "c1", c1.get_token()},
      // Its client left before it came: cancelled before Submit returns.
      {"a", Kind::Open, "early", early.get_token()},
  };
  for (const auto& [drawer, kind, name, stop] : requests)
    ASSERT_EQ(queue.Submit(drawer, kind, board.Op(name), board.Done(name), stop),
              DrawerQueue::Admission::Queued);
  EXPECT_EQ(board.Completed(), Lines{"early cancelled"});
  EXPECT_EQ(queue.Waiting(), 5u);
  for (auto* source : {&s2, &open2, &c1}) source->request_stop();
  // Told at once, on the thread that fired the token.
  EXPECT_EQ(board.Completed(),
            (Lines{"early cancelled", "s2 cancelled", "open2 cancelled", "c1 cancelled"}));
  EXPECT_EQ(queue.Waiting(Kind::Open), 0u);
  EXPECT_EQ(queue.Waiting(Kind::Status), 2u);

  board.Release();
  ASSERT_TRUE(board.WaitDone(8));
  // s1 and s3 now stand together and share one read; nothing cancelled ran.
  auto ran = board.Ran();
  ASSERT_EQ(ran.size(), 3u);
  EXPECT_EQ(ran.back(), "s1");  // after a0 and b0, in either order
  auto done = board.Completed();
  for (const char* told : {"a0=a0", "b0=b0", "s1=s1", "s3=s1"})
    EXPECT_EQ(std::count(done.begin(), done.end(), told), 1) << told;
  // Nothing is told twice, even once the queue stops.
  queue.Join();
  EXPECT_EQ(board.Completed().size(), 8u);
}

// A stop token that fires once the operation started changes nothing: a kick in flight, and
// the read shared by the requests taken with it, end as they would have.
TEST(DrawerQueueTest, AnOperationStartedIsNotCutByItsStopToken) {
  Board gate, batch;
  DrawerQueue queue(2);
  std::stop_source kick, rider;
  ASSERT_EQ(
      queue.Submit("a", Kind::Open, gate.Op("kick", true), gate.Done("kick"), kick.get_token()),
      DrawerQueue::Admission::Queued);
  ASSERT_TRUE(gate.WaitRan(1));
  ASSERT_EQ(queue.Submit("a", Kind::Status, batch.Op("s1", true), batch.Done("s1")),
            DrawerQueue::Admission::Queued);
  ASSERT_EQ(queue.Submit("a", Kind::Status, batch.Op("s2"), batch.Done("s2"), rider.get_token()),
            DrawerQueue::Admission::Queued);
  kick.request_stop();
  EXPECT_TRUE(gate.Completed().empty());
  gate.Release();
  ASSERT_TRUE(gate.WaitDone(1));
  EXPECT_EQ(gate.Completed(), Lines{"kick=kick"});

  ASSERT_TRUE(batch.WaitRan(1));  // s1's read runs, s2 taken along with it
  rider.request_stop();
  EXPECT_TRUE(batch.Completed().empty());
  batch.Release();
  ASSERT_TRUE(batch.WaitDone(2));
  EXPECT_EQ(batch.Completed(), (Lines{"s1=s1", "s2=s1"}));
  EXPECT_EQ(batch.Ran(), Lines{"s1"});
}

// One deadline per request, counted from its arrival: a shared read waits for a busy drawer
// until the earliest deadline among its requests, and a request that asked to try once (the
// watch's reads) is given the time it started, so it never holds the requests behind it.
TEST(DrawerQueueTest, AnOperationWaitsForABusyDrawerUntilTheEarliestDeadlineOfItsRequests) {
  Board board;
  DrawerQueue queue(1, {.Opens = 16, .Statuses = 48, .BusyWait = 2s});
  using Clock = DrawerQueue::Clock;
  struct Given {
    Clock::time_point BusyUntil, Started;
  };
  std::mutex mu;
  std::map<std::string, Given> given;
  auto op = [&](const std::string& name) -> DrawerQueue::Operation {
    return [&, name](Clock::time_point busyUntil) -> common::Result<std::string> {
      std::lock_guard lock(mu);
      given[name] = {busyUntil, Clock::now()};
      return name;
    };
  };
  auto submit = [&](Kind kind, DrawerQueue::Operation o, const std::string& name,
                    DrawerQueue::Patience patience) {
    ASSERT_EQ(queue.Submit("a", kind, std::move(o), board.Done(name), {}, patience),
              DrawerQueue::Admission::Queued);
  };
  using Patience = DrawerQueue::Patience;
  submit(Kind::Open, board.Op("running", true), "running", Patience::Wait);
  ASSERT_TRUE(board.WaitRan(1));
  submit(Kind::Status, op("watch"), "watch", Patience::TryOnce);
  const auto before = Clock::now();
  submit(Kind::Status, op("s1"), "s1", Patience::Wait);
  const auto after = Clock::now();
  submit(Kind::Status, op("s2"), "s2", Patience::Wait);
  submit(Kind::Open, op("tried once"), "tried once", Patience::TryOnce);
  board.Release();
  ASSERT_TRUE(board.WaitDone(5));
  EXPECT_EQ(board.Completed(), (Lines{"running=running", "watch=watch", "s1=watch", "s2=watch",
                                      "tried once=tried once"}));

  std::lock_guard lock(mu);
  ASSERT_EQ(given.size(), 2u);  // the watch's read served s1 and s2
  EXPECT_GE(given["watch"].BusyUntil, before + 2s);
  EXPECT_LE(given["watch"].BusyUntil, after + 2s);
  EXPECT_LE(given["tried once"].BusyUntil, given["tried once"].Started);
}

TEST(DrawerQueueTest, StopRefusesWhatWaitsAndWhatComesButLetsTheRunningOperationFinish) {
  Board board;
  DrawerQueue queue(2);
  ASSERT_EQ(queue.Submit("a", Kind::Open, board.Op("running", true), board.Done("running")),
            DrawerQueue::Admission::Queued);
  ASSERT_TRUE(board.WaitRan(1));
  ASSERT_EQ(queue.Submit("a", Kind::Status, board.Op("waiting"), board.Done("waiting")),
            DrawerQueue::Admission::Queued);
  queue.Stop();
  EXPECT_EQ(board.Completed(), Lines{"waiting refused"});
  EXPECT_EQ(queue.Submit("a", Kind::Status, board.Op("after"), board.Done("after")),
            DrawerQueue::Admission::Stopped);
  board.Release();
  ASSERT_TRUE(board.WaitDone(2));
  EXPECT_EQ(board.Completed(), (Lines{"waiting refused", "running=running"}));
  EXPECT_EQ(board.Ran(), Lines{"running"});
}

// Each operation that runs counts once, by drawer, kind and result: reads that share one
// count once, requests refused by Stop not at all.
TEST(DrawerQueueTest, CountsEachOperationRunByDrawerKindAndResult) {
  Board board;
  auto metrics = std::make_shared<common::ServiceMetrics>();
  DrawerQueue queue(2, {}, metrics);
  auto fails = [](DrawerQueue::Clock::time_point) {
    return common::Result<std::string>(common::Fail("transfer timed out"));
  };
  auto submit = [&](const std::string& drawer, Kind kind, DrawerQueue::Operation op,
                    const std::string& name) {
    ASSERT_EQ(queue.Submit(drawer, kind, std::move(op), board.Done(name)),
              DrawerQueue::Admission::Queued);
  };
  submit("06e5:0001", Kind::Open, board.Op("open1", true), "open1");
  ASSERT_TRUE(board.WaitRan(1));
  for (const char* name : {"s1", "s2", "s3"})
    submit("06e5:0001", Kind::Status, board.Op(name), name);
  board.Release();
  ASSERT_TRUE(board.WaitDone(4));
  submit("06e5:0002", Kind::Open, fails, "broken");
  ASSERT_TRUE(board.WaitDone(5));
  submit("06e5:0002", Kind::Status, fails, "broken");
  ASSERT_TRUE(board.WaitDone(6));

  const auto& ops = metrics->DrawerOperations();
  struct Case {
    common::LabelValues labels;
    uint64_t count;
  };
  const Case cases[] = {
      {{"06e5:0001", "open", "ok"}, 1},      {{"06e5:0001", "status", "ok"}, 1},
      {{"06e5:0001", "status", "error"}, 0}, {{"06e5:0002", "open", "error"}, 1},
      {{"06e5:0002", "status", "error"}, 1}, {{"06e5:0002", "open", "ok"}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ops.Value(c.labels), c.count) << c.labels[0] << c.labels[1];
  EXPECT_EQ(metrics->DrawerOperationSeconds().Read({"open"}).Count, 2u);
  EXPECT_EQ(metrics->DrawerOperationSeconds().Read({"status"}).Count, 2u);

  queue.Stop();
  EXPECT_EQ(queue.Submit("06e5:0001", Kind::Open, board.Op("late"), board.Done("late")),
            DrawerQueue::Admission::Stopped);
  EXPECT_EQ(ops.Value({"06e5:0001", "open", "ok"}), 1u);
}

TEST(DrawerQueueTest, WithoutThreadsEveryRequestIsRefused) {
  Board board;
  DrawerQueue queue(0);
  EXPECT_EQ(queue.Submit("a", Kind::Open, board.Op("x"), board.Done("x")),
            DrawerQueue::Admission::Stopped);
}

}  // namespace
}  // namespace kcd::cashdrawer::repo
