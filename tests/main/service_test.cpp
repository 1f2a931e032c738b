// The start-up wiring of the service library: reporting queues, connection string and the way
// out. Linked without Qt, as the library itself is.
#include "service.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/stop.h"

namespace kcd::cmd_main {
namespace {

TEST(Reporting, EitherQueueWakesTheSharedNotifier) {
  const Reporting reporting = NewReporting();
  struct Case {
    const char* Name;
    std::function<bool()> Send;
  } cases[] = {
      {"text", [&] { return reporting.LogChan->Send("a text"); }},
      {"error", [&] { return reporting.ErrorChan->Send(common::Error("an error")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const uint64_t seen = reporting.Notifier->Seq();
    ASSERT_TRUE(c.Send());
    // The log pump sleeps on this notifier; a queue without it would never wake the pump.
    EXPECT_NE(reporting.Notifier->Seq(), seen);
  }
}

TEST(ConnectionStringFor, KeyFromTheConfigurationOrEmpty) {
  struct Case {
    const char* Name;
    std::optional<config::Security> Security;
    const char* Want;
  } cases[] = {
      {"key", config::Security{"k3y"}, "kestrovane_cashdrawer://k3y@10.1.2.3:8123"},
      {"empty key", config::Security{""}, "kestrovane_cashdrawer://@10.1.2.3:8123"},
      {"no key", config::Security{}, "kestrovane_cashdrawer://@10.1.2.3:8123"},
      {"no security section", std::nullopt, "kestrovane_cashdrawer://@10.1.2.3:8123"},
  };
  for (const Case& c : cases) {
    config::Config config;
    config.Server.Port = 8123;
    config.Security = c.Security;
    EXPECT_EQ(ConnectionStringFor(config, "10.1.2.3"), c.Want) << c.Name;
  }
}

struct WayOut {
  std::stop_source Stop;
  Reporting Queues = NewReporting();
  Shutdown Sequence{Stop, Queues.LogChan, Queues.ErrorChan, nullptr};
};

TEST(ShutDownAndWait, ThreadsThatEndOnTheStopTokenAreWaitedFor) {
  WayOut way;
  Workers workers(way.Stop.get_token());
  for (int i = 0; i < 3; ++i)
    workers.Start([](std::stop_token stop) { common::WaitForStop(stop); });
  ShutDownAndWait(way.Sequence, workers);
  EXPECT_TRUE(way.Stop.stop_requested());
  EXPECT_TRUE(way.Queues.LogChan->Closed());
  EXPECT_TRUE(way.Queues.ErrorChan->Closed());
  EXPECT_TRUE(workers.WaitAll(std::chrono::milliseconds(0)));
}

TEST(ShutDownAndWaitDeathTest, AThreadStillRunningEndsTheProcessWithStatusZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        WayOut way;
        // Never destroyed: its destructor would join the thread below forever.
        auto* workers = new Workers(way.Stop.get_token());
        workers->Start([](std::stop_token) { common::WaitForStop(std::stop_token{}); });
        // Buffered, so it shows only if the way out flushes the streams before ending.
        std::setvbuf(stderr, nullptr, _IOFBF, 4096);
        std::fputs("buffered before the way out\n", stderr);
        ShutDownAndWait(way.Sequence, *workers, std::chrono::milliseconds(50));
        std::_Exit(3);  // not reached
      },
      testing::ExitedWithCode(0), "buffered before the way out");
}

}  // namespace
}  // namespace kcd::cmd_main
