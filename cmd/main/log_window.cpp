#include "log_window.h"

#include <QCloseEvent>
#include <QFontDatabase>
#include <QLabel>
#include <QMetaObject>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "shell_close.h"

namespace kcd::cmd_main {

LogsWindow::LogsWindow(const std::string& existingLogs) {
  setObjectName("logWindow");
  setWindowTitle("Logs");
  auto* layout = new QVBoxLayout(this);
  auto* reset = new QPushButton("Reset Logs");
  reset->setObjectName("resetButton");
  view_ = new QLabel;
  view_->setObjectName("logText");
  view_->setTextFormat(Qt::PlainText);
  view_->setWordWrap(false);
  view_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  view_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  view_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // The label never scrolls itself; the scroll area grows it to its text and scrolls.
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
  std::mutex mu;
  // Newest text not yet shown.
  std::string text;  // guarded by mu
  // True while one update is posted and not yet run.
  bool pending = false;  // guarded by mu
  // Where updates go; nullptr once detached. Posting happens under mu, and Detach clears
  // it under mu before the window can go, so no post ever targets a dead object.
  LogsWindow* window = nullptr;  // guarded by mu
};

CoalescingLogSink::CoalescingLogSink(LogsWindow* window) : state_(std::make_shared<State>()) {
  state_->window = window;
}

CoalescingLogSink::~CoalescingLogSink() {
  std::lock_guard lock(state_->mu);
  state_->window = nullptr;
}

void CoalescingLogSink::ShowText(std::string text) {
  std::lock_guard lock(state_->mu);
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
          std::lock_guard lock(state->mu);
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
  std::lock_guard lock(state_->mu);
  state_->window = nullptr;
}

}  // namespace kcd::cmd_main
