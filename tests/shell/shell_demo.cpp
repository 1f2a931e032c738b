// A stand-in service for the real-window test and the screenshots: the shell alone, with
// the real icon, a log view fed from another thread, and SIGTERM/SIGINT ending the loop.
// Usage: shell_demo CONNECTION_STRING
#include <pthread.h>
#include <signal.h>

#include <QApplication>
#include <QFile>
#include <QMetaObject>
#include <atomic>
#include <string>
#include <thread>

#include "shell.h"

int main(int argc, char** argv) {
  // Blocked before any thread exists, so only the watcher below ever takes them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  const std::string connection = argc > 1 ? argv[1] : "kestrovane_cashdrawer://demo@127.0.0.1:8080";
  QApplication app(argc, argv);
  kcd::cmd_main::Shell shell(app, {.Version = "v1.2.0\n",
                                   .ConnectionString = connection,
                                   .TlsConnectionString = "",
                                   .Port = 8080,
                                   .Shutdown = [] { QCoreApplication::quit(); }});
  QFile icon(KCD_ICON_FILE);
  if (!icon.open(QIODevice::ReadOnly) || !shell.SetApplicationIcon(icon.readAll())) return 1;
  shell.CreateMainWindow();
  kcd::cmd_main::LogViewSink& sink = shell.CreateLogWindow("");

  std::jthread pump([&sink](std::stop_token stop) {
    std::string text;
    for (int i = 0; i < 40 && !stop.stop_requested(); ++i)
      text += "[INFO] 2026-12-15T10:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i) +
              "+01:00: cashdrawer added: 06e5:0001 - Drawer " + std::to_string(i) + "\n";
    sink.ShowText(text);
  });
  std::thread watcher([&stopSignals] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    QMetaObject::invokeMethod(
        qApp, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
  });
  shell.InstallTray();
  shell.HideMainWindow();
  const int rc = QApplication::exec();
  // Wakes the watcher if the loop ended through "Quit".
  pthread_kill(watcher.native_handle(), SIGTERM);
  watcher.join();
  return rc;
}
