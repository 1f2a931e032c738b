// The drawer request line: order, one operation per drawer at a time, shared status reads, the
// waiting bound and stopping. Operations are plain functions that block until a test lets them.
#include "cashdrawer/cashdrawer_repo/drawer_queue.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace kcd::cashdrawer::repo {
namespace {

using namespace std::chrono_literals;
using Kind = DrawerQueue::Kind;

// Records what ran and what completed, and holds operations until released.
class Board {
 public:
  // An operation that notes its name, waits for the gate when asked to, and answers its name.
  DrawerQueue::Operation Op(std::string name, bool hold = false) {
    return [this, name, hold]() -> common::Result<std::string> {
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
      done_.push_back(name + (!outcome.Ran     ? " refused"
                              : outcome.Result ? "=" + *outcome.Result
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
  DrawerQueue queue(2, 64);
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
  DrawerQueue queue(2, 64);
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

TEST(DrawerQueueTest, PastTheBoundOfWaitingRequestsNewOnesAreRefusedAtOnce) {
  Board board;
  DrawerQueue queue(2, 3);
  ASSERT_EQ(queue.Submit("a", Kind::Open, board.Op("running", true), board.Done("running")),
            DrawerQueue::Admission::Queued);
  ASSERT_TRUE(board.WaitRan(1));  // in flight: not waiting
  for (const char* name : {"w1", "w2", "w3"})
    ASSERT_EQ(queue.Submit("a", Kind::Open, board.Op(name), board.Done(name)),
              DrawerQueue::Admission::Queued);
  EXPECT_EQ(queue.Submit("c", Kind::Status, board.Op("late"), board.Done("late")),
            DrawerQueue::Admission::TooManyWaiting);
  board.Release();
  ASSERT_TRUE(board.WaitDone(4));
  // Room again once the line moved.
  EXPECT_EQ(queue.Submit("c", Kind::Status, board.Op("later"), board.Done("later")),
            DrawerQueue::Admission::Queued);
  ASSERT_TRUE(board.WaitDone(5));
}

TEST(DrawerQueueTest, StopRefusesWhatWaitsAndWhatComesButLetsTheRunningOperationFinish) {
  Board board;
  DrawerQueue queue(2, 64);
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
  DrawerQueue queue(2, 64, metrics);
  auto fails = [] { return common::Result<std::string>(common::Fail("transfer timed out")); };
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
  DrawerQueue queue(0, 64);
  EXPECT_EQ(queue.Submit("a", Kind::Open, board.Op("x"), board.Done("x")),
            DrawerQueue::Admission::Stopped);
}

}  // namespace
}  // namespace kcd::cashdrawer::repo
