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
#include <QTimer>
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
  Invalidate();
}

void LogTextGrid::Invalidate() {
  laidOut_ = false;
  updateGeometry();
  update();
}

void LogTextGrid::LayOut() const {
  if (laidOut_) return;
  laidOut_ = true;
  lines_ = text_.split(u'\n');
  if (!lines_.isEmpty() && lines_.back().isEmpty()) lines_.pop_back();  // the final line feed
  const QFontMetrics metrics = fontMetrics();
  // Widths of lines no longer shown are dropped; the kept ones are looked up, not measured.
  QHash<QString, int> widths;
  widths.reserve(lines_.size());
  widest_ = 0;
  for (const QString& line : lines_) {
    auto known = widths_.constFind(line);
    int width = known != widths_.constEnd() ? *known : metrics.horizontalAdvance(line);
    widths.insert(line, width);
    widest_ = std::max(widest_, width);
  }
  widths_ = std::move(widths);
}

QSize LogTextGrid::sizeHint() const {
  LayOut();
  return QSize(widest_ + 2 * kMargin,
               static_cast<int>(lines_.size()) * fontMetrics().lineSpacing() + 2 * kMargin);
}

void LogTextGrid::changeEvent(QEvent* event) {
  if (event->type() == QEvent::FontChange) {
    widths_.clear();
    Invalidate();
  }
  QWidget::changeEvent(event);
}

void LogTextGrid::paintEvent(QPaintEvent* event) {
  LayOut();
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

  // GUI thread: shows the newest text, or waits until kMinInterval has passed since the last.
  void Update(const std::shared_ptr<State>& self);

  common::Mutex Mu;
  // Newest text not yet shown, or where to read it.
  std::string Text GUARDED_BY(Mu);
  std::shared_ptr<const LogViewSource> Source GUARDED_BY(Mu);
  // True while one update is posted and not yet run.
  bool Pending GUARDED_BY(Mu) = false;
  // Where updates go; nullptr once detached. Posting happens under Mu, and Detach clears
  // it under Mu before the window can go, so no post ever targets a dead object.
  LogsWindow* Window GUARDED_BY(Mu) = nullptr;
  // GUI thread only.
  std::chrono::steady_clock::time_point LastShown;
};

void CoalescingLogSink::State::Update(const std::shared_ptr<State>& self) {
  const auto now = std::chrono::steady_clock::now();
  const auto due = LastShown + kMinInterval;
  if (now < due) {
    LogsWindow* window;
    {
      common::MutexLock lock(Mu);
      window = Window;
    }
    if (window == nullptr) return;
    // Still pending meanwhile, so texts arriving until then post nothing more. The timer
    // goes with the window if the window goes first.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - now);
    QTimer::singleShot(wait, window, [self] { self->Update(self); });
    return;
  }
  std::string latest;
  std::shared_ptr<const LogViewSource> source;
  LogsWindow* window;
  {
    common::MutexLock lock(Mu);
    // Cleared before taking the text: a ShowText racing with us posts a new update
    // rather than leaving its text unshown.
    Pending = false;
    latest = std::move(Text);
    Text.clear();
    source = std::move(Source);
    Source.reset();
    window = Window;
  }
  // window is only destroyed on this thread, after Detach, so it is still alive.
  if (window == nullptr) return;
  LastShown = now;
  window->SetText(source ? source->Text() : latest);
}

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
  state_->Source.reset();
  PostLocked();
}

void CoalescingLogSink::ShowLatest(const std::shared_ptr<const LogViewSource>& source) {
  common::MutexLock lock(state_->Mu);
  if (state_->Window == nullptr) return;
  state_->Text.clear();
  state_->Source = source;
  PostLocked();
}

void CoalescingLogSink::PostLocked() {
  state_->Mu.AssertHeld();
  if (state_->Pending) return;
  state_->Pending = true;
  // The update holds the shared state, not the sink, so it is safe whichever goes first;
  // Qt drops it unrun if the window is destroyed before it is delivered.
  std::shared_ptr<State> state = state_;
  QMetaObject::invokeMethod(
      state_->Window, [state] { state->Update(state); }, Qt::QueuedConnection);
}

void CoalescingLogSink::Detach() {
  common::MutexLock lock(state_->Mu);
  state_->Window = nullptr;
}

}  // namespace kcd::cmd_main
