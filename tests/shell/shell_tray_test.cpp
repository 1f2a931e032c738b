// The tray's drawer list and "left open" warnings, fed from another thread as the drawer
// watcher does it, on a real QApplication (offscreen platform).
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "shell.h"
#include "shell_test_util.h"

namespace kcd::cmd_main {
namespace {

using testing::KeepCallingWhileTheShellGoes;
using testing::MakeShell;

// Checks the tray's tooltip, dimmed icon and last warning through the Shell's getters, without
// installing a tray. Calls made on another thread, on the Shell or on its shared TrayStatusSink,
// are queued and take effect when the GUI thread runs events. The tests therefore join the calling
// thread first and then wait with qWaitFor for the expected state.
constexpr char kNoDrawer[] = "Kestrovane CashDrawer\nno cash drawer connected";

TEST(TrayToolTip, ListsTheDrawersInVidpidOrder) {
  struct Case {
    const char* name;
    std::vector<TrayDrawer> drawers;
    std::string want;
  };
  // In the two-drawer case, sorting by name would put "Back office" first, so only ordering by
  // vidpid passes. A drawer without a name is shown by its vidpid alone, with no parentheses.
  const std::vector<Case> cases = {
      {"none", {}, kNoDrawer},
      {"one",
       {{"06e5:0001", "Main till", "closed"}},
       "Kestrovane CashDrawer\nMain till (06e5:0001): closed"},
      {"two given out of order",
       {{"06e5:0002", "Back office", "open"}, {"06e5:0001", "Main till", "closed"}},
       "Kestrovane CashDrawer\nMain till (06e5:0001): closed\nBack office (06e5:0002): open"},
      {"not read yet",
       {{"06e5:0003", "Till 3", "connected"}},
       "Kestrovane CashDrawer\nTill 3 (06e5:0003): connected"},
      {"no name", {{"06e5:0004", "", "open"}}, "Kestrovane CashDrawer\n06e5:0004: open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TrayToolTip(c.drawers), c.want);
  }
}

TEST(TrayStatus, StartsWithNoDrawerAndADimmedIcon) {
  auto shell = MakeShell();
  EXPECT_EQ(shell->ToolTip(), kNoDrawer);
  EXPECT_TRUE(shell->IconDimmed());
  EXPECT_EQ(shell->LastNotification(), "");
}

TEST(TrayStatus, DrawerListsFromAnotherThreadAreShownInTheOrderMade) {
  auto shell = MakeShell();
  const TrayDrawer mainTill{"06e5:0001", "Main till", "connected"};
  const TrayDrawer office{"06e5:0002", "Back office", "closed"};
  // Four lists, each giving a different tooltip. The empty one comes third, so applying them out
  // of order could leave another text, or a dimmed icon, at the end.
  std::thread watcher([&] {
    shell->ShowDrawers({mainTill});
    shell->ShowDrawers({office, mainTill});
    shell->ShowDrawers({});
    shell->ShowDrawers({{"06e5:0002", "Back office", "open"}});
  });
  watcher.join();
  // Nothing changes off the GUI thread: the lists wait for its event loop.
  EXPECT_EQ(shell->ToolTip(), kNoDrawer);
  EXPECT_TRUE(shell->IconDimmed());
  const std::string last = "Kestrovane CashDrawer\nBack office (06e5:0002): open";
  ASSERT_TRUE(QTest::qWaitFor([&] { return shell->ToolTip() == last; }, 5000)) << shell->ToolTip();
  EXPECT_FALSE(shell->IconDimmed());

  // The last drawer goes: the icon dims again.
  std::thread([&] { shell->ShowDrawers({}); }).join();
  ASSERT_TRUE(QTest::qWaitFor([&] { return shell->IconDimmed(); }, 5000));
  EXPECT_EQ(shell->ToolTip(), kNoDrawer);
}

// Why the API is down stands under the title, drawer news or not, until it is up again.
TEST(TrayStatus, TheApiProblemStaysInTheTooltipUntilTheApiIsUp) {
  auto shell = MakeShell();
  std::shared_ptr<TrayStatusSink> sink = shell->SharedTrayStatus();
  const std::string problem = "port 12345 is in use by another program; trying again every 5 s";
  // The lambda captures by reference, which is fine because the temporary thread is joined within
  // the same statement.
  std::thread([&] {
    sink->ShowApiProblem(problem);
    sink->ShowDrawers({{"06e5:0001", "Main till", "closed"}});
  }).join();
  // The drawer list was sent after the problem and must add its line below without removing it.
  const std::string down =
      "Kestrovane CashDrawer\nThe API is down: " + problem + "\nMain till (06e5:0001): closed";
  ASSERT_TRUE(QTest::qWaitFor([&] { return shell->ToolTip() == down; }, 5000)) << shell->ToolTip();
  // An empty text means the API is up again: the problem line goes and the drawer line stays.
  std::thread([&] { sink->ShowApiProblem(""); }).join();
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return shell->ToolTip() == "Kestrovane CashDrawer\nMain till (06e5:0001): closed"; },
      5000))
      << shell->ToolTip();
}

TEST(TrayStatus, LeftOpenWarningFromAnotherThreadNamesTheDrawer) {
  struct Case {
    const char* vidpid;
    const char* name;
    int seconds;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"06e5:0001", "Main till", 30, "Main till (06e5:0001) has been open for 30 s."},
      {"06e5:0002", "", 600, "06e5:0002 has been open for 600 s."},
  };
  // One shell serves both cases, so the second warning must replace the first.
  auto shell = MakeShell();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::thread([&] { shell->NotifyDrawerLeftOpen(c.vidpid, c.name, c.seconds); }).join();
    EXPECT_TRUE(QTest::qWaitFor([&] { return shell->LastNotification() == c.want; }, 5000))
        << shell->LastNotification();
  }
  // A warning leaves the drawer list alone.
  EXPECT_EQ(shell->ToolTip(), kNoDrawer);
}

TEST(TrayStatus, SharedSinkOutlivesTheShellHarmlessly) {
  auto shell = MakeShell();
  std::shared_ptr<TrayStatusSink> sink = shell->SharedTrayStatus();
  ASSERT_NE(sink, nullptr);
  ASSERT_TRUE(KeepCallingWhileTheShellGoes(
      shell,
      [&](int n) {
        // Cycles through ten ids, for example n = 23 gives "06e5:1003", so consecutive lists
        // differ.
        const std::string vidpid = "06e5:" + std::to_string(1000 + n % 10);
        sink->ShowDrawers({{vidpid, "Till", "open"}});
        sink->NotifyDrawerLeftOpen(vidpid, "Till", n);
      },
      // Calls have been reaching the tray before it goes.
      [&] { return !shell->IconDimmed(); }));
  // The shell is gone, but this shared_ptr keeps the sink alive, and its calls must now do
  // nothing.
  sink->ShowDrawers({});
  sink->NotifyDrawerLeftOpen("06e5:0001", "Till", 1);
  // Runs whatever those calls may have queued, so that an update aimed at the destroyed shell
  // would show up inside this test.
  QCoreApplication::processEvents();
}

}  // namespace
}  // namespace kcd::cmd_main
