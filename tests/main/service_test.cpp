// The start-up wiring of the service library: reporting queues, connection string and the way
// out. Linked without Qt, as the library itself is.
#include "service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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
      {"text", [&] { return reporting.Log->Send("a text"); }},
      {"error", [&] { return reporting.Errors->Send(common::Error("an error")); }},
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
  // By default far past any test's length: the watchdog ends the process with status 0, which
  // a slow run would read as a pass.
  explicit WayOut(std::chrono::milliseconds exitBound = std::chrono::minutes(10))
      : Sequence(Stop, nullptr, exitBound) {}
  std::stop_source Stop;
  Reporting Queues = NewReporting();
  Shutdown Sequence;
};

TEST(ShutDownAndWait, TheClosingTextsOfTheComponentsAreWrittenBeforeTheQueuesClose) {
  WayOut way;
  Workers workers(way.Stop.get_token());
  Workers logWorker(std::stop_token{});
  std::vector<std::string> written;
  LogPump pump(way.Queues.Log, way.Queues.Errors, way.Queues.Notifier, nullptr, -1);
  logWorker.Start([&](std::stop_token) { pump.Run(); });
  for (int i = 0; i < 3; ++i) {
    workers.Start([&way, i](std::stop_token stop) {
      common::WaitForStop(stop);
      // A component's last words, sent after the stop token fired, the last a while later.
      way.Queues.Log->Send("closing " + std::to_string(i));
      if (i == 2) {
        common::SleepUntil(std::stop_token{},
                           std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
        way.Queues.Errors->Send(common::Error("late error"));
      }
    });
  }
  ShutDownAndWait(way.Sequence, workers, logWorker, way.Queues);
  EXPECT_TRUE(way.Stop.stop_requested());
  EXPECT_TRUE(way.Queues.Log->Closed());
  EXPECT_TRUE(way.Queues.Errors->Closed());
  // The audit pump, on the same worker, ends once its queue is closed too.
  EXPECT_TRUE(way.Queues.Audit->Texts()->Closed());
  EXPECT_TRUE(workers.WaitAll(std::chrono::milliseconds(0)));
  std::string text;
  for (const auto& line : pump.Lines().Lines()) text += line;
  for (const char* want : {"closing 0", "closing 1", "closing 2", "late error"})
    EXPECT_NE(text.find(want), std::string::npos) << want << " in\n" << text;
}

// audit.log through its pump as main builds it: a file is rotated before a record would take
// it past 1 MiB and five old files are kept, every one of them readable by its owner only.
TEST(AuditPump, RotatesAtOneMebibyteKeepingFiveFilesEachMode0600) {
  namespace fs = std::filesystem;
  struct Case {
    const char* Name;
    mode_t Umask;
    bool LeftoverNewFile;  // a world-readable audit.log.new from an earlier run
  } cases[] = {
      {"umask 022", 022, false},
      {"umask 000", 0, false},
      {"an audit.log.new left behind", 0, true},
  };
  const fs::path dir =
      fs::temp_directory_path() / ("kcd-audit-rotation-" + std::to_string(::getpid()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path path = dir / "audit.log";
    if (c.LeftoverNewFile) {
      std::ofstream(dir / "audit.log.new") << "stale\n";
      fs::permissions(dir / "audit.log.new", fs::perms(0666));
    }
    const mode_t mask = ::umask(c.Umask);
    auto file = LogFile::OpenPrivate(path);
    ASSERT_TRUE(file.has_value()) << file.error().Message();
    const Reporting reporting = NewReporting();
    std::unique_ptr<LogPump> pump = NewAuditPump(*reporting.Audit, file->Fd(), path);
    std::thread run([&] { pump->Run(); });
    // Records of about 2000 bytes, numbered by the client's port: 6.5 MiB of them fill six files
    // and start a seventh, so the first file is dropped and the second, made from the leftover
    // audit.log.new, is the oldest kept.
    const std::string result(1950, 'x');
    const int records = (13 << 19) / 2000;
    for (int i = 0; i < records; ++i)
      reporting.Audit->Open("06e5:0001", "127.0.0.1:" + std::to_string(i), 200, result);
    reporting.Audit->Close();
    run.join();
    ::umask(mask);

    // Newest last: the files from .5 to the live one hold the last records, none missing.
    int next = -1;
    for (const std::string suffix : {".5", ".4", ".3", ".2", ".1", ""}) {
      SCOPED_TRACE("audit.log" + suffix);
      const fs::path p = path.string() + suffix;
      struct stat st {};
      ASSERT_EQ(::stat(p.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_LE(static_cast<std::uintmax_t>(st.st_size), std::uintmax_t{1} << 20);
      if (!suffix.empty()) {
        EXPECT_GT(st.st_size, (1 << 20) - 2100);
      }
      std::ifstream in(p);
      for (std::string line; std::getline(in, line);) {
        const auto port = line.find("127.0.0.1:");
        ASSERT_NE(port, std::string::npos) << line.substr(0, 80);
        const int n = std::stoi(line.substr(port + 10));
        if (next >= 0) {
          EXPECT_EQ(n, next);
        }
        next = n + 1;
      }
    }
    EXPECT_EQ(next, records);
    EXPECT_FALSE(fs::exists(path.string() + ".6"));
    EXPECT_FALSE(fs::exists(path.string() + ".new"));
  }
  fs::remove_all(dir);
}

TEST(ShutDownAndWaitDeathTest, AThreadStillRunningEndsTheProcessWithStatusZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        WayOut way(std::chrono::milliseconds(50));
        Workers logWorker(std::stop_token{});
        // Never destroyed: its destructor would join the thread below forever.
        auto* workers = new Workers(way.Stop.get_token());
        workers->Start([](std::stop_token) { common::WaitForStop(std::stop_token{}); });
        // Buffered, so it shows only if the way out flushes the streams before ending.
        std::setvbuf(stderr, nullptr, _IOFBF, 4096);
        std::fputs("buffered before the way out\n", stderr);
        ShutDownAndWait(way.Sequence, *workers, logWorker, way.Queues);
        std::_Exit(3);  // not reached
      },
      testing::ExitedWithCode(0), "buffered before the way out");
}

TEST(ShutdownDeathTest, AWayOutThatHangsIsEndedAtTheBound) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        WayOut way(std::chrono::milliseconds(100));
        way.Sequence.Run();
        common::WaitForStop(std::stop_token{});  // a GUI thread that never comes back
      },
      testing::ExitedWithCode(0), "shutdown did not finish in time");
}

TEST(WorkersDeathTest, AnUnexpectedFailureIsSaidAndEndsTheProcessWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Workers workers(std::stop_token{});
        workers.Start([](std::stop_token) { throw std::runtime_error("disk on fire"); },
                      "the test worker");
        common::WaitForStop(std::stop_token{});
      },
      testing::ExitedWithCode(1), "unexpected failure in the test worker: disk on fire");
}

}  // namespace
}  // namespace kcd::cmd_main
