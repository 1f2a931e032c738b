// The shutdown sequence, the signal watcher and the bounded wait for threads, on a real Qt
// event loop and real signals.
#include "shutdown.h"

#include <pthread.h>

#include <QCoreApplication>
#include <QTimer>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "common/queue.h"
#include "gui_platform.h"
#include "signal_watcher.h"
#include "workers.h"

namespace kcd::cmd_main {
namespace {

struct Plumbing {
  std::shared_ptr<common::Notifier> Notifier = std::make_shared<common::Notifier>();
  std::shared_ptr<common::LogQueue> Log = std::make_shared<common::LogQueue>(1, Notifier);
  std::shared_ptr<common::ErrorQueue> Errors = std::make_shared<common::ErrorQueue>(1, Notifier);
  std::stop_source Stop;
};

// The watchdog ends the process with status 0 at its bound, which a slow run would read as a
// pass: where the bound is not under test it is far past any test's length.
constexpr std::chrono::milliseconds kNoExitBound = std::chrono::minutes(10);

int argc = 1;
char arg0[] = "shutdown_test";
char* argv[] = {arg0, nullptr};

TEST(Shutdown, FromAnotherThreadEndsTheLoopOnceAndLeavesTheQueuesOpenForClosingTexts) {
  QCoreApplication app(argc, argv);
  Plumbing p;
  std::atomic<int> quits{0};
  Shutdown shutdown(
      p.Stop,
      [&] {
        ++quits;
        QuitGuiLoop();
      },
      kNoExitBound);

  Workers workers(p.Stop.get_token());
  // Two requests at once, as a signal during a Quit.
  workers.Start([&](std::stop_token) { shutdown.Run(); });
  workers.Start([&](std::stop_token) { shutdown.Run(); });

  EXPECT_EQ(app.exec(), 0);
  EXPECT_TRUE(p.Stop.stop_requested());
  // The components' last texts still go in; main's way out closes the queues later.
  EXPECT_TRUE(p.Log->Send("closing text"));
  EXPECT_FALSE(p.Errors->Closed());
  EXPECT_TRUE(workers.WaitAll(std::chrono::seconds(30)));
  EXPECT_EQ(quits.load(), 1);
  shutdown.Run();  // after the fact: nothing more happens
  EXPECT_EQ(quits.load(), 1);
}

TEST(Shutdown, QuitFromTheGuiThreadEndsTheLoop) {
  QCoreApplication app(argc, argv);
  Plumbing p;
  Shutdown shutdown(p.Stop, QuitGuiLoop, kNoExitBound);
  QTimer::singleShot(0, &app, [&] { shutdown.Run(); });
  EXPECT_EQ(app.exec(), 0);
  EXPECT_TRUE(shutdown.Started());
  EXPECT_TRUE(p.Stop.stop_requested());
}

TEST(SignalWatcher, TakesOneSignalThenEnds) {
  struct Case {
    int Sig;
  } cases[] = {{SIGTERM}, {SIGINT}};
  for (const Case& c : cases) {
    // Blocked in this thread before the watcher exists, so the watcher inherits the mask.
    sigset_t set = BlockShutdownSignals();
    std::atomic<int> calls{0};
    std::stop_source stop;
    std::thread watcher([&] { WatchSignals(stop.get_token(), set, [&] { ++calls; }); });
    // Sent to the watcher thread itself: nothing else in the process can take it.
    ASSERT_EQ(pthread_kill(watcher.native_handle(), c.Sig), 0);
    watcher.join();  // returns only after taking the signal
    EXPECT_EQ(calls.load(), 1) << c.Sig;
  }
}

TEST(SignalWatcher, SignalSentBeforeTheWatcherRunsIsTaken) {
  sigset_t set = BlockShutdownSignals();
  // Pending on this thread while no watcher runs yet; this thread then becomes the watcher.
  ASSERT_EQ(pthread_kill(pthread_self(), SIGTERM), 0);
  std::atomic<int> calls{0};
  WatchSignals(std::stop_source{}.get_token(), set, [&] { ++calls; });
  EXPECT_EQ(calls.load(), 1);
}

TEST(SignalWatcher, StopTokenEndsItWithoutASignal) {
  sigset_t set = BlockShutdownSignals();
  std::stop_source stop;
  std::atomic<int> calls{0};
  Workers workers(stop.get_token());
  workers.Start([&](std::stop_token st) { WatchSignals(st, set, [&] { ++calls; }); });
  stop.request_stop();
  EXPECT_TRUE(workers.WaitAll(std::chrono::seconds(30)));
  EXPECT_EQ(calls.load(), 0);
}

TEST(Workers, WaitAllReportsAThreadStillRunning) {
  std::stop_source stop;
  std::atomic<bool> release{false};
  Workers workers(stop.get_token());
  workers.Start([&](std::stop_token) {
    while (!release) std::this_thread::yield();
  });
  workers.Start([](std::stop_token) {});  // ends at once; an unexpected failure would end the
                                          // process (service_test)
  EXPECT_FALSE(workers.WaitAll(std::chrono::milliseconds(50)));
  release = true;
  EXPECT_TRUE(workers.WaitAll(std::chrono::seconds(30)));
}

}  // namespace
}  // namespace kcd::cmd_main
