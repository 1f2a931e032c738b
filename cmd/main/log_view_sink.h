// Where the activity log shows its lines: the "Logs" window's text view.
#pragma once

#include <memory>
#include <string>

namespace kcd::cmd_main {

// The view text as its keeper holds it now. Thread-safe.
class LogViewSource {
 public:
  virtual ~LogViewSource() = default;
  virtual std::string Text() const = 0;
};

// Receives the view text after every line. Called from the thread that made the line (the log
// pump's, or a writer's that emptied a full queue for it), one call at a time; an
// implementation hands the text to its own thread (the desktop shell coalesces: it keeps
// only the newest text and posts at most one pending update).
class LogViewSink {
 public:
  virtual ~LogViewSink() = default;
  // The whole view text.
  virtual void ShowText(std::string text) = 0;
  // The view text changed and `source` holds it. The default copies the text out at once; a
  // sink that shows it on another thread keeps `source` and reads it there, once per update
  // rather than once per line.
  virtual void ShowLatest(const std::shared_ptr<const LogViewSource>& source) {
    ShowText(source->Text());
  }
};

}  // namespace kcd::cmd_main
