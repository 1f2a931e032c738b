#include "log_pump.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "common/os.h"
#include "common/stdlog.h"
#include "common/text.h"
#include "log_file.h"

namespace kcd::cmd_main {

std::string FormatRfc3339(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[40];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(stamp);
  long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out.push_back('Z');
    return out;
  }
  char sign = offset < 0 ? '-' : '+';
  // Offsets stay within a day; the cast only tells the compiler so.
  int minutes = static_cast<int>((std::labs(offset) / 60) % (24 * 60));
  char zone[16];
  std::snprintf(zone, sizeof zone, "%c%02d:%02d", sign, minutes / 60, minutes % 60);
  out.append(zone);
  return out;
}

void LogLines::Append(std::string line) {
  text_.append(line);
  lines_.push_back(std::move(line));
  while (lines_.size() > kMaxLines) {
    start_ += lines_.front().size();
    lines_.pop_front();
  }
  if (start_ > text_.size() / 2) {
    text_.erase(0, start_);
    start_ = 0;
  }
}

LogPump::LogPump(std::shared_ptr<common::LogQueue> logQueue,
                 std::shared_ptr<common::ErrorQueue> errorQueue,
                 std::shared_ptr<common::Notifier> notifier, LogViewSink* sink, int logFd,
                 Clock clock)
    : LogPump(std::move(logQueue), std::move(errorQueue), std::move(notifier), sink, logFd,
              std::move(clock), "cashdrawer.log", true) {}

LogPump::LogPump(std::shared_ptr<common::LogQueue> queue,
                 std::shared_ptr<common::Notifier> notifier, int logFd, std::string fileName,
                 Clock clock)
    : LogPump(std::move(queue), nullptr, std::move(notifier), nullptr, logFd, std::move(clock),
              std::move(fileName), false) {}

LogPump::LogPump(std::shared_ptr<common::LogQueue> logQueue,
                 std::shared_ptr<common::ErrorQueue> errorQueue,
                 std::shared_ptr<common::Notifier> notifier, LogViewSink* sink, int logFd,
                 Clock clock, std::string fileName, bool activity)
    : logQueue_(std::move(logQueue)),
      errorQueue_(std::move(errorQueue)),
      notifier_(std::move(notifier)),
      sink_(sink),
      logFd_(logFd),
      clock_(std::move(clock)),
      fileName_(std::move(fileName)),
      activity_(activity) {}

namespace {

// A record log's text as it stands in its line: log-safe, with even a final line feed escaped.
std::string RecordText(std::string_view text) {
  std::string safe = common::LogSafe(text);
  if (safe.ends_with('\n')) {
    safe.pop_back();
    safe += "\\x0a";
  }
  return safe;
}

}  // namespace

std::optional<std::string> LogPump::TakeLine() {
  // What waits in a queue is taken all at once: the writers it held up go on together while
  // the lines are made.
  std::optional<std::string> line;
  auto tryLog = [&] {
    gate_->Mu.AssertHeld();
    if (texts_.empty()) logQueue_->TryReceiveAll(texts_);
    if (texts_.empty()) return;
    line = activity_ ? "[INFO] " + Stamp() + ": " + common::LogSafe(texts_.front()) + "\n"
                     : Stamp() + " " + RecordText(texts_.front()) + "\n";
    texts_.pop_front();
    if (metrics_) metrics_->CountLogLine(common::ServiceMetrics::LogLevel::Info);
  };
  auto tryError = [&] {
    gate_->Mu.AssertHeld();
    if (!errorQueue_) return;
    if (errors_.empty()) errorQueue_->TryReceiveAll(errors_);
    if (errors_.empty()) return;
    line = "[ERROR] " + Stamp() + ": " + common::LogSafe(errors_.front().Message()) + "\n";
    errors_.pop_front();
    if (metrics_) metrics_->CountLogLine(common::ServiceMetrics::LogLevel::Error);
  };
  if (errorsFirst_) {
    tryError();
    if (!line) tryLog();
  } else {
    tryLog();
    if (!line) tryError();
  }
  if (line) errorsFirst_ = !errorsFirst_;
  return line;
}

const std::string& LogPump::Stamp() {
  std::time_t now = clock_();
  if (stampTime_ != now) {
    stamp_ = FormatRfc3339(now);
    stampTime_ = now;
  }
  return stamp_;
}

bool LogPump::Step(std::stop_token stop) {
  for (;;) {
    // Read the count before looking, so an item sent after the look still wakes us.
    uint64_t seen = notifier_->Seq();
    if (stop.stop_requested()) return false;
    {
      common::MutexLock lock(gate_->Mu);
      if (auto line = TakeLine()) {
        Add(std::move(*line));
        Flush();
        return true;
      }
    }
    // Closed and empty, both: nothing will ever come.
    if (Drained()) return false;
    if (!notifier_->WaitChange(seen, stop)) return false;
  }
}

bool LogPump::DrainLocked(std::size_t maxLines) {
  std::size_t made = 0;
  // Past maxLines, what was already taken from the queues is still made: nothing is left
  // behind for a pump that may be about to sleep.
  while (made < maxLines || !texts_.empty() || !errors_.empty()) {
    auto line = TakeLine();
    if (!line) break;
    ++made;
    Add(std::move(*line));
    if (pending_.size() >= kBatchBytes) Flush();
  }
  Flush();
  return made > 0;
}

void LogPump::Help(Gate& gate) {
  if (!gate.Mu.TryLock()) return;  // the pump or another writer is at it
  if (gate.Pump != nullptr) {
    gate.Pump->gate_->Mu.AssertHeld();  // the same gate
    gate.Pump->DrainLocked(kHelpLines);
  }
  gate.Mu.Unlock();
}

void LogPump::Run(std::stop_token stop) {
  // A batch thread: a line that wakes it does not push aside the thread serving the request,
  // and while it waits for a turn more lines gather for one pass. A writer that finds a queue
  // full meanwhile takes the lines itself. Failing that, it runs as any thread.
  sched_param normal{};
  (void)pthread_setschedparam(pthread_self(), SCHED_BATCH, &normal);
  {
    common::MutexLock lock(gate_->Mu);
    gate_->Pump = this;
  }
  auto help = std::make_shared<const std::function<void()>>([gate = gate_] { Help(*gate); });
  logQueue_->SetHelper(help);
  if (errorQueue_) errorQueue_->SetHelper(help);
  bool yielded = false;
  for (;;) {
    uint64_t seen = notifier_->Seq();
    if (stop.stop_requested()) break;
    bool took = false;
    {
      common::MutexLock lock(gate_->Mu);
      took = DrainLocked(kPassLines);
    }
    if (took) {
      yielded = false;
      continue;
    }
    // Under load, one turn given away lets the next lines arrive, so the pump sleeps and is
    // woken far less often; with nothing else to run the yield returns at once.
    if (!yielded) {
      yielded = true;
      sched_yield();
      continue;
    }
    yielded = false;
    if (Drained()) break;
    if (!notifier_->WaitChange(seen, stop)) break;
  }
  {
    common::MutexLock lock(gate_->Mu);
    gate_->Pump = nullptr;
    Flush();
  }
  logQueue_->SetHelper(nullptr);
  if (errorQueue_) errorQueue_->SetHelper(nullptr);
}

bool LogPump::Drained() const {
  return logQueue_->Drained() && (!errorQueue_ || errorQueue_->Drained());
}

void LogPump::CountLines(std::shared_ptr<common::ServiceMetrics> metrics) {
  common::MutexLock lock(gate_->Mu);
  metrics_ = std::move(metrics);
}

void LogPump::EnableRotation(LogRotation rotation) {
  common::MutexLock lock(gate_->Mu);
  struct stat st {};
  fileBytes_ =
      logFd_ >= 0 && ::fstat(logFd_, &st) == 0 ? static_cast<std::uintmax_t>(st.st_size) : 0;
  rotation_ = std::move(rotation);
}

void LogPump::RotateIfFull(std::size_t next) {
  if (!rotation_ || fileBytes_ == 0 || fileBytes_ + next <= rotation_->MaxBytes ||
      fileBytes_ < retryAt_)
    return;
  if (int err = RotateLogFile(rotation_->Path, rotation_->Keep, logFd_, rotation_->Mode);
      err != 0) {
    // Writing goes on in the file we have; another try after one more tenth of the limit.
    common::LogStd("error rotating " + fileName_ + ": " + common::ErrnoText(err));
    retryAt_ = fileBytes_ + rotation_->MaxBytes / 10;
    return;
  }
  fileBytes_ = 0;
  retryAt_ = 0;
}

void LogPump::Add(std::string line) {
  if (logFd_ >= 0) {
    // A line that would take the file past the rotation limit goes into the next file.
    if (rotation_ && fileBytes_ + pending_.size() + line.size() > rotation_->MaxBytes) Flush();
    RotateIfFull(line.size());
    pending_ += line;
  }
  if (!activity_) return;
  view_->Append(std::move(line));
  if (sink_ != nullptr) sink_->ShowLatest(view_);
}

void LogPump::Flush() {
  if (pending_.empty()) return;
  // A failing write (a full disk, say) is said once on standard error; the lines stay in the
  // view, and writing resumes with the next lines that go through.
  // A write cut short (a full disk, a size limit) leaves part of a line behind: it is cut off
  // again, or failing that the next write starts on a line of its own, so no line is ever
  // glued to half of another.
  if (tornLine_) pending_.insert(0, 1, '\n');
  // A rotated log whose file was deleted or moved away is made again before the lines go out:
  // they would be lost in a file no one can open any more.
  if (rotation_) {
    const int err = ReopenLogFileIfGone(rotation_->Path, logFd_, rotation_->Mode, &fileBytes_);
    if (err != 0 && !reopenFailing_)
      common::LogStd("error opening " + fileName_ + " again: " + common::ErrnoText(err));
    reopenFailing_ = err != 0;
  }
  std::size_t written = 0;
  int err = common::WriteAll(logFd_, pending_, &written);
  if (err == 0) {
    fileBytes_ += pending_.size();
    tornLine_ = false;
  } else if (written > 0) {
    struct stat st {};
    tornLine_ = ::fstat(logFd_, &st) != 0 || st.st_size < static_cast<off_t>(written) ||
                ::ftruncate(logFd_, st.st_size - static_cast<off_t>(written)) != 0;
  }
  pending_.clear();
  if (err != 0 && !writeFailing_) {
    writeFailing_ = true;
    common::LogStd("error writing " + fileName_ + ": " + common::ErrnoText(err) +
                   (activity_ ? "; the Logs window keeps the lines until writing works again"
                              : "; its lines are lost until writing works again"));
  } else if (err == 0 && writeFailing_) {
    writeFailing_ = false;
    common::LogStd("writing " + fileName_ + " again");
  }
}

}  // namespace kcd::cmd_main
