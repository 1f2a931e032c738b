#include "log_window.h"

#include <algorithm>

#include <QCloseEvent>
#include <QFontDatabase>
#include <QEvent>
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

void LogTextGrid::setText(const QString& text) {
  text_ = text;
  lines_ = text_.split(u'\n');
  if (!lines_.isEmpty() && lines_.back().isEmpty()) lines_.pop_back();  // the final line feed
  measure();
}

void LogTextGrid::measure() {
  const QFontMetrics metrics = fontMetrics();
  widest_ = 0;
  for (const QString& line : lines_) widest_ = std::max(widest_, metrics.horizontalAdvance(line));
  updateGeometry();
  update();
}

QSize LogTextGrid::sizeHint() const {
  return QSize(widest_ + 2 * kMargin, static_cast<int>(lines_.size()) * fontMetrics().lineSpacing() + 2 * kMargin);
}

void LogTextGrid::changeEvent(QEvent* event) {
  if (event->type() == QEvent::FontChange) measure();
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
  connect(reset, &QPushButton::clicked, view_, [this] { view_->clear(); });
  SetText(existingLogs);
  resize(600, 400);
}

void LogsWindow::SetText(const std::string& text) { view_->setText(QString::fromStdString(text)); }

QString LogsWindow::Text() const { return view_->text(); }

void LogsWindow::closeEvent(QCloseEvent* event) { HideOnUserClose(this, event); }

struct CoalescingLogSink::State {
  explicit State(LogsWindow* window) : window(window) {}

  common::Mutex mu;
  // Newest text not yet shown.
  std::string text GUARDED_BY(mu);
  // True while one update is posted and not yet run.
  bool pending GUARDED_BY(mu) = false;
  // Where updates go; nullptr once detached. Posting happens under mu, and Detach clears
  // it under mu before the window can go, so no post ever targets a dead object.
  LogsWindow* window GUARDED_BY(mu) = nullptr;
};

CoalescingLogSink::CoalescingLogSink(LogsWindow* window)
    : state_(std::make_shared<State>(window)) {}

CoalescingLogSink::~CoalescingLogSink() {
  common::MutexLock lock(state_->mu);
  state_->window = nullptr;
}

void CoalescingLogSink::ShowText(std::string text) {
  common::MutexLock lock(state_->mu);
  if (state_->window == nullptr) return;
  state_->text = std::move(text);
  if (state_->pending) return;
  state_->pending = true;
  // The update holds the shared state, not the sink, so it is safe whichever goes first;
  // Qt drops it unrun if the window is destroyed before it is delivered.
  std::shared_ptr<State> state = state_;
  QMetaObject::invokeMethod(
      state_->window,
      [state] {
        std::string latest;
        LogsWindow* window;
        {
          common::MutexLock lock(state->mu);
          // Cleared before taking the text: a ShowText racing with us posts a new update
          // rather than leaving its text unshown.
          state->pending = false;
          latest = std::move(state->text);
          state->text.clear();
          window = state->window;
        }
        // window is only destroyed on this thread, after Detach, so it is still alive.
        if (window != nullptr) window->SetText(latest);
      },
      Qt::QueuedConnection);
}

void CoalescingLogSink::Detach() {
  common::MutexLock lock(state_->mu);
  state_->window = nullptr;
}

}  // namespace kcd::cmd_main
