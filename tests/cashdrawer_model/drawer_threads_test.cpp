// Drawers driven from several threads at once, and closed while an operation runs.
#include <atomic>
#include <future>
#include <thread>

#include "drawer_fixture.h"

namespace kcd::cashdrawer::model {
namespace {

using usbemu::InMode;

TEST_F(DrawerTest, OpenAndStatusFromSeveralThreadsOnOneDrawer) {
  usbemu::Drawer& e = tb_->Plug(usbemu::StandardDrawer());
  e.SetStatus(0x80);
  auto stored = Record(e);
  constexpr int kThreads = 4;
  constexpr int kRounds = 25;
  std::atomic<int> failures{0};
  std::vector<std::string> firstFailure(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      CashDrawer copy = *stored;  // as the HTTP handlers get it: sharing Device
      for (int i = 0; i < kRounds; ++i) {
        auto r = (t + i) % 2 ? copy.Open() : copy.Status();
        std::string want = (t + i) % 2 ? "OK" : "open";
        if (!r || *r != want) {
          if (failures++ == 0) firstFailure[t] = r ? *r : r.error().Message();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0) << firstFailure[0] << firstFailure[1] << firstFailure[2]
                                << firstFailure[3];
  auto outs = e.OutTransfers();
  EXPECT_EQ(outs.size(), size_t(kThreads * kRounds / 2));
  for (const auto& o : outs) EXPECT_EQ(o.Bytes, kOpenCommand);
  EXPECT_EQ(e.InTransfers(), size_t(kThreads * kRounds / 2));
  EXPECT_EQ(e.Claims(), e.Releases());
  EXPECT_FALSE(e.InterfaceClaimed(0));
}

TEST_F(DrawerTest, TwoDrawersRunInParallelWithoutCrossTalk) {
  usbemu::Drawer& a = tb_->Plug(usbemu::StandardDrawer());
  usbemu::Drawer& b = tb_->Plug(usbemu::StandardDrawer());
  a.SetStatus(0x00);
  b.SetStatus(0x80);
  auto da = Record(a);
  auto db = Record(b);
  // a is silent until b has served a status: b must not wait behind a.
  a.SetInMode(InMode::Silent);
  common::Result<std::string> ra = common::Fail("not run");
  std::thread slow([&] { ra = da->Status(); });
  ASSERT_TRUE(tb_->WaitUntil([&] { return a.PendingUrbs() == 1; }));
  auto rb = db->Status();
  EXPECT_EQ(rb.value_or("error"), "open");
  a.SetInMode(InMode::Answer);
  a.AnswerPending();
  slow.join();
  EXPECT_EQ(ra.value_or("error"), "closed");
}

TEST_F(DrawerTest, CloseWaitsForTheRunningOperationAndLaterOnesFail) {
  usbemu::Drawer& e = tb_->Plug(usbemu::StandardDrawer());
  e.SetInMode(InMode::Silent);
  auto stored = Record(e);
  CashDrawer copy = *stored;

  std::atomic<int> order{0};
  int statusDone = 0, closeDone = 0;
  common::Result<std::string> r = common::Fail("not run");
  std::promise<void> statusRecorded;
  std::thread op([&] {
    r = copy.Status();
    statusDone = ++order;
    statusRecorded.set_value();
  });
  ASSERT_TRUE(tb_->WaitUntil([&] { return e.PendingUrbs() == 1; }));

  common::Status closed = common::Error("not run");
  std::promise<void> closing;
  std::thread closer([&] {
    closing.set_value();
    closed = stored->Device->Close();
    // A Close that waited returns once the status operation has let go of the device, its
    // interface released; the status thread may not have counted its end yet, so wait for
    // that before counting this one. A Close that did not wait finds the interface still
    // claimed and counts at once.
    if (e.Releases() == 1) statusRecorded.get_future().wait();
    closeDone = ++order;
  });
  closing.get_future().wait();
  e.SetInMode(InMode::Answer);
  e.AnswerPending();
  op.join();
  closer.join();

  EXPECT_EQ(r.value_or(r.has_value() ? "" : r.error().Message()), "closed");
  EXPECT_TRUE(closed.Ok());
  EXPECT_LT(statusDone, closeDone);
  EXPECT_TRUE(stored->Device->IsClosed());
  auto later = copy.Open();
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().Message(),
            "ActiveConfig() called on " + stored->Device->Text() + " after Close");
  EXPECT_EQ(e.OutTransfers().size(), 0u);
}

}  // namespace
}  // namespace kcd::cashdrawer::model
