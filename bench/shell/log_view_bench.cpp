// Floods the "Logs" view as the log pump would (10,000 lines, each followed by the whole
// text of the last 1000 lines, about 100 KB) while a probe thread keeps posting no-op calls
// to the GUI thread. Prints how long those calls waited, how long the final text took to
// show, how many view updates ran, and the peak resident memory.
// Usage: shell_log_view_bench [LINES]   (QT_QPA_PLATFORM=offscreen when no display)
#include <sys/resource.h>

#include <QApplication>
#include <QMetaObject>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log_window.h"
#include "shell.h"

using Clock = std::chrono::steady_clock;

namespace {

class UpdateCounter : public QObject {
 public:
  int Count = 0;
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::MetaCall) ++Count;
    return false;
  }
};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  const int lines = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
  QApplication app(argc, argv);
  kcd::cmd_main::Shell shell(app, {.Version = "v1.2.0\n",
                                   .ConnectionString = "kestrovane_cashdrawer://k@127.0.0.1:8080",
                                   .TlsConnectionString = "",
                                   .Port = 8080,
                                   .Shutdown = [] {}});
  kcd::cmd_main::LogViewSink& sink = shell.CreateLogWindow("");
  QWidget* window = shell.LogWindow();
  auto* view = window->findChild<kcd::cmd_main::LogTextGrid*>("logText");
  UpdateCounter updates;
  window->installEventFilter(&updates);
  window->show();

  std::mutex mu;
  std::vector<double> waits;  // under mu (a local cannot carry GUARDED_BY)
  std::atomic<bool> flooding = true;
  std::string finalText;
  Clock::time_point floodEnd;

  std::thread probe([&] {
    while (flooding) {
      const Clock::time_point posted = Clock::now();
      QMetaObject::invokeMethod(
          qApp,
          [&, posted] {
            std::lock_guard lock(mu);
            waits.push_back(Ms(Clock::now() - posted));
          },
          Qt::QueuedConnection);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  const Clock::time_point start = Clock::now();
  std::thread pump([&] {
    // What the pump does per line: keep the last 1000 lines, rebuild the whole text.
    std::deque<std::string> recent;
    std::string text;
    for (int i = 0; i < lines; ++i) {
      std::string line =
          "[INFO] 2026-12-15T10:00:00+01:00: [GET] /till/status 127.0.0.1:50000 line " +
          std::to_string(i) + std::string(20, '.') + "\n";
      recent.push_back(std::move(line));
      if (recent.size() > 1000) recent.pop_front();
      text.clear();
      text.reserve(recent.size() * 100);
      for (const std::string& l : recent) text += l;
      sink.ShowText(text);
    }
    finalText = text;
    floodEnd = Clock::now();
    flooding = false;
  });

  Clock::time_point shown;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &app, [&] {
    if (!flooding && view->Text().size() == qsizetype(finalText.size()) &&
        view->Text().toStdString() == finalText) {
      shown = Clock::now();
      QCoreApplication::quit();
    }
  });
  poll.start(1);
  QApplication::exec();
  pump.join();
  probe.join();
  QCoreApplication::processEvents();

  std::vector<double> w;
  {
    std::lock_guard lock(mu);
    w = waits;
  }
  std::sort(w.begin(), w.end());
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("lines flooded:              %d (view text %zu bytes at the end)\n", lines,
              finalText.size());
  std::printf("flood duration:             %.0f ms\n", Ms(floodEnd - start));
  std::printf("final text shown after:     %.0f ms from start, %.0f ms after the last line\n",
              Ms(shown - start), Ms(shown - floodEnd));
  std::printf("view updates run:           %d\n", updates.Count);
  if (!w.empty())
    std::printf(
        "queued no-op wait:          median %.2f ms, p99 %.2f ms, max %.2f ms (%zu probes)\n",
        w[w.size() / 2], w[std::min(w.size() - 1, w.size() * 99 / 100)], w.back(), w.size());
  std::printf("peak resident memory:       %.1f MB\n", double(usage.ru_maxrss) / 1024.0);
  return 0;
}
