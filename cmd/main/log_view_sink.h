// Where the activity log shows its lines: the "Logs" window's text view.
#pragma once

#include <string>

namespace kcd::cmd_main {

// Receives the whole view text after every line. Called from the log pump's thread;
// an implementation hands the text to its own thread (the desktop shell coalesces:
// it keeps only the newest text and posts at most one pending update).
class LogViewSink {
 public:
  virtual ~LogViewSink() = default;
  virtual void ShowText(std::string text) = 0;
};

}  // namespace kcd::cmd_main
