// The "Logs" window and the sink through which the log pump feeds its view.
#pragma once

#include <QWidget>
#include <memory>
#include <mutex>
#include <string>

#include "log_view_sink.h"

class QLabel;
class QPushButton;
class QScrollArea;

namespace kcd::cmd_main {

// 600 by 400, "Reset Logs" along the top, below it a scroll area (both directions)
// around a read-only, fixed-width, non-wrapping text view. Nothing scrolls the view to
// the newest line. GUI thread only.
class LogsWindow : public QWidget {
 public:
  explicit LogsWindow(const std::string& existingLogs);

  // Replaces the whole view text.
  void SetText(const std::string& text);
  QString Text() const;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  QLabel* view_;
};

// Coalescing hand-off from the pump's thread to the GUI thread: ShowText keeps only the
// newest text and posts at most one pending update. A 100 KB text per line at pump speed
// would otherwise flood the event queue and stall the GUI for seconds.
class CoalescingLogSink final : public LogViewSink {
 public:
  // window must live on the GUI thread; Detach must run before it is destroyed.
  explicit CoalescingLogSink(LogsWindow* window);
  ~CoalescingLogSink() override;

  // Any thread.
  void ShowText(std::string text) override;
  // GUI thread. After it returns no update reaches the window and ShowText is a no-op.
  void Detach();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kcd::cmd_main
