#include "log_window.h"

#include <algorithm>

#include <QCloseEvent>
#include <QEvent>
#include <QFontDatabase>
#include <QMetaObject>
#include <QPaintEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "shell_close.h"

namespace kcd::cmd_main {

namespace {
constexpr int kMargin = 4;  // around the text, in pixels
}  // namespace

LogTextGrid::LogTextGrid() {
  setBackgroundRole(QPalette::Base);
  setAutoFillBackground(true);
}

void LogTextGrid::SetText(const QString& text) {
  text_ = text;
  lines_ = text_.split(u'\n');
  if (!lines_.isEmpty() && lines_.back().isEmpty()) lines_.pop_back();  // the final line feed
  Measure();
}

void LogTextGrid::Measure() {
  const QFontMetrics metrics = fontMetrics();
  widest_ = 0;
  for (const QString& line : lines_) widest_ = std::max(widest_, metrics.horizontalAdvance(line));
  updateGeometry();
  update();
}

QSize LogTextGrid::sizeHint() const {
  return QSize(widest_ + 2 * kMargin,
               static_cast<int>(lines_.size()) * fontMetrics().lineSpacing() + 2 * kMargin);
}

void LogTextGrid::changeEvent(QEvent* event) {
  if (event->type() == QEvent::FontChange) Measure();
  QWidget::changeEvent(event);
}

void LogTextGrid::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  painter.setPen(palette().color(QPalette::Text));
  const QFontMetrics metrics = fontMetrics();
  const int step = metrics.lineSpacing();
  const QRect area = event->rect();
  const qsizetype first = std::max(0, (area.top() - kMargin) / step);
  const qsizetype last = std::min<qsizetype>(lines_.size() - 1, (area.bottom() - kMargin) / step);
  for (qsizetype i = first; i <= last; ++i)
    painter.drawText(kMargin, kMargin + static_cast<int>(i) * step + metrics.ascent(), lines_[i]);
}

LogsWindow::LogsWindow(const std::string& existingLogs) {
  setObjectName("logWindow");
  setWindowTitle("Logs");
  auto* layout = new QVBoxLayout(this);
  auto* reset = new QPushButton("Reset Logs");
  reset->setObjectName("resetButton");
  view_ = new LogTextGrid;
  view_->setObjectName("logText");
  view_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  // The grid never scrolls itself; the scroll area grows it to its text and scrolls.
  auto* scroll = new QScrollArea;
  scroll->setObjectName("logScroll");
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll->setWidget(view_);
  layout->addWidget(reset);
  layout->addWidget(scroll, 1);
  connect(reset, &QPushButton::clicked, view_, [this] { view_->Clear(); });
  SetText(existingLogs);
  resize(600, 400);
}

void LogsWindow::SetText(const std::string& text) { view_->SetText(QString::fromStdString(text)); }

void LogsWindow::closeEvent(QCloseEvent* event) { HideOnUserClose(this, event); }

struct CoalescingLogSink::State {
  explicit State(LogsWindow* window) : Window(window) {}

  common::Mutex Mu;
  // Newest text not yet shown.
  std::string Text GUARDED_BY(Mu);
  // True while one update is posted and not yet run.
  bool Pending GUARDED_BY(Mu) = false;
  // Where updates go; nullptr once detached. Posting happens under Mu, and Detach clears
  // it under Mu before the window can go, so no post ever targets a dead object.
  LogsWindow* Window GUARDED_BY(Mu) = nullptr;
};

CoalescingLogSink::CoalescingLogSink(LogsWindow* window)
    : state_(std::make_shared<State>(window)) {}

CoalescingLogSink::~CoalescingLogSink() {
  common::MutexLock lock(state_->Mu);
  state_->Window = nullptr;
}

void CoalescingLogSink::ShowText(std::string text) {
  common::MutexLock lock(state_->Mu);
  if (state_->Window == nullptr) return;
  state_->Text = std::move(text);
  if (state_->Pending) return;
  state_->Pending = true;
  // The update holds the shared state, not the sink, so it is safe whichever goes first;
  // Qt drops it unrun if the window is destroyed before it is delivered.
  std::shared_ptr<State> state = state_;
  QMetaObject::invokeMethod(
      state_->Window,
      [state] {
        std::string latest;
        LogsWindow* window;
        {
          common::MutexLock lock(state->Mu);
          // Cleared before taking the text: a ShowText racing with us posts a new update
          // rather than leaving its text unshown.
          state->Pending = false;
          latest = std::move(state->Text);
          state->Text.clear();
          window = state->Window;
        }
        // window is only destroyed on this thread, after Detach, so it is still alive.
        if (window != nullptr) window->SetText(latest);
      },
      Qt::QueuedConnection);
}

void CoalescingLogSink::Detach() {
  common::MutexLock lock(state_->Mu);
  state_->Window = nullptr;
}

}  // namespace kcd::cmd_main
