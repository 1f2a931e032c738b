// The log pumps. The activity log's: one thread drains the log and error queues, stamps each
// item with the local time, keeps the last 1000 lines for the "Logs" view, appends every line
// to cashdrawer.log and counts the lines by level in the service's metrics. A record log's
// (audit.log): the same for the texts of one queue, with no view and no counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "common/mutex.h"
#include "common/queue.h"
#include "common/service_metrics.h"
#include "log_view_sink.h"

namespace kcd::cmd_main {

// RFC 3339 with whole seconds in the local time zone (TZ as tzset sees it):
// "2026-12-15T16:53:58Z" at offset zero, "2026-12-15T17:53:58+01:00" otherwise.
std::string FormatRfc3339(std::time_t t);

// The lines kept for the view: this run's lines, oldest first, at most kMaxLines.
class LogLines {
 public:
  static constexpr std::size_t kMaxLines = 1000;

  void Append(std::string line);
  // Every line one after the other; each already ends with its line feed.
  std::string ViewText() const { return text_.substr(start_); }
  const std::deque<std::string>& Lines() const { return lines_; }

 private:
  std::deque<std::string> lines_;
  // The view text is kept joined, so handing it out after every line is one copy rather
  // than a rebuild from a thousand pieces. Lines that fell out of the list stay at the
  // front of text_ until they make up half of it; start_ is where the kept lines begin.
  std::string text_;
  std::size_t start_ = 0;
};

// The view's lines shared between the pump, which appends, and the view's thread, which reads
// the newest text when it gets round to it. Thread-safe.
class LogViewText final : public LogViewSource {
 public:
  void Append(std::string line) {
    common::MutexLock lock(mu_);
    lines_.Append(std::move(line));
  }
  std::string Text() const override {
    common::MutexLock lock(mu_);
    return lines_.ViewText();
  }
  // The lines themselves, for a caller that knows no one appends meanwhile.
  const LogLines& LinesWhileQuiet() const NO_THREAD_SAFETY_ANALYSIS { return lines_; }

 private:
  mutable common::Mutex mu_;
  LogLines lines_ GUARDED_BY(mu_);
};

// The file at Path is rotated when a line would take it past MaxBytes: it becomes Path.1,
// older files shift up to .Keep and the oldest is dropped; the new file is made with Mode.
// When Path is gone by then, the new file takes its name and nothing older moves.
struct LogRotation {
  std::filesystem::path Path;
  std::uintmax_t MaxBytes = std::uintmax_t{10} << 20;
  int Keep = 5;
  unsigned Mode = 0644;
};

// The pump itself. Constructed on any thread, then driven by one thread (Run or Step). While
// Run runs, a writer that finds a queue full makes and writes the waiting lines on its own
// thread when the pump is not at it, so a pump that waits for a turn on a core holds no
// request up; lines stay in order, as only one thread at a time takes them.
// The queues must share `notifier` (it is how the pump sleeps on both at once).
// sink may be null (no log window); it must outlive the pump. logFd belongs to the caller,
// which closes it only after Run has returned; -1 means no file. A write failure is said once
// per episode on standard error.
class LogPump {
 public:
  using Clock = std::function<std::time_t()>;

  // The activity log: texts become "[INFO] <stamp>: <text>" lines and errors "[ERROR] ..."; a
  // text's own final line feed is kept (an empty line follows it).
  LogPump(
      std::shared_ptr<common::LogQueue> logQueue, std::shared_ptr<common::ErrorQueue> errorQueue,
      std::shared_ptr<common::Notifier> notifier, LogViewSink* sink, int logFd,
      Clock clock = [] { return std::time(nullptr); });
  // A record log: the texts of one queue become "<stamp> <text>" lines, every line feed in them
  // escaped; no view is kept (Lines stays empty) and nothing is counted. fileName names the
  // file in what the pump says on standard error. queue must ring notifier.
  LogPump(
      std::shared_ptr<common::LogQueue> queue, std::shared_ptr<common::Notifier> notifier,
      int logFd, std::string fileName, Clock clock = [] { return std::time(nullptr); });

  // Takes one text or error (waiting for one), writes its line and returns true; returns
  // false without writing when the stop token fired or the queues are closed and drained.
  // Neither queue has priority: the one tried first alternates between steps. Every text is
  // made log-safe first (common::LogSafe): one event, one line.
  bool Step(std::stop_token stop = {});

  // Steps until both queues are closed and everything sent before was written (or until the
  // stop token fires, which only tests use): the closing texts of the components reach the
  // log. Lines that are queued together go to the file in one write (up to kBatchBytes), and
  // each is in the file before the pump waits for more. The calling thread becomes a batch
  // thread (SCHED_BATCH): it gives way to the request threads when lines wake it.
  void Run(std::stop_token stop = {});

  // The view's lines; only while the pump is not running (Run has returned, or between Steps).
  const LogLines& Lines() const { return view_->LinesWhileQuiet(); }

  // Counts every line made, by level ("info" for texts, "error" for errors), in metrics; null
  // counts nothing. Call before Run.
  void CountLines(std::shared_ptr<common::ServiceMetrics> metrics);

  // Rotates the file behind logFd (which must be rotation.Path, opened for appending). The new
  // file takes logFd's number, so the caller's descriptor stays the one to close. Call before
  // Run.
  void EnableRotation(LogRotation rotation);

 private:
  static constexpr std::size_t kBatchBytes = 64 * 1024;
  // Lines made in one pass before the pump lets go of the lines, and what a writer makes for it.
  static constexpr std::size_t kPassLines = 256;
  static constexpr std::size_t kHelpLines = 32;

  LogPump(std::shared_ptr<common::LogQueue> logQueue,
          std::shared_ptr<common::ErrorQueue> errorQueue,
          std::shared_ptr<common::Notifier> notifier, LogViewSink* sink, int logFd, Clock clock,
          std::string fileName, bool activity);

  // Who is taking lines: the pump's thread, or a writer that found a queue full. Shared with
  // the queues' helper, which may be called after the pump is gone.
  struct Gate {
    common::Mutex Mu;
    LogPump* Pump GUARDED_BY(Mu) = nullptr;  // while Run runs
  };
  // A writer's turn: takes the lines if no one else is.
  static void Help(Gate& gate);

  // Makes lines of what waits, about maxLines at most, and writes them; false when nothing
  // waited. Whatever it took from a queue it makes into lines before it returns.
  bool DrainLocked(std::size_t maxLines) REQUIRES(gate_->Mu);
  // Takes one text or error without waiting: its line, or nothing when both queues are empty.
  std::optional<std::string> TakeLine() REQUIRES(gate_->Mu);
  // Adds a line to the view and to the lines waiting for the file.
  void Add(std::string line) REQUIRES(gate_->Mu);
  // Both queues (the one, for a record log) closed and empty.
  bool Drained() const;
  // Writes the waiting lines to the file in one write.
  void Flush() REQUIRES(gate_->Mu);
  void RotateIfFull(std::size_t next) REQUIRES(gate_->Mu);
  const std::string& Stamp() REQUIRES(gate_->Mu);

  std::shared_ptr<common::LogQueue> logQueue_;
  std::shared_ptr<common::ErrorQueue> errorQueue_;
  std::shared_ptr<common::Notifier> notifier_;
  LogViewSink* sink_;
  int logFd_;
  Clock clock_;
  const std::string fileName_;
  // The activity log's lines and view; else a record log's.
  const bool activity_;
  const std::shared_ptr<LogViewText> view_ = std::make_shared<LogViewText>();
  const std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  // Items taken from the queues (all that waited at once) and not yet made lines.
  std::deque<std::string> texts_ GUARDED_BY(gate_->Mu);
  std::deque<common::Error> errors_ GUARDED_BY(gate_->Mu);
  std::string pending_ GUARDED_BY(gate_->Mu);  // lines not yet written to the file
  // The stamp of the last second seen; lines of one second share it.
  std::optional<std::time_t> stampTime_ GUARDED_BY(gate_->Mu);
  std::string stamp_ GUARDED_BY(gate_->Mu);
  bool errorsFirst_ GUARDED_BY(gate_->Mu) = false;
  bool writeFailing_ GUARDED_BY(gate_->Mu) = false;
  // A failed write left part of a line in the file that could not be cut off.
  bool tornLine_ GUARDED_BY(gate_->Mu) = false;
  std::optional<LogRotation> rotation_ GUARDED_BY(gate_->Mu);
  std::shared_ptr<common::ServiceMetrics> metrics_ GUARDED_BY(gate_->Mu);
  // Size of the current file, while rotating.
  std::uintmax_t fileBytes_ GUARDED_BY(gate_->Mu) = 0;
  // After a failed rotation: the size at which to try again.
  std::uintmax_t retryAt_ GUARDED_BY(gate_->Mu) = 0;
  // Said once on standard error while the gone file cannot be made again.
  bool reopenFailing_ GUARDED_BY(gate_->Mu) = false;
};

}  // namespace kcd::cmd_main
