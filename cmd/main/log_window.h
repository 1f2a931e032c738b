// The "Logs" window and the sink through which the log pump feeds its view.
#pragma once

#include <QHash>
#include <QStringList>
#include <QWidget>
#include <chrono>
#include <memory>
#include <string>

#include "log_view_sink.h"

namespace kcd::cmd_main {

// A read-only grid of text lines in the widget's (fixed-width) font: no wrapping and no
// scrolling of its own. It is as big as its text, so the scroll area around it does all
// scrolling, and it paints only the lines in view: a new 1000-line text costs a split and
// a repaint of one screenful, where a label would lay out all of it on the GUI thread.
// The split and the measuring wait until the grid is shown or asked its size, and line
// widths are remembered from one text to the next (most lines carry over).
class LogTextGrid : public QWidget {
 public:
  LogTextGrid();
  // Replaces the whole text; each line ends with a line feed (the last one may not).
  void SetText(const QString& text);
  QString Text() const { return text_; }
  void Clear() { SetText(QString()); }
  QSize sizeHint() const override;
  // Never smaller than its text: the scroll area sizes it by this.
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  // The text or the font changed: lay out again when next needed.
  void Invalidate();
  // Splits and measures the text if it changed since.
  void LayOut() const;

  QString text_;
  // Derived from text_ by LayOut.
  mutable bool laidOut_ = true;
  mutable QStringList lines_;
  mutable int widest_ = 0;              // the widest line in pixels
  mutable QHash<QString, int> widths_;  // line widths in the current font
};

// 600 by 400, "Reset Logs" along the top, below it a scroll area (both directions)
// around the read-only, fixed-width, non-wrapping text grid. Nothing scrolls the view to
// the newest line. GUI thread only.
class LogsWindow : public QWidget {
 public:
  explicit LogsWindow(const std::string& existingLogs);

  // Replaces the whole view text.
  void SetText(const std::string& text);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  LogTextGrid* view_;
};

// Coalescing hand-off from the pump's thread to the GUI thread: ShowText keeps only the
// newest text and posts at most one pending update. A 100 KB text per line at pump speed
// would otherwise flood the event queue and stall the GUI for seconds. ShowLatest keeps only
// the source, which the update reads: no copy per line. Updates come at most every
// kMinInterval; a text that arrives sooner is shown when the interval is up.
class CoalescingLogSink final : public LogViewSink {
 public:
  // window must live on the GUI thread; Detach must run before it is destroyed.
  explicit CoalescingLogSink(LogsWindow* window);
  ~CoalescingLogSink() override;

  static constexpr std::chrono::milliseconds kMinInterval{50};

  // Any thread.
  void ShowText(std::string text) override;
  void ShowLatest(const std::shared_ptr<const LogViewSource>& source) override;
  // GUI thread. After it returns no update reaches the window and ShowText is a no-op.
  void Detach();

 private:
  struct State;
  // Under the state's lock: posts the update unless one is pending.
  void PostLocked();
  std::shared_ptr<State> state_;
};

}  // namespace kcd::cmd_main
