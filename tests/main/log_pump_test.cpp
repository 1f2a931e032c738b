// The activity log's pump, driven step by step with a fixed clock and real files.
#include "log_pump.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/queue.h"

namespace kcd::cmd_main {
namespace {

namespace fs = std::filesystem;

// Waits (bounded) until the thread tid of this process sleeps ("S" in its stat line).
bool WaitAsleep(pid_t tid) {
  const fs::path stat = "/proc/self/task/" + std::to_string(tid) + "/stat";
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
    std::ifstream in(stat);
    std::string line;
    std::getline(in, line);
    // "tid (name) S ...": the state follows the name, which may itself hold ") ".
    const auto name = line.rfind(')');
    if (name != std::string::npos && line.compare(name, 3, ") S") == 0) return true;
  }
  return false;
}

// Sets TZ for one test and restores it afterwards.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    const char* old = std::getenv("TZ");
    if (old != nullptr) old_ = old;
    had_ = old != nullptr;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTz() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

TEST(FormatRfc3339, ZoneSuffix) {
  // 2026-12-15T16:53:58Z
  const std::time_t t = 1797353638;
  struct Case {
    const char* Tz;
    const char* Want;
  } cases[] = {
      {"UTC0", "2026-12-15T16:53:58Z"},         {"CET-1", "2026-12-15T17:53:58+01:00"},
      {"EST5", "2026-12-15T11:53:58-05:00"},    {"IST-5:30", "2026-12-15T22:23:58+05:30"},
      {"NST3:30", "2026-12-15T13:23:58-03:30"},
  };
  for (const Case& c : cases) {
    ScopedTz tz(c.Tz);
    EXPECT_EQ(FormatRfc3339(t), c.Want) << c.Tz;
  }
}

// Taking all at once: oldest first, and every writer held up by the full queue goes on.
TEST(LogQueue, TakingEverythingReleasesEveryWaitingWriter) {
  common::LogQueue queue(2);
  ASSERT_TRUE(queue.Send("a"));
  ASSERT_TRUE(queue.Send("b"));
  std::atomic<int> sent{0};
  std::vector<std::thread> writers;
  for (const char* text : {"c", "d"})
    writers.emplace_back([&, text] {
      if (queue.Send(text)) ++sent;
    });
  std::deque<std::string> taken;
  EXPECT_TRUE(queue.TryReceiveAll(taken));
  EXPECT_EQ(taken, (std::deque<std::string>{"a", "b"}));
  for (auto& w : writers) w.join();  // hangs if a writer was left waiting
  EXPECT_EQ(sent.load(), 2);
  EXPECT_TRUE(queue.TryReceiveAll(taken));
  EXPECT_EQ(taken.size(), 4u);
  EXPECT_EQ(std::set<std::string>(taken.begin() + 2, taken.end()),
            (std::set<std::string>{"c", "d"}));
  EXPECT_FALSE(queue.TryReceiveAll(taken));
}

TEST(LogQueue, WriterBlockedOnFullQueueIsReleasedByCloseWhileQueuedItemsStillArrive) {
  common::LogQueue queue(1);
  ASSERT_TRUE(queue.Send("fills the queue"));
  std::atomic<int> result{-1};
  std::thread writer([&] { result = queue.Send("waits") ? 1 : 0; });
  // Nobody reads, so the writer cannot finish before the close.
  EXPECT_EQ(result.load(), -1);
  queue.Close();
  writer.join();
  EXPECT_EQ(result.load(), 0);  // dropped quietly, not delivered
  EXPECT_FALSE(queue.Drained());
  EXPECT_EQ(queue.TryReceive(), "fills the queue");
  EXPECT_FALSE(queue.TryReceive().has_value());
  EXPECT_TRUE(queue.Drained());
}

// A view sink that keeps every text it is shown.
class RecordingSink : public LogViewSink {
 public:
  void ShowText(std::string text) override {
    std::lock_guard lock(mu_);
    ++calls_;
    last_ = std::move(text);
  }
  std::string Last() {
    std::lock_guard lock(mu_);
    return last_;
  }
  int Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::string last_;
  int calls_ = 0;
};

class LogPumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC0", 1);
    tzset();
    dir_ = fs::temp_directory_path() /
           ("kcd-pump-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    path_ = dir_ / "cashdrawer.log";
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
    ASSERT_GE(fd_, 0);
    notifier_ = std::make_shared<common::Notifier>();
    logQueue_ = std::make_shared<common::LogQueue>(common::kLogQueueCapacity, notifier_);
    errorQueue_ = std::make_shared<common::ErrorQueue>(common::kErrorQueueCapacity, notifier_);
    pump_ = std::make_unique<LogPump>(logQueue_, errorQueue_, notifier_, &sink_, fd_,
                                      [] { return std::time_t{1797353638}; });
  }
  // Takes the live file away as a person would: moved to kept.log (its path, returned), or
  // deleted.
  fs::path TakeLiveFileAway(bool moved) {
    const fs::path away = dir_ / "kept.log";
    if (moved)
      fs::rename(path_, away);
    else
      fs::remove(path_);
    return away;
  }

  void TearDown() override {
    pump_.reset();
    ::close(fd_);
    fs::remove_all(dir_);
  }
  static std::string ReadFile(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string FileText() { return ReadFile(path_); }
  // A 37-byte line as the pump writes "line NN" at the fixed clock.
  static std::string NumberedLine(int i);
  // Queues "line NN" and lets the pump write it.
  void LogNumbered(int i) {
    ASSERT_TRUE(logQueue_->Send(NumberedLine(i).substr(29, 7)));
    ASSERT_TRUE(pump_->Step(stop_.get_token()));
  }

  fs::path dir_, path_;
  int fd_ = -1;
  RecordingSink sink_;
  std::shared_ptr<common::Notifier> notifier_;
  std::shared_ptr<common::LogQueue> logQueue_;
  std::shared_ptr<common::ErrorQueue> errorQueue_;
  std::unique_ptr<LogPump> pump_;
  std::stop_source stop_;
};

constexpr const char* kStamp = "2026-12-15T16:53:58Z";

std::string LogPumpTest::NumberedLine(int i) {
  char text[32];
  std::snprintf(text, sizeof text, "line %02d", i);
  return "[INFO] " + std::string(kStamp) + ": " + text + "\n";
}

TEST_F(LogPumpTest, TextsAndWrappedErrorsBecomeLinesInFileAndView) {
  ASSERT_TRUE(logQueue_->Send("Starting Kestrovane CashDrawer Version: v1.2.0\n"));
  ASSERT_TRUE(logQueue_->Send("[GET] /till/ 127.0.0.1:5000"));
  auto inner = common::Error("libusb: Entity not found [code -5]");
  ASSERT_TRUE(errorQueue_->Send(common::Error::Wrap("Error opening cash drawer", inner)));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pump_->Step(stop_.get_token()));

  // Each step alternates the queue tried first, so the error is taken second.
  const std::string s = kStamp;
  const std::string want = "[INFO] " + s + ": Starting Kestrovane CashDrawer Version: v1.2.0\n\n" +
                           "[ERROR] " + s +
                           ": Error opening cash drawer: libusb: Entity not found [code -5]\n" +
                           "[INFO] " + s + ": [GET] /till/ 127.0.0.1:5000\n";
  EXPECT_EQ(FileText(), want);
  EXPECT_EQ(sink_.Last(), want);
  EXPECT_EQ(sink_.Calls(), 3);
}

// Every line counts once by level, whichever thread made it: the pump, or a writer that found
// a queue full.
TEST_F(LogPumpTest, EveryLineIsCountedByLevel) {
  auto metrics = std::make_shared<common::ServiceMetrics>();
  pump_->CountLines(metrics);
  std::thread pumpThread([&] { pump_->Run(std::stop_token{}); });
  constexpr int kTexts = 500, kErrors = 300;
  {
    std::jthread texts([&] {
      for (int i = 0; i < kTexts; ++i) ASSERT_TRUE(logQueue_->Send("text " + std::to_string(i)));
    });
    std::jthread errors([&] {
      for (int i = 0; i < kErrors; ++i)
        ASSERT_TRUE(errorQueue_->Send(common::Error("error " + std::to_string(i))));
    });
  }
  logQueue_->Close();
  errorQueue_->Close();
  pumpThread.join();
  const std::string file = FileText();
  auto count = [&](const std::string& what) {
    std::size_t n = 0;
    for (auto at = file.find(what); at != std::string::npos; at = file.find(what, at + 1)) ++n;
    return n;
  };
  ASSERT_EQ(count("[INFO] "), std::size_t{kTexts});
  ASSERT_EQ(count("[ERROR] "), std::size_t{kErrors});
  EXPECT_EQ(metrics->LogLines().Value({"info"}), uint64_t{kTexts});
  EXPECT_EQ(metrics->LogLines().Value({"error"}), uint64_t{kErrors});
}

TEST_F(LogPumpTest, ViewKeepsLast1000LinesFileKeepsAll) {
  std::jthread pumpThread([&](std::stop_token st) { pump_->Run(st); });
  for (int i = 1; i <= 1001; ++i) ASSERT_TRUE(logQueue_->Send("line " + std::to_string(i)));
  // Wait (bounded) for the last line to reach the view.
  const std::string last = "[INFO] " + std::string(kStamp) + ": line 1001\n";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (sink_.Calls() < 1001 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(sink_.Calls(), 1001);
  pumpThread.request_stop();
  pumpThread.join();

  std::string view = sink_.Last();
  EXPECT_TRUE(view.starts_with("[INFO] " + std::string(kStamp) + ": line 2\n"));
  EXPECT_TRUE(view.ends_with(last));
  EXPECT_EQ(std::count(view.begin(), view.end(), '\n'), 1000);
  EXPECT_EQ(pump_->Lines().Lines().size(), 1000u);

  std::string file = FileText();
  EXPECT_TRUE(file.starts_with("[INFO] " + std::string(kStamp) + ": line 1\n"));
  EXPECT_TRUE(file.ends_with(last));
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 1001);
}

TEST_F(LogPumpTest, ClosedQueuesEndThePumpOnceWhatWasQueuedIsWritten) {
  ASSERT_TRUE(logQueue_->Send("queued before the close"));
  ASSERT_TRUE(errorQueue_->Send(common::Error("an error queued before the close")));
  std::atomic<bool> ended{false};
  std::thread pumpThread([&] {
    // Not stopped: only the closing can end it.
    pump_->Run(std::stop_token{});
    ended = true;
  });
  logQueue_->Close();
  errorQueue_->Close();
  pumpThread.join();
  EXPECT_TRUE(ended);
  EXPECT_FALSE(logQueue_->Send("after the close"));
  EXPECT_EQ(FileText(), "[INFO] " + std::string(kStamp) + ": queued before the close\n" +
                            "[ERROR] " + std::string(kStamp) +
                            ": an error queued before the close\n");
}

TEST_F(LogPumpTest, EveryTextStaysOneLineAndLongTextsAreCut) {
  const std::string longPath = "/" + std::string(3000, 'a');
  struct Case {
    std::string Text;
    std::string Line;  // after "[INFO] stamp: "
  } cases[] = {
      {"[GET] /x\n[ERROR] forged 1.2.3.4:5", "[GET] /x\\x0a[ERROR] forged 1.2.3.4:5\n"},
      {"cr\rlf nul" + std::string(1, '\0') + "del\x7f esc\x1b",
       "cr\\x0dlf nul\\x00del\\x7f esc\\x1b\n"},
      {"own line feed kept\n", "own line feed kept\n\n"},
      {"two line feeds\n\n", "two line feeds\\x0a\n\n"},
      {"utf-8 stays: Kassenschublade \xc3\xb6", "utf-8 stays: Kassenschublade \xc3\xb6\n"},
      {"[GET] " + longPath, "[GET] " + longPath.substr(0, 2042) + "... (3007 bytes in all)\n"},
  };
  for (const auto& c : cases) ASSERT_TRUE(logQueue_->Send(c.Text));
  std::string want;
  for (const auto& c : cases) {
    ASSERT_TRUE(pump_->Step(stop_.get_token()));
    want += "[INFO] " + std::string(kStamp) + ": " + c.Line;
  }
  EXPECT_EQ(FileText(), want);
}

// A record log (audit.log): "<stamp> <text>" lines, each text one line whatever a client put in
// it, even a final line feed; no view, and the pump ends once its one queue is closed.
TEST_F(LogPumpTest, ARecordLogWritesEachTextAsOneStampedLine) {
  auto queue = std::make_shared<common::LogQueue>(common::kLogQueueCapacity, notifier_);
  LogPump pump(queue, notifier_, fd_, "audit.log", [] { return std::time_t{1797353638}; });
  struct Case {
    std::string Text;
    std::string Line;  // after "stamp "
  } cases[] = {
      {"open 06e5:0001 127.0.0.1:5000 200 OK", "open 06e5:0001 127.0.0.1:5000 200 OK\n"},
      {"refused 127.0.0.1:5000 401 PUT /x\n2026-12-15T16:53:58Z open 06e5:0001 forged",
       "refused 127.0.0.1:5000 401 PUT /x\\x0a2026-12-15T16:53:58Z open 06e5:0001 forged\n"},
      {"refused 127.0.0.1:5000 401 PUT /till/open\n",
       "refused 127.0.0.1:5000 401 PUT /till/open\\x0a\n"},
      {"refused 127.0.0.1:5000 401 PUT /cr\r/nul" + std::string(1, '\0'),
       "refused 127.0.0.1:5000 401 PUT /cr\\x0d/nul\\x00\n"},
  };
  for (const auto& c : cases) ASSERT_TRUE(queue->Send(c.Text));
  queue->Close();
  pump.Run();  // returns: the one queue is closed and drained
  std::string want;
  for (const auto& c : cases) want += std::string(kStamp) + " " + c.Line;
  EXPECT_EQ(FileText(), want);
  EXPECT_TRUE(pump.Lines().Lines().empty());
}

TEST_F(LogPumpTest, AFailingWriteIsSaidOncePerEpisodeAndWritingResumes) {
  // The pump's descriptor first leads to a full device, then back to the log file.
  int full = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  const int fd = ::dup(fd_);
  ASSERT_GE(fd, 0);
  ASSERT_GE(::dup2(full, fd), 0);
  LogPump pump(logQueue_, errorQueue_, notifier_, &sink_, fd,
               [] { return std::time_t{1797353638}; });
  ::testing::internal::CaptureStderr();
  for (const char* text : {"lost 1", "lost 2", "lost 3"}) {
    ASSERT_TRUE(logQueue_->Send(text));
    ASSERT_TRUE(pump.Step(stop_.get_token()));
  }
  ASSERT_GE(::dup2(fd_, fd), 0);
  ASSERT_TRUE(logQueue_->Send("written"));
  ASSERT_TRUE(pump.Step(stop_.get_token()));
  const std::string said = ::testing::internal::GetCapturedStderr();
  ::close(fd);
  ::close(full);

  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 2) << said;
  EXPECT_NE(said.find("error writing cashdrawer.log: No space left on device"), std::string::npos)
      << said;
  EXPECT_NE(said.find("writing cashdrawer.log again"), std::string::npos) << said;
  EXPECT_EQ(FileText(), "[INFO] " + std::string(kStamp) + ": written\n");
  EXPECT_EQ(pump.Lines().Lines().size(), 4u);  // the view kept every line
}

TEST_F(LogPumpTest, TheFileIsRotatedBeforeALineWouldTakeItPastTheLimit) {
  // Every line is 37 bytes, so two fit under the limit of 100 and a third starts a new file.
  pump_->EnableRotation({.Path = path_, .MaxBytes = 100, .Keep = 3});
  auto line = NumberedLine;
  for (int i = 1; i <= 12; ++i) {
    ASSERT_TRUE(logQueue_->Send(line(i).substr(29, 7)));
    ASSERT_TRUE(pump_->Step(stop_.get_token()));
  }
  auto read = ReadFile;
  // The pump's descriptor now leads to the new cashdrawer.log; the oldest lines are gone.
  EXPECT_EQ(FileText(), line(11) + line(12));
  EXPECT_EQ(read(path_.string() + ".1"), line(9) + line(10));
  EXPECT_EQ(read(path_.string() + ".2"), line(7) + line(8));
  EXPECT_EQ(read(path_.string() + ".3"), line(5) + line(6));
  EXPECT_FALSE(fs::exists(path_.string() + ".4"));
  EXPECT_EQ(pump_->Lines().Lines().size(), 12u);
}

// A live file deleted or moved away is not rotated: the next rotation makes a new one (with the
// rotation's mode) and leaves every rotated file where it was; later rotations go on from it.
TEST_F(LogPumpTest, ALiveFileThatIsGoneIsMadeAgainAndNoRotatedFileMoves) {
  for (const bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "moved away" : "deleted");
    TearDown();
    SetUp();
    pump_->EnableRotation({.Path = path_, .MaxBytes = 100, .Keep = 5, .Mode = 0600});
    auto line = NumberedLine;
    auto rotated = [&](int i) { return fs::path(path_.string() + "." + std::to_string(i)); };
    for (int i = 1; i <= 5; ++i) {
      std::ofstream(rotated(i)) << "old " << i << "\n";
    }
    LogNumbered(1);
    LogNumbered(2);
    const fs::path away = TakeLiveFileAway(moved);
    // Line 3 would take the live file past the limit: the new file starts with it.
    LogNumbered(3);
    LogNumbered(4);
    EXPECT_EQ(FileText(), line(3) + line(4));
    EXPECT_EQ(fs::status(path_).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    for (int i = 1; i <= 5; ++i) EXPECT_EQ(ReadFile(rotated(i)), "old " + std::to_string(i) + "\n");
    if (moved) {
      EXPECT_EQ(ReadFile(away), line(1) + line(2));
    }
    // The next rotation is an ordinary one: the new file becomes .1, the oldest is dropped.
    LogNumbered(5);
    EXPECT_EQ(FileText(), line(5));
    EXPECT_EQ(ReadFile(rotated(1)), line(3) + line(4));
    for (int i = 2; i <= 5; ++i)
      EXPECT_EQ(ReadFile(rotated(i)), "old " + std::to_string(i - 1) + "\n");
    EXPECT_FALSE(fs::exists(rotated(6)));
    EXPECT_FALSE(fs::exists(path_.string() + ".new"));
    EXPECT_FALSE(fs::exists(path_.string() + ".full"));
  }
}

// The next lines after the live file was deleted or moved away go to a new file at its path
// (with the log's mode), long before the file would be full: none is written to a file no one
// can open any more.
TEST_F(LogPumpTest, TheNextLinesAfterTheLiveFileIsGoneGoToANewOne) {
  for (const bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "moved away" : "deleted");
    TearDown();
    SetUp();
    pump_->EnableRotation({.Path = path_, .MaxBytes = 1 << 20, .Keep = 5, .Mode = 0600});
    LogNumbered(1);
    const fs::path away = TakeLiveFileAway(moved);
    LogNumbered(2);
    LogNumbered(3);
    EXPECT_EQ(FileText(), NumberedLine(2) + NumberedLine(3));
    EXPECT_EQ(fs::status(path_).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    if (moved) {
      EXPECT_EQ(ReadFile(away), NumberedLine(1));
    }
    EXPECT_FALSE(fs::exists(path_.string() + ".1"));
  }
}

// Lowers a resource limit's soft value for one test and restores it afterwards.
class ScopedLimit {
 public:
  ScopedLimit(int resource, rlim_t soft) : resource_(resource) {
    ::getrlimit(resource_, &old_);
    rlimit lowered = old_;
    lowered.rlim_cur = soft;
    ok_ = ::setrlimit(resource_, &lowered) == 0;
  }
  ~ScopedLimit() { ::setrlimit(resource_, &old_); }
  bool Ok() const { return ok_; }

 private:
  int resource_;
  rlimit old_{};
  bool ok_ = false;
};

TEST_F(LogPumpTest, ARotationThatCannotMakeTheNewFileKeepsTheLiveFileAndRotatesOnceItCan) {
  pump_->EnableRotation({.Path = path_, .MaxBytes = 100, .Keep = 3});
  auto line = NumberedLine;
  LogNumbered(1);
  LogNumbered(2);
  ::testing::internal::CaptureStderr();
  {
    // Out of descriptors: the lowest free number is past the limit, so nothing can be opened.
    const int probe = ::dup(0);
    ASSERT_GE(probe, 0);
    ::close(probe);
    ScopedLimit noFiles(RLIMIT_NOFILE, static_cast<rlim_t>(probe));
    ASSERT_TRUE(noFiles.Ok());
    LogNumbered(3);  // would start a new file; the rotation fails and the line stays in this one
  }
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("error rotating cashdrawer.log: Too many open files"), std::string::npos)
      << said;
  EXPECT_EQ(FileText(), line(1) + line(2) + line(3));
  EXPECT_FALSE(fs::exists(path_.string() + ".1"));
  // The fault has cleared: the next rotation works, and cashdrawer.log is still the live file.
  LogNumbered(4);
  LogNumbered(5);
  EXPECT_EQ(FileText(), line(4) + line(5));
  EXPECT_EQ(ReadFile(path_.string() + ".1"), line(1) + line(2) + line(3));
  EXPECT_FALSE(fs::exists(path_.string() + ".new"));
}

TEST_F(LogPumpTest, AWriteCutShortLeavesNoHalfLineForTheNextToJoin) {
  auto line = NumberedLine;
  LogNumbered(1);
  LogNumbered(2);
  {
    // The file may grow by only 10 more bytes: line 3's write stops there, then fails.
    auto* oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    ScopedLimit small(RLIMIT_FSIZE, static_cast<rlim_t>(2 * line(1).size() + 10));
    ASSERT_TRUE(small.Ok());
    LogNumbered(3);
    std::signal(SIGXFSZ, oldHandler);
  }
  LogNumbered(4);
  EXPECT_EQ(FileText(), line(1) + line(2) + line(4));
}

// Lines queued together go to the file in batches while the pump runs: each is written
// before the pump waits for more, and a batch that crosses the rotation limit is split there.
TEST_F(LogPumpTest, QueuedLinesReachTheFileBeforeThePumpWaitsAndRotateWhereSteppedOnesWould) {
  pump_->EnableRotation({.Path = path_, .MaxBytes = 100, .Keep = 3});
  auto line = NumberedLine;
  for (int i = 1; i <= 12; ++i) ASSERT_TRUE(logQueue_->Send(line(i).substr(29, 7)));
  std::jthread pumpThread([&](std::stop_token st) { pump_->Run(st); });
  // Not stopped: the pump is waiting for more when the last lines are in the file.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (FileText() != line(11) + line(12) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(FileText(), line(11) + line(12));
  pumpThread.request_stop();
  pumpThread.join();
  auto read = ReadFile;
  EXPECT_EQ(read(path_.string() + ".1"), line(9) + line(10));
  EXPECT_EQ(read(path_.string() + ".2"), line(7) + line(8));
  EXPECT_EQ(read(path_.string() + ".3"), line(5) + line(6));
  EXPECT_FALSE(fs::exists(path_.string() + ".4"));
  EXPECT_EQ(sink_.Calls(), 12);
}

TEST_F(LogPumpTest, WritersEmptyAFullQueueInOrderWhileThePumpDoesNotGetATurn) {
  // This pump waits on a notifier no queue rings: once asleep it never runs again, as a pump
  // waiting for a core would not. Writers that find the queue full must not wait for it.
  LogPump sleepy(logQueue_, errorQueue_, std::make_shared<common::Notifier>(), &sink_, fd_,
                 [] { return std::time_t{1797353638}; });
  std::atomic<pid_t> pumpTid = 0;
  std::jthread pumpThread([&](std::stop_token st) {
    pumpTid = gettid();
    sleepy.Run(st);
  });
  // The writer starts once the pump sleeps. With nothing queued its only sleep is the wait for
  // a change that no queue rings; a writer that came while it was still looking could find it
  // holding the queues and, its sends ringing nothing, wait for it for good.
  while (pumpTid == 0) std::this_thread::yield();
  ASSERT_TRUE(WaitAsleep(pumpTid));
  constexpr int kLines = 99;
  std::atomic<bool> sent = false;
  std::thread writer([&] {
    for (int i = 1; i <= kLines; ++i) (void)logQueue_->Send(NumberedLine(i).substr(29, 7));
    sent = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!sent && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const bool allSent = sent;
  // At most one queue's worth stays waiting. The rest reaches the file, though a pass the pump
  // had begun before it fell asleep may still be writing what it took.
  std::string all;
  for (int i = 1; i <= kLines; ++i) all += NumberedLine(i);
  const size_t enough = all.size() - common::kLogQueueCapacity * NumberedLine(1).size();
  std::string written = FileText();
  while (written.size() < enough && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    written = FileText();
  }
  pumpThread.request_stop();
  pumpThread.join();
  logQueue_->Close();  // releases the writer if it is still held up
  writer.join();
  ASSERT_TRUE(allSent) << "a writer waited for a pump that never ran";
  EXPECT_GE(written.size(), enough);
  // What was written is the start, in order.
  EXPECT_EQ(written, all.substr(0, written.size()));
}

TEST_F(LogPumpTest, StopTokenEndsAWaitingPump) {
  std::latch started(1);
  std::thread pumpThread([&] {
    started.count_down();
    pump_->Run(stop_.get_token());
  });
  started.wait();
  stop_.request_stop();
  pumpThread.join();
  EXPECT_EQ(FileText(), "");
  EXPECT_EQ(sink_.Calls(), 0);
}

TEST_F(LogPumpTest, NullSinkAndUnwritableFileStillKeepLines) {
  // A read-only descriptor: every write fails, and the pump goes on regardless.
  int ro = ::open(path_.c_str(), O_RDONLY);
  ASSERT_GE(ro, 0);
  LogPump pump(logQueue_, errorQueue_, notifier_, nullptr, ro, [] { return std::time_t{0}; });
  ASSERT_TRUE(logQueue_->Send("a"));
  ASSERT_TRUE(logQueue_->Send("b"));
  EXPECT_TRUE(pump.Step(stop_.get_token()));
  EXPECT_TRUE(pump.Step(stop_.get_token()));
  ::close(ro);
  EXPECT_EQ(pump.Lines().ViewText(),
            "[INFO] 1970-01-01T00:00:00Z: a\n[INFO] 1970-01-01T00:00:00Z: b\n");
  EXPECT_EQ(FileText(), "");
}

}  // namespace
}  // namespace kcd::cmd_main

// The joined view text against the kept lines, past the points where old lines are dropped
// and where the dropped text is compacted away; lines of varying length.
TEST(LogLinesTest, ViewTextIsAlwaysTheKeptLinesJoined) {
  for (int total : {1, 999, 1000, 1001, 2001, 2999, 5003}) {
    SCOPED_TRACE(total);
    kcd::cmd_main::LogLines lines;
    for (int i = 1; i <= total; ++i)
      lines.Append("line " + std::string(static_cast<std::size_t>(i % 7), 'x') + std::to_string(i) +
                   "\n");
    std::string joined;
    for (const std::string& line : lines.Lines()) joined += line;
    EXPECT_EQ(lines.ViewText(), joined);
    EXPECT_EQ(lines.Lines().size(), std::min<std::size_t>(static_cast<std::size_t>(total), 1000));
    EXPECT_TRUE(lines.ViewText().ends_with(std::to_string(total) + "\n"));
  }
}
