// The log view fed from another thread, as the log pump does it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "log_window.h"
#include "shell.h"
#include "shell_test_util.h"

namespace kcd::cmd_main {
namespace {

using testing::KeepCallingWhileTheShellGoes;
using testing::MakeShell;

// Counts the queued calls delivered to one object.
class MetaCallCounter : public QObject {
 public:
  int Count = 0;
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::MetaCall) ++Count;
    return false;
  }
};

std::string Lines(int from, int to) {
  std::string text;
  for (int i = from; i < to; ++i)
    text += "[INFO] 2026-12-15T10:00:00Z: line " + std::to_string(i) + "\n";
  return text;
}

LogTextGrid* View(Shell& shell) { return shell.LogWindow()->findChild<LogTextGrid*>("logText"); }

TEST(LogSinkTest, TextsFromAnotherThreadAreCoalescedIntoOneUpdate) {
  auto shell = MakeShell();
  LogViewSink& sink = shell->CreateLogWindow("old text\n");
  MetaCallCounter counter;
  shell->LogWindow()->installEventFilter(&counter);

  // The GUI thread is not running events while the pump floods: only the newest text may
  // reach the view, through a single queued update.
  std::thread pump([&] {
    std::string text;
    for (int i = 0; i < 1000; ++i) sink.ShowText(text += Lines(i, i + 1));
  });
  pump.join();
  EXPECT_EQ(View(*shell)->Text(), "old text\n");
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return View(*shell)->Text().toStdString() == Lines(0, 1000); }, 5000));
  EXPECT_EQ(counter.Count, 1);

  // Once that update ran, the next text posts again.
  sink.ShowText("next\n");
  ASSERT_TRUE(QTest::qWaitFor([&] { return View(*shell)->Text() == "next\n"; }, 5000));
  EXPECT_EQ(counter.Count, 2);
}

// A view source as the log pump keeps it: the text grows by a line at a time, and every read
// is counted.
class CountingSource : public LogViewSource {
 public:
  void Append(const std::string& line) {
    std::lock_guard lock(mu_);
    text_ += line;
  }
  std::string Text() const override {
    std::lock_guard lock(mu_);
    ++reads_;
    return text_;
  }
  int Reads() const {
    std::lock_guard lock(mu_);
    return reads_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
  mutable int reads_ = 0;
};

TEST(LogSinkTest, ASourceIsReadOncePerUpdateAndTheNewestLineIsNeverLeftOut) {
  auto shell = MakeShell();
  LogViewSink& sink = shell->CreateLogWindow("");
  auto source = std::make_shared<CountingSource>();
  std::thread pump([&] {
    for (int i = 0; i < 1000; ++i) {
      source->Append(Lines(i, i + 1));
      sink.ShowLatest(source);
    }
  });
  pump.join();
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return View(*shell)->Text().toStdString() == Lines(0, 1000); }, 5000));
  EXPECT_EQ(source->Reads(), 1) << "the text is read when the update runs, not per line";

  // Lines right after an update (sooner than the view refreshes) still show, in one more read.
  for (int i = 1000; i < 1003; ++i) {
    source->Append(Lines(i, i + 1));
    sink.ShowLatest(source);
  }
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return View(*shell)->Text().toStdString() == Lines(0, 1003); }, 5000));
  EXPECT_EQ(source->Reads(), 2);
}

TEST(LogSinkTest, LiveFloodWithResetsEndsOnTheNewestText) {
  auto shell = MakeShell();
  LogViewSink& sink = shell->CreateLogWindow("");
  shell->LogWindow()->show();
  auto* reset = shell->LogWindow()->findChild<QPushButton*>("resetButton");
  std::atomic<bool> done = false;
  std::thread pump([&] {
    std::string text;
    for (int i = 0; i < 500; ++i) sink.ShowText(text += Lines(i, i + 1));
    done = true;
  });
  // Resets land between the pump's updates, all on this thread.
  const bool finished = QTest::qWaitFor(
      [&] {
        reset->click();
        return done.load();
      },
      60000);
  pump.join();
  ASSERT_TRUE(finished);
  sink.ShowText(Lines(0, 501));
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return View(*shell)->Text().toStdString() == Lines(0, 501); }, 5000));
}

TEST(LogSinkTest, NewLinesNeitherScrollNorWrapTheView) {
  auto shell = MakeShell();
  LogViewSink& sink = shell->CreateLogWindow(Lines(0, 200));
  QWidget* window = shell->LogWindow();
  window->show();
  auto* scroll = window->findChild<QScrollArea*>("logScroll");
  QScrollBar* vertical = scroll->verticalScrollBar();
  ASSERT_TRUE(QTest::qWaitFor([&] { return vertical->maximum() > 0; }, 5000));
  vertical->setValue(0);

  const std::string wide = Lines(0, 400) + std::string(2000, 'x') + "\n";
  sink.ShowText(wide);
  ASSERT_TRUE(QTest::qWaitFor([&] { return View(*shell)->Text().toStdString() == wide; }, 5000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return scroll->horizontalScrollBar()->maximum() > 0; }, 5000))
      << "a long line scrolls sideways instead of wrapping";
  QCoreApplication::processEvents();
  EXPECT_EQ(vertical->value(), 0);
  EXPECT_EQ(scroll->horizontalScrollBar()->value(), 0);
}

TEST(LogSinkTest, SharedSinkOutlivesTheShellHarmlessly) {
  auto shell = MakeShell();
  shell->CreateLogWindow("");
  std::shared_ptr<LogViewSink> sink = shell->SharedLogSink();
  ASSERT_NE(sink, nullptr);
  ASSERT_TRUE(KeepCallingWhileTheShellGoes(
      shell, [&](int n) { sink->ShowText("line " + std::to_string(n) + "\n"); },
      [] { return true; }));
  sink->ShowText("after\n");
  QCoreApplication::processEvents();
}

}  // namespace
}  // namespace kcd::cmd_main
